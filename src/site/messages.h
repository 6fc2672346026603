// Message files: the site's texts sent as continued reply lines.
#pragma once

struct site_call;

// Sends the file as continued lines with the code; the caller sends the final
// line. 0 when the path does not exist, 1 when it cannot be opened, else
// 1 + the number of lines sent.
int show_message(int code, const char* path);
// show_message of "<datapath>/text/<name>", the name formatted from fmt (cut
// at 8191 characters); a path that does not fit is an assertion report.
[[gnu::format(printf, 2, 3)]] int show_text(int code, const char* fmt, ...);
// The same for "<datapath>/help/<name>".
[[gnu::format(printf, 2, 3)]] int show_help(int code, const char* fmt, ...);

// SITE SYSLOG, ERRLOG, REQLOG and LOGINS over the log file of that name;
// arg (day limit and search word) may be null.
void show_log(int code, const char* arg, const char* file);
// The same over the call's file.
int sitecmd_log(const site_call& call);
// SITE SHOW of the user's file.
int show_userfile(const site_call& call);
