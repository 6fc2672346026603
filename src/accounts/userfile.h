// The in-memory user record and the user files "<datapath>/users/<name>".
#pragma once

#include <cstdint>

struct user_ip {
    char text[256];              // ident@host mask
    int32_t kind;                // 0 address mask ("IP"), 1 host-name mask ("DNS")
    user_ip* next;
};

// XXX: limits, flags, groups, dates and statistics join the record with the
// account code; start-up needs only the name and the masks.
struct userfile {
    char name[24];
    user_ip* ip_list;
};

extern userfile uf;              // the logged-in user's record
extern userfile ug;              // the work record: whichever was loaded last

void init_user(userfile* u);
void clear_user_struct(userfile* u);
// 0 usable; 1 bad characters; 2 reserved name; 3 owned 99:99 in a walk;
// 4 no such file; 5 not a regular file.
int invaliduser(const char* name, int walk);
// Loads the user's file into ug. 0 success, 1 failure.
int load_userfile(const char* name);
