// The record of a move of credits between user files, kept while the move
// is written: "<datapath>/logs/creditmove.<pid>". A process killed between
// the writes of a move leaves it, with the locks of both files; whoever next
// takes one of those locks from the ended process finishes that file's part
// of the move, so that a kill neither makes credits nor loses them.
#pragma once

#include <cstdint>
#include <sys/types.h>

// One user file's part of a move: the credits of one section before and
// after, and the identity of the lock file under which the mover holds it.
struct credit_move_part {
    char name[24];
    int32_t section;             // -1 once the part is settled
    int32_t pad;
    int64_t before;
    int64_t after;
    uint64_t lock_dev;
    uint64_t lock_ino;
};
static_assert(sizeof(credit_move_part) == 64);

constexpr int CREDIT_MOVE_PARTS = 2;
struct credit_move_record {
    char magic[8];               // "QVMOVE1\0"
    credit_move_part parts[CREDIT_MOVE_PARTS];
};
static_assert(sizeof(credit_move_record) == 8 + 64 * CREDIT_MOVE_PARTS);

// Fills a part for the user whose lock this process holds. 0, or 1 when
// the lock is not held.
int credit_move_part_of(credit_move_part* part, const char* name, int section, int64_t before, int64_t after);
// Writes this process's record before the first write of the move. 0, or
// 1 (logged): the move must not go ahead.
int begin_credit_move(const credit_move_record& record);
// Removes it once every write of the move is done, or undone.
void end_credit_move();
// Called with the user file's lock just taken from the ended process pid,
// whose lock file was (dev, ino): settles that user's part of a move the
// process left. ug is kept as it was.
void settle_credit_move(const char* name, long pid, dev_t dev, ino_t ino);
