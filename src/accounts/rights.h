// Rights shared by many commands, ratios and the environment block of site programs.
#pragma once

// Fixed "NAME=value" slots handed to the process environment by address, so
// rewriting a slot changes what site programs inherit.
// XXX: the slots are laid out and filled with the login code.
extern char g_environment[580];

// 1 when ug lists the group in its groups or private groups.
int isingroup(const char* group);
// The access-denied reply for the keyword: misc/ad/<keyword without "-">
// as 200 lines, or string 22.
void nareply(const char* keyword);
