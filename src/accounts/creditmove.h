// The record of a change of user files in progress, kept while the change
// is written: "<datapath>/logs/creditmove.<pid>". A GIVE moves credits
// between two files; other kinds change user files together with records
// of the site beside them (a nuke's charges and its nuke log records). A
// process killed between the writes of a change leaves this record, with
// the locks of the user files it holds; whoever next takes one of those
// locks from the ended process settles that file's part, so that a kill
// neither makes credits nor leaves a change half booked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

enum credit_move_kind : int32_t {
    CREDIT_MOVE_GIVE = 0,        // parts: credits of a section from before to after
    CREDIT_MOVE_NUKE = 1,        // parts: a nukee's charge and its nuke log record
    CREDIT_MOVE_UNNUKE = 2,      // parts: a nukee's refund
    CREDIT_MOVE_DELETE = 3,      // a deleted upload: its uploader's part
    CREDIT_MOVE_UPLOAD = 4,      // an upload not yet booked; once booking, its uploader's part
    CREDIT_MOVE_KINDS = 5,
};

// One user file's part of a change: a figure of one section before and
// after (its kind says which), the identity of the lock file under which
// the process holds it, and what the kind keeps beside.
struct credit_move_part {
    char name[24];
    int32_t section;             // -1 once the part is settled
    int32_t pad;
    int64_t before;
    int64_t after;
    uint64_t lock_dev;
    uint64_t lock_ino;
    unsigned char note[384];
};
static_assert(sizeof(credit_move_part) == 64 + 384);
static_assert(offsetof(credit_move_part, section) == 24 && offsetof(credit_move_part, before) == 32 &&
              offsetof(credit_move_part, lock_ino) == 56 && offsetof(credit_move_part, note) == 64);

// The head of the record; its parts follow it.
struct credit_move_head {
    char magic[8];               // "QVMOVE2\0"
    credit_move_kind kind;
    uint32_t parts;
    int32_t stage;               // the kind's: how far the writes beside the user files got
    int32_t pad;
    char note[3072];             // GIVE: its sysop.log line; others: the kind's (a nuke's directory)
};
// A GIVE's record takes one page of the disk, as little as can be when the
// disk is nearly full.
static_assert(sizeof(credit_move_head) == 24 + 3072);
static_assert(sizeof(credit_move_head) + 2 * sizeof(credit_move_part) <= 4096);
static_assert(offsetof(credit_move_head, kind) == 8 && offsetof(credit_move_head, parts) == 12 &&
              offsetof(credit_move_head, stage) == 16 && offsetof(credit_move_head, note) == 24);

constexpr uint32_t CREDIT_MOVE_MAX_PARTS = 4096;

// A GIVE's stage once both user files are written and its sysop.log line
// is being appended: a record left at it may have its line in the log.
constexpr int32_t CREDIT_MOVE_GIVE_LOGGING = 1;

// Fills the name, the lock identity and the figures of a part for the user
// whose lock this process holds (note zeroed). 0, or 1 when the lock is
// not held.
int credit_move_part_of(credit_move_part* part, const char* name, int section, int64_t before, int64_t after);
// Writes this process's record (head.parts parts) before the first write
// of the change; the magic is set here. 0, or 1 (logged): the change must
// not go ahead.
int begin_credit_move(const credit_move_head& head, const credit_move_part* parts);
// An upload has a record of its own, "<datapath>/logs/upload.<pid>", which
// the looks of the other kinds pass over: made at the process's first
// recorded upload and kept open, written again in place at each step of
// each upload, marked over at its end, and removed when the process ends.
// One whose upload was over when its process was killed is removed by
// whoever finds it.
//
// Writes the record of this process's upload (head.parts parts), in one
// write over the record as it stands, never shorter, so that a kill leaves
// either whole. 0, or 1 (logged; the upload has no record).
int write_upload_move(const credit_move_head& head, const credit_move_part* parts);
// Marks the upload over: the record stands for nothing any more.
void end_upload_move();
// Removes the record at the process's end, when no upload stands in it.
void remove_upload_move();
// Records how far the writes beside the user files got. 0, or -1.
int credit_move_stage(int32_t stage);
// Writes len bytes at offset into the head's note of the record of process
// pid (this one's, or an ended one's whose change a settler is finishing;
// CREDIT_MOVE_OWN_UPLOAD: this process's upload record), for a kind that
// keeps its progress there. 0, or -1.
constexpr long CREDIT_MOVE_OWN_UPLOAD = 0;
int credit_move_note_write(long pid, size_t offset, const void* data, size_t len);
// Removes the record once every write of the change is done, or undone.
void end_credit_move();
// Ends a GIVE whose writes are all done: its sysop.log line (the head's
// note) is appended, then the record removed, so that the line is in the
// log once whether or not the process is killed in between.
void end_credit_move_logged(const char* line);

// How a kind other than GIVE settles what an ended process left: called
// for each open part with ug loaded (the part's user, whose lock this
// process holds; the lock has been the ended process's until now, so the
// file is as that process left it), or once with part nullptr for a record
// without parts (one process at a time). Returns 1 when ug was changed and
// is to be written. Set at start by the layers that own the kind's other
// records, which accounts cannot reach.
using credit_move_settler = int (*)(const credit_move_head& head, const credit_move_part* part, long pid);
void set_credit_move_settler(credit_move_kind kind, credit_move_settler settler);

// Called with the user file's lock just taken from the ended process pid,
// whose lock file was (dev, ino): settles that user's part of a change the
// process left. ug is kept as it was.
void settle_credit_move(const char* name, long pid, dev_t dev, ino_t ino);
// Settles what every ended process left of the kind whose head note is
// note (nullptr: any), by taking and giving back the lock of each open
// part's user (a record without parts: by its settler at once): for a
// reader about to rely on what the change writes beside the user files.
// A lock this process holds is passed over. ug is kept as it was.
void settle_credit_moves_left(credit_move_kind kind, const char* note);
// Settles, of every kind, what an ended process of this process's id left
// in records of that id, found before this process made any: for a
// process that holds no lock yet, as its records are made only where
// none such stands. ug is kept as it was.
void settle_own_id_left();
