// The SITE words: one row each, with the access keywords checked before its
// handlers, which live with their subsystems; and the SITE words answered
// here.
#include "protocol/site.h"

#include "accounts/acl.h"
#include "accounts/password.h"
#include "accounts/rights.h"
#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/config.h"
#include "base/ending.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/privsec.h"
#include "base/reply.h"
#include "base/sitecall.h"
#include "base/state.h"
#include "base/strutil.h"
#include "base/tls.h"
#include "base/unique_fd.h"
#include "core/state.h"
#include "files/cwd.h"
#include "files/dupe.h"
#include "files/privpath.h"
#include "files/search.h"
#include "files/transfer.h"
#include "protocol/builtins.h"
#include "protocol/lexer.h"
#include "protocol/state.h"
#include "site/change.h"
#include "site/cookies.h"
#include "site/groupadmin.h"
#include "site/membership.h"
#include "site/messages.h"
#include "site/nuke.h"
#include "site/nukelog.h"
#include "site/oneliners.h"
#include "site/toplists.h"
#include "site/useradmin.h"
#include "site/userinfo.h"
#include "site/usermsg.h"
#include "site/who.h"
#include "site/wipe.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Sends the shared done line at code 200 and gives 0, so a form can end with "return done();". The
// 0 reaches commandret only on rows that carry SITE_RESULT.
int done()
{
    stringreply(200, str::done, 0);
    return 0;
}

// The form of many words without an argument: help/site.<word>.
int help_form(const site_call& call)
{
    // The word is copied into a local buffer so it can be lowered without touching the row's
    // constant string. qv_strcpy is given the buffer's size as its bound, and every word in the
    // table is far shorter than 32 bytes.
    char word[32];
    qv_strcpy(word, call.word, sizeof(word));
    // Lowering turns the row's upper-case word into the help file's name: for ADDUSER this shows
    // site.adduser, and for UPDATE it shows site.update.
    for (char* p = word; *p; ++p)
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    show_help(200, "site.%s", word);
    return done();
}

// "-v" alone asks for the help, whether or not the update itself is built.
int update_check(const site_call& call)
{
    // As UPDATE's check, this runs before either handler. "SITE UPDATE -v" shows the help and
    // gives done()'s 0, which ends the dispatch. Any other argument, and the bare form, give -1,
    // so site_command goes on to the row's handler: sitecmd_update with an argument, help_form
    // without one.
    return call.arg && strcmp(call.arg, "-v") == 0 ? help_form(call) : -1;
}

// Once allowed, SITE STAT stays allowed for the connection: the statistics
// line of transfers sets the same flag.
int stat_access(const site_call&)
{
    // As the row's access function, this takes the place of the keyword check in site_command, so
    // -stat is looked up only until the flag is set once.
    if (xfer.stat_passed || has_access("-stat", 1, 0, nullptr)) {
        xfer.stat_passed = 1;
        return 1;
    }
    // The refusal is answered here, and 0 makes site_command return before sitecmd_stat runs.
    // STAT's row has no SITE_RESULT, so commandret stays 0 either way.
    nareply("-stat");
    return 0;
}

// --- Answered here ---

int welcome_form(const site_call&)
{
    // The cursor carries getaclentry's place between calls, so each pass of the loop gets the next
    // welcome_msg entry until null ends the walk.
    config_entry* cursor = nullptr;
    while (config_entry* e = getaclentry("welcome_msg", &cursor)) {
        // An entry that lacks either of its first two arguments ends the whole walk, so entries
        // after it are never looked at.
        if (!e->args[0] || !e->args[1])
            break;
        // Every entry the user has access to is shown, not only the first; a 0 from
        // show_configured_message is answered with the no-welcome-message line for that entry.
        if (has_access("welcome_msg", 1, 1, e) && show_configured_message(200, "welcome_msg", e->args[0]) == 0)
            stringreply(200, str::no_welcome_message, 1);
    }
    return done();
}

int vers_form(const site_call&)
{
    // Unlike the help and welcome forms, this sends its single version line with no done line
    // after it.
    stringreply(200, str::version, 0, GetQvVersion());
    return 0;
}

// Serves both forms of HELP, since the row gives this function as both bare and with_arg.
int help_site_form(const site_call& call)
{
    // With an argument, the topic is handed to site_help and nothing else is sent here.
    if (call.arg) {
        site_help(call.arg);
        return 0;
    }
    char path[4096];
    // qv_sprintf is given the buffer's size, so a very long datapath is bounded by the 4096-byte
    // buffer.
    qv_sprintf(path, sizeof(path), "%s/help/site.help", datapath);
    // F_OK tests only that site.help exists, so a file that exists but cannot be read still takes
    // the first branch. Without the file, site_help(nullptr) answers instead.
    if (access(path, F_OK) == 0) {
        show_help(200, "site.help");
        stringreply(200, str::site_help_end, 0);
    } else {
        site_help(nullptr);
    }
    return 0;
}

// SITE CHMOD: the octal_number value (-1 when not octal) and the path.
int chmod_form(const site_call& call)
{
    // The grammar gives -1 for a mode that is not octal, so the lower bound catches that case as
    // well. The upper bound refuses the setuid, setgid and sticky bits: 644 passes, while 4755
    // (octal 04755, above 0777) gets the 501.
    const long long mode = call.number;
    const char* path = call.arg;
    if (mode < 0 || mode > 0777) {
        stringreply(501, str::chmod_bad_mode, 0);
        return 0;
    }
    path_buf real;
    // A path that cannot be resolved is answered with the errno of the failed resolve. The reply
    // names the path as the client wrote it, not the resolved one.
    if (!qv_real_path(path, real, 1)) {
        perror_reply(550, path);
        return 0;
    }
    // The mode may only be changed below the user's home; anything outside gets a 501 before any
    // check of the file itself.
    if (!check_home(real)) {
        stringreply(501, str::chmod_outside_home, 0);
        return 0;
    }
    // A private or hidden path answers as one that does not exist, so the
    // reply tells nothing of what lies there.
    const char* slash = strrchr(real, '/');
    char dir[4096];
    bounded_copy(dir, real, sizeof(dir));
    // The directory is cut at the last slash. "/a/b" gives dir "/a" and name "b". "/b" keeps the
    // root by cutting at index 1, so dir is "/". A path with no slash leaves dir as the whole
    // path, and the name is the path too.
    if (slash)
        dir[slash == real ? 1 : slash - real] = '\0';
    // These defaults mean a path refused by check_gpath or check_lfile falls through to the same
    // 550 with ENOENT that a missing file gets.
    int res = -1;
    int saved_errno = ENOENT;
    if (check_gpath(real) && check_lfile(slash ? slash + 1 : real, dir)) {
        // The change acts on what was checked: the path is opened without
        // following a link anywhere on it, and the mode set on that descriptor.
        priv_section root;
        // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOCTTY keeps a terminal device
        // from becoming the controlling terminal. The descriptor and the priv_section both live
        // only inside this block, so neither outlasts the fchmod.
        unique_fd fd(open_no_links(real, O_RDONLY | O_NONBLOCK | O_NOCTTY));
        res = !fd ? -1 : fchmod(fd.get(), static_cast<mode_t>(mode));
        // errno is saved at once because closing the descriptor and ending the priv_section at the
        // end of the block may change it before perror_reply reads it.
        saved_errno = errno;
    }
    if (res != 0) {
        errno = saved_errno;
        perror_reply(550, path);
        return 0;
    }
    stringreply(200, str::command_done, 0, "CHMOD");
    return 0;
}

// SITE IDLE: the number of seconds, or -1 to show the limit.
int idle_form(const site_call& call)
{
    // IDLE's row has only a bare form and SITE_NUMBER, so the number arrives alone, and -1 means
    // none was given.
    const long long seconds = call.number;
    if (seconds < 0) {
        stringreply(200, str::idle_limit_shown, 0, idle_timeout, maxtimeout);
        return 0;
    }
    // 0 is refused along with anything above maxtimeout. With maxtimeout 7200, "SITE IDLE 600" is
    // accepted, while 0 and 9000 get the 501.
    if (seconds < 1 || seconds > maxtimeout) {
        stringreply(501, str::idle_limit_out_of_range, 0, maxtimeout);
        return 0;
    }
    idle_timeout = static_cast<int>(seconds);
    // alarm replaces any pending alarm, so the new limit counts from this command rather than from
    // the last one.
    alarm(static_cast<unsigned>(idle_timeout));
    stringreply(200, str::idle_limit_set, 0, idle_timeout);
    return 0;
}

// Once emulating, the right is not asked again.
int emulate_access(const site_call&)
{
    // The refusal goes out with code 200, and EMULATE's row has no SITE_RESULT, so commandret is 0
    // whether or not access is given.
    if (sess.emulator || has_access("-emulate", 1, 0, nullptr))
        return 1;
    stringreply(200, str::permission_denied, 0);
    return 0;
}

// EMULATE's row has only with_arg, so arg is never null here.
int emulate_form(const site_call& call)
{
    const char* user = call.arg;
    // Only names that can be user files: the name becomes part of a path.
    if (invaliduser(user, 0) != 0 || load_userfile(user) != 0) {
        stringreply(200, str::account_load_failed, 0, user);
        return 0;
    }
    // Becoming a site operator or a master is acting as him: a master's
    // affair. The login's own account is always his to return to.
    if (strcmp(user, sess.pw.name) != 0 && !may_touch_siteop(&ug)) {
        stringreply(200, str::siteop_master_only, 0);
        return 0;
    }
    // The flag is set before the copy, so emulate_access lets later EMULATE commands through even
    // when the emulated account lacks -emulate. That is also how the login gets back to its own
    // account.
    sess.emulator = 1;
    // The log line reads uf.name before copy_user runs.
    sysoplog("User '%s' is now emulating '%s'", uf.name, user);
    copy_user(&uf, &ug);
    load_environ(1);
    stringreply(200, str::emulate_done, 0, user);
    return 0;
}

// In HELP's order.
const site_row table[] = {
    {.word = "CHMOD", .help = "<sp> mode <sp> file-name", .state = LEX_NUMBER_STRING,
     .keyword = "-chmod", .with_arg = chmod_form, .flags = SITE_NUMBER},
    {.word = "TIME", .help = "[ <sp> ]: Show current local time", .state = LEX_ARGS,
     .keyword = "-misc", .bare = display_time},
    {.word = "NEW", .help = "[ <sp> num ]: View recent uploads",
     .keyword = "-dirs", .bare = sitecmd_new, .with_arg = sitecmd_new},
    {.word = "NUKES", .help = "[ <sp> num ]: Show nukes from today/yesterday",
     .keyword = "-dirs", .bare = sitecmd_nukes, .with_arg = sitecmd_nukes},
    {.word = "UNNUKES", .help = "[ <sp> num ]: Show UnNukes from today/yesterday",
     .keyword = "-dirs", .bare = sitecmd_unnukes, .with_arg = sitecmd_unnukes},
    {.word = "WHO", .help = "[ <sp> ]: Show who's online", .state = LEX_ARGS,
     .keyword = "-who", .bare = sitecmd_who, .kind = WHO_MODE_WHO},
    {.word = "SWHO", .help = "[ <sp> ]: Show who's online (PID+TIME+IDLE+ACTION)", .state = LEX_ARGS,
     .keyword = "-swho", .bare = sitecmd_who, .kind = WHO_MODE_SWHO},
    {.word = "STAT", .help = "[ <sp> ]: Show site statistics", .state = LEX_ARGS,
     .bare = sitecmd_stat, .access = stat_access},
    {.word = "STATS", .help = "[ <sp> user ]: User xfer statistics",
     .keyword = "-stats", .bare = sitecmd_stats, .with_arg = sitecmd_stats},
    {.word = "UPDATE", .help = "[ <sp> ]: Update DIRLOG database",
     .keyword = "-update", .bare = help_form, .with_arg = sitecmd_update, .check = update_check},
    {.word = "TRAFFIC", .help = ": View site traffic", .state = LEX_ARGS,
     .keyword = "-traffic", .bare = sitecmd_traffic},
    {.word = "NUKETOP", .help = "[num] [section] [=group]: Display NukeTop",
     .keyword = "-stats", .bare = sitecmd_toplist, .with_arg = sitecmd_toplist, .kind = TOPLIST_NUKETOP},
    {.word = "SYSLOG", .help = "[number] [string]: View user changes log [for last <number> of days] [only entries matching this string]",
     .keyword = "-syslog", .bare = sitecmd_log, .with_arg = sitecmd_log, .file = "sysop.log"},
    {.word = "ERRLOG", .help = "[number] [string]: View the error log [for last <number> of days] [only entries matching this string]",
     .keyword = "-errlog", .bare = sitecmd_log, .with_arg = sitecmd_log, .file = "error.log"},
    {.word = "REQLOG", .help = "[number] [string]: View request log [for last <number> of days] [only entries matching this string]",
     .keyword = "-reqlog", .bare = sitecmd_log, .with_arg = sitecmd_log, .file = "request.log"},
    {.word = "LOGINS", .help = "[number] [string]: View login log [for last <number> of days] [only entries matching this string]",
     .keyword = "-logins", .bare = sitecmd_log, .with_arg = sitecmd_log, .file = "login.log"},
    {.word = "WKUP", .help = "[num] [section] [=group]: Week Top Uploaders",
     .keyword = "-stats", .bare = sitecmd_toplist, .with_arg = sitecmd_toplist, .kind = TOPLIST_WKUP},
    {.word = "WKDN", .help = "[num] [section] [=group]: Week Top Downloaders",
     .keyword = "-stats", .bare = sitecmd_toplist, .with_arg = sitecmd_toplist, .kind = TOPLIST_WKDN},
    {.word = "ALUP", .help = "[num] [section] [=group]: Top Uploaders",
     .keyword = "-stats", .bare = sitecmd_toplist, .with_arg = sitecmd_toplist, .kind = TOPLIST_ALUP},
    {.word = "ALDN", .help = "[num] [section] [=group]: Top Downloaders",
     .keyword = "-stats", .bare = sitecmd_toplist, .with_arg = sitecmd_toplist, .kind = TOPLIST_ALDN},
    {.word = "WELCOME", .help = "[ <sp> ]: Read the welcome message", .state = LEX_ARGS,
     .keyword = "-info", .bare = welcome_form},
    {.word = "VERS", .help = "[ <sp> ]: Version information", .state = LEX_ARGS, .keyword = "-misc", .bare = vers_form},
    {.word = "HELP", .help = "[ <sp> <string> ]",
     .keyword = "-help", .bare = help_site_form, .with_arg = help_site_form},
    {.word = "TAGLINE", .help = "[ <sp> tagline ]: View/set tagline",
     .keyword = "-user", .keyword_arg = "", .bare = tagline, .with_arg = tagline},
    {.word = "MSG", .help = "[ <sp> username <sp> message ]: View/send message(s)",
     .keyword = "-msg", .bare = help_form, .with_arg = sitecmd_msg},
    {.word = "KILL", .help = "[ <sp> pidtokill ]: Kill a PID.",
     .keyword = "-kill", .bare = help_form, .with_arg = sitecmd_kill, .flags = SITE_RESULT},
    {.word = "KICK", .help = "[ <sp> usertokill ]: Kick user.",
     .keyword = "-kick", .bare = help_form, .with_arg = sitecmd_kick, .flags = SITE_RESULT},
    {.word = "EMULATE", .help = "[ <sp> username ]: Become user.", .with_arg = emulate_form, .access = emulate_access},
    {.word = "RENUSER", .help = "[ <sp> old_username <sp> new_username ]: Rename user.",
     .keyword = "-renuser", .bare = sitecmd_renuser, .with_arg = renuser, .flags = SITE_RESULT},
    {.word = "ADDUSER", .help = "[ <sp> username <sp> password ]: Add user.",
     .keyword = "-adduser", .bare = help_form, .with_arg = sitecmd_adduser, .flags = SITE_RESULT | SITE_SECRET},
    {.word = "GADDUSER", .help = "[ <sp> group <sp> username <sp> password ]: Add user.",
     .keyword = "-gadduser", .bare = help_form, .with_arg = sitecmd_gadduser, .check = gadduser_check, .flags = SITE_RESULT | SITE_SECRET},
    {.word = "DELUSER", .help = "[ <sp> username ]: Delete user.",
     .keyword = "-deluser", .bare = help_form, .with_arg = deluser, .flags = SITE_RESULT},
    {.word = "READD", .help = "[ <sp> username ]: Re-add a deleted user.",
     .keyword = "-readd", .bare = sitecmd_readd, .with_arg = readd, .flags = SITE_RESULT},
    {.word = "GRPADD", .help = "[ <sp> group name <sp> group info ]: Add group.",
     .keyword = "-grpadd", .bare = help_form, .with_arg = groupadd, .flags = SITE_RESULT},
    {.word = "GRPDEL", .help = "[ <sp> group name ]: Delete group.",
     .keyword = "-grpdel", .bare = help_form, .with_arg = groupdel, .flags = SITE_RESULT},
    {.word = "CHGRP", .help = "[ <sp> username <sp> group [<sp> group]]: Change a users group(s).",
     .keyword = "-chgrp", .bare = help_form, .with_arg = sgroup},
    {.word = "GIVE", .help = "[ <sp> username <sp> kilobytes <sp> message (optional)]: Give credits to a user.",
     .keyword = "-give", .bare = help_form, .with_arg = give_credits},
    {.word = "TAKE", .help = "[ <sp> username <sp> kilobytes <sp> message (optional)]: Take credits from a user.",
     .keyword = "-take", .bare = help_form, .with_arg = take_credits},
    {.word = "NUKE", .help = "[ <sp> directory <sp> multiplier <sp> message ]: Nuke directory & credits.",
     .keyword = "-nuke", .bare = help_form, .with_arg = nuke},
    {.word = "UNNUKE", .help = "[ <sp> directory <sp> message ]: UnNuke directory & credits.",
     .keyword = "-unnuke", .bare = help_form, .with_arg = unnuke},
    {.word = "SEARCH", .help = "<sp> searchstr1 [searchstr2 ...] : Find a directory on the site.",
     .keyword = "-dirs", .bare = help_form, .with_arg = slocate},
    {.word = "ADDIP", .help = "[ <sp> username <sp> ip [...<sp> ip10] ]: Add new IP to user.",
     .keyword = "-addip", .bare = help_form, .with_arg = sitecmd_addip},
    {.word = "DELIP", .help = "[ <sp> username <sp> ip [...<sp> ip10] ]: Remove IP from user.",
     .bare = help_form, .with_arg = delip, .access = delip_access},
    {.word = "CHANGE", .help = "[ <sp> username <sp> field <sp> value ]: Change user information.",
     .keyword = "-change", .keyword_arg = "", .bare = help_form, .with_arg = sitecmd_change, .flags = SITE_RESULT},
    {.word = "FLAGS", .help = "[ <sp> username ]: Display FLAGS for user.",
     .keyword = "-flags", .bare = sitecmd_flags, .with_arg = sitecmd_flags},
    {.word = "DUPE", .help = "[-max <num>] searchstr1 [searchstr2 ...] : Search dupe database.",
     .keyword = "-dirs", .bare = help_form, .with_arg = sitecmd_dupe},
    {.word = "UNDUPE", .help = "[ <sp> file ]: Delete a file from the dupe library.",
     .keyword = "-undupe", .bare = help_form, .with_arg = sitecmd_undupe},
    {.word = "PREDUPE", .help = "[ <sp> file ]: Add a file to the dupe database.",
     .keyword = "-predupe", .bare = help_form, .with_arg = sitecmd_predupe},
    {.word = "FDUPE", .help = "[ <sp> searchstr ]: Search the filedupe database.",
     .keyword = "-dirs", .bare = help_form, .with_arg = sitecmd_fdupe},
    {.word = "USER", .help = "[ <sp> username ]: View all users or a specific user.",
     .keyword = "-users", .keyword_arg = "-user", .bare = sitecmd_user, .with_arg = showuser},
    {.word = "USERS", .help = "[ <sp> option ]: Options: leech, siteop, gadmin, deleted, anonymous, glock, exempt, useredit, nuke, unnuke, undupe, kick, kill, take, give, users, idler, X (a flag), =groupname, usern*",
     .keyword = "-users", .bare = sitecmd_users, .with_arg = sitecmd_users},
    {.word = "GROUP", .help = "[ <sp> groupname ]: Change group(s).",
     .keyword = "-group", .bare = sitecmd_group, .with_arg = setgroup},
    {.word = "GROUPS", .help = "[ <sp> ]: Display available groups.",
     .keyword = "-groups", .bare = list_available_groups},
    {.word = "GRPNFO", .help = "[ <sp> groupname <sp> group nfo]: Change group nfo.",
     .keyword = "-grpnfo", .bare = help_form, .with_arg = groupdesc},
    {.word = "GRPREN", .help = "[ <sp> oldname <sp> newname ]: Change group names.",
     .keyword = "-grpren", .bare = help_form, .with_arg = group_rename, .flags = SITE_RESULT},
    {.word = "COLOR", .help = "[ <sp> color [on/off/show]]: Toggle use of VT-100 color codes.",
     .keyword = "-misc", .bare = sitecmd_color, .with_arg = sitecmd_color},
    {.word = "GINFO", .help = "[ <sp> groupname ]: Show detailed group info.",
     .keyword = "-ginfo", .bare = sitecmd_ginfo, .with_arg = sitecmd_ginfo, .check = ginfo_check},
    {.word = "ONEL", .help = "[ <sp> message ]: View/Add Oneliner.",
     .keyword = "-onel", .keyword_arg = "-oneladd", .bare = sitecmd_onel, .with_arg = add_oneliner},
    {.word = "REQFILLED", .help = "[ <sp> request #]: Mark a request as filled.",
     .keyword = "-request", .bare = help_form, .with_arg = request_filled},
    {.word = "SEEN", .help = "[ <sp> user ]: Show last time a user logged on.",
     .keyword = "-seen", .bare = sitecmd_seen, .with_arg = seen_user},
    {.word = "LASTON", .help = "[num] [-user] [=group] [type]: Display a BBS style LASTONLINE listing.",
     .keyword = "-laston", .bare = sitecmd_laston, .with_arg = sitecmd_laston},
    {.word = "REQUEST", .help = "[ <sp> request ]: View/Add requests.",
     .keyword = "-request", .keyword_arg = "-requestadd", .bare = sitecmd_request, .with_arg = add_request},
    {.word = "GPAL", .help = "[num] [section]: Show alltime top groups.",
     .keyword = "-stats", .bare = sitecmd_toplist, .with_arg = sitecmd_toplist, .kind = TOPLIST_GPAL},
    {.word = "GPWK", .help = "[num] [section]: Show week top groups.",
     .keyword = "-stats", .bare = sitecmd_toplist, .with_arg = sitecmd_toplist, .kind = TOPLIST_GPWK},
    {.word = "GPWD", .help = "[num] [section]: Show group weektop downloaders.",
     .keyword = "-stats", .bare = sitecmd_toplist, .with_arg = sitecmd_toplist, .kind = TOPLIST_GPWD},
    {.word = "GPAD", .help = "[num] [section]: Show group alltime top downloaders.",
     .keyword = "-stats", .bare = sitecmd_toplist, .with_arg = sitecmd_toplist, .kind = TOPLIST_GPAD},
    {.word = "PURGE", .help = "[ <sp> user ]: Purge deleted users from system.",
     .keyword = "-purge", .bare = help_form, .with_arg = purge_users},
    {.word = "WIPE", .help = "[ <sp> file ]: Wipe a file or directory.",
     .keyword = "-wipe", .bare = help_form, .with_arg = sitewipe, .flags = SITE_RESULT},
    {.word = "CHPASS", .help = "[ <sp> user <sp> password ]: Change a User's Password.",
     .keyword = "-chpass", .bare = sitecmd_chpass, .with_arg = sitecmd_chpass, .flags = SITE_SECRET},
    {.word = "PASSWD", .help = "[ <sp> password ]: Change password.",
     .keyword = "-passwd", .bare = sitecmd_passwd, .with_arg = sitecmd_passwd, .check = passwd_check, .flags = SITE_SECRET},
    {.word = "MONTHUP", .help = "[num] [section] [=group]: Month's Top Uploaders.",
     .keyword = "-stats", .bare = sitecmd_toplist, .with_arg = sitecmd_toplist, .kind = TOPLIST_MONTHUP},
    {.word = "MONTHDN", .help = "[num] [section] [=group]: Month's Top Downloaders.",
     .keyword = "-stats", .bare = sitecmd_toplist, .with_arg = sitecmd_toplist, .kind = TOPLIST_MONTHDN},
    {.word = "GPMONTHUP", .help = "[num] [section]: Month's Top Uploader Groups.",
     .keyword = "-stats", .bare = sitecmd_toplist, .with_arg = sitecmd_toplist, .kind = TOPLIST_GPMONTHUP},
    {.word = "GPMONTHDN", .help = "[num] [section]: Month's Top Downloader Groups.",
     .keyword = "-stats", .bare = sitecmd_toplist, .with_arg = sitecmd_toplist, .kind = TOPLIST_GPMONTHDN},
    {.word = "DAYUP", .help = "[num] [section] [=group]: Day's Top Uploaders.",
     .keyword = "-stats", .bare = sitecmd_toplist, .with_arg = sitecmd_toplist, .kind = TOPLIST_DAYUP},
    {.word = "DAYDN", .help = "[num] [section] [=group]: Day's Top Downloaders.",
     .keyword = "-stats", .bare = sitecmd_toplist, .with_arg = sitecmd_toplist, .kind = TOPLIST_DAYDN},
    {.word = "GPDAYUP", .help = "[num] [section]: Today's Top Uploader Groups.",
     .keyword = "-stats", .bare = sitecmd_toplist, .with_arg = sitecmd_toplist, .kind = TOPLIST_GPDAYUP},
    {.word = "GPDAYDN", .help = "[num] [section]: Today's Top Downloader Groups.",
     .keyword = "-stats", .bare = sitecmd_toplist, .with_arg = sitecmd_toplist, .kind = TOPLIST_GPDAYDN},
    {.word = "IDLE", .help = "[ <sp> maximum-idle-time ]", .state = LEX_ARGS,
     .keyword = "-misc", .bare = idle_form, .flags = SITE_NUMBER},
    {.word = "SHOW", .help = "[ <sp> user ]: Show RAW UserFile.",
     .keyword = "-show", .bare = help_form, .with_arg = show_userfile},
    {.word = "ALIAS", .help = "[ <sp> alias ] ", .keyword = "-dirs", .bare = alias, .with_arg = alias},
    {.word = "CDPATH", .help = "[ <sp> ] ", .keyword = "-dirs", .bare = cdpath},
    {.word = "XDUPE", .help = "[0/1]: Toggle extended dupe information",
     .bare = get_xdupemode, .with_arg = set_xdupemode},
    {.word = "GRPCHANGE", .help = "[ <sp> groupname <sp> field <sp> value ]: Change group information.",
     .keyword = "-grpchange", .bare = help_form, .with_arg = sitecmd_grpchange, .flags = SITE_RESULT},
    {.word = "GRP", .help = "[ <sp> groupname ]: View a specific group.",
     .keyword = "-grp", .bare = help_form, .with_arg = showgroup},
    {.word = "CHGADMIN", .help = "[ <sp> username <sp> group ]: Change a users gadmin access.",
     .keyword = "-chgadmin", .bare = help_form, .with_arg = changegroupadmin},
    {.word = "CHPGRP", .help = "[ <sp> username <sp> group ]: Change a users primary group.",
     .keyword = "-chpgrp", .bare = help_form, .with_arg = chpgroup},
};

} // namespace

// The span covers the whole static table, so its order is HELP's order and its size is the row
// count.
std::span<const site_row> site_rows()
{
    return table;
}

// The search is a linear scan that returns the first row that matches. The length is compared
// first, so "WH" and "WHOA" do not match WHO. strncasecmp then reads only size bytes, so the view
// need not be null-terminated; "chmod" finds the CHMOD row.
const site_row* find_site_row(std::string_view word)
{
    for (const site_row& row : table)
        if (word.size() == strlen(row.word) && strncasecmp(row.word, word.data(), word.size()) == 0)
            return &row;
    return nullptr;
}

// Steps run in a fixed order: access (the row's own function, or its keyword), then the row's
// check, then the handler for the form given. Each step can end the dispatch, and its result is
// kept only on SITE_RESULT rows.
int site_command(const site_row& row, char* arg, long long number)
{
    // Every call starts with code 200, and the row's kind and file pass through, so one handler
    // can serve many rows: sitecmd_toplist reads kind, and sitecmd_log reads file.
    const site_call call{200, arg, row.word, row.kind, row.file, number};
    // SITE_RESULT is bit value 1, so counts is 1 or 0 and is used as a truth value below.
    const int counts = row.flags & SITE_RESULT;
    if (row.access) {
        // A refusal gives 1 on SITE_RESULT rows and 0 on the others; the access function has
        // already answered the client.
        if (!row.access(call))
            return counts ? 1 : 0;
    } else {
        // keyword_arg replaces keyword only when an argument is present. USER checks -users when
        // bare and -user with a name. ONEL checks -onel, or -oneladd with text. TAGLINE's empty
        // keyword_arg means "SITE TAGLINE text" checks nothing here.
        const char* keyword = arg && row.keyword_arg ? row.keyword_arg : row.keyword;
        // A null or empty keyword skips the check entirely, as in XDUPE's row.
        if (keyword && keyword[0] && !has_access(keyword, 0, 0, nullptr))
            return counts ? 1 : 0;
    }
    if (row.check) {
        // -1 goes on to the handler. Any result of 0 or more ends the dispatch, as "SITE UPDATE
        // -v" does with done()'s 0.
        int res = row.check(call);
        if (res >= 0)
            return counts ? res : 0;
    }
    // The grammar hands over only the forms the row has.
    site_handler handler = arg ? row.with_arg : row.bare;
    if (!handler)
        my_assert_fail("handler", __FILE__, __LINE__, __func__);
    // The handler gets the call by reference; what it returns becomes commandret only on
    // SITE_RESULT rows, and 0 otherwise.
    int res = handler(call);
    return counts ? res : 0;
}

int site_command(const char* word, char* arg, long long number)
{
    // This overload is for callers that hold only the word's text, which must name a row. The
    // lookup ignores case, and number defaults to -1 as it does for the grammar.
    const site_row* row = find_site_row(word);
    if (!row)
        my_assert_fail("row", __FILE__, __LINE__, __func__);
    return site_command(*row, arg, number);
}
