// SITE CHANGE: one field of a user record, for one user, a list, a group's
// members or everyone.
#pragma once

// text: user, field, value. Quiet sends nothing but the missing-name reply.
// 0 changed and written, 1 otherwise.
int ufchange(int code, const char* text, int quiet);
// The group, all and list forms; 0 when at least one user was changed.
int ufchange_grp(const char* text);
int ufchange_all(const char* text);
int ufchange_mult(const char* text);
