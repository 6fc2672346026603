// Adding, deleting, restoring, renaming and purging users, and their address
// masks. Texts are the SITE argument, words separated by single blanks.
#pragma once

struct site_call;

// group: the group of SITE GADDUSER, null for SITE ADDUSER. 0 added, 1 refused.
int adduser(int code, const char* group, const char* text);
int sitecmd_adduser(const site_call& call);
// SITE GADDUSER group user rest; gadduser_check answers the usage when the
// user word is missing, even while the command waits: -1 to go on, else 1.
int gadduser_check(const site_call& call);
int sitecmd_gadduser(const site_call& call);
// 0 done, 1 refused.
int deluser(const site_call& call);
int readd(const site_call& call);
int renuser(const site_call& call);
// SITE READD without an argument: the deleted users the caller may restore;
// ends the reply.
int sitecmd_readd(const site_call& call);
// SITE RENUSER without an argument: the usage; 1.
int sitecmd_renuser(const site_call& call);
// text: user and masks. Continued replies only; the caller ends the reply.
void addip(int code, const char* text);
// The continued reply for a refusing check_ip verdict: 1 refused, 0 accepted.
int ip_warning(int code, int verdict);
// SITE ADDIP; ends the reply.
int sitecmd_addip(const site_call& call);
// The access check of SITE DELIP: "-delip", or "-delownip" for users who may
// remove only their own masks. 1 allowed, 0 refused (answered).
int delip_access(const site_call& call);
int delip(const site_call& call);
// SITE PURGE name, or * for every deleted user.
int purge_users(const site_call& call);
// Removes the user's passwd entry, as root (the caller's privileged
// section). 0 removed, 1 not (logged).
int delete_from_passwd(const char* name);
