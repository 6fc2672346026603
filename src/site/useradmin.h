// Adding, deleting, restoring, renaming and purging users, and their address
// masks. Texts are the SITE argument, words separated by single blanks.
#pragma once

// group: the group of SITE GADDUSER, null for SITE ADDUSER. 0 added, 1 refused.
int adduser(int code, const char* group, const char* text);
// 0 done, 1 refused.
int deluser(int code, const char* text);
int readd(int code, const char* text);
int renuser(int code, const char* text);
void addip(int code, const char* text);
void delip(int code, const char* text);
void purge_users(int code, const char* text);
