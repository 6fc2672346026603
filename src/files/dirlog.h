// The directory database "<datapath>/logs/dirlog" and the cache of record
// offsets that every process of the site shares in System V shared memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <type_traits>

enum dirlog_status : uint16_t {
    DIRLOG_STATUS_NEW = 0,
    DIRLOG_STATUS_NUKED = 1,
    DIRLOG_STATUS_UNNUKED = 2,
    DIRLOG_STATUS_DELETED = 3,       // 4 and above: the file is damaged
};

constexpr size_t DIRLOG_NAME_SIZE = 255;
constexpr size_t DIRLOG_NAME_MAX = DIRLOG_NAME_SIZE - 1;   // longer paths are stored cut

// One directory of "<datapath>/logs/dirlog", in host byte order. Padding is
// written too, so records are value-initialised before filling.
struct dirlog_record {
    dirlog_status status;
    uint16_t pad0;
    int32_t time;                    // creation or last status change, plus zonecorr
    uint16_t uploader;               // user id of the creator
    uint16_t group;                  // group id of the creator
    uint16_t files;                  // files in the directory and below, at most 65535
    uint16_t pad1;
    uint64_t bytes;                  // their byte total
    char dirname[DIRLOG_NAME_SIZE];  // absolute path in the site, NUL-terminated
    char pad2[9];
};
static_assert(sizeof(dirlog_record) == 288);
static_assert(offsetof(dirlog_record, time) == 4);
static_assert(offsetof(dirlog_record, uploader) == 8);
static_assert(offsetof(dirlog_record, group) == 10);
static_assert(offsetof(dirlog_record, files) == 12);
static_assert(offsetof(dirlog_record, bytes) == 16);
static_assert(offsetof(dirlog_record, dirname) == 24);
static_assert(sizeof(dirlog_status) == 2);
static_assert(std::is_trivially_copyable_v<dirlog_record>);
static_assert(std::is_standard_layout_v<dirlog_record>);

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

// --- The shared cache (callers hold the site lock) ---

// Start of a use: empties the cache when the file's size is not the one the
// last writer remembered (an outside tool changed the file), and remembers
// the size it has now.
void get_dirlog_cache();
// End of a use that changed the file's size: remembers the current size.
void return_dirlog_cache();
// The record offset of a present entry, -1 otherwise; *index 0 on a hit (the
// entry is now entry 0), -1 on a miss.
int32_t search_cache_for_dir(dirlog_cache_entry* cache, const char* path, int* index);
// offset -1 remembers that the path has no record.
void add_dir_to_cache(dirlog_cache_entry* cache, const char* path, int32_t offset);
void remove_dir_from_cache(dirlog_cache_entry* cache, const char* path);

// --- The database ---

// 1 when the record shows the file is damaged.
int check_dirlog_struct(const dirlog_record* r);
// Looks the path (cut to DIRLOG_NAME_MAX) up under the site lock the caller
// holds: fills r and *where and returns the file open for reading and
// writing and positioned at the record, which the caller closes; -1 when
// there is no record or no file. A damaged file is set aside first, its good
// records kept.
int find_in_dirlog(dirlog_record* r, const char* path, off_t* where);
// Records a new directory (or renews the record of the path) and announces
// it to the bot script.
void logdir(const char* path);
// Renames the record (new_path non-null) and/or sets its status (non-zero);
// DIRLOG_STATUS_DELETED is announced to the bot script.
void dirlog_edit(const char* path, const char* new_path, int status);
// What a change does to a directory's totals: a file of the bytes added or
// removed, or a file already counted that grew or shrank by the bytes.
enum dirlog_change : int {
    DIRLOG_FILE_ADDED = 0,
    DIRLOG_FILE_REMOVED = 1,
    DIRLOG_FILE_GREW = 2,
    DIRLOG_FILE_SHRANK = 3,
};
// The totals of one folder's record as an update writes them, kept by a
// caller that must be able to finish the update after a kill: the folders
// are written from the deepest up, so the step names the one being written
// (by the length of its path) and the figures that tell whether it was.
struct dirlog_step {
    int32_t level;                   // length of the folder's path; DIRLOG_NO_STEP before the first
    uint16_t status_before;
    uint16_t files_before;
    uint16_t status_after;
    uint16_t files_after;
    uint32_t pad;
    uint64_t bytes_before;
    uint64_t bytes_after;
};
static_assert(sizeof(dirlog_step) == 32);
static_assert(std::is_trivially_copyable_v<dirlog_step>);
constexpr int32_t DIRLOG_NO_STEP = INT32_MAX;

struct dirlog_journal {
    // Called with each step before its record is written.
    void (*note)(const dirlog_step& step, void* context);
    void* context;
    // Finishing an update a kill cut: the step last noted. The folders below
    // it are done, it is done when its record stands at its after, and the
    // ones above it are still to do. nullptr for a new update.
    const dirlog_step* resume;
};

// Books the change in the directory and each parent that has a record and
// the "dirlog" right; with a journal, noted step by step (or finished).
void dirlog_update(const char* dir, uint64_t bytes, int change, const dirlog_journal* journal = nullptr);

// Runs "botscript_path" with the event word and the path, as the user; a path
// with shell characters is not passed unless "botscript_all_characters" is 1.
void botscript_exec(const char* event, const char* path);
