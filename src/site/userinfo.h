// The SITE commands that show users: USERS, USER, GRP, FLAGS, STATS, SEEN,
// TIME and the list of deleted users.
#pragma once

struct site_call;

// SITE TIME; ends the reply.
int display_time(const site_call& call);
// SITE STATS for the named user (the first word of the text).
void show_xferstats(int code, const char* name);
// SITE STATS [user], the caller without an argument.
int sitecmd_stats(const site_call& call);
// SITE USER: the names as continued lines; the number listed.
int userlist(int code);
// SITE USER without an argument: the names and their count; ends the reply.
int sitecmd_user(const site_call& call);
// SITE USER name.
int showuser(const site_call& call);
// SITE USERS with its option ("ALL" without one).
void list_detail(int code, const char* option);
int sitecmd_users(const site_call& call);
// SITE GRP group.
int showgroup(const site_call& call);
// SITE FLAGS for the named user.
void display_flags(const char* name);
// SITE FLAGS [user], the caller without an argument.
int sitecmd_flags(const site_call& call);
// SITE SEEN name.
int seen_user(const site_call& call);
// SITE SEEN without a name: the reply that one is needed.
int sitecmd_seen(const site_call& call);
// The deleted users the caller may restore, as continued lines; the number
// listed. No final reply.
int list_deleted_users(int code);
