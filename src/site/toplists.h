// Top lists of users and groups by transfer statistics, and the traffic table.
#pragma once

#include <cstdint>

struct site_call;

// The top lists, each named after the SITE word that shows it.
enum toplist_kind : std::uint8_t {
    TOPLIST_NONE = 0,
    TOPLIST_WKUP = 1,
    TOPLIST_WKDN = 2,
    TOPLIST_ALUP = 3,
    TOPLIST_ALDN = 4,
    TOPLIST_DAYUP = 5,
    TOPLIST_DAYDN = 6,
    TOPLIST_MONTHUP = 7,
    TOPLIST_MONTHDN = 8,
    TOPLIST_GPAL = 9,
    TOPLIST_GPWK = 10,
    TOPLIST_NUKETOP = 11,
    TOPLIST_GPWD = 12,
    TOPLIST_GPAD = 13,
    TOPLIST_GPMONTHUP = 14,
    TOPLIST_GPMONTHDN = 15,
    TOPLIST_GPDAYUP = 16,
    TOPLIST_GPDAYDN = 17,
};

// The top list of the kind with its arguments (count, section, "=group");
// continued lines, the caller ends the reply.
void site_stats(int code, toplist_kind kind, const char* arg);
// The SITE word of a top list, the kind in the call's kind, 10 entries
// without an argument; ends the reply.
int sitecmd_toplist(const site_call& call);
// The rows of the list built last, as continued lines with msgcode.
void print_up();
void print_down();
void print_nuke();
void output_grouptops();
void output_groupdown();
// SITE TRAFFIC: 0 after continued lines, the caller ends the reply; 1 when
// the users directory cannot be opened, answered with a final line.
int site_traffic(int code);
// SITE TRAFFIC; ends the reply.
int sitecmd_traffic(const site_call& call);
