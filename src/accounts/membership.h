// The supplementary groups of a user, read from a group file in the
// system's format (name:password:gid:member,member,...) without the C
// library's account look-ups: those may load shared modules named by the
// host's /etc/nsswitch.conf, which a program with the C library linked in
// cannot load safely.
#pragma once

#include <sys/types.h>

// Sets the process's supplementary groups to primary followed by the gid of
// every other line of path whose member list names user exactly, in the
// file's order, at most as many as the system allows: the groups the C
// library's "files" service gives for the same file. A line counts whatever
// its name ("#" included); one without a whole number as gid does not. A
// file that cannot be read gives primary alone. 0, or -1 with errno set by
// setgroups.
int set_member_groups(const char* path, const char* user, gid_t primary);
