// Access rules: tokens for users, groups and flags, path-scoped rights, the
// path filter for new names, the no-retrieve list and statistics sections.
#include "accounts/acl.h"

#include "accounts/rights.h"
#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/config.h"
#include "base/ending.h"
#include "base/patterns.h"
#include "base/reply.h"
#include "base/strutil.h"

#include <cstring>
#include <regex.h>
#include <strings.h>

// 1 when the token (without its "!") matches the record. Names are compared
// whole, as written: one longer than any user or group name matches nobody,
// and a rule with such a token goes on to its next token.
static int token_matches(const userfile* r, const char* token)
{
    // The first character picks the kind: "=" a group, "-" a user name, "*" anyone, anything else
    // a flag letter.
    switch (token[0]) {
    case '=':
        // Empty slots take part, so a bare "=" matches a user with a free slot.
        for (const auto& g : r->groups)
            if (strcmp(g, token + 1) == 0)
                return 1;
        // Private groups are compared in the same way as the ordinary group slots, so a token
        // naming either kind matches.
        for (const auto& g : r->private_groups)
            if (strcmp(g, token + 1) == 0)
                return 1;
        return 0;
    case '-':
        return strcmp(r->name, token + 1) == 0;
    case '*':
        return 1;
    default:
        // Any other first character is looked up through flag_type and tested against the record's
        // flags. An empty token, as left by a bare "!", also lands here, with its terminating NUL
        // as the letter.
        return has_type(r->flags, flag_type(token[0]));
    }
}

// The first token that matches decides: granted, or denied when it carries "!". When no token
// matches, the answer is denied. Example: with "!-bob *", bob is denied and everyone else is
// granted.
static int evaluate_tokens(const userfile* r, config_entry* e, int index)
{
    // Scanning stops at the first missing argument or after CONFIG_MAX_ARGS of them.
    for (int i = index; i < CONFIG_MAX_ARGS && e->args[i]; ++i) {
        const char* token = e->args[i];
        int negated = token[0] == '!';
        if (token_matches(r, token + negated))
            return negated ? 0 : 1;
    }
    return 0;
}

static int has_access_for(const userfile* r, const char* keyword, int quiet, int index, config_entry* entry)
{
    // Without an entry from the caller, only the first line with the keyword is used, not any
    // later one.
    if (!entry) {
        config_entry* cursor = nullptr;
        entry = getaclentry(keyword, &cursor);
    }
    int granted = 0;
    // An index out of range, or one that points past the line's last argument, counts as a denial.
    if (entry && index >= 0 && index < CONFIG_MAX_ARGS && entry->args[index])
        granted = evaluate_tokens(r, entry, index);
    // The reply is sent only for a denial, and only when the caller did not ask for quiet.
    if (!granted && !quiet)
        nareply(keyword);
    return granted;
}

int has_access(const char* keyword, int quiet, int index, config_entry* entry)
{
    return has_access_for(&uf, keyword, quiet, index, entry);
}

int has_access_ug(const char* keyword, int quiet, int index, config_entry* entry)
{
    return has_access_for(&ug, keyword, quiet, index, entry);
}

// Works from the name alone, with no record involved.
int has_access_user(const char* keyword, const char* user)
{
    config_entry* cursor = nullptr;
    config_entry* e = getaclentry(keyword, &cursor);
    if (!e)
        return 0;
    for (int i = 0; i < CONFIG_MAX_ARGS && e->args[i]; ++i) {
        const char* t = e->args[i];
        int negated = t[0] == '!';
        t += negated;
        int hit;
        // Group ("=") and flag tokens are skipped rather than failing. So with "!=x -bob", bob is
        // still granted, because the group token never matches.
        if (t[0] == '*')
            hit = 1;
        else if (t[0] == '-')
            hit = strcmp(t + 1, user) == 0;
        else
            continue;
        if (hit)
            return negated ? 0 : 1;
    }
    return 0;
}

// Replaces every occurrence of the marker with the name, quoted so that it
// matches only itself: the "*" account's directory is "[*-*]", not every
// user's. -1 when the result does not fit in size: a cut pattern would match
// paths it does not name.
static int expand_marker(char* text, size_t size, const char* marker, const char* name)
{
    // The name is quoted before any copying. When quoting fails, the pattern is refused as a
    // whole.
    char value[4096];
    if (quote_path_pattern(value, sizeof(value), name) != 0)
        return -1;
    size_t mlen = strlen(marker);
    size_t vlen = strlen(value);
    char out[4096];
    size_t n = 0;
    // Where the marker matches, the whole quoted value is appended and the scan jumps past the
    // marker. Every other character is copied one at a time.
    for (const char* p = text; *p;) {
        const char* from = p;
        size_t len = 1;
        if (strncmp(p, marker, mlen) == 0) {
            from = value;
            len = vlen;
            p += mlen;
        } else {
            ++p;
        }
        // The check covers both the local buffer and the caller's size, and keeps a byte free for
        // the terminator.
        if (n + len >= sizeof(out) || n + len >= size)
            return -1;
        memcpy(out + n, from, len);
        n += len;
    }
    out[n] = '\0';
    // The result is copied back only on success, so on -1 the caller's text is left unchanged.
    memcpy(text, out, n + 1);
    return 0;
}

static int rights_check_for(const userfile* r, const char* keyword, const char* path, rights_path kind)
{
    char prepared[4097];
    qv_strcpy(prepared, path, sizeof(prepared));
    // For DIRECTORY, the text is cut just after the last slash: "/site/a/b.txt" becomes
    // "/site/a/". A path without any slash stays whole.
    if (kind == RIGHTS_PATH_DIRECTORY) {
        char* slash = strrchr(prepared, '/');
        if (slash)
            slash[1] = '\0';
    } else if (kind == RIGHTS_PATH_AS_DIRECTORY) {
        qv_strcat(prepared, "/", sizeof(prepared));
    }

    config_entry* cursor = nullptr;
    for (config_entry* e = getaclentry(keyword, &cursor); e; e = getaclentry(keyword, &cursor)) {
        // A line lacking its pattern or its tokens ends the search as a denial.
        if (!e->args[0] || !e->args[1])
            return 0;
        char pattern[4096];
        if (strlen(e->args[0]) >= sizeof(pattern))
            return 0;   // refused, as a pattern whose names do not fit below
        strcpy(pattern, e->args[0]);
        // The group marker takes the first group slot, which may be empty.
        if (expand_marker(pattern, sizeof(pattern), "[:username:]", r->name) != 0 ||
            expand_marker(pattern, sizeof(pattern), "[:groupname:]", r->groups[0]) != 0)
            return 0;   // refused: skipping the entry could reach a wider one below
        // The first line whose pattern matches decides, through its tokens from argument 1, with
        // no reply. An empty pattern matches every path. Later lines are never consulted.
        if (pattern[0] == '\0' || match_path_pattern(pattern, prepared, 1))
            return has_access_for(r, keyword, 1, 1, e);
    }
    return 0;
}

int rights_check(const char* keyword, const char* path, rights_path kind)
{
    return rights_check_for(&uf, keyword, path, kind);
}

int rights_check_ug(const char* keyword, const char* path, rights_path kind)
{
    return rights_check_for(&ug, keyword, path, kind);
}

// Answers a pattern that does not compile with the library's text.
static int compile_or_reply(regex_t* re, const char* pattern)
{
    // REG_NOSUB is used because only match or no match is needed, never the positions.
    int rc = regcomp(re, pattern, REG_EXTENDED | REG_NOSUB);
    if (rc == 0)
        return 1;
    char text[256];
    regerror(rc, re, text, sizeof(text));
    reply(553, "%s", text);
    return 0;
}

int fn_check(const char* name)
{
    // The group test reads the work record.
    copy_user(&ug, &uf);
    config_entry* cursor = nullptr;
    config_entry* rule = nullptr;
    // The rule is the first line whose group is "*" or one the user is in, and which also has a
    // message file and an allow pattern. A line with no arguments stops the search.
    for (config_entry* e = getaclentry("path-filter", &cursor); e; e = getaclentry("path-filter", &cursor)) {
        if (!e->args[0])
            break;
        if ((strcmp(e->args[0], "*") == 0 || isingroup(e->args[0])) && e->args[1] && e->args[2]) {
            rule = e;
            break;
        }
    }
    // With no rule that applies, every name is allowed.
    if (!rule)
        return 1;

    // Only the last component is tested: "dir/a.zip" is checked as "a.zip".
    const char* slash = strrchr(name, '/');
    const char* text = slash ? slash + 1 : name;

    regex_t re;
    // A pattern that does not compile has already been answered with 553, and the name is refused.
    if (!compile_or_reply(&re, rule->args[2]))
        return 0;
    int ok = regexec(&re, text, 0, nullptr, 0) == 0;
    regfree(&re);
    if (!ok) {
        show_message_file(553, rule->args[1]);
        stringreply(553, str::path_filter_not_allowed, 0, name);
        return 0;
    }
    // Arguments from 3 onward are deny patterns: any one that matches refuses the name. Each is
    // freed before the next is compiled.
    for (int i = 3; i < CONFIG_MAX_ARGS && rule->args[i]; ++i) {
        if (!compile_or_reply(&re, rule->args[i]))
            return 0;
        int denied = regexec(&re, text, 0, nullptr, 0) == 0;
        regfree(&re);
        if (denied) {
            show_message_file(553, rule->args[1]);
            stringreply(553, str::path_filter_denied, 0, name);
            return 0;
        }
    }
    return 1;
}

int check_noretrieve(const char* name)
{
    config_entry* cursor = nullptr;
    for (config_entry* e = getaclentry("noretrieve", &cursor); e; e = getaclentry("noretrieve", &cursor)) {
        // A line with no arguments ends the search as allowed. Names are compared whole and with
        // case.
        if (!e->args[0])
            return 1;
        for (int i = 0; i < CONFIG_MAX_ARGS && e->args[i]; ++i)
            if (strcmp(e->args[i], name) == 0)
                return 0;
    }
    return 1;
}

// The last "stat_section" line whose pattern list matches the path: its
// index (-1 none) and entry.
static int last_matching_section(const char* path, config_entry** found)
{
    char p[4096];
    // A "/" is appended so that the section patterns see the path as a directory. The text is cut
    // when it does not fit.
    qv_trunc_sprintf(p, sizeof(p), "%s/", path);
    int index = -1, n = 0;
    *found = nullptr;
    config_entry* cursor = nullptr;
    for (config_entry* e = getaclentry("stat_section", &cursor); e; e = getaclentry("stat_section", &cursor)) {
        // At most 10 lines are examined. A later match replaces an earlier one, so the last
        // matching line wins.
        if (!e->args[0] || !e->args[1] || n >= 10)
            break;
        if (statsection_match(e->args[1], p)) {
            index = n;
            *found = e;
        }
        ++n;
    }
    return index;
}

int stat_section_count()
{
    int n = 0;
    config_entry* cursor = nullptr;
    for (config_entry* e = getaclentry("stat_section", &cursor); e && n < MAX_SECTIONS;
         e = getaclentry("stat_section", &cursor)) {
        if (!e->args[0] || !e->args[1])
            break;
        ++n;
    }
    // No complete line still counts as one section, DEFAULT.
    return n > 0 ? n : 1;
}

int get_section(const char* path)
{
    config_entry* e;
    int index = last_matching_section(path, &e);
    // No match gives 0, the same index as the first section.
    return index < 0 ? 0 : index;
}

int get_credit_section(const char* path)
{
    config_entry* e;
    int index = last_matching_section(path, &e);
    // Credits are kept per section only when the third argument is "yes", in any case. Otherwise
    // the answer is section 0.
    if (index < 0 || !e->args[2] || strcasecmp(e->args[2], "yes") != 0)
        return 0;
    return index;
}

int get_sect_name(const char* path, char* name, int size)
{
    config_entry* e;
    int index = last_matching_section(path, &e);
    // e is set whenever the index is 0 or above, so args[0] can be read here.
    bounded_copy(name, index < 0 ? "DEFAULT" : e->args[0], static_cast<size_t>(size));
    return index < 0 ? 0 : index;
}

void get_sect_name_from_num(int n, char* name, int size)
{
    // The name is set to DEFAULT first, so every early return leaves DEFAULT unless something else
    // was copied.
    bounded_copy(name, "DEFAULT", static_cast<size_t>(size));
    if (n < 0 || n >= MAX_SECTIONS)
        return;
    int i = 0;
    config_entry* cursor = nullptr;
    for (config_entry* e = getaclentry("stat_section", &cursor); e; e = getaclentry("stat_section", &cursor)) {
        // A line without patterns ends the list. Its name, when it has one, is given for any n
        // that reaches it.
        if (!e->args[1]) {
            if (e->args[0])
                bounded_copy(name, e->args[0], static_cast<size_t>(size));
            return;
        }
        // An n beyond the last line leaves DEFAULT in place.
        if (i == n) {
            bounded_copy(name, e->args[0], static_cast<size_t>(size));
            return;
        }
        ++i;
    }
}
