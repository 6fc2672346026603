// User information commands.
#include "site/userinfo.h"

#include "accounts/acl.h"
#include "accounts/flags.h"
#include "accounts/groupfile.h"
#include "accounts/rights.h"
#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/config.h"
#include "base/ending.h"
#include "base/reply.h"
#include "base/settings.h"
#include "base/sitecall.h"
#include "base/state.h"
#include "base/strutil.h"
#include "base/timeutil.h"
#include "core/online.h"
#include "core/state.h"
#include "site/cookies.h"
#include "site/messages.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <strings.h>

namespace {

// Frees a directory-scan name list entry by entry, then the list.
void free_dnlist(dirent** list, int count)
{
    // A null list is accepted only with a count of 0. Every entry up to count must be non-null.
    if (!list && count != 0)
        my_assert_fail("list", __FILE__, __LINE__, __func__);
    for (int i = 0; i < count; ++i) {
        if (!list[i])
            my_assert_fail("list[i]", __FILE__, __LINE__, __func__);
        free(list[i]);
    }
    free(list);
}

// The names in the users directory in alphabetical order; -1 when it cannot
// be read. The caller frees the list with free_dnlist.
int scan_users(dirent*** list)
{
    char path[4096];
    qv_sprintf(path, sizeof(path), "%s/users", datapath);
    // Every entry scandir finds is returned; load_account decides which ones are accounts.
    int n = scandir(path, list, nullptr, alphasort);
    // On failure the list is set to null, so callers can pass it to free_dnlist with a count of 0.
    if (n < 0)
        *list = nullptr;
    return n;
}

// 1 when the name is an account whose file loads into ug.
int load_account(const char* name, int walk)
{
    // The name is checked before the file is loaded. A successful load replaces ug.
    return invaliduser(name, walk) == 0 && load_userfile(name) == 0;
}

// A page of the text directory with the user cookies describing subject.
int show_page(int code, const char* name, const userfile* subject)
{
    char path[4096];
    // The page is the file name under the text directory in datapath.
    qv_sprintf(path, sizeof(path), "%s/text/%s", datapath, name);
    return show_message_about(code, path, subject);
}

// The first word of the text, cut to 23 characters.
void first_word(const char* text, char* word)
{
    // Leading blanks are skipped. The 23-character cap leaves room for the terminator in the
    // callers' 24-byte buffers.
    while (*text == ' ' || *text == '\t')
        ++text;
    size_t n = strcspn(text, " \t");
    if (n > 23)
        n = 23;
    memcpy(word, text, n);
    word[n] = '\0';
}

// The record a command shows is kept apart from uf and ug: the page of
// another user never stands in the caller's record, so a logout in the
// middle of it books the caller's own session, and loading further users
// does not change it. Released by explicit calls, no destructor: the
// handlers run under the command loop's recovery points.
// Loads the named user (the caller's own record from uf) into subject, which
// the caller has initialised and clears. 0, or 1 with the string that
// refuses the name in refusal: 311 rejected, 370 not loadable.
int load_subject(const char* name, userfile* subject, str::id* refusal)
{
    // The name is checked before anything is loaded, so a rejected name never touches ug.
    if (invaliduser(name, 0) != 0) {
        *refusal = str::no_such_user;
        return 1;
    }
    // The caller's own name copies uf instead of reading the file, so the page shows the caller's
    // record as it is now.
    if (strcmp(name, uf.name) == 0) {
        copy_user(subject, &uf);
        return 0;
    }
    if (load_userfile(name) != 0) {
        *refusal = str::account_load_failed;
        return 1;
    }
    // A loaded user arrives in ug and is copied out, so later loads into ug leave subject
    // unchanged.
    copy_user(subject, &ug);
    return 0;
}

// load_subject for a command: 0, or 1 after the refusal was answered, with
// subject cleared.
static int load_subject_answered(int code, const char* name, userfile* subject)
{
    str::id refusal;
    // The refusal is answered with the name. subject is cleared here, so callers just return.
    if (load_subject(name, subject, &refusal) != 0) {
        stringreply(code, refusal, 0, name);
        clear_user_struct(subject);
        return 1;
    }
    return 0;
}

// Own page, "-userothers", or the caller administers the user.
int may_see(const userfile& subject)
{
    // Any one of the three grants is enough; is_gadmin_of counts only when it returns exactly 1.
    return strcmp(subject.name, uf.name) == 0 || has_access("-userothers", 1, 0, nullptr) ||
           is_gadmin_of(&uf, &subject, 0) == 1;
}

// The kilobytes in the size unit as the listings print them.
void size_text(char* out, size_t size, uint64_t kib)
{
    // Zero prints as a bare "0" plus the unit. Other amounts are right-aligned to five places with
    // no decimals.
    if (kib == 0)
        qv_trunc_sprintf(out, size, "0%s", sizeunits[sizeindex]);
    else
        qv_trunc_sprintf(out, size, "%5.0f%s", calc_display_val(kib, static_cast<uint32_t>(sizeindex)),
                         sizeunits[sizeindex]);
}

int section_of(int s)
{
    return s >= 0 && s < MAX_SECTIONS ? s : 0;
}

int is_leech(const userfile& u)
{
    // A ratio of 0 in the current section is a leech. So is -1, which follows section 0, when
    // section 0's ratio is 0.
    int r = u.sections[section_of(SECTION)].ratio;
    return r == 0 || (r == -1 && u.sections[0].ratio == 0);
}

// How SITE USERS selects: by one of the words, by a name prefix, by a flag.
struct users_option {
    const char* word;
    // A negative flag_type means the row is tested through its keyword.
    int flag_type;               // -1 none
    const char* keyword;         // null none
};

const users_option users_options[] = {
    {"gadmin", FLAG_TYPE_GADMIN, nullptr},     {"siteop", FLAG_TYPE_SITEOP, nullptr},
    {"deleted", FLAG_TYPE_DELETED, nullptr},   {"anonymous", FLAG_TYPE_ANONYMOUS, nullptr},
    {"glock", FLAG_TYPE_GLOCK, nullptr},       {"exempt", FLAG_TYPE_EXEMPT, nullptr},
    {"useredit", FLAG_TYPE_USEREDIT, nullptr}, {"idler", FLAG_TYPE_IDLER, nullptr},
    {"nuke", -1, "-nuke"},                     {"unnuke", -1, "-unnuke"},
    {"undupe", -1, "-undupe"},                 {"kick", -1, "-kick"},
    {"kill", -1, "-kill"},                     {"take", -1, "-take"},
    {"give", -1, "-give"},                     {"users", -1, "-users"},
};

int users_option_known(const char* option)
{
    size_t len = strlen(option);
    // Several forms are accepted without the table: any single character (a flag letter), a name
    // prefix ending in '*', "all" and "leech". An empty option is refused.
    if (len == 1 || (len > 0 && option[len - 1] == '*') || strcasecmp(option, "all") == 0 ||
        strcasecmp(option, "leech") == 0)
        return 1;
    for (const users_option& o : users_options)
        if (strcasecmp(option, o.word) == 0)
            return 1;
    return 0;
}

// 1 when ug is selected by the option (one users_option_known accepts) or
// is a member of the group.
int users_selects(const char* option, const char* group)
{
    // A group replaces the option entirely.
    if (group)
        return isingroup(group);
    // A lone "*" is caught here before the prefix test.
    if (strcasecmp(option, "all") == 0 || strcmp(option, "*") == 0)
        return 1;
    size_t len = strlen(option);
    // "ab*" selects every name starting with "ab", ignoring case.
    if (len > 0 && option[len - 1] == '*')
        return strncasecmp(ug.name, option, len - 1) == 0;
    if (strcasecmp(option, "leech") == 0)
        return is_leech(ug);
    for (const users_option& o : users_options) {
        if (strcasecmp(option, o.word) != 0)
            continue;
        if (o.flag_type >= 0)
            return has_type(ug.flags, o.flag_type);
        // Rows without a flag type test ug's own access to the row's keyword.
        return has_access_ug(o.keyword, 1, 0, nullptr);
    }
    // The single-character option is upper-cased and looked for in ug's flag letters.
    return strchr(ug.flags, toupper(static_cast<unsigned char>(option[0]))) != nullptr;
}

} // namespace

int display_time(const site_call& call)
{
    int code = call.code;
    char text[256];
    // Now is corrected by zonecorr to match the stored times.
    time_t now = time(nullptr) + zonecorr;
    stringreply(code, str::time_rule, 1);
    // Every call overwrites the shared text and returns it, so each result is used by a
    // stringreply before the next call.
    auto ctime_text = [&text](time_t t) {
        char buf[32];
        bounded_copy(text, ctime_r(&t, buf) ? buf : "", sizeof(text));
        trim_inplace(text);
        return text;
    };
    stringreply(code, str::time_now, 1, ctime_text(now));
    // The own slot keeps the connection's start, corrected as stored times are.
    time_t start = online && own_slot >= 0 ? online[own_slot].login_time : now;
    stringreply(code, str::time_logged_in, 1, ctime_text(start));
    bounded_copy(text, hms_format(start), sizeof(text));
    trim_inplace(text);
    stringreply(code, str::time_online, 1, text);
    // ll_hms_format gives the age of a stored time: the time as far before
    // now as the week's end lies after it gives the time left.
    time_t week_end = weekstart() + 7 * 86400;
    // If the week has already ended, 0 seconds remain. With three days left, the stored time is
    // now minus 259200, whose age reads three days.
    time_t left = week_end > now ? week_end - now : 0;
    bounded_copy(text, ll_hms_format(now - left), sizeof(text));
    trim_inplace(text);
    stringreply(code, str::time_left_in_week, 1, text);
    stringreply(code, str::time_rule, 1);
    stringreply(code, str::done, 0);
    return 0;
}

// The statistics page of every section, each shown with that section's
// counters and credits: "user.stats" for DEFAULT, the section's name
// before it for the others.
static void show_section_pages(int code, const userfile* subject)
{
    // The section globals are changed for each page, and the caller's values are restored
    // afterwards.
    int saved_section = SECTION, saved_credit = CSECTION;
    config_entry* cursor = nullptr;
    // Without a "stat_section" line the one section is DEFAULT.
    for (int n = 0, sections = stat_section_count(); n < sections; ++n) {
        config_entry* e = getaclentry("stat_section", &cursor);
        const char* name = e ? e->args[0] : "DEFAULT";
        SECTION = n;
        // A section credits itself only when its third argument is "yes". Otherwise it uses
        // section 0, matching how credits() shows them.
        CSECTION = e && e->args[2] && strcasecmp(e->args[2], "yes") == 0 ? n : 0;
        char page[64];
        // A section named "MP3" uses "MP3user.stats"; DEFAULT uses plain "user.stats".
        qv_trunc_sprintf(page, sizeof(page), "%suser.stats", strcmp(name, "DEFAULT") == 0 ? "" : name);
        show_page(code, page, subject);
    }
    SECTION = saved_section;
    CSECTION = saved_credit;
}

void show_xferstats(int code, const char* text)
{
    char name[24];
    first_word(text, name);
    // A missing name gets the same answer as a user who cannot be seen.
    if (!name[0]) {
        stringreply(code, str::user_name_missing_or_unknown, 0);
        return;
    }
    userfile subject;
    init_user(&subject);
    if (load_subject_answered(code, name, &subject) != 0)
        return;
    if (!may_see(subject)) {
        stringreply(code, str::user_name_missing_or_unknown, 0);
        clear_user_struct(&subject);
        return;
    }
    show_section_pages(code, &subject);
    stringreply(code, str::done, 0);
    clear_user_struct(&subject);
}

int userlist(int code)
{
    config_entry* cursor = nullptr;
    config_entry* e = getaclentry("sitename_short", &cursor);
    stringreply(code, str::userlist_head, 1, e && e->args[0] ? e->args[0] : "");
    stringreply(code, str::userlist_rule, 1);
    // Siteops also see users who have "hideuser".
    int siteop = has_type(uf.flags, FLAG_TYPE_SITEOP);
    dirent** list;
    int n = scan_users(&list);
    char line[80] = "";
    int count = 0;
    for (int i = 0; i < n; ++i) {
        const char* name = list[i]->d_name;
        // Each call replaces ug. Deleted accounts are not listed.
        if (!load_account(name, 1) || has_type(ug.flags, FLAG_TYPE_DELETED))
            continue;
        if (!siteop && has_access_ug("hideuser", 1, 0, nullptr))
            continue;
        char cell[16];
        // Each cell is 12 characters, so six of them, 72 characters, fit in one line.
        qv_trunc_sprintf(cell, sizeof(cell), "%-11.11s ", name);
        bounded_append(line, cell, sizeof(line));
        if (++count % 6 == 0) {
            stringreply(code, str::userlist_row, 1, line);
            line[0] = '\0';
        }
    }
    // When the scan failed or found nothing, nothing is freed.
    free_dnlist(n > 0 ? list : nullptr, n > 0 ? n : 0);
    if (line[0]) {
        char padded[80];
        // A last, partial row is padded to 77 characters.
        qv_trunc_sprintf(padded, sizeof(padded), "%-77s", line);
        stringreply(code, str::userlist_row, 1, padded);
    }
    stringreply(code, str::userlist_rule, 1);
    stringreply(code, str::userlist_foot, 1);
    return count;
}

int showuser(const site_call& call)
{
    int code = call.code;
    char name[24];
    first_word(call.arg, name);
    userfile subject;
    init_user(&subject);
    if (load_subject_answered(code, name, &subject) != 0)
        return 1;
    // Ownership is decided by the typed name, which load_subject matched against uf.
    int own = strcmp(name, uf.name) == 0;
    int admin = is_gadmin_of(&uf, &subject, 0);
    if (!own && admin != 1 && !has_access("-userothers", 1, 0, nullptr)) {
        stringreply(code, str::no_such_user, 0, name);
        clear_user_struct(&subject);
        return 1;
    }
    int shown;
    // A gadmin looking at a user outside his groups sees only user.txt and the section pages.
    // Everyone else may also get the comment and extra pages, if their rights allow.
    if (admin == 1 || !has_type(uf.flags, FLAG_TYPE_GADMIN)) {
        if (has_access("-usercomment", 1, 0, nullptr))
            show_page(code, "user.comment", &subject);
        shown = show_page(code, "user.txt", &subject);
        show_section_pages(code, &subject);
        if (own || has_access("-userextra", 1, 0, nullptr))
            show_page(code, "user.extra", &subject);
    } else {
        shown = show_page(code, "user.txt", &subject);
        show_section_pages(code, &subject);
    }
    // A result of 0 from the main page means it was not shown, so the missing-template line is
    // sent.
    if (shown == 0)
        stringreply(code, str::user_template_missing, 1);
    stringreply(code, str::done, 0);
    clear_user_struct(&subject);
    return 0;
}

void list_detail(int code, const char* argument)
{
    char arg[128];
    // The argument is cut to 127 characters, so the first word always fits option.
    bounded_copy(arg, argument, sizeof(arg));
    const char* word = arg;
    while (*word == ' ' || *word == '\t')
        ++word;
    char option[128];
    size_t wlen = strcspn(word, " \t");
    memcpy(option, word, wlen);
    option[wlen] = '\0';

    char group[128];
    const char* selected_group = nullptr;
    // "=name" lists the members of a group. An empty or unknown name is refused before any header
    // is sent.
    if (option[0] == '=') {
        bounded_copy(group, option + 1, sizeof(group));
        load_groups();
        if (!group[0] || !isgroup(group, 0, 0, 0)) {
            stringreply(code, str::no_such_group, 0, group);
            return;
        }
        selected_group = group;
    } else if (strcasecmp(option, "help") == 0) {
        show_help(code, "site.users");
        stringreply(code, str::done, 0);
        return;
    }

    stringreply(code, str::users_head, 1);
    // The header goes out before an unknown option is refused.
    if (!selected_group && !users_option_known(option)) {
        stringreply(code, str::users_unknown_option, 0);
        return;
    }
    dirent** list;
    int n = scan_users(&list);
    if (n < 0) {
        char path[4096];
        qv_sprintf(path, sizeof(path), "%s/users", datapath);
        stringreply(code, str::directory_open_failed, 0, path);
        return;
    }
    int siteop = has_type(uf.flags, FLAG_TYPE_SITEOP);
    // Deleted accounts appear only when the option is "deleted" or "6".
    int wants_deleted = strcasecmp(option, "deleted") == 0 || strcmp(option, "6") == 0;
    uint64_t up = 0, down = 0;
    int upfiles = 0, downfiles = 0, listed = 0, siteops = 0, gadmins = 0, leeches = 0, deleted = 0;
    for (int i = 0; i < n; ++i) {
        const char* name = list[i]->d_name;
        if (!load_account(name, 1))
            continue;
        if (!siteop && has_access_ug("hideuser", 1, 0, nullptr))
            continue;
        if (!users_selects(option, selected_group))
            continue;
        int is_deleted = has_type(ug.flags, FLAG_TYPE_DELETED);
        // Deleted accounts are counted even when they are not listed.
        if (is_deleted)
            ++deleted;
        if (is_deleted && !wants_deleted)
            continue;

        const section_stats& sec = ug.sections[section_of(SECTION)];
        int leech = is_leech(ug);
        // Later assignments win: a siteop overrides gadmin, and deleted overrides both.
        const char* colour = "!E";
        if (has_type(ug.flags, FLAG_TYPE_GADMIN)) {
            colour = "!h";
            ++gadmins;
        }
        if (has_type(ug.flags, FLAG_TYPE_SITEOP)) {
            colour = "!H";
            ++siteops;
        }
        if (is_deleted)
            colour = "!A";
        if (leech)
            ++leeches;
        char ul[32], dl[32];
        size_text(ul, sizeof(ul), sec.allup.amount);
        size_text(dl, sizeof(dl), sec.alldn.amount);
        // Credits come from the credit section, while the amounts come from the statistics
        // section.
        float credits = calc_display_val_signed(ug.sections[section_of(CSECTION)].credits,
                                                static_cast<uint32_t>(sizeindex));
        char line[500];
        qv_trunc_sprintf(line, sizeof(line),
                         "%s%-15s !e%-9.9s  !gUL!G:!g%8s      !gDL!G:!g%8s      !gCredit!G:!g %s%5.0f%s", colour,
                         ug.name, ug.groups[0], ul, dl, leech ? "!G" : "", static_cast<double>(credits),
                         sizeunits[sizeindex]);
        lreply(code, "%s", line);
        up += sec.allup.amount;
        down += sec.alldn.amount;
        upfiles += static_cast<int>(sec.allup.files);
        downfiles += static_cast<int>(sec.alldn.files);
        ++listed;
    }
    // n cannot be negative here, because a failed scan returned earlier.
    free_dnlist(n > 0 ? list : nullptr, n);
    stringreply(code, str::users_totals, 1, static_cast<double>(calc_display_val(up, static_cast<uint32_t>(sizeindex))),
                sizeunits[sizeindex], static_cast<double>(calc_display_val(down, static_cast<uint32_t>(sizeindex))),
                sizeunits[sizeindex], upfiles, downfiles);
    stringreply(code, str::users_counts, 1, siteops, gadmins, leeches, deleted);
    stringreply(code, str::users_end, 0, listed);
}

int showgroup(const site_call& call)
{
    int code = call.code;
    char group[24];
    first_word(call.arg, group);
    load_groups();
    // An empty or unknown group name is refused.
    if (!group[0] || !isgroup(group, 0, 0, 0)) {
        stringreply(code, str::no_such_group, 0, group);
        return 1;
    }
    // A gadmin may only view a group he administers.
    if (has_type(uf.flags, FLAG_TYPE_GADMIN) && !isgadmin(&uf, group)) {
        stringreply(code, str::permission_denied, 0);
        return 1;
    }
    // This fills gf, which the group cookies on the pages read.
    if (load_groupfile(group) != 0) {
        stringreply(code, str::grpchange_group_file_failed, 0);
        return 1;
    }
    char path[4096];
    if (has_access("-groupcomment", 1, 0, nullptr)) {
        qv_sprintf(path, sizeof(path), "%s/text/group.comment", datapath);
        show_message(code, path);
    }
    qv_sprintf(path, sizeof(path), "%s/text/group.txt", datapath);
    if (show_message(code, path) == 0)
        lreply(code, "%s", "Couldn't find group.txt!");
    stringreply(code, str::done, 0);
    return 0;
}

void display_flags(const char* text)
{
    char name[24];
    first_word(text, name);
    userfile subject;
    init_user(&subject);
    str::id refusal;
    if (load_subject(name, &subject, &refusal) != 0) {
        // An invalid name gets the generic unknown-user answer. A name that fails to load is
        // answered with the name.
        if (refusal == str::no_such_user)
            stringreply(200, str::user_name_missing_or_unknown, 0);
        else
            stringreply(200, refusal, 0, name);
        clear_user_struct(&subject);
        return;
    }
    // Another user's flags are shown to those who may see his page.
    if (!may_see(subject)) {
        // is_gadmin_of returning 0 gets the not-your-user answer with the caller's first group.
        // Any other result reads as no such user.
        if (is_gadmin_of(&uf, &subject, 0) == 0)
            stringreply(200, str::flags_not_your_user, 0, uf.groups[0]);
        else
            stringreply(200, str::no_such_user, 0, name);
        clear_user_struct(&subject);
        return;
    }
    show_page(200, "flags.txt", &subject);
    stringreply(200, str::done, 0);
    clear_user_struct(&subject);
}

int seen_user(const site_call& call)
{
    char name[24];
    first_word(call.arg, name);
    userfile subject;
    init_user(&subject);
    if (load_subject_answered(call.code, name, &subject) != 0)
        return 1;
    char when[255];
    char buf[32];
    // This is the same time the '+' user cookie shows.
    time_t t = static_cast<time_t>(subject.last_login);
    bounded_copy(when, ctime_r(&t, buf) ? buf : "", sizeof(when));
    trim_inplace(when);
    stringreply(call.code, str::last_seen, 0, name, when);
    clear_user_struct(&subject);
    return 0;
}

int list_deleted_users(int code)
{
    dirent** list;
    int n = scan_users(&list);
    // Every row starts with this prefix. With 12-character cells, four fit per row.
    static const char start[] = "|!B!5 ";
    char line[80];
    bounded_copy(line, start, sizeof(line));
    int count = 0;
    for (int i = 0; i < n; ++i) {
        const char* name = list[i]->d_name;
        if (!load_account(name, 1) || !has_type(ug.flags, FLAG_TYPE_DELETED))
            continue;
        // Deleted accounts are listed only when is_gadmin_of returns something other than 0.
        if (is_gadmin_of(&uf, &ug, 0) == 0)
            continue;
        char cell[16];
        qv_trunc_sprintf(cell, sizeof(cell), "%-11.11s ", name);
        bounded_append(line, cell, sizeof(line));
        if (++count % 4 == 0) {
            lreply(code, "%s", line);
            bounded_copy(line, start, sizeof(line));
        }
    }
    free_dnlist(n > 0 ? list : nullptr, n > 0 ? n : 0);
    // The last row is always sent, even when it holds only the prefix.
    lreply(code, "%s", line);
    return count;
}

int sitecmd_stats(const site_call& call)
{
    // Without an argument, the caller's own statistics are shown.
    show_xferstats(call.code, call.arg ? call.arg : uf.name);
    return 0;
}

int sitecmd_user(const site_call& call)
{
    stringreply(call.code, str::users_listed, 0, userlist(call.code));
    return 0;
}

int sitecmd_users(const site_call& call)
{
    // Without an argument, every account is listed.
    list_detail(call.code, call.arg ? call.arg : "ALL");
    return 0;
}

int sitecmd_flags(const site_call& call)
{
    display_flags(call.arg ? call.arg : uf.name);
    return 0;
}

int sitecmd_seen(const site_call& call)
{
    stringreply(call.code, str::no_user_name, 0);
    return 0;
}
