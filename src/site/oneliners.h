// Oneliners, requests and the last-online list.
#pragma once

#include <cstdint>
#include <ctime>

struct site_call;

// One oneliner in "<datapath>/logs/oneliners.log", host byte order; bytes no
// text covers are zero.
struct oneliner_record {
    char user[24];
    char group[24];                  // the writer's first group
    char tagline[64];
    int32_t time;                    // seconds since the epoch, no time-zone correction
    char message[100];
};

// One ended connection in "<datapath>/logs/laston.log", likewise.
struct laston_record {
    char user[24];
    char group[24];
    char tagline[64];
    int32_t login;                   // stored times: plus zonecorr
    int32_t logout;
    uint32_t uploaded;               // bytes, low 32 bits
    uint32_t downloaded;
    char status[8];                  // "UDLTA" with "-" for each that did not happen
};

// SITE ONEL text. 0 done, 1 refused.
int add_oneliner(const site_call& call);
// The oneliners as continued lines with the code (when they are off, the
// line that says so); the number shown.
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
// Appends the logged-in user's record at logout; login_time as stored.
void add_lastonline(time_t login_time);
// The last-online list as continued lines; 1 + the records shown, 0 when
// the list is off or unreadable.
int show_lastonline(int code, const char* arg);
// SITE LASTON: the list between its head and foot texts; ends the reply.
int sitecmd_laston(const site_call& call);
