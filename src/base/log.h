// The site's text log files under "<datapath>/logs", and syslog before the
// change of root. Each writer appends one whole line under a record lock.
#pragma once

#include <cstdarg>

void genlog(const char* file, int with_pid, int level, const char* fmt, va_list ap);

[[gnu::format(printf, 1, 2)]] void log_wtmp(const char* fmt, ...);      // qorvex.log
[[gnu::format(printf, 1, 2)]] void loginlog(const char* fmt, ...);      // login.log
[[gnu::format(printf, 1, 2)]] void sysoplog(const char* fmt, ...);      // sysop.log
[[gnu::format(printf, 1, 2)]] void errorlog(const char* fmt, ...);      // error.log
[[gnu::format(printf, 1, 2)]] void transferlog(const char* fmt, ...);   // transfer.log
[[gnu::format(printf, 1, 2)]] void xferlog(const char* fmt, ...);       // xferlog
[[gnu::format(printf, 1, 2)]] void requestlog(const char* fmt, ...);    // request.log

// Opens the file and waits (once a second) for a write lock over all of it.
// The descriptor, or -1 from the open with errno set.
int open_and_lock(const char* path, int flags, int mode);
void unlock_and_close(int fd);
