// Upload checks before and after the data, and the accounting of every
// transfer: statistics and credits in the user record, the connection's
// totals and the transfer log.
#pragma once

#include <cstdint>

// --- Upload checks ---

// The first matching "pre_check" program for a new file: 0 allowed, 1
// refused (answered).
int run_pre_check(const char* path);
// The first matching "post_check" program with the file name, its
// directory and the CRC; its output goes out as continued 226 lines after a
// completed upload. Its exit status (-1 when a signal ended it), or 0 when
// none runs.
int check_file(const char* path, uint32_t crc, int success);
// After an upload (success 1) or a failed or cut one (0): the verdict of the
// post-check on xfer.path and the upload accounting. An upload whose data
// did not all reach the file (xfer.upload_write_failed), which STOR has taken
// away, is neither checked nor booked. Leaves transflag empty.
void testfile(int success);

// --- Accounting ---

// Books the download of path: the connection's totals, the user's
// statistics and the charge of xfer.byte_count by the download's ratio.
void substract_creds(const char* path);
// One transfer log line; path has no white space or control characters,
// direction is 'i' or 'o'. A transfer that did not complete (complete 0)
// carries the completion status " i" after the line's fields.
void xferlog_write(unsigned long duration, unsigned long long bytes, const char* path, char direction,
                   int complete);
