// SITE CHANGE: one field of a user record, for one user, a list, a group's
// members or everyone; and the fields users change in their own record,
// SITE TAGLINE and SITE COLOR.
#pragma once

#include <cstdint>

struct site_call;

// text: user, field, value. Quiet sends nothing but the missing-name reply.
// 0 changed and written, 1 otherwise.
int ufchange(int code, const char* text, int quiet);
// The group, all and list forms; 0 when at least one user was changed.
int ufchange_grp(const char* text);
int ufchange_all(const char* text);
int ufchange_mult(const char* text);
// The field list, ended with string 7.
void ufchange_help(int code);
// An amount in KiB: a C-notation number with an optional last letter M, G or
// T (times 1024 each step). 1 valid, 0 not.
int parse_size(const char* text, uint64_t* amount);
// SITE CHANGE in its list, all, group and single forms, with their results.
int sitecmd_change(const site_call& call);

// SITE TAGLINE: the caller's tagline, or the new one given; the argument
// form checks "-user" itself.
int tagline(const site_call& call);
// SITE COLOR [on|off]: turns colours on or off, toggles them without an
// argument; any other word shows the setting.
int sitecmd_color(const site_call& call);
