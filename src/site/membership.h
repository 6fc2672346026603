// Group membership: SITE GROUP, CHGRP, CHPGRP, CHGADMIN, GROUPS and GINFO.
#pragma once

struct site_call;

// SITE GROUP group.
int setgroup(const site_call& call);
void list_groups(int code);
// The groups and private groups of the work record ug as continued lines;
// flag 1 names the user in the headings.
void list_user_groups(int code, int flag);
// SITE GROUP without an argument: the groups; ends the reply.
int sitecmd_group(const site_call& call);
int sgroup(const site_call& call);
int chpgroup(const site_call& call);
int changegroupadmin(const site_call& call);
int list_available_groups(const site_call& call);
void groupinfo(int code, const char* group);
// SITE GINFO [group]. Without a group a group administrator sees the first
// group they administer and anyone else the help; a group administrator sees
// only groups they administer. ginfo_check answers what holds even while the
// command waits: -1 to go on, else its result.
int ginfo_check(const site_call& call);
int sitecmd_ginfo(const site_call& call);
