// Group administration: SITE GRPADD, GRPDEL, GRPNFO, GRPREN and GRPCHANGE.
#pragma once

// 0 done, 1 refused.
int groupadd(int code, const char* text);
int groupdel(int code, const char* name);
int groupdesc(int code, const char* text);
int group_rename(int code, const char* text);
// text: group, field, value. 0 when the group file was changed, 1 otherwise.
int gfchange(int code, const char* text, int quiet);
// The all and list forms; 0 when at least one group was changed.
int gfchange_all(const char* text);
int gfchange_mult(const char* text);
