// Upload checks before and after the data, and the accounting of every
// transfer: statistics and credits in the user record, the connection's
// totals and the transfer log.
#pragma once

#include <sys/types.h>

#include "accounts/creditmove.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct dirlog_step;

// --- Upload checks ---

// The first matching "pre_check" program for a new file: 0 allowed, 1
// refused (answered).
int run_pre_check(const char* path);
// The first matching "post_check" program with the file name, its
// directory and the CRC; after a completed upload its output lines are
// added to lines (each ended by a newline) for the reply. Its exit status
// (-1 when a signal ended it), or 0 when none runs.
int check_file(const char* path, uint32_t crc, int success, std::string* lines);

// What the booking of a transfer in the user file came to: booked, or why
// nothing was (the error log tells which transfer).
enum booking_result : int {
    BOOKED = 0,
    BOOKING_LOAD_FAILED = 1,     // the user file could not be locked or read
    BOOKING_SAVE_FAILED = 2,     // it could not be written back
};
// The final reply of a transfer whose booking failed.
void booking_failure_reply(int code, int booking);
// 1 when the logged-in account's file can be locked now, so that a
// transfer about to start can be booked once its data has moved; 0 with
// an error-log line.
int account_bookable();

// Records the upload just opened (xfer) as not yet booked, for the next
// touch to book if the process is killed before it is; ended by testfile,
// or by end_upload_record when no data came.
void record_upload();
void end_upload_record();
// Where a change notes the folder record it is about to write, so that a
// finisher neither skips it nor books it twice: at offset in the head note
// of the record of process pid (as credit_move_note_write names it).
struct dirlog_note_at {
    long pid;
    size_t offset;
};
// A dirlog_journal's note; its context is a dirlog_note_at.
void note_dirlog_step(const dirlog_step& step, void* context);
// Books what an ended process's upload left unbooked (see creditmove.h):
// before its booking, for what the file holds then.
int settle_upload(const credit_move_head& head, const credit_move_part* part, long pid);

// After an upload (success 1) or a failed or cut one (0): the verdict of the
// post-check on xfer.path and the upload accounting. An upload whose data
// did not all reach the file (xfer.upload_write_failed), which STOR has taken
// away, is neither checked nor booked. An accepted upload that cannot be
// booked is taken away as a failed one is, and after a completed upload
// answered with a final 550. Leaves transflag empty; the booking_result.
int testfile(int success);
// Takes away what the running upload wrote, when the path still names the
// file it wrote to: a file it made goes, one it resumed or appended to gets
// back the size it had.
void discard_upload();

// --- Accounting ---

// The download counter in the group id of a file sent whole (the last two
// digits count its downloads up to 99): the descriptor still open and its
// group id when the download began.
struct download_count {
    int fd;
    gid_t gid;
};
// Counts the download on the file, as root.
void count_download(const download_count& count, const char* path);
// Books the download of path: the connection's totals, the user's
// statistics and the charge of xfer.byte_count by the download's ratio,
// and with count the file's download counter, in the booking's one raise.
// The booking_result; nothing is replied.
int substract_creds(const char* path, const download_count* count = nullptr);
// One transfer log line; path has no white space or control characters,
// direction is 'i' or 'o'. A transfer that did not complete (complete 0)
// carries the completion status " i" after the line's fields.
void xferlog_write(unsigned long duration, unsigned long long bytes, const char* path, char direction,
                   int complete);
