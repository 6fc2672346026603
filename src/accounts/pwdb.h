// The passwd-style and group-style account files inside the site root
// (pwd_path, grp_path): parsers, lookups and, for writers, their locks.
#pragma once

#include <cstdint>
#include <cstdio>

// One group line: name, description, gid, number.
struct gr_entry {
    char* gr_name;
    char* gr_passwd;                 // holds the description
    uint32_t gr_gid;
    int32_t gr_extra;                // the fourth field, written back unchanged
};

// Parses one group line into an entry held by the parser, valid until its
// next call; null when the line has fewer than four fields or no gid.
gr_entry* sgetgrent(const char* line);
// Reads one line (a backslash before the line end joins the next one) and
// parses it; null at the end of the file or for a line that does not parse.
gr_entry* fgetgrent(FILE* f);
// Opens grp_path for getgroupid's own stream, or rewinds it. 0, or -1.
int rewind_group_file();
// The first entry with the gid, through that stream; null when none.
gr_entry* getgroupid(uint32_t gid);
