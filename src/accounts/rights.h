// Rights shared by many commands, ratios and the environment block of site programs.
#pragma once

#include <cstddef>

struct userfile;

// The environment block: fixed "NAME=value" slots handed to the process
// environment by address, so rewriting a slot changes what site programs
// inherit at once. Zeroed at start-up.
struct environ_slot {
    size_t offset;
    size_t size;                 // terminator included
};
constexpr size_t ENVIRON_SIZE = 580;
constexpr environ_slot ENV_USER{0, 60};       // "USER=%s"
constexpr environ_slot ENV_FLAGS{60, 60};     // "FLAGS=%s"
constexpr environ_slot ENV_TAGLINE{120, 80};  // "TAGLINE=%s"
constexpr environ_slot ENV_GROUP{200, 60};    // "GROUP=%s": primary group
constexpr environ_slot ENV_PGROUP{260, 60};   // "PGROUP=%s": first private group
constexpr environ_slot ENV_RATIO{320, 60};    // "RATIO=%d": ratio of section 0
constexpr environ_slot ENV_HOST{380, 60};     // "HOST=%s@%s": ident and address, cut
constexpr environ_slot ENV_HOME{440, 60};     // "HOME=%s": home, cut
// Written by the login and every change of directory.
constexpr environ_slot ENV_SECTION{500, 60};  // "SECTION=%s": section of the current directory
// Written and handed over by the transfers.
constexpr environ_slot ENV_SPEED{560, 20};    // "SPEED=%.0f": speed of the last transfer

constexpr bool env_follows(environ_slot a, environ_slot b) { return a.offset + a.size == b.offset; }
static_assert(ENV_USER.offset == 0);
static_assert(env_follows(ENV_USER, ENV_FLAGS) && env_follows(ENV_FLAGS, ENV_TAGLINE) &&
              env_follows(ENV_TAGLINE, ENV_GROUP) && env_follows(ENV_GROUP, ENV_PGROUP) &&
              env_follows(ENV_PGROUP, ENV_RATIO) && env_follows(ENV_RATIO, ENV_HOST) &&
              env_follows(ENV_HOST, ENV_HOME) && env_follows(ENV_HOME, ENV_SECTION) &&
              env_follows(ENV_SECTION, ENV_SPEED));
static_assert(ENV_SPEED.offset + ENV_SPEED.size == ENVIRON_SIZE);

// With all, formats the slots USER to HOME from uf, remote.authuser, remote.ip and
// home and hands them to the environment; in every case hands over the
// SECTION slot again.
void load_environ(int all);

// 1 when ug lists the group in its groups or private groups.
int isingroup(const char* group);
// 1 with the first group uf administers copied into name (15 bytes), else 0.
int first_gadmin_group(char* name);
// Opens the group list for reading unless it is open; isgroup walks it.
void load_groups();
// 1 a group of the group list, 2 a private group, 0 neither; without exact the
// stored spelling is copied back into name.
int isgroup(char* name, int private_too, int right_check, int exact);
// 1 when the record administers the group.
int isgadmin(const userfile* user, const char* group);
// The group's login limit (its SIMULT) when online_in_group, the occupied
// online slots that carry the group's id, is more than that, else 0; also 0
// when the group file cannot be loaded.
int maxingroup(const char* group, int online_in_group);
// The group's login limit (its SIMULT), 0 when it has none or its file
// cannot be loaded.
int group_login_limit(const char* group);
// Whether admin is a group administrator of user. Mode 2 looks at the
// user's primary group only, and an admin without the gadmin flag passes;
// other modes: 1 when a group admin marks as administered is one of the
// user's groups, 0 when none is, -1 when admin lacks the gadmin flag. Modes
// other than 0 then lock and load that group into gf: 1 with the lock held
// (the caller writes gf back or unlocks), or 2 (mode 2: 3) with nothing held.
int is_gadmin_of(const userfile* admin, const userfile* user, int mode);
// Whether uf may name the group in a command: a group administrator only
// the groups he administers, since moving his members into other groups or
// making them administrators there would hand him groups that are not his.
int administers_group(const char* group);
// 1 when the first "master" line lists the name among its arguments.
int is_master(const char* name);
// 1 when uf is a site operator whom the "master" line names.
int caller_is_master();
// The one rule of rank for every command that acts on another account:
// uf may change the account of target only when it is his own, when it is
// neither a site operator's nor a master's, or when uf is a master (a site
// operator named on the "master" line).
int may_touch_siteop(const userfile* target);
// The same rule for a group: when any account but uf's own that names the
// group among its groups or private groups is a site operator's or a
// master's, only a master may change the group. Walks the user files
// through ug, which it leaves holding whatever it read last.
int may_touch_group(const char* group);
// 1 when the flag character gives its holder more than a plain member has
// (site operator, group administrator, exempt, user editor, idler).
int is_privileged_flag(char c);
// Whether uf may add the flag to someone: nobody gives a privileged flag
// above his own, and a group administrator gives none of them.
int may_grant_flag(char c);
// 1 when the path is the user's root (home) or lies below it, compared by
// whole components: "/site/joe" does not hold "/site/joel".
int check_home(const char* path);
// 1 when the current hour (corrected time) lies in [start, end), which wraps
// past midnight when start > end; 1 too for no window (an hour above 23, or
// start == end).
int in_timeframe(int start, int end);
// 1 when the first "tagline" line names uf's tagline exactly: such users
// may not download.
int check_tagline();
// The upload credit ratio of the record for the path in section s, after
// the "creditcheck" lines.
int get_ulratio(const userfile* user, const char* path, int s);
// The download charge factor after the "creditloss" lines: -1 refused,
// 0 free, otherwise the multiplier.
int get_dlratio(const userfile* user, const char* path, int s);
// The access-denied reply for the keyword: misc/ad/<keyword without "-">
// as 200 lines, or str::permission_denied.
void nareply(const char* keyword);
