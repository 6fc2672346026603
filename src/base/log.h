// The site's text log files under "<datapath>/logs", and syslog before the
// change of root. Each writer appends one whole line under a record lock.
#pragma once

#include <cstdarg>

[[gnu::format(printf, 1, 2)]] void log_wtmp(const char* fmt, ...);      // qorvex.log
[[gnu::format(printf, 1, 2)]] void loginlog(const char* fmt, ...);      // login.log
[[gnu::format(printf, 1, 2)]] void sysoplog(const char* fmt, ...);      // sysop.log
[[gnu::format(printf, 1, 2)]] void errorlog(const char* fmt, ...);      // error.log
[[gnu::format(printf, 1, 2)]] void transferlog(const char* fmt, ...);   // transfer.log
[[gnu::format(printf, 1, 2)]] void xferlog(const char* fmt, ...);       // xferlog
[[gnu::format(printf, 1, 2)]] void requestlog(const char* fmt, ...);    // request.log
