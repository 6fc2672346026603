// A hash index of a file of fixed-size records by the name each holds,
// kept in a file of its own beside the data file ("<data>.index"), so that
// a look-up reads a few slots and records instead of the whole file.
//
// The index answers "which records may hold this name"; every answer is
// checked against the record itself, so a slot left behind by a rename or a
// deletion only costs a read. The header remembers the data file's device,
// inode, size, mtime and ctime as of the last write the index saw: a reader
// that finds them changed (a hand edit, a writer killed between its write
// and the header's, a file put in place by rename) does not trust the
// index, and a writer rebuilds it, under the data file's writer lock, into a
// new file that then takes the name. Rebuilding also grows the table.
#pragma once

#include "base/unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <type_traits>
#include <vector>

// What one data file's records look like to its index.
struct recindex_kind {
    uint32_t record_size;
    uint32_t name_offset;
    uint32_t name_size;              // the name ends at its NUL or here
    uint32_t fold;                   // 1: names hash without ASCII case, so one
                                     // index serves exact and caseless look-ups
    // The record's time, 0 when it has none (a deleted record); null when
    // the file's records carry no time order to watch.
    int64_t (*time_of)(const void* record);
    // 1 when the record shows the whole file is damaged; null when none can.
    int (*damaged)(const void* record);
};

constexpr char RECINDEX_MAGIC[8] = {'q', 'v', 'r', 'e', 'c', 'i', 'x', '\0'};
constexpr uint32_t RECINDEX_VERSION = 1;

// The first bytes of an index file, in host byte order; the slots follow.
struct recindex_header {
    char magic[8];                   // RECINDEX_MAGIC
    uint32_t version;                // RECINDEX_VERSION
    uint32_t record_size;            // these four as the kind's
    uint32_t name_offset;
    uint32_t name_size;
    uint32_t fold;
    uint32_t pad;
    // The data file as of the index's last update.
    uint64_t data_dev;
    uint64_t data_ino;
    int64_t data_size;
    int64_t data_mtime_ns;
    int64_t data_ctime_ns;
    uint64_t slots;                  // a power of two
    uint64_t used;                   // slots holding a record number
    uint64_t records;                // records 0 to records - 1 have slots
    // Time order of the records, for kinds with a time: the newest time
    // seen; 1 + the number of the newest record older than one before it
    // (0: the records are in order); the oldest time of such records.
    int64_t time_max;
    uint64_t disorder_last;
    int64_t disorder_min;
    uint64_t checksum;               // of the bytes before it
};
static_assert(sizeof(recindex_header) == 128);
static_assert(offsetof(recindex_header, data_dev) == 32);
static_assert(offsetof(recindex_header, slots) == 72);
static_assert(offsetof(recindex_header, time_max) == 96);
static_assert(offsetof(recindex_header, checksum) == 120);
static_assert(std::is_trivially_copyable_v<recindex_header>);
static_assert(std::is_standard_layout_v<recindex_header>);

// One slot: 1 + the record's number (0: empty), and the high half of the
// name's hash, which spares reading most records that do not match.
struct recindex_slot {
    uint32_t record;
    uint32_t tag;
};
static_assert(sizeof(recindex_slot) == 8);
static_assert(std::is_trivially_copyable_v<recindex_slot>);

// An index opened for one use.
struct recindex {
    const recindex_kind* kind = nullptr;
    char path[4096] = "";
    unique_fd fd;
    recindex_header head{};
    int grow = 0;                    // a slot was not put: rebuild at commit
};

// The index file's name for a data file: "<data>.index".
void recindex_path(char* out, size_t size, const char* data_path);

// --- Readers ---

// Opens the index for reading: 1 when it is whole and covers the data file
// as stated, 0 otherwise (missing, junk, or stale).
int recindex_open_current(recindex* ix, const recindex_kind* kind, const char* path, const struct stat& data);

// The numbers of the records that may hold the name, newest first; 0, or
// -1 when the slots could not be read (the caller goes without the index).
int recindex_candidates(const recindex* ix, const char* name, std::vector<uint32_t>* out);

// --- Writers (hold the data file's writer lock, as its owner) ---

constexpr int RECINDEX_DAMAGED = 1;

// Opens the index for update and, when it is missing, junk or stale,
// rebuilds it from the data file (a descriptor open for reading), as stated
// in `data` by the caller since it took the writer lock, or here when null.
// 0; -1 when it cannot be had (the caller writes without it, and the index
// is then stale); RECINDEX_DAMAGED when the kind's check rejected a record.
int recindex_open_for_update(recindex* ix, const recindex_kind* kind, const char* path, int data_fd,
                             const struct stat* data = nullptr);

// Before the first write to the data file: the index shows itself stale
// until the commit. 0, or -1 (the caller then writes without the index).
int recindex_begin(recindex* ix);

// After the record numbered `number` was written holding a name it had not
// held before (an append, a rename): a slot for it. 0, or -1.
int recindex_add(recindex* ix, uint64_t number, const void* record);

// After the writes: the header takes the data file's state (or the index
// is rebuilt, when it has outgrown its slots). 0, or -1 (the index is then
// stale and the next user rebuilds it).
int recindex_commit(recindex* ix, int data_fd);
