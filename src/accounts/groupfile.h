// Group files "<datapath>/groups/<name>": a group's comment, the slots its
// administrators may give, a description and its login limit; the reader,
// the writer, the names a group file may have and its lock.
#pragma once

#include <cstdint>

// The texts comment and description never hold "#": the reader takes it for
// the start of a remark, so the commands that set them refuse it.
struct groupfile {
    char name[24];
    char comment[64];            // the GROUP line
    int16_t slots;               // users an administrator may add; -1 unlimited
    int16_t leech_slots;         // accounts with ratio 0 he may give
    int16_t allot_slots;         // accounts with a weekly allotment he may give
    uint64_t max_allot_size;     // KiB, the largest allotment he may give
    char description[64];        // the GROUPNFO line
    int16_t max_logins;          // simultaneous logins of the members; 0 no limit
};

// 1 when the name can be a group file and that file is a regular file, else 0.
int isgroupfile(const char* name);

// Loads the group's file into gf. 0, or 1 for a missing, unreadable or empty
// file: gf then holds the defaults and the name.
int load_groupfile(const char* name);
// Applies one SLOTS or SIMULT line to gf; other keywords are ignored.
void groupfile_parseval(const char* keyword, char* const* values, int count);

// A read-modify-write of a group file: lock_groupfile (or
// lockload_groupfile), load, change gf, then update_groupfile, which
// releases the lock, or unlock_groupfile when nothing is written.
// 0 locked (and loaded), 1 not; after a failed load the lock is still held.
int lock_groupfile(const char* name);
void unlock_groupfile(const char* name);
int lockload_groupfile(const char* name);
// Waits while another process holds the group's lock; the lock of a process
// that has ended is broken at once, that of a stuck one after five minutes.
void wait_for_gunlock(const char* name);
// Writes the record to its group file through a new file and a rename, and
// releases its lock. 0 written, 1 not (a name that cannot be a group file
// among them): the old file then stays whole.
int update_groupfile(groupfile record);
