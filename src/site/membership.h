// Group membership: SITE GROUP, CHGRP, CHPGRP, CHGADMIN, GROUPS and GINFO.
#pragma once

void setgroup(int code, const char* group);
void list_groups(int code);
void sgroup(int code, const char* text);
void chpgroup(int code, const char* text);
void changegroupadmin(int code, const char* text);
void list_available_groups(int code);
void groupinfo(int code, const char* group);
