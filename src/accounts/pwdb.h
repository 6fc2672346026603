// The passwd-style and group-style account files inside the site root
// (pwd_path, grp_path): parsers, lookups and, for writers, their locks.
#pragma once

#include <cstdint>

// One group line: name, description, gid, number.
struct gr_entry {
    char* gr_name;
    char* gr_passwd;                 // holds the description
    uint32_t gr_gid;
    int32_t gr_extra;                // the fourth field, written back unchanged
};

// The first entry with the gid, read through a stream of grp_path kept open;
// null when none.
gr_entry* getgroupid(uint32_t gid);
