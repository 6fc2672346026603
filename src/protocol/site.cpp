// SITE dispatch: one row per SITE word with the access keywords checked before
// its handlers, which live with their subsystems; and the SITE words the
// dispatch answers itself.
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
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum : unsigned {
    RESULT = 4,                  // commandret is the form's result, 1 after a denial
};

// Every function field is a site_handler, called with the row's word, kind
// and file and the argument (null for the form without one).
struct site_row {
    const char* word;
    const char* keyword = nullptr;       // checked before either form; null: none
    const char* keyword_arg = nullptr;   // instead of keyword with an argument; "": none
    site_handler bare = nullptr;
    site_handler with_arg = nullptr;
    site_handler access = nullptr;       // instead of the keywords: 1 allowed, 0 refused (answered)
    site_handler check = nullptr;        // checks of either form that hold even while the
                                         // handler waits: -1 to go on, else the answered result
    unsigned flags = 0;
    int kind = 0;                        // toplist_kind of the top lists, who_mode of WHO and SWHO
    const char* file = nullptr;          // log file
};

int done()
{
    stringreply(200, str::done, 0);
    return 0;
}

// The form of many words without an argument: help/site.<word>.
int help_form(const site_call& call)
{
    char word[32];
    qv_strcpy(word, call.word, sizeof(word));
    for (char* p = word; *p; ++p)
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    show_help(200, "site.%s", word);
    return done();
}

// "-v" alone asks for the help, whether or not the update itself is built.
int update_check(const site_call& call)
{
    return call.arg && strcmp(call.arg, "-v") == 0 ? help_form(call) : -1;
}

// Once allowed, SITE STAT stays allowed for the connection: the statistics
// line of transfers sets the same flag.
int stat_access(const site_call&)
{
    if (icandositestat || has_access("-stat", 1, 0, nullptr)) {
        icandositestat = 1;
        return 1;
    }
    nareply("-stat");
    return 0;
}

// --- Answered here ---

int welcome_form(const site_call&)
{
    config_entry* cursor = nullptr;
    while (config_entry* e = getaclentry("welcome_msg", &cursor)) {
        if (!e->args[0] || !e->args[1])
            break;
        if (has_access("welcome_msg", 1, 1, e) && show_message(200, e->args[0]) == 0)
            stringreply(200, str::no_welcome_message, 1);
    }
    return done();
}

int vers_form(const site_call&)
{
    stringreply(200, str::version, 0, GetQvVersion());
    return 0;
}

int help_site_form(const site_call& call)
{
    if (call.arg) {
        help(sitetab, call.arg);
        return 0;
    }
    char path[4096];
    qv_sprintf(path, sizeof(path), "%s/help/site.help", datapath);
    if (access(path, F_OK) == 0) {
        show_help(200, "site.help");
        stringreply(200, str::site_help_end, 0);
    } else {
        help(sitetab, nullptr);
    }
    return 0;
}

// In sitetab order. CHMOD, IDLE and EMULATE have grammar forms of their own
// and entries of their own (site_chmod, site_idle, site_emulate).
const site_row site_rows[] = {
    {.word = "TIME", .keyword = "-misc", .bare = display_time},
    {.word = "NEW", .keyword = "-dirs", .bare = sitecmd_new, .with_arg = sitecmd_new},
    {.word = "NUKES", .keyword = "-dirs", .bare = sitecmd_nukes, .with_arg = sitecmd_nukes},
    {.word = "UNNUKES", .keyword = "-dirs", .bare = sitecmd_unnukes, .with_arg = sitecmd_unnukes},
    {.word = "WHO", .keyword = "-who", .bare = sitecmd_who, .kind = WHO_MODE_WHO},
    {.word = "SWHO", .keyword = "-swho", .bare = sitecmd_who, .kind = WHO_MODE_SWHO},
    {.word = "STAT", .bare = sitecmd_stat, .access = stat_access},
    {.word = "STATS", .keyword = "-stats", .bare = sitecmd_stats, .with_arg = sitecmd_stats},
    {.word = "UPDATE", .keyword = "-update", .bare = help_form, .with_arg = sitecmd_update, .check = update_check},
    {.word = "TRAFFIC", .keyword = "-traffic", .bare = sitecmd_traffic},
    {.word = "NUKETOP", .keyword = "-stats", .bare = sitecmd_toplist, .with_arg = sitecmd_toplist,
     .kind = TOPLIST_NUKETOP},
    {.word = "SYSLOG", .keyword = "-syslog", .bare = sitecmd_log, .with_arg = sitecmd_log,
     .file = "sysop.log"},
    {.word = "ERRLOG", .keyword = "-errlog", .bare = sitecmd_log, .with_arg = sitecmd_log,
     .file = "error.log"},
    {.word = "REQLOG", .keyword = "-reqlog", .bare = sitecmd_log, .with_arg = sitecmd_log,
     .file = "request.log"},
    {.word = "LOGINS", .keyword = "-logins", .bare = sitecmd_log, .with_arg = sitecmd_log,
     .file = "login.log"},
    {.word = "WKUP", .keyword = "-stats", .bare = sitecmd_toplist, .with_arg = sitecmd_toplist, .kind = TOPLIST_WKUP},
    {.word = "WKDN", .keyword = "-stats", .bare = sitecmd_toplist, .with_arg = sitecmd_toplist, .kind = TOPLIST_WKDN},
    {.word = "ALUP", .keyword = "-stats", .bare = sitecmd_toplist, .with_arg = sitecmd_toplist, .kind = TOPLIST_ALUP},
    {.word = "ALDN", .keyword = "-stats", .bare = sitecmd_toplist, .with_arg = sitecmd_toplist, .kind = TOPLIST_ALDN},
    {.word = "WELCOME", .keyword = "-info", .bare = welcome_form},
    {.word = "VERS", .keyword = "-misc", .bare = vers_form},
    {.word = "HELP", .keyword = "-help", .bare = help_site_form, .with_arg = help_site_form},
    {.word = "TAGLINE", .keyword = "-user", .keyword_arg = "", .bare = tagline, .with_arg = tagline},
    {.word = "MSG", .keyword = "-msg", .bare = help_form, .with_arg = sitecmd_msg},
    {.word = "KILL", .keyword = "-kill", .bare = help_form, .with_arg = sitecmd_kill, .flags = RESULT},
    {.word = "KICK", .keyword = "-kick", .bare = help_form, .with_arg = sitecmd_kick, .flags = RESULT},
    {.word = "RENUSER", .keyword = "-renuser", .bare = sitecmd_renuser, .with_arg = renuser,
     .flags = RESULT},
    {.word = "ADDUSER", .keyword = "-adduser", .bare = help_form, .with_arg = sitecmd_adduser,
     .flags = RESULT},
    {.word = "GADDUSER", .keyword = "-gadduser", .bare = help_form, .with_arg = sitecmd_gadduser,
     .check = gadduser_check, .flags = RESULT},
    {.word = "DELUSER", .keyword = "-deluser", .bare = help_form, .with_arg = deluser, .flags = RESULT},
    {.word = "READD", .keyword = "-readd", .bare = sitecmd_readd, .with_arg = readd, .flags = RESULT},
    {.word = "GRPADD", .keyword = "-grpadd", .bare = help_form, .with_arg = groupadd, .flags = RESULT},
    {.word = "GRPDEL", .keyword = "-grpdel", .bare = help_form, .with_arg = groupdel, .flags = RESULT},
    {.word = "CHGRP", .keyword = "-chgrp", .bare = help_form, .with_arg = sgroup},
    {.word = "GIVE", .keyword = "-give", .bare = help_form, .with_arg = give_credits},
    {.word = "TAKE", .keyword = "-take", .bare = help_form, .with_arg = take_credits},
    {.word = "NUKE", .keyword = "-nuke", .bare = help_form, .with_arg = nuke},
    {.word = "UNNUKE", .keyword = "-unnuke", .bare = help_form, .with_arg = unnuke},
    {.word = "SEARCH", .keyword = "-dirs", .bare = help_form, .with_arg = slocate},
    {.word = "ADDIP", .keyword = "-addip", .bare = help_form, .with_arg = sitecmd_addip},
    {.word = "DELIP", .bare = help_form, .with_arg = delip, .access = delip_access},
    {.word = "CHANGE", .keyword = "-change", .keyword_arg = "", .bare = help_form, .with_arg = sitecmd_change,
     .flags = RESULT},
    {.word = "FLAGS", .keyword = "-flags", .bare = sitecmd_flags, .with_arg = sitecmd_flags},
    {.word = "DUPE", .keyword = "-dirs", .bare = help_form, .with_arg = sitecmd_dupe},
    {.word = "UNDUPE", .keyword = "-undupe", .bare = help_form, .with_arg = sitecmd_undupe},
    {.word = "PREDUPE", .keyword = "-predupe", .bare = help_form, .with_arg = sitecmd_predupe},
    {.word = "FDUPE", .keyword = "-dirs", .bare = help_form, .with_arg = sitecmd_fdupe},
    {.word = "USER", .keyword = "-users", .keyword_arg = "-user", .bare = sitecmd_user, .with_arg = showuser},
    {.word = "USERS", .keyword = "-users", .bare = sitecmd_users, .with_arg = sitecmd_users},
    {.word = "GROUP", .keyword = "-group", .bare = sitecmd_group, .with_arg = setgroup},
    {.word = "GROUPS", .keyword = "-groups", .bare = list_available_groups},
    {.word = "GRPNFO", .keyword = "-grpnfo", .bare = help_form, .with_arg = groupdesc},
    {.word = "GRPREN", .keyword = "-grpren", .bare = help_form, .with_arg = group_rename,
     .flags = RESULT},
    {.word = "COLOR", .keyword = "-misc", .bare = sitecmd_color, .with_arg = sitecmd_color},
    {.word = "GINFO", .keyword = "-ginfo", .bare = sitecmd_ginfo, .with_arg = sitecmd_ginfo, .check = ginfo_check},
    {.word = "ONEL", .keyword = "-onel", .keyword_arg = "-oneladd", .bare = sitecmd_onel, .with_arg = add_oneliner},
    {.word = "REQFILLED", .keyword = "-request", .bare = help_form, .with_arg = request_filled},
    {.word = "SEEN", .keyword = "-seen", .bare = sitecmd_seen, .with_arg = seen_user},
    {.word = "LASTON", .keyword = "-laston", .bare = sitecmd_laston, .with_arg = sitecmd_laston},
    {.word = "REQUEST", .keyword = "-request", .keyword_arg = "-requestadd", .bare = sitecmd_request,
     .with_arg = add_request},
    {.word = "GPAL", .keyword = "-stats", .bare = sitecmd_toplist, .with_arg = sitecmd_toplist, .kind = TOPLIST_GPAL},
    {.word = "GPWK", .keyword = "-stats", .bare = sitecmd_toplist, .with_arg = sitecmd_toplist, .kind = TOPLIST_GPWK},
    {.word = "GPWD", .keyword = "-stats", .bare = sitecmd_toplist, .with_arg = sitecmd_toplist, .kind = TOPLIST_GPWD},
    {.word = "GPAD", .keyword = "-stats", .bare = sitecmd_toplist, .with_arg = sitecmd_toplist, .kind = TOPLIST_GPAD},
    {.word = "PURGE", .keyword = "-purge", .bare = help_form, .with_arg = purge_users},
    {.word = "WIPE", .keyword = "-wipe", .bare = help_form, .with_arg = sitewipe, .flags = RESULT},
    {.word = "CHPASS", .keyword = "-chpass", .bare = sitecmd_chpass, .with_arg = sitecmd_chpass},
    {.word = "PASSWD", .keyword = "-passwd", .bare = sitecmd_passwd, .with_arg = sitecmd_passwd,
     .check = passwd_check},
    {.word = "MONTHUP", .keyword = "-stats", .bare = sitecmd_toplist, .with_arg = sitecmd_toplist,
     .kind = TOPLIST_MONTHUP},
    {.word = "MONTHDN", .keyword = "-stats", .bare = sitecmd_toplist, .with_arg = sitecmd_toplist,
     .kind = TOPLIST_MONTHDN},
    {.word = "GPMONTHUP", .keyword = "-stats", .bare = sitecmd_toplist, .with_arg = sitecmd_toplist,
     .kind = TOPLIST_GPMONTHUP},
    {.word = "GPMONTHDN", .keyword = "-stats", .bare = sitecmd_toplist, .with_arg = sitecmd_toplist,
     .kind = TOPLIST_GPMONTHDN},
    {.word = "DAYUP", .keyword = "-stats", .bare = sitecmd_toplist, .with_arg = sitecmd_toplist, .kind = TOPLIST_DAYUP},
    {.word = "DAYDN", .keyword = "-stats", .bare = sitecmd_toplist, .with_arg = sitecmd_toplist, .kind = TOPLIST_DAYDN},
    {.word = "GPDAYUP", .keyword = "-stats", .bare = sitecmd_toplist, .with_arg = sitecmd_toplist,
     .kind = TOPLIST_GPDAYUP},
    {.word = "GPDAYDN", .keyword = "-stats", .bare = sitecmd_toplist, .with_arg = sitecmd_toplist,
     .kind = TOPLIST_GPDAYDN},
    {.word = "SHOW", .keyword = "-show", .bare = help_form, .with_arg = show_userfile},
    {.word = "ALIAS", .keyword = "-dirs", .bare = alias, .with_arg = alias},
    {.word = "CDPATH", .keyword = "-dirs", .bare = cdpath},
    {.word = "XDUPE", .bare = get_xdupemode, .with_arg = set_xdupemode},
    {.word = "GRPCHANGE", .keyword = "-grpchange", .bare = help_form, .with_arg = sitecmd_grpchange,
     .flags = RESULT},
    {.word = "GRP", .keyword = "-grp", .bare = help_form, .with_arg = showgroup},
    {.word = "CHGADMIN", .keyword = "-chgadmin", .bare = help_form, .with_arg = changegroupadmin},
    {.word = "CHPGRP", .keyword = "-chpgrp", .bare = help_form, .with_arg = chpgroup},
};

} // namespace

int site_command(const char* word, char* arg)
{
    const site_row* row = nullptr;
    for (const site_row& r : site_rows)
        if (strcmp(r.word, word) == 0)
            row = &r;
    // The grammar hands over only words of sitetab; one without a row here
    // means the two tables have drifted apart.
    if (!row)
        my_assert_fail("row", __FILE__, __LINE__, __func__);

    const site_call call{200, arg, row->word, row->kind, row->file};
    int refused = row->flags & RESULT ? 1 : 0;
    if (row->access) {
        if (!row->access(call))
            return refused;
    } else {
        const char* keyword = arg && row->keyword_arg ? row->keyword_arg : row->keyword;
        if (keyword && keyword[0] && !has_access(keyword, 0, 0, nullptr))
            return refused;
    }
    if (row->check) {
        int res = row->check(call);
        if (res >= 0)
            return row->flags & RESULT ? res : 0;
    }
    site_handler handler = arg ? row->with_arg : row->bare;
    if (!handler)
        my_assert_fail("handler", __FILE__, __LINE__, __func__);
    int res = handler(call);
    return row->flags & RESULT ? res : 0;
}

// --- CHMOD, IDLE, EMULATE ---

// These rows name no result: commandret stays 0 whatever happens.
int site_chmod(long long mode, const char* path)
{
    if (!has_access("-chmod", 0, 0, nullptr))
        return 0;
    if (mode < 0 || mode > 0777) {
        stringreply(501, str::chmod_bad_mode, 0);
        return 0;
    }
    char real[4096];
    qv_real_path(path, real, 1);
    if (!check_home(real)) {
        stringreply(501, str::chmod_outside_home, 0);
        return 0;
    }
    // A private or hidden path answers as one that does not exist, so the
    // reply tells nothing of what lies there.
    const char* slash = strrchr(real, '/');
    char dir[4096];
    bounded_copy(dir, real, sizeof(dir));
    if (slash)
        dir[slash == real ? 1 : slash - real] = '\0';
    int res = -1;
    int saved_errno = ENOENT;
    if (check_gpath(real) && check_lfile(slash ? slash + 1 : real, dir)) {
        // The change acts on what was checked: the path is opened without
        // following a link anywhere on it, and the mode set on that descriptor.
        priv_section root;
        int fd = open_no_links(real, O_RDONLY | O_NONBLOCK | O_NOCTTY);
        res = fd < 0 ? -1 : fchmod(fd, static_cast<mode_t>(mode));
        saved_errno = errno;
        if (fd >= 0)
            close(fd);
    }
    if (res != 0) {
        errno = saved_errno;
        perror_reply(550, path);
        return 0;
    }
    stringreply(200, str::command_done, 0, "CHMOD");
    return 0;
}

int site_idle(long long seconds)
{
    if (!has_access("-misc", 0, 0, nullptr))
        return 0;
    if (seconds < 0) {
        stringreply(200, str::idle_limit_shown, 0, idle_timeout, maxtimeout);
        return 0;
    }
    if (seconds < 1 || seconds > maxtimeout) {
        stringreply(501, str::idle_limit_out_of_range, 0, maxtimeout);
        return 0;
    }
    idle_timeout = static_cast<int>(seconds);
    alarm(static_cast<unsigned>(idle_timeout));
    stringreply(200, str::idle_limit_set, 0, idle_timeout);
    return 0;
}

int site_emulate(const char* user)
{
    if (!emulator && !has_access("-emulate", 1, 0, nullptr)) {
        stringreply(200, str::permission_denied, 0);
        return 0;
    }
    // Only names that can be user files: the name becomes part of a path.
    if (invaliduser(user, 0) != 0 || load_userfile(user) != 0) {
        stringreply(200, str::account_load_failed, 0, user);
        return 0;
    }
    emulator = 1;
    sysoplog("User '%s' is now emulating '%s'", uf.name, user);
    copy_user(&uf, &ug);
    load_environ(1);
    stringreply(200, str::emulate_done, 0, user);
    return 0;
}
