// The site's text log files under "<datapath>/logs", and syslog before the
// change of root (and the site's files too, once start-up has named them).
// Each writer appends one whole line, or nothing, in its turn (turns.h).
#pragma once

#include <cstdarg>
#include <ctime>
#include <string>

[[gnu::format(printf, 1, 2)]] void log_wtmp(const char* fmt, ...);      // qorvex.log
[[gnu::format(printf, 1, 2)]] void loginlog(const char* fmt, ...);      // login.log
[[gnu::format(printf, 1, 2)]] void sysoplog(const char* fmt, ...);      // sysop.log
[[gnu::format(printf, 1, 2)]] void errorlog(const char* fmt, ...);      // error.log
// While into is set, error-log messages are appended to it, a line each,
// instead of written; null writes them again. For a caller that writes them
// only when they say something new.
void hold_errorlog(std::string* into);
[[gnu::format(printf, 1, 2)]] void transferlog(const char* fmt, ...);   // transfer.log
[[gnu::format(printf, 1, 2)]] void xferlog(const char* fmt, ...);       // xferlog
[[gnu::format(printf, 1, 2)]] void requestlog(const char* fmt, ...);    // request.log

// Before the change of root, lines also go to the files under the data path
// of the site root given, resolved as inside it, with that time-zone
// correction; the root is held open until log_site_root_done(), which start-up
// calls before it changes root.
void log_site_before_root(const char* rootpath, const char* datapath, time_t zonecorr);
void log_site_root_done();
