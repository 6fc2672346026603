// The SITE commands that show users: USERS, USER, GRP, FLAGS, STATS, SEEN,
// TIME and the list of deleted users.
#pragma once

// SITE TIME; ends the reply.
void display_time();
// SITE STATS for the named user (the first word of the text).
void show_xferstats(int code, const char* name);
// SITE USER: the names as continued lines; the number listed.
int userlist(int code);
// SITE USER name.
void showuser(int code, const char* name);
// SITE USERS with its option ("ALL" without one).
void list_detail(int code, const char* option);
// SITE GRP group.
void showgroup(int code, const char* group);
// SITE FLAGS for the named user.
void display_flags(const char* name);
// SITE SEEN name.
void seen_user(int code, const char* name);
// The deleted users the caller may restore, as continued lines; the number
// listed. No final reply.
int list_deleted_users(int code);
