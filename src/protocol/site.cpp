// SITE dispatch: one row per SITE word with the access keywords checked before
// its handler and what runs without and with an argument; and the SITE
// commands the core answers itself.
#include "base/privsec.h"
#include "accounts/state.h"
#include "protocol/site.h"

#include "site/change.h"
#include "site/groupadmin.h"
#include "site/membership.h"
#include "accounts/password.h"
#include "accounts/rights.h"
#include "site/useradmin.h"
#include "accounts/userfile.h"
#include "base/config.h"
#include "base/conn.h"
#include "base/ending.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/reply.h"
#include "base/sitecall.h"
#include "base/state.h"
#include "base/strutil.h"
#include "base/tls.h"
#include "accounts/acl.h"
#include "core/online.h"
#include "core/state.h"
#include "files/cwd.h"
#include "files/dupe.h"
#include "files/search.h"
#include "files/transfer.h"
#include "protocol/builtins.h"
#include "protocol/lexer.h"
#include "protocol/state.h"
#include "site/messages.h"
#include "site/nuke.h"
#include "site/nukelog.h"
#include "site/oneliners.h"
#include "site/toplists.h"
#include "site/userinfo.h"
#include "site/usermsg.h"
#include "site/who.h"
#include "site/wipe.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

static void tagline(const char* text);

namespace {

enum : unsigned {
    WAIT_BARE = 1,               // the form without argument needs a handler not built yet
    WAIT_ARG = 2,                // likewise the form with an argument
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

int help_form(const site_call& call)
{
    char word[32];
    qv_strcpy(word, call.word, sizeof(word));
    for (char* p = word; *p; ++p)
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    show_help(200, "site.%s", word);
    return done();
}

// --- Listings with a head and a foot text ---

int nukes_form(const site_call& call)
{
    show_text(200, "nukes.head");
    list_nukes(200, call.arg ? call.arg : "10");
    show_text(200, "nukes.foot");
    return done();
}

int unnukes_form(const site_call& call)
{
    show_text(200, "unnukes.head");
    list_unnukes(200, call.arg ? call.arg : "10");
    show_text(200, "unnukes.foot");
    return done();
}

int onel_bare(const site_call&)
{
    show_text(200, "onel.head");
    show_oneliners(200);
    show_text(200, "onel.foot");
    return done();
}

int laston_form(const site_call& call)
{
    show_text(200, "laston.head");
    show_lastonline(200, call.arg ? call.arg : "");
    show_text(200, "laston.foot");
    return done();
}

int request_bare(const site_call&)
{
    show_text(200, "request.head");
    show_requests(200);
    show_text(200, "request.foot");
    return done();
}

int readd_bare(const site_call&)
{
    show_help(200, "site.readd.top");
    if (list_deleted_users(200) == 0)
        stringreply(200, str::no_deleted_users, 1);
    show_help(200, "site.readd.bottom");
    return done();
}

// --- Handlers of other files, with their arguments ---

int time_form(const site_call&)
{
    display_time();
    return 0;
}

int who_form(const site_call& call)
{
    who(200, static_cast<who_mode>(call.kind));
    return done();
}

int kill_form(const site_call& call)
{
    return dokill(200, call.arg);
}

int kick_form(const site_call& call)
{
    return killuser(200, call.arg);
}

int stat_access(const site_call&)
{
    if (icandositestat || has_access("-stat", 1, 0, nullptr)) {
        icandositestat = 1;
        return 1;
    }
    nareply("-stat");
    return 0;
}

int stats_form(const site_call& call)
{
    show_xferstats(200, call.arg ? call.arg : uf.name);
    return 0;
}

int update_check(const site_call& call)
{
    return call.arg && strcmp(call.arg, "-v") == 0 ? help_form(call) : -1;
}

int traffic_form(const site_call&)
{
    site_traffic(200);
    return done();
}

int top_form(const site_call& call)
{
    site_stats(200, static_cast<toplist_kind>(call.kind), call.arg ? call.arg : "10");
    return done();
}

int log_form(const site_call& call)
{
    show_log(200, call.arg, call.file);
    return 0;
}

int msg_form(const site_call& call)
{
    if (strcasecmp(call.arg, "read") == 0) {
        read_msgs(200, 1);
    } else if (strcasecmp(call.arg, "tread") == 0) {
        read_msgs(200, 0);
    } else if (strcasecmp(call.arg, "save") == 0) {
        save_msgs(200);
    } else if (strcasecmp(call.arg, "purge") == 0) {
        del_msgs();
        stringreply(200, str::messages_purged, 0);
    } else if (strncmp(call.arg, "{ ", 2) == 0) {
        send_mult_msg(call.arg);
    } else if (strncmp(call.arg, "* ", 2) == 0) {
        send_glob_msg(call.arg + 2);
    } else if (call.arg[0] == '=') {
        send_grp_msg(call.arg + 1);
    } else {
        send_msg(200, call.arg, 1);
    }
    return 0;
}

int renuser_bare(const site_call&)
{
    stringreply(200, str::renuser_usage, 0);
    return 1;
}

int renuser_form(const site_call& call)
{
    return renuser(200, call.arg);
}

int adduser_form(const site_call& call)
{
    return adduser(200, nullptr, call.arg);
}

// "group user rest": the words of SITE GADDUSER. 0 when there is no user word.
int gadduser_words(const char* arg, char* group, char* text, size_t size)
{
    const char* p = arg + strspn(arg, " ");
    size_t n = strcspn(p, " ");
    bounded_copy(group, p, n + 1 < size ? n + 1 : size);
    p += n;
    p += strspn(p, " ");
    if (*p == '\0')
        return 0;
    n = strcspn(p, " ");
    const char* rest = p + n;
    rest += strspn(rest, " ");
    qv_trunc_sprintf(text, size, "%.*s %s", static_cast<int>(n), p, rest);
    return 1;
}

int gadduser_check(const site_call& call)
{
    char group[1024], text[1024];
    if (!call.arg || gadduser_words(call.arg, group, text, sizeof(text)))
        return -1;
    stringreply(530, str::gadduser_usage, 0);
    return 1;
}

int gadduser_form(const site_call& call)
{
    char group[1024], text[1024];
    gadduser_words(call.arg, group, text, sizeof(text));
    return adduser(200, group, text);
}

int deluser_form(const site_call& call)
{
    return deluser(200, call.arg);
}

int readd_form(const site_call& call)
{
    return readd(200, call.arg);
}

int grpadd_form(const site_call& call)
{
    return groupadd(200, call.arg);
}

int grpdel_form(const site_call& call)
{
    return groupdel(200, call.arg);
}

int chgrp_form(const site_call& call)
{
    sgroup(200, call.arg);
    return 0;
}

int give_form(const site_call& call)
{
    give_credits(200, call.arg);
    return 0;
}

int take_form(const site_call& call)
{
    take_credits(200, call.arg);
    return 0;
}

int nuke_form(const site_call& call)
{
    return nuke(200, call.arg);
}

int unnuke_form(const site_call& call)
{
    return unnuke(200, call.arg);
}

int addip_form(const site_call& call)
{
    addip(200, call.arg);
    return done();
}

// "-delownip" users may remove their own masks; delip itself tells them apart.
int delip_access(const site_call&)
{
    if (has_access("-delip", 1, 0, nullptr) || has_access("-delownip", 1, 0, nullptr))
        return 1;
    nareply("-delip");
    return 0;
}

int delip_form(const site_call& call)
{
    delip(200, call.arg);
    return 0;
}

int change_form(const site_call& call)
{
    if (strncmp(call.arg, "{ ", 2) == 0)
        return ufchange_mult(call.arg);
    if (strncmp(call.arg, "* ", 2) == 0)
        return ufchange_all(call.arg + 2);
    if (call.arg[0] == '=')
        return ufchange_grp(call.arg + 1);
    return ufchange(200, call.arg, 0);
}

int grpchange_form(const site_call& call)
{
    if (strncmp(call.arg, "{ ", 2) == 0)
        return gfchange_mult(call.arg);
    if (strncmp(call.arg, "* ", 2) == 0)
        return gfchange_all(call.arg + 2);
    return gfchange(200, call.arg, 0);
}

int flags_form(const site_call& call)
{
    display_flags(call.arg ? call.arg : uf.name);
    return 0;
}

int user_bare(const site_call&)
{
    stringreply(200, str::users_listed, 0, userlist(200));
    return 0;
}

int user_form(const site_call& call)
{
    showuser(200, call.arg);
    return 0;
}

int users_form(const site_call& call)
{
    list_detail(200, call.arg ? call.arg : "ALL");
    return 0;
}

int group_bare(const site_call&)
{
    list_groups(200);
    return done();
}

int group_form(const site_call& call)
{
    setgroup(200, call.arg);
    return 0;
}

int groups_form(const site_call&)
{
    list_available_groups(200);
    return 0;
}

int grpnfo_form(const site_call& call)
{
    groupdesc(200, call.arg);
    return 0;
}

int grpren_form(const site_call& call)
{
    return group_rename(200, call.arg);
}

// A name longer than a group name can be is no group; refused before any lookup.
int ginfo_check(const site_call& call)
{
    char group[24];
    if (!call.arg)
        return has_type(uf.flags, FLAG_TYPE_GADMIN) && first_gadmin_group(group) ? -1 : help_form(call);
    if (strlen(call.arg) < sizeof(group))
        return -1;
    stringreply(200, str::not_a_group, 0, call.arg);
    return 1;
}

int ginfo_form(const site_call& call)
{
    char group[24];
    if (!call.arg) {
        if (has_type(uf.flags, FLAG_TYPE_GADMIN) && first_gadmin_group(group)) {
            groupinfo(200, group);
            return 0;
        }
        return help_form(call);
    }
    qv_strcpy(group, call.arg, sizeof(group));
    if (has_type(uf.flags, FLAG_TYPE_GADMIN) && isgroup(group, 0, 0, 0)) {
        if (isgadmin(&uf, group))
            groupinfo(200, group);
        else
            stringreply(200, str::not_admin_of_group, 0, group);
        return 0;
    }
    groupinfo(200, call.arg);
    return 0;
}

int onel_form(const site_call& call)
{
    add_oneliner(call.arg);
    return 0;
}

int reqfilled_form(const site_call& call)
{
    request_filled(call.arg);
    return 0;
}

int seen_bare(const site_call&)
{
    stringreply(200, str::no_user_name, 0);
    return 0;
}

int seen_form(const site_call& call)
{
    seen_user(200, call.arg);
    return 0;
}

int request_form(const site_call& call)
{
    add_request(call.arg);
    return 0;
}

int purge_form(const site_call& call)
{
    purge_users(200, call.arg);
    return 0;
}

int wipe_form(const site_call& call)
{
    return sitewipe(200, call.arg);
}

int show_form(const site_call& call)
{
    show_userfile(200, call.arg);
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

int tagline_bare(const site_call&)
{
    stringreply(200, str::tagline_shown, 0, uf.tagline);
    return 0;
}

int tagline_form(const site_call& call)
{
    tagline(call.arg);
    return 0;
}

// The flag "5" keeps the choice for later logins. The record is written
// before the reply, so that a failed write is not answered as a change.
int color_form(const site_call& call)
{
    if (lockload_userfile(uf.name) != 0) {
        unlock_userfile(uf.name);
        stringreply(200, str::account_load_failed, 0, uf.name);
        return 0;
    }
    int on;
    if (!call.arg) {
        on = !usecolor;
    } else if (strcasecmp(call.arg, "on") == 0) {
        on = 1;
    } else if (strcasecmp(call.arg, "off") == 0) {
        on = 0;
    } else {
        unlock_userfile(uf.name);    // nothing changed
        stringreply(200, usecolor ? str::color_on : str::color_off, 0);
        return 0;
    }
    change_flags(ug.flags, on ? "+5" : "-5");
    if (update_user(&ug) != 0) {
        stringreply(200, str::account_load_failed, 0, uf.name);
        return 0;
    }
    usecolor = on;
    stringreply(200, on ? str::color_on : str::color_off, 0);
    return 0;
}

int grp_form(const site_call& call)
{
    showgroup(200, call.arg);
    return 0;
}

int chgadmin_form(const site_call& call)
{
    changegroupadmin(200, call.arg);
    return 0;
}

int chpgrp_form(const site_call& call)
{
    chpgroup(200, call.arg);
    return 0;
}

constexpr unsigned WAIT_BOTH = WAIT_BARE | WAIT_ARG;

// In sitetab order. CHMOD, IDLE and EMULATE have grammar forms of their own
// and entries of their own (site_chmod, site_idle, site_emulate).
// XXX: the WAIT forms wait for their handlers in later code; clear the flag
// when a handler lands.
const site_row site_rows[] = {
    {.word = "TIME", .keyword = "-misc", .bare = time_form, .flags = WAIT_BARE},
    {.word = "NEW", .keyword = "-dirs", .bare = sitecmd_new, .with_arg = sitecmd_new, .flags = WAIT_BOTH},
    {.word = "NUKES", .keyword = "-dirs", .bare = nukes_form, .with_arg = nukes_form, .flags = WAIT_BOTH},
    {.word = "UNNUKES", .keyword = "-dirs", .bare = unnukes_form, .with_arg = unnukes_form, .flags = WAIT_BOTH},
    {.word = "WHO", .keyword = "-who", .bare = who_form, .kind = WHO_MODE_WHO},
    {.word = "SWHO", .keyword = "-swho", .bare = who_form, .kind = WHO_MODE_SWHO},
    {.word = "STAT", .bare = sitecmd_stat, .access = stat_access, .flags = WAIT_BARE},
    {.word = "STATS", .keyword = "-stats", .bare = stats_form, .with_arg = stats_form, .flags = WAIT_BOTH},
    {.word = "UPDATE", .keyword = "-update", .bare = help_form, .with_arg = sitecmd_update, .check = update_check,
     .flags = WAIT_ARG},
    {.word = "TRAFFIC", .keyword = "-traffic", .bare = traffic_form, .flags = WAIT_BARE},
    {.word = "NUKETOP", .keyword = "-stats", .bare = top_form, .with_arg = top_form, .flags = WAIT_BOTH,
     .kind = TOPLIST_NUKETOP},
    {.word = "SYSLOG", .keyword = "-syslog", .bare = log_form, .with_arg = log_form, .flags = WAIT_BOTH,
     .file = "sysop.log"},
    {.word = "ERRLOG", .keyword = "-errlog", .bare = log_form, .with_arg = log_form, .flags = WAIT_BOTH,
     .file = "error.log"},
    {.word = "REQLOG", .keyword = "-reqlog", .bare = log_form, .with_arg = log_form, .flags = WAIT_BOTH,
     .file = "request.log"},
    {.word = "LOGINS", .keyword = "-logins", .bare = log_form, .with_arg = log_form, .flags = WAIT_BOTH,
     .file = "login.log"},
    {.word = "WKUP", .keyword = "-stats", .bare = top_form, .with_arg = top_form, .flags = WAIT_BOTH,
     .kind = TOPLIST_WKUP},
    {.word = "WKDN", .keyword = "-stats", .bare = top_form, .with_arg = top_form, .flags = WAIT_BOTH,
     .kind = TOPLIST_WKDN},
    {.word = "ALUP", .keyword = "-stats", .bare = top_form, .with_arg = top_form, .flags = WAIT_BOTH,
     .kind = TOPLIST_ALUP},
    {.word = "ALDN", .keyword = "-stats", .bare = top_form, .with_arg = top_form, .flags = WAIT_BOTH,
     .kind = TOPLIST_ALDN},
    {.word = "WELCOME", .keyword = "-info", .bare = welcome_form},
    {.word = "VERS", .keyword = "-misc", .bare = vers_form},
    {.word = "HELP", .keyword = "-help", .bare = help_site_form, .with_arg = help_site_form},
    {.word = "TAGLINE", .keyword = "-user", .keyword_arg = "", .bare = tagline_bare, .with_arg = tagline_form},
    {.word = "MSG", .keyword = "-msg", .bare = help_form, .with_arg = msg_form, .flags = WAIT_ARG},
    {.word = "KILL", .keyword = "-kill", .bare = help_form, .with_arg = kill_form, .flags = RESULT},
    {.word = "KICK", .keyword = "-kick", .bare = help_form, .with_arg = kick_form, .flags = RESULT},
    {.word = "RENUSER", .keyword = "-renuser", .bare = renuser_bare, .with_arg = renuser_form,
     .flags = WAIT_ARG | RESULT},
    {.word = "ADDUSER", .keyword = "-adduser", .bare = help_form, .with_arg = adduser_form,
     .flags = WAIT_ARG | RESULT},
    {.word = "GADDUSER", .keyword = "-gadduser", .bare = help_form, .with_arg = gadduser_form,
     .check = gadduser_check, .flags = WAIT_ARG | RESULT},
    {.word = "DELUSER", .keyword = "-deluser", .bare = help_form, .with_arg = deluser_form,
     .flags = WAIT_ARG | RESULT},
    {.word = "READD", .keyword = "-readd", .bare = readd_bare, .with_arg = readd_form, .flags = WAIT_BOTH | RESULT},
    {.word = "GRPADD", .keyword = "-grpadd", .bare = help_form, .with_arg = grpadd_form,
     .flags = WAIT_ARG | RESULT},
    {.word = "GRPDEL", .keyword = "-grpdel", .bare = help_form, .with_arg = grpdel_form,
     .flags = WAIT_ARG | RESULT},
    {.word = "CHGRP", .keyword = "-chgrp", .bare = help_form, .with_arg = chgrp_form, .flags = WAIT_ARG},
    {.word = "GIVE", .keyword = "-give", .bare = help_form, .with_arg = give_form, .flags = WAIT_ARG},
    {.word = "TAKE", .keyword = "-take", .bare = help_form, .with_arg = take_form, .flags = WAIT_ARG},
    {.word = "NUKE", .keyword = "-nuke", .bare = help_form, .with_arg = nuke_form, .flags = WAIT_ARG},
    {.word = "UNNUKE", .keyword = "-unnuke", .bare = help_form, .with_arg = unnuke_form, .flags = WAIT_ARG},
    {.word = "SEARCH", .keyword = "-dirs", .bare = help_form, .with_arg = slocate, .flags = WAIT_ARG},
    {.word = "ADDIP", .keyword = "-addip", .bare = help_form, .with_arg = addip_form, .flags = WAIT_ARG},
    {.word = "DELIP", .bare = help_form, .with_arg = delip_form, .access = delip_access, .flags = WAIT_ARG},
    {.word = "CHANGE", .keyword = "-change", .keyword_arg = "", .bare = help_form, .with_arg = change_form,
     .flags = WAIT_ARG | RESULT},
    {.word = "FLAGS", .keyword = "-flags", .bare = flags_form, .with_arg = flags_form, .flags = WAIT_BOTH},
    {.word = "DUPE", .keyword = "-dirs", .bare = help_form, .with_arg = sitecmd_dupe, .flags = WAIT_ARG},
    {.word = "UNDUPE", .keyword = "-undupe", .bare = help_form, .with_arg = sitecmd_undupe, .flags = WAIT_ARG},
    {.word = "PREDUPE", .keyword = "-predupe", .bare = help_form, .with_arg = sitecmd_predupe, .flags = WAIT_ARG},
    {.word = "FDUPE", .keyword = "-dirs", .bare = help_form, .with_arg = sitecmd_fdupe, .flags = WAIT_ARG},
    {.word = "USER", .keyword = "-users", .keyword_arg = "-user", .bare = user_bare, .with_arg = user_form,
     .flags = WAIT_BOTH},
    {.word = "USERS", .keyword = "-users", .bare = users_form, .with_arg = users_form, .flags = WAIT_BOTH},
    {.word = "GROUP", .keyword = "-group", .bare = group_bare, .with_arg = group_form, .flags = WAIT_BOTH},
    {.word = "GROUPS", .keyword = "-groups", .bare = groups_form, .flags = WAIT_BARE},
    {.word = "GRPNFO", .keyword = "-grpnfo", .bare = help_form, .with_arg = grpnfo_form, .flags = WAIT_ARG},
    {.word = "GRPREN", .keyword = "-grpren", .bare = help_form, .with_arg = grpren_form,
     .flags = WAIT_ARG | RESULT},
    {.word = "COLOR", .keyword = "-misc", .bare = color_form, .with_arg = color_form},
    {.word = "GINFO", .keyword = "-ginfo", .bare = ginfo_form, .with_arg = ginfo_form, .check = ginfo_check,
     .flags = WAIT_BOTH},
    {.word = "ONEL", .keyword = "-onel", .keyword_arg = "-oneladd", .bare = onel_bare, .with_arg = onel_form,
     .flags = WAIT_BOTH},
    {.word = "REQFILLED", .keyword = "-request", .bare = help_form, .with_arg = reqfilled_form, .flags = WAIT_ARG},
    {.word = "SEEN", .keyword = "-seen", .bare = seen_bare, .with_arg = seen_form, .flags = WAIT_ARG},
    {.word = "LASTON", .keyword = "-laston", .bare = laston_form, .with_arg = laston_form, .flags = WAIT_BOTH},
    {.word = "REQUEST", .keyword = "-request", .keyword_arg = "-requestadd", .bare = request_bare,
     .with_arg = request_form, .flags = WAIT_BOTH},
    {.word = "GPAL", .keyword = "-stats", .bare = top_form, .with_arg = top_form, .flags = WAIT_BOTH,
     .kind = TOPLIST_GPAL},
    {.word = "GPWK", .keyword = "-stats", .bare = top_form, .with_arg = top_form, .flags = WAIT_BOTH,
     .kind = TOPLIST_GPWK},
    {.word = "GPWD", .keyword = "-stats", .bare = top_form, .with_arg = top_form, .flags = WAIT_BOTH,
     .kind = TOPLIST_GPWD},
    {.word = "GPAD", .keyword = "-stats", .bare = top_form, .with_arg = top_form, .flags = WAIT_BOTH,
     .kind = TOPLIST_GPAD},
    {.word = "PURGE", .keyword = "-purge", .bare = help_form, .with_arg = purge_form, .flags = WAIT_ARG},
    {.word = "WIPE", .keyword = "-wipe", .bare = help_form, .with_arg = wipe_form, .flags = WAIT_ARG | RESULT},
    {.word = "CHPASS", .keyword = "-chpass", .bare = sitecmd_chpass, .with_arg = sitecmd_chpass, .flags = WAIT_ARG},
    {.word = "PASSWD", .keyword = "-passwd", .bare = sitecmd_passwd, .with_arg = sitecmd_passwd, .check = passwd_check,
     .flags = WAIT_ARG},
    {.word = "MONTHUP", .keyword = "-stats", .bare = top_form, .with_arg = top_form, .flags = WAIT_BOTH,
     .kind = TOPLIST_MONTHUP},
    {.word = "MONTHDN", .keyword = "-stats", .bare = top_form, .with_arg = top_form, .flags = WAIT_BOTH,
     .kind = TOPLIST_MONTHDN},
    {.word = "GPMONTHUP", .keyword = "-stats", .bare = top_form, .with_arg = top_form, .flags = WAIT_BOTH,
     .kind = TOPLIST_GPMONTHUP},
    {.word = "GPMONTHDN", .keyword = "-stats", .bare = top_form, .with_arg = top_form, .flags = WAIT_BOTH,
     .kind = TOPLIST_GPMONTHDN},
    {.word = "DAYUP", .keyword = "-stats", .bare = top_form, .with_arg = top_form, .flags = WAIT_BOTH,
     .kind = TOPLIST_DAYUP},
    {.word = "DAYDN", .keyword = "-stats", .bare = top_form, .with_arg = top_form, .flags = WAIT_BOTH,
     .kind = TOPLIST_DAYDN},
    {.word = "GPDAYUP", .keyword = "-stats", .bare = top_form, .with_arg = top_form, .flags = WAIT_BOTH,
     .kind = TOPLIST_GPDAYUP},
    {.word = "GPDAYDN", .keyword = "-stats", .bare = top_form, .with_arg = top_form, .flags = WAIT_BOTH,
     .kind = TOPLIST_GPDAYDN},
    {.word = "SHOW", .keyword = "-show", .bare = help_form, .with_arg = show_form, .flags = WAIT_ARG},
    {.word = "ALIAS", .keyword = "-dirs", .bare = alias, .with_arg = alias},
    {.word = "CDPATH", .keyword = "-dirs", .bare = cdpath},
    {.word = "XDUPE", .bare = get_xdupemode, .with_arg = set_xdupemode, .flags = WAIT_ARG},
    {.word = "GRPCHANGE", .keyword = "-grpchange", .bare = help_form, .with_arg = grpchange_form,
     .flags = WAIT_ARG | RESULT},
    {.word = "GRP", .keyword = "-grp", .bare = help_form, .with_arg = grp_form, .flags = WAIT_ARG},
    {.word = "CHGADMIN", .keyword = "-chgadmin", .bare = help_form, .with_arg = chgadmin_form, .flags = WAIT_ARG},
    {.word = "CHPGRP", .keyword = "-chpgrp", .bare = help_form, .with_arg = chpgrp_form, .flags = WAIT_ARG},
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
    // Answered once and before anything else, so that no head text or help
    // precedes the refusal and no "done" follows it.
    if (row->flags & (arg ? WAIT_ARG : WAIT_BARE)) {
        nack(row->word);
        return 1;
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
    int res;
    int saved_errno;
    {
        priv_section root;
        res = chmod(real, static_cast<mode_t>(mode));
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
    // XXX: load_userfile reads the masks, flags and groups only, so the
    // emulated record carries defaults for everything else.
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

// --- TAGLINE ---

// SITE TAGLINE text; checks the login and "-user" itself.
static void tagline(const char* text)
{
    if (!logged_in) {
        stringreply(530, str::not_logged_in, 0);
        return;
    }
    if (!has_access("-user", 0, 0, nullptr))
        return;
    for (const char* p = text; *p; ++p) {
        if (!isprint(static_cast<unsigned char>(*p)) || strchr("!\"%", *p)) {
            stringreply(200, str::tagline_bad_character, 0);
            return;
        }
    }
    if (strlen(text) >= sizeof(uf.tagline)) {
        stringreply(200, str::tagline_too_long, 0);
        return;
    }
    if (lock_userfile(uf.name) != 0 || load_userfile(uf.name) != 0) {
        unlock_userfile(uf.name);
        stringreply(200, str::account_load_failed, 0, uf.name);
        return;
    }
    qv_strcpy(ug.tagline, text, sizeof(ug.tagline));
    // Not answered as set when the write failed.
    if (update_user(&ug) != 0) {
        stringreply(200, str::account_load_failed, 0, uf.name);
        return;
    }
    online_set_tagline(text);
    stringreply(200, str::tagline_set, 0, text);
    if (logging)
        log_wtmp("TAGLINE: \"%.23s\" \"%s\" \"%s\"", uf.name, uf.groups[0], text);
}

