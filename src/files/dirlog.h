// The directory database "<datapath>/logs/dirlog" and the cache of record
// offsets that every process of the site shares in System V shared memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

enum dirlog_cache_state : int32_t {
    DIRLOG_CACHE_FREE = 0,
    DIRLOG_CACHE_PRESENT = 1,
    DIRLOG_CACHE_ABSENT = -1,        // the path is known to have no record
};

// One path of the shared cache; the segment holds DIRLOG_CACHE_ENTRIES of
// them, most recently found first, then the remembered size of the file.
struct dirlog_cache_entry {
    char path[4096];                 // as stored in the record's dirname
    int32_t filepos;                 // offset of the record, -1 when none
    dirlog_cache_state state;
};
static_assert(sizeof(dirlog_cache_entry) == 4104);
static_assert(offsetof(dirlog_cache_entry, filepos) == 4096);
static_assert(offsetof(dirlog_cache_entry, state) == 4100);
static_assert(std::is_trivially_copyable_v<dirlog_cache_entry>);
static_assert(std::is_standard_layout_v<dirlog_cache_entry>);

constexpr int DIRLOG_CACHE_ENTRIES = 512;
// The entries, then the int32 size word.
constexpr size_t DIRLOG_CACHE_SIZE = DIRLOG_CACHE_ENTRIES * sizeof(dirlog_cache_entry) + sizeof(int32_t);
static_assert(DIRLOG_CACHE_SIZE == 2101252);

// Attaches the site's shared cache ("ipc_key_dirlog", by default the key after
// "ipc_key") under the site lock, emptying it when this process made it.
// Called once at start-up, after init_shm(); ends the connection on failure.
void attach_dirlog_cache();
