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
