// Oneliners, requests and the last-online list.
#pragma once

// SITE ONEL text. 0 done, 1 refused.
int add_oneliner(const char* text);
// The oneliners as continued lines; the number shown.
int show_oneliners(int code);
// SITE REQUEST text and SITE REQFILLED number. 0 done, 1 refused or failed.
int add_request(const char* text);
int request_filled(const char* text);
// The open requests as continued lines; the number shown.
int show_requests(int code);
// The last-online list as continued lines; 1 + the records shown, 0 when
// the list is off or unreadable.
int show_lastonline(int code, const char* arg);
