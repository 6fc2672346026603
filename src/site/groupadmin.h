// Group administration: SITE GRPADD, GRPDEL, GRPNFO, GRPREN and GRPCHANGE.
#pragma once

#include <cstdint>

struct site_call;

// 0 done, 1 refused.
int groupadd(const site_call& call);
int groupdel(const site_call& call);
// 1 when some passwd entry has the gid as its primary group.
int group_busy(uint32_t gid);
int groupdesc(const site_call& call);
int group_rename(const site_call& call);
// text: group, field, value. 0 when the group file was changed, 1 otherwise.
int gfchange(int code, const char* text, int quiet);
// The field list, ended with string 7.
void gfchange_help(int code);
// The all and list forms; 0 when at least one group was changed.
int gfchange_all(const char* text);
int gfchange_mult(const char* text);
// SITE GRPCHANGE in its list, all and single forms, with their results.
int sitecmd_grpchange(const site_call& call);
