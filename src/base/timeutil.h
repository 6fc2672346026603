// Day, week and month starts and age texts, in the site's corrected time
// (seconds since the epoch plus the time-zone correction).
#pragma once

#include <ctime>

time_t daystart();
// Sunday, or Monday with option -e.
time_t weekstart();
time_t monthstart();
// The age of a stored time: "%2dd %2dh", "%2dh %2dm" or "%2dm %2ds", in a
// static buffer that each call overwrites.
char* hms_format(time_t when);
// ctime's first 24 characters ("Thu Jan  1 00:00:00 1970") for t taken as
// UTC, into out (25 bytes), by arithmetic alone: for the signal handlers,
// which may not call the time-zone code. Years 0 to 9999.
void utc_ctime_text(time_t t, char* out);
