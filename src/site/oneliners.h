// Oneliners, requests and the last-online list.
#pragma once

struct site_call;

// SITE ONEL text. 0 done, 1 refused.
int add_oneliner(const site_call& call);
// The oneliners as continued lines; the number shown.
int show_oneliners(int code);
// SITE ONEL without an argument: the oneliners between their head and foot
// texts; ends the reply.
int sitecmd_onel(const site_call& call);
// SITE REQUEST text and SITE REQFILLED number. 0 done, 1 refused or failed.
int add_request(const site_call& call);
int request_filled(const site_call& call);
// The open requests as continued lines; the number shown.
int show_requests(int code);
// SITE REQUEST without an argument: the open requests between their head and
// foot texts; ends the reply.
int sitecmd_request(const site_call& call);
// The last-online list as continued lines; 1 + the records shown, 0 when
// the list is off or unreadable.
int show_lastonline(int code, const char* arg);
// SITE LASTON: the list between its head and foot texts; ends the reply.
int sitecmd_laston(const site_call& call);
