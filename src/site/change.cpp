// SITE CHANGE, TAGLINE and COLOR.
#include "site/change.h"

#include "accounts/accountlock.h"
#include "accounts/acl.h"
#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/log.h"
#include "base/reply.h"
#include "base/sitecall.h"
#include "base/state.h"
#include "base/strutil.h"
#include "core/online.h"

#include "accounts/rights.h"
#include "accounts/state.h"
#include "base/config.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <initializer_list>
#include <strings.h>

int parse_size(const char* text, uint64_t* amount)
{
    // Only a leading digit is accepted, so "5" and "0x10" pass while " 5", "+5" and "-5" are
    // turned away before strtoull sees them.
    if (!isdigit(static_cast<unsigned char>(text[0])))
        return 0;   // strtoull would take blanks and a sign
    errno = 0;
    char* end;
    // Base 0 reads C notation, so "0x10" gives 16 and "010" gives 8.
    unsigned long long n = strtoull(text, &end, 0);
    if (errno == ERANGE || end == text)
        return 0;
    uint64_t factor = 1;
    // At most one letter may follow the digits: "2M" is read, while "2MB" and "2 M" are refused.
    if (*end) {
        if (end[1] != '\0')
            return 0;
        switch (*end) {
        // The amount is in KiB, so each letter is one more step of 1024: "2M" is 2 * 1024 = 2048
        // KiB and "1G" is 1048576 KiB.
        case 'M': case 'm': factor = 1024; break;
        case 'G': case 'g': factor = 1048576; break;
        case 'T': case 't': factor = 1073741824; break;
        default: return 0;
        }
    }
    // The product must fit in 64 bits; a value that would wrap on multiplying is refused rather
    // than stored small.
    if (n > UINT64_MAX / factor)
        return 0;
    *amount = n * factor;
    return 1;
}

// A whole decimal number within [low, high] into *out; 0 when the text is
// something else.
static int read_number(const char* text, long low, long high, long* out)
{
    errno = 0;
    char* end;
    // Unlike parse_size, blanks and a sign are let through here, so -1 can be read as the low end
    // of a range; trailing text such as "5x" or "5 6" fails on *end.
    long n = strtol(text, &end, 10);
    if (end == text || *end || errno == ERANGE || n < low || n > high)
        return 0;
    *out = n;
    return 1;
}

// "." and ".." steps folded away, "//" made single, no trailing "/" (the
// root stays "/"); never above the root.
static void fold_dir(const char* in, char* out, size_t size)
{
    char buf[4096];
    // strtok writes NULs into what it walks, so the caller's text is walked through a copy.
    bounded_copy(buf, in, sizeof(buf));
    size_t len = 0;
    out[0] = '\0';
    // Each step is appended as "/step" to out, with len tracking its length, so out has no
    // trailing "/" while it grows.
    for (char* step = strtok(buf, "/"); step; step = strtok(nullptr, "/")) {
        if (strcmp(step, ".") == 0)
            continue;
        if (strcmp(step, "..") == 0) {
            // A ".." drops the last "/step": "/site/../etc" goes "/site", then "", then "/etc". At
            // the root out is "", strrchr finds nothing and len stays 0, so ".." cannot climb
            // above "/".
            char* last = strrchr(out, '/');
            len = last ? static_cast<size_t>(last - out) : 0;
            out[len] = '\0';
            continue;
        }
        size_t n = strlen(step);
        // A step that would not fit with its "/" and the terminator ends the walk, and the steps
        // after it are dropped.
        if (len + 1 + n + 1 > size)
            break;
        out[len++] = '/';
        memcpy(out + len, step, n + 1);
        len += n;
    }
    // An empty result, such as from "/", "." or "/a/..", becomes the root "/".
    if (len == 0)
        qv_strcpy(out, "/", size);
}

// The per-field changes of ufchange. Each works on ug, which is locked and
// loaded; 0 to write the record, 1 refused (answered unless quiet; the locks
// go unwritten with the context).
struct change_ctx {
    // The reply code every refusal and say() answers with.
    int code;
    int quiet;
    const char* user;
    const char* field;
    // The trimmed value text; the change functions read it but do not modify it.
    char* value;
    // What the change did, settled only once the user record is written: the
    // sysop-log line, and whether gf (locked, changed) is to be written.
    mutable char log[1024];
    // Set by the ratio and allotment changes when gf's slot counter moved; ufchange writes gf only
    // after the user record.
    mutable int group_write;
    // Held for the whole change: lockload in ufchange takes it and loads the target into ug, and
    // update writes ug back under it.
    userfile_lock user_lock;
    mutable groupfile_lock group_lock;   // the one is_gadmin_of takes
};

// The sysop-log line of the change, written once the record is.
[[gnu::format(printf, 2, 3)]] static void note(const change_ctx& c, const char* fmt, ...)
{
    // The line is only recorded here; ufchange passes it to sysoplog once the record is written,
    // so a refused or unsaved change leaves no log line.
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(c.log, sizeof(c.log), fmt, ap);
    va_end(ap);
}

template <typename... Args>
static int refuse(const change_ctx& c, str::id n, Args... args)
{
    // Every refusal returns 1, which ufchange and the change functions pass straight up as "not
    // written".
    if (!c.quiet)
        stringreply(c.code, n, 0, args...);
    return 1;
}

// A group administrator's change of a counter his group's file limits: only
// of a plain member of a group he administers, whose group file is then
// loaded into gf under c.group_lock. 0, or 1 refused.
static int refuse_unless_gadmin_of_user(const change_ctx& c)
{
    // An operator's or user editor's record is beyond a group administrator even within his group.
    if (has_type(ug.flags, FLAG_TYPE_SITEOP) || has_type(ug.flags, FLAG_TYPE_USEREDIT))
        return refuse(c, str::siteop_change_refused);
    // The last argument asks is_gadmin_of to load the group's file into gf as well; 0 means not
    // his member, 2 means the group file failed to load.
    switch (is_gadmin_of(&uf, &ug, 1)) {
    case 0:
        return refuse(c, str::may_not_act_on_user, c.user);
    case 2:
        return refuse(c, str::group_file_load_failed);
    default:
        // The lock is_gadmin_of took on the group file is moved into the context, so that it is
        // released with the context or used to write gf after the user record.
        c.group_lock.adopt(gf.name);
        break;
    }
    return 0;
}

// Replies that only the single form shows.
template <typename... Args>
static void say(const change_ctx& c, str::id n, int continued, Args... args)
{
    // Unlike refuse, say() answers without ending the change: continued lines go out and the
    // change still returns 0.
    if (!c.quiet)
        stringreply(c.code, n, continued, args...);
}

static int change_flags_field(const change_ctx& c)
{
    // Flag 6 and flag 2 are refused in any position and with either sign, before the sign and
    // rights are checked.
    if (strchr(c.value, '6'))
        return refuse(c, str::flag_deleted_refused);
    if (strchr(c.value, '2'))
        return refuse(c, str::flag_gadmin_refused);
    if (c.value[0] != '+' && c.value[0] != '-')
        return refuse(c, str::flags_sign_missing);
    int adding = 0;
    // Only flags being added are checked against the caller's own: in "+1-3", 1 is checked with
    // may_grant_flag and 3, being removed, is not.
    for (const char* p = c.value; *p; ++p) {
        char f = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
        if (f == '+' || f == '-')
            adding = f == '+';
        else if (adding && !may_grant_flag(f))
            return refuse(c, str::flag_above_own, f);
    }
    char old[FLAGS_SIZE];
    qv_strcpy(old, ug.flags, sizeof(old));
    // A return of 0 from change_flags means no flag changed; the record is still written and
    // nothing is logged.
    if (change_flags(ug.flags, c.value) == 0)
        say(c, str::flags_unchanged, 1);
    else
        note(c, "'%.23s' changed flags for '%.23s' from '%s' to '%s'", uf.name, c.user, old, ug.flags);
    // Being both operator and group administrator only draws a warning; the change stands.
    if (has_type(ug.flags, FLAG_TYPE_SITEOP) && has_type(ug.flags, FLAG_TYPE_GADMIN))
        say(c, str::flags_siteop_and_gadmin, 1, c.user);
    if (has_type(ug.flags, FLAG_TYPE_ANONYMOUS) &&
        (has_type(ug.flags, FLAG_TYPE_SITEOP) || has_type(ug.flags, FLAG_TYPE_GADMIN))) {
        // Anonymous beside operator or group administrator is not allowed, so the old flags are
        // put back into ug before refusing.
        qv_strcpy(ug.flags, old, sizeof(ug.flags));
        return refuse(c, str::flags_anonymous_conflict);
    }
    return 0;
}

static int change_sratio(const change_ctx& c)
{
    char word[256];
    const char* p = c.value;
    size_t n = strcspn(p, " ");
    // The first word is the section name, cut to 255 characters; "DEFAULT" is refused by name.
    bounded_copy(word, p, n + 1 < sizeof(word) ? n + 1 : sizeof(word));
    if (strcmp(word, "DEFAULT") == 0)
        return refuse(c, str::sratio_default_refused);
    int section = -1, i = 0;
    config_entry* cursor = nullptr;
    // i counts stat_section entries in configuration order and is the section index; the first
    // entry missing either argument ends the walk, so later ones are not found.
    for (config_entry* e = getaclentry("stat_section", &cursor); e; e = getaclentry("stat_section", &cursor), ++i) {
        if (!e->args[0] || !e->args[1])
            break;
        if (section < 0 && strcmp(e->args[0], word) == 0)
            section = i;
    }
    // A name found past the user record's section array is refused as unknown.
    if (section < 0 || section >= MAX_SECTIONS)
        return refuse(c, str::no_such_section);
    p += n;
    p += strspn(p, " ");
    if (!*p)
        return refuse(c, str::ratio_missing);
    long ratio;
    if (!read_number(p, -1, 9, &ratio))
        return refuse(c, str::ratio_out_of_range, -1);
    note(c, "'%.23s' changed %s ratio for '%.23s' from '%d' to '%d'", uf.name, word, c.user,
            ug.sections[section].ratio, static_cast<int>(ratio));
    ug.sections[section].ratio = static_cast<int16_t>(ratio);
    return 0;
}

// The ratio of the group's template, or of "default.user": -1 when neither
// loads. ug is kept.
static int template_ratio(const char* group)
{
    userfile saved;
    init_user(&saved);
    // load_userfile loads into ug, so the target's record is copied aside and put back after the
    // template has been read.
    copy_user(&saved, &ug);
    char name[64];
    // For group "staff" the template "default.staff" is tried, then "default.user"; only section
    // 0's ratio is taken.
    qv_sprintf(name, sizeof(name), "default.%s", group);
    int ratio = -1;
    if (load_userfile(name) == 0 || load_userfile("default.user") == 0)
        ratio = ug.sections[0].ratio;
    clear_user_struct(&ug);
    copy_user(&ug, &saved);
    clear_user_struct(&saved);
    return ratio;
}

static int change_ratio(const change_ctx& c)
{
    long ratio;
    // Unlike sratio, the main ratio runs from 0 to 9.
    if (!read_number(c.value, 0, 9, &ratio))
        return refuse(c, str::ratio_out_of_range, 0);
    int old = ug.sections[0].ratio;
    // Only a group administrator goes through slots and templates; other callers set any ratio
    // from 0 to 9 directly.
    if (has_type(uf.flags, FLAG_TYPE_GADMIN)) {
        if (refuse_unless_gadmin_of_user(c))
            return 1;
        // leech_slots: -2 forbids leech changes, -1 allows them without counting, and a positive
        // value is the slots left.
        if (gf.leech_slots == -2)
            return refuse(c, str::gadmin_leech_refused);
        // A group administrator can give only the template's ratio or 0 (leech), never another
        // value.
        int fixed = template_ratio(gf.name);
        if (fixed < 0)
            return refuse(c, str::account_load_failed, "default.[user|group]");
        int write_group = 0;
        if (ratio == 0 && old != 0) {
            // Making a ratio user a leech takes a slot: with leech_slots 3 and old ratio 2,
            // setting 0 leaves 2 and the group file is to be written.
            if (gf.leech_slots > 0) {
                --gf.leech_slots;
                write_group = 1;
            } else if (gf.leech_slots != -1) {
                return refuse(c, str::ratio_no_leech_slots);
            }
        } else if (ratio != 0) {
            if (ratio != fixed)
                return refuse(c, str::gadmin_ratio_fixed, fixed);
            // Giving a leech back a ratio returns the slot to a counted group; with -1 nothing is
            // counted.
            if (old == 0 && gf.leech_slots >= 0) {
                ++gf.leech_slots;
                write_group = 1;
            }
        }
        // With no counter moved, the group lock is let go at once instead of being held through
        // the user record's write.
        if (!write_group)
            c.group_lock.unlock();
        else
            c.group_write = 1;   // written after the user record
    }
    note(c, "'%.23s' changed ratio for '%.23s' from '%d' to '%d'", uf.name, c.user, old, static_cast<int>(ratio));
    ug.sections[0].ratio = static_cast<int16_t>(ratio);
    return 0;
}

static int change_speed(const change_ctx& c, int download)
{
    uint64_t amount;
    // The value is in KiB and stored in bytes; the bound keeps amount * 1024 from wrapping: "2M"
    // is 2048 KiB, stored as 2097152.
    if (!parse_size(c.value, &amount) || amount > UINT64_MAX / 1024)
        return refuse(c, str::invalid_value);
    say(c, str::speed_limit_set, 1, download ? "download" : "upload", c.user,
        static_cast<unsigned long long>(amount));
    uint64_t& field = download ? ug.max_dlspeed : ug.max_ulspeed;
    note(c, "'%.23s' changed %s for '%.23s' from '%lu' to '%lu'", uf.name, c.field, c.user,
            static_cast<unsigned long>(field), static_cast<unsigned long>(amount * 1024));
    field = amount * 1024;
    return 0;
}

static int change_sim(const change_ctx& c, int download)
{
    long n;
    // -1 up to 30000 simultaneous transfers.
    if (!read_number(c.value, -1, 30000, &n))
        return refuse(c, str::invalid_value);
    say(c, str::sim_limit_set, 1, download ? "download" : "upload", c.user, static_cast<int>(n));
    int32_t& field = download ? ug.max_sim_down : ug.max_sim_up;
    note(c, "'%.23s' changed %s for '%.23s' from '%d' to '%d'", uf.name, c.field, c.user, field,
            static_cast<int>(n));
    field = static_cast<int32_t>(n);
    return 0;
}

static int change_homedir(const change_ctx& c)
{
    // An empty value is passed on as an empty dir, which homedir() handles.
    char dir[4096] = "";
    if (c.value[0]) {
        // Folded first: "/site/../etc" begins with "/site" too.
        fold_dir(c.value, dir, sizeof(dir));
    }
    // homedir() checks the directory and gives its own refusals with the same code and quiet
    // setting; 0 from it means refused.
    if (!homedir(c.code, c.quiet, c.user, dir))
        return 1;
    say(c, str::homedir_set, 1, c.user, dir);
    sysoplog("'%s' changed homedir for '%s' to %s", uf.name, c.user, dir);
    return 0;
}

// The texts: the user-file reader would take a "#" for the start of a remark.
static int change_text(const change_ctx& c, char* field, size_t size)
{
    // c.value is copied into the field cut to size - 1 characters, and the log line shows the same
    // number of characters of each.
    if (strchr(c.value, '#'))
        return refuse(c, str::text_has_hash);
    int shown = static_cast<int>(size - 1);
    // The startup_dir line shows the names whole, the other texts cut them to 23 characters.
    if (strcmp(c.field, "startup_dir") == 0)
        note(c, "'%s' changed startup_dir for '%s' from '%.*s' to '%.*s'", uf.name, c.user, shown, field, shown,
                c.value);
    else
        note(c, "'%.23s' changed %s for '%.23s' from '%.*s' to '%.*s'", uf.name, c.field, c.user, shown, field,
                shown, c.value);
    bounded_copy(field, c.value, size);
    return 0;
}

// One or two numbers within [low, high]: the second is optional and keeps
// the old value when missing.
static int read_pair(const char* text, long low, long high, long* first, long* second)
{
    char word[64];
    size_t n = strcspn(text, " ");
    // The first number must fit in 63 characters; the rest after blanks is the second, or nothing.
    if (n >= sizeof(word))
        return 0;
    memcpy(word, text, n);
    word[n] = '\0';
    if (!read_number(word, low, high, first))
        return 0;
    text += n;
    text += strspn(text, " ");
    // "8 20" gives 8 and 20; "8" gives 8 and leaves *second as the caller set it; "8 20 x" fails
    // because the second number has trailing text.
    return !*text || read_number(text, low, high, second);
}

static int change_timeframe(const change_ctx& c)
{
    // last starts as the stored end hour, so a single number changes only the start of the
    // timeframe.
    long first, last = ug.timeframe[1];
    if (!read_pair(c.value, 0, 23, &first, &last))
        return refuse(c, str::hour_out_of_range);
    note(c, "%s changed timeframe for %s from '%d %d' to '%d %d'", uf.name, c.user, ug.timeframe[0],
            ug.timeframe[1], static_cast<int>(first), static_cast<int>(last));
    ug.timeframe[0] = static_cast<int16_t>(first);
    ug.timeframe[1] = static_cast<int16_t>(last);
    return 0;
}

static int change_num_logins(const change_ctx& c)
{
    // per_address starts as the stored value, so "5" changes the total and keeps the per-address
    // limit.
    long total, per_address = ug.num_logins[1];
    if (!read_pair(c.value, 0, 30000, &total, &per_address))
        return refuse(c, str::invalid_value);
    note(c, "'%s' changed num_logins for '%s' from '%d %d' to '%d %d'", uf.name, c.user, ug.num_logins[0],
            ug.num_logins[1], static_cast<int>(total), static_cast<int>(per_address));
    ug.num_logins[0] = static_cast<int32_t>(total);
    ug.num_logins[1] = static_cast<int32_t>(per_address);
    return 0;
}

static int change_int_field(const change_ctx& c, int32_t* field, long low)
{
    long n;
    // The low bound is set by the field: idle_time takes any 32-bit value, time_limit only 0
    // upward.
    if (!read_number(c.value, low, INT32_MAX, &n))
        return refuse(c, str::invalid_value);
    note(c, "'%.23s' changed %s for '%.23s' from '%d' to '%d'", uf.name, c.field, c.user, *field,
            static_cast<int>(n));
    *field = static_cast<int32_t>(n);
    return 0;
}

static int change_allotment(const change_ctx& c)
{
    const char* amount_text = c.value;
    int section = 0;
    // A value "3,500M" gives section 3 and amount text "500M", which is 512000 KiB; a non-digit
    // before the comma leaves section 0 but still drops the first two characters.
    if (c.value[0] && c.value[1] == ',') {
        amount_text = c.value + 2;
        if (isdigit(static_cast<unsigned char>(c.value[0])))
            section = c.value[0] - '0';
    }
    uint64_t amount;
    // The allotment is raised into the credits, which are signed.
    if (!parse_size(amount_text, &amount) || amount > static_cast<uint64_t>(INT64_MAX))
        return refuse(c, str::invalid_value);
    if (has_type(uf.flags, FLAG_TYPE_GADMIN)) {
        if (refuse_unless_gadmin_of_user(c))
            return 1;
        // allot_slots follows the leech counter's codes: -2 forbids, a negative value other than
        // -2 counts nothing, 0 has none left.
        if (gf.allot_slots == -2)
            return refuse(c, str::gadmin_allot_refused);
        // A group administrator may allot only in section 0.
        if (section != 0)
            return refuse(c, str::allot_section_zero_only);
        int write_group = 0;
        if (amount != 0) {
            if (gf.allot_slots == 0)
                return refuse(c, str::no_allot_slots);
            // A max_allot_size of 0 means the group sets no cap on the amount.
            if (gf.max_allot_size != 0 && gf.max_allot_size < amount)
                return refuse(c, str::allot_above_limit,
                                    static_cast<unsigned long long>(gf.max_allot_size));
            // A slot is taken only when the user had no allotment; changing an existing
            // allotment's size does not use another.
            if (ug.wkly_allotment == 0 && gf.allot_slots > 0) {
                --gf.allot_slots;
                write_group = 1;
            }
        } else if (ug.wkly_allotment != 0 && gf.allot_slots >= 0) {
            ++gf.allot_slots;
            write_group = 1;
        }
        if (!write_group)
            c.group_lock.unlock();
        else
            c.group_write = 1;   // written after the user record
    }
    note(c, "'%.23s' changed wkly_allotment for '%.23s' from '%d,%lu' to '%d,%lu'", uf.name, c.user,
            ug.allotment_section, static_cast<unsigned long>(ug.wkly_allotment), section,
            static_cast<unsigned long>(amount));
    ug.wkly_allotment = amount;
    ug.allotment_section = static_cast<int16_t>(section);
    // The section's credits are raised to at least the allotment, never lowered: credits of 100
    // with an allotment of 512000 become 512000, and negative credits are raised too.
    if (ug.sections[section].credits < 0 || static_cast<uint64_t>(ug.sections[section].credits) < amount)
        ug.sections[section].credits = static_cast<int64_t>(amount);
    return 0;
}

static int change_credits(const change_ctx& c)
{
    errno = 0;
    char* end;
    // Base 0 and a sign are accepted; the value replaces the credits outright rather than adding
    // to them.
    long long n = strtoll(c.value, &end, 0);
    if (end == c.value || *end || errno == ERANGE)
        return refuse(c, str::invalid_value);
    // Only section CSECTION's credits are set by this field.
    int64_t& credits = ug.sections[CSECTION].credits;
    note(c, "'%.23s' changed credits for '%.23s' from '%lld' to '%lld'", uf.name, c.user,
            static_cast<long long>(credits), n);
    credits = n;
    return 0;
}

static int change_expires(const change_ctx& c)
{
    int64_t when = 0;
    // "never" and "0" both clear the expiry to 0.
    if (strcmp(c.value, "never") != 0 && strcmp(c.value, "0") != 0) {
        struct tm tm{};
        // Trailing text after the date, such as a time of day, makes the whole value refused.
        const char* end = strptime(c.value, "%Y-%m-%d", &tm);
        if (!end || *end)
            return refuse(c, str::date_format_bad);
        // -1 lets mktime settle daylight saving itself, so the date is local midnight of that day.
        tm.tm_isdst = -1;
        when = mktime(&tm);
    }
    note(c, "'%.23s' changed expiry date for '%.23s' from '%d' to '%d'", uf.name, c.user,
            static_cast<int>(ug.expires), static_cast<int>(when));
    ug.expires = when;
    return 0;
}

// --- Fields ---

struct change_field {
    const char* name;
    const char* help;
    // A field with a right can be changed by holders of that right without "-change"; with null
    // only "-change" admits it.
    const char* right = nullptr;   // admits the field besides "-change"; null none
    // Reads the value and writes it into ug: 0 to write the record, 1
    // refused (answered unless quiet, every lock released).
    int (*change)(const change_ctx& c) = nullptr;
};

// The order here is the order of the help listing; each row pairs a field name with the change
// function it runs.
static const change_field fields[] = {
    {.name = "ratio", .help = "[0-9] The user's ratio", .right = "-changeratio", .change = change_ratio},
    {.name = "sratio", .help = "[Str] [0-9] User's section ratio", .right = "-changesratio", .change = change_sratio},
    {.name = "max_dlspeed", .help = "[Str] User's max download speed in KiloBytes/sec",
     .change = [](const change_ctx& c) { return change_speed(c, 1); }},
    {.name = "max_ulspeed", .help = "[Str] User's max upload speed in KiloBytes/sec",
     .change = [](const change_ctx& c) { return change_speed(c, 0); }},
    {.name = "max_sim_down", .help = "[Num] User's max simultaneous downloads",
     .change = [](const change_ctx& c) { return change_sim(c, 1); }},
    {.name = "max_sim_up", .help = "[Num] User's max simultaneous uploads",
     .change = [](const change_ctx& c) { return change_sim(c, 0); }},
    {.name = "wkly_allotment", .help = "[Num,Num] Section,Weekly credit allotment", .right = "-changeallot",
     .change = change_allotment},
    {.name = "idle_time", .help = "[Str] The user's default idle time",
     .change = [](const change_ctx& c) { return change_int_field(c, &ug.idle_time, INT32_MIN); }},
    {.name = "tagline", .help = "[Str] The user's tagline",
     .change = [](const change_ctx& c) { return change_text(c, ug.tagline, sizeof(ug.tagline)); }},
    {.name = "comment", .help = "[Str] The user's comment",
     .change = [](const change_ctx& c) { return change_text(c, ug.comment, sizeof(ug.comment)); }},
    {.name = "num_logins", .help = "[Num] [Num] Max concurrent connections [ from same IP ] (0=unlimited)",
     .change = change_num_logins},
    {.name = "time_limit", .help = "[Str] User's time limit",
     .change = [](const change_ctx& c) { return change_int_field(c, &ug.time_limit, 0); }},
    {.name = "timeframe", .help = "[0-23 0-23] The hours between which the user can log in",
     .change = change_timeframe},
    {.name = "credits", .help = "[Kb]  User's Credits (use SITE GIVE to ADD)",
     .change = change_credits},
    {.name = "flags", .help = "[Str] User's Flags", .right = "-changeflags", .change = change_flags_field},
    {.name = "homedir", .help = "[Str] User's Home Directory", .right = "-changehomedir",
     .change = change_homedir},
    {.name = "startup_dir", .help = "[Str] User's Start-up Directory",
     .change = [](const change_ctx& c) { return change_text(c, ug.startup_dir, sizeof(ug.startup_dir)); }},
    {.name = "expires", .help = "[Date] Date after which a user expires (yyyy-mm-dd)",
     .change = change_expires},
};

static const change_field* find_field(const char* name)
{
    // A linear search by exact, case-sensitive name; null for an unknown field.
    for (const auto& f : fields)
        if (strcmp(f.name, name) == 0)
            return &f;
    return nullptr;
}

void ufchange_help(int code)
{
    stringreply(code, str::fields_head, 1);
    for (const auto& f : fields)
        stringreply(code, str::field_row, 1, f.name, f.help);
    stringreply(code, str::done, 0);
}

int ufchange(int code, const char* text, int quiet)
{
    char user[24], field[64];
    // The user name is the first word, cut to 23 characters by the buffer.
    const char* p = text + strspn(text, " ");
    size_t n = strcspn(p, " ");
    if (n == 0) {
        stringreply(code, str::user_name_missing_or_unknown, 0);
        return 1;
    }
    bounded_copy(user, p, n + 1 < sizeof(user) ? n + 1 : sizeof(user));
    p += n;
    p += strspn(p, " ");
    n = strcspn(p, " ");
    if (n == 0) {
        // A user name without a field lists the fields, but only to a caller holding "-change".
        if (!quiet && has_access("-change", 0, 0, nullptr))
            ufchange_help(code);
        return 1;
    }
    bounded_copy(field, p, n + 1 < sizeof(field) ? n + 1 : sizeof(field));
    p += n;
    const change_field* row = find_field(field);
    // Either right admits: the field's own silently, else "-change". What
    // the caller may then do is held by the same ceilings either way (flags
    // above his own, a master's account, a group administrator's groups).
    if (!(row && row->right && has_access(row->right, 1, 0, nullptr)) && !has_access("-change", quiet, 0, nullptr))
        return 1;

    // 2 from invaliduser is given its own reply when the name is a "default." template, which this
    // command does not change.
    switch (invaliduser(user, 0)) {
    case 0:
        break;
    case 2:
        if (!quiet)
            stringreply(code, strncmp(user, "default.", 8) == 0 ? str::template_not_changeable : str::no_such_user,
                        0, user);
        return 1;
    default:
        if (!quiet)
            stringreply(code, str::no_such_user, 0, user);
        return 1;
    }

    char value[8192];
    // The value is the rest of the line, up to 8191 characters, with blanks trimmed.
    bounded_copy(value, p, sizeof(value));
    trim_inplace(value);
    // Only homedir takes an empty value; for the others a known field shows its usage and an
    // unknown one the whole list.
    if (!value[0] && strcmp(field, "homedir") != 0) {
        if (!quiet) {
            if (row)
                stringreply(code, str::field_needs_value, 0, row->name, row->help);
            else
                ufchange_help(code);
        }
        return 1;
    }
    if (!row) {
        if (!quiet) {
            stringreply(code, str::unknown_field, 1);
            ufchange_help(code);
        }
        return 1;
    }

    // The caller's own record is loaded again first; if that fails nothing is changed.
    if (load_userfile(uf.name) != 0) {
        if (!quiet)
            stringreply(code, str::own_account_reload_failed, 0);
        return 1;
    }
    // The log line starts empty and group_write 0, so a change that does not note or move a
    // counter writes only the user record.
    change_ctx c{code, quiet, user, field, value, "", 0, {}, {}};
    if (c.user_lock.lockload(user) != 0)
        return refuse(c, str::account_load_failed, user);
    // Deleted accounts are refused before any field is looked at.
    if (has_type(ug.flags, FLAG_TYPE_DELETED))
        return refuse(c, str::change_user_deleted, user);
    // A group administrator acts only on the plain members of his groups.
    if (has_type(uf.flags, FLAG_TYPE_GADMIN)) {
        if (has_type(ug.flags, FLAG_TYPE_SITEOP) || has_type(ug.flags, FLAG_TYPE_USEREDIT))
            return refuse(c, str::siteop_change_refused);
        // The 0 passed here asks only whether the user is his member, without loading the group
        // file, which the ratio and allotment changes do themselves.
        if (has_type(ug.flags, FLAG_TYPE_GADMIN) || is_gadmin_of(&uf, &ug, 0) != 1)
            return refuse(c, str::may_not_act_on_user, user);
    }
    // Every field of another operator's account, or a master's, is a
    // master's to change: limits and allotments reach as far as credits.
    if (!may_touch_siteop(&ug))
        return refuse(c, row->change == change_flags_field && !is_master(user) ? str::siteop_flags_master_only
                                                                                 : str::siteop_master_only);
    // The change works on ug in memory; on refusal it is not written and the locks are released
    // with c.
    if (row->change(c) != 0)
        return 1;
    // A failed write left the old file whole: the change did not happen, so
    // the group's counters stay and nothing is logged.
    if (c.user_lock.update(&ug) != 0) {
        if (!quiet)
            stringreply(550, str::account_save_failed, 0, user);
        return 1;
    }
    // The group file is written only after the user record; its failure is logged, and the user
    // change stands.
    if (c.group_write && c.group_lock.update(gf) != 0)
        errorlog("Unable to update the group file of %s", gf.name);
    if (c.log[0])
        sysoplog("%s", c.log);
    if (!quiet)
        stringreply(code, str::done, 0);
    return 0;
}

// The walk of the group and all forms: every user file, or only those of
// members of the group.
static int change_users(const char* group, const char* rest)
{
    char path[4096];
    // Every entry of the users directory is tried; names invaliduser rejects or files that fail to
    // load are passed over.
    qv_sprintf(path, sizeof(path), "%s/users", datapath);
    DIR* d = opendir(path);
    if (!d) {
        stringreply(200, str::directory_open_failed, 0, path);
        return 1;
    }
    int count = 0;
    char line[24 + 1 + 8192];
    while (dirent* de = readdir(d)) {
        const char* name = de->d_name;
        if (invaliduser(name, 1) != 0 || load_userfile(name) != 0)
            continue;
        if (group) {
            // A member through either a public or a private group slot counts.
            int member = 0;
            for (int i = 0; i < MAX_GROUPS && !member; ++i)
                member = strcmp(ug.groups[i], group) == 0 || strcmp(ug.private_groups[i], group) == 0;
            if (!member)
                continue;
        }
        // Each user goes through ufchange quietly with code 200, so its checks and rights apply
        // per user and only the total is answered.
        qv_trunc_sprintf(line, sizeof(line), "%s %s", name, rest);
        if (ufchange(200, line, 1) == 0)
            ++count;
    }
    closedir(d);
    stringreply(200, str::accounts_changed, 0, count);
    // 0 when at least one user was changed, even if others were refused.
    return count > 0 ? 0 : 1;
}

int ufchange_grp(const char* text)
{
    char group[64];
    const char* p = text + strspn(text, " ");
    size_t n = strcspn(p, " ");
    if (n == 0) {
        stringreply(200, str::change_no_group, 0);
        return 1;
    }
    // For "=staff ratio 3" the group is "staff" and the rest "ratio 3"; the group name is cut to
    // 63 characters.
    bounded_copy(group, p, n + 1 < sizeof(group) ? n + 1 : sizeof(group));
    p += n;
    p += strspn(p, " ");
    if (!*p) {
        stringreply(200, str::change_no_field, 0);
        return 1;
    }
    return change_users(group, p);
}

int ufchange_all(const char* text)
{
    return change_users(nullptr, text);
}

int ufchange_mult(const char* text)
{
    constexpr int LIST_MAX = 30;
    char names[LIST_MAX][24];
    int count = 0;
    // The text starts with "{ ", which is skipped.
    const char* p = text + 2;
    const char* rest = nullptr;
    for (;;) {
        p += strspn(p, " ");
        size_t n = strcspn(p, " ");
        if (n == 0)
            break;
        // A word starting with "}" ends the list and what follows it is the field and value: "{ a
        // b } ratio 0" gives names a and b with "ratio 0".
        if (p[0] == '}') {
            rest = p[1] ? p + 2 : p + 1;
            break;
        }
        // A thirty-first name stops the walk before "}" is reached, so the whole list is refused
        // as malformed.
        if (count == LIST_MAX)
            break;
        bounded_copy(names[count], p, n + 1 < sizeof(names[count]) ? n + 1 : sizeof(names[count]));
        ++count;
        p += n;
    }
    if (!rest) {
        stringreply(530, str::name_list_bad, 0);
        return 1;
    }
    char line[24 + 1 + 8192];
    int changed = 0;
    // Names are changed from last to first, each with its own changed or not-changed line.
    for (int i = count - 1; i >= 0; --i) {
        qv_trunc_sprintf(line, sizeof(line), "%s %s", names[i], rest);
        if (ufchange(200, line, 1) == 0) {
            ++changed;
            stringreply(200, str::target_changed, 1, names[i]);
        } else {
            stringreply(200, str::target_not_changed, 1, names[i]);
        }
    }
    stringreply(200, str::name_list_done, 0);
    return changed > 0 ? 0 : 1;
}

int sitecmd_change(const site_call& call)
{
    // The list and all forms need the space after "{" or "*"; "=" needs none.
    if (strncmp(call.arg, "{ ", 2) == 0)
        return ufchange_mult(call.arg);
    if (strncmp(call.arg, "* ", 2) == 0)
        return ufchange_all(call.arg + 2);
    if (call.arg[0] == '=')
        return ufchange_grp(call.arg + 1);
    return ufchange(call.code, call.arg, 0);
}

int tagline(const site_call& call)
{
    const char* text = call.arg;
    // Without an argument the caller's current tagline is shown, with no right needed.
    if (!text) {
        stringreply(call.code, str::tagline_shown, 0, uf.tagline);
        return 0;
    }
    if (!has_access("-user", 0, 0, nullptr))
        return 0;
    // "#" would start a remark in the user file and cut the tagline there.
    for (const char* p = text; *p; ++p) {
        // Non-printing characters and ! " % # are refused anywhere in the tagline.
        if (!isprint(static_cast<unsigned char>(*p)) || strchr("!\"%#", *p)) {
            stringreply(call.code, str::tagline_bad_character, 0);
            return 0;
        }
    }
    // The whole tagline must fit in the record, so a long one is refused rather than cut.
    if (strlen(text) >= sizeof(uf.tagline)) {
        stringreply(call.code, str::tagline_too_long, 0);
        return 0;
    }
    userfile_lock user_lock;
    if (user_lock.lockload(uf.name) != 0) {
        stringreply(call.code, str::account_load_failed, 0, uf.name);
        return 0;
    }
    qv_strcpy(ug.tagline, text, sizeof(ug.tagline));
    // Not answered as set when the write failed.
    if (user_lock.update(&ug) != 0) {
        stringreply(call.code, str::account_load_failed, 0, uf.name);
        return 0;
    }
    // The tagline shown to others is updated only after the record has been written.
    online_set_tagline(text);
    stringreply(call.code, str::tagline_set, 0, text);
    if (logging)
        log_wtmp("TAGLINE: \"%.23s\" \"%s\" \"%s\"", uf.name, uf.groups[0], text);
    return 0;
}

// The flag "5" keeps the choice for later logins. The record is written
// before the reply, so that a failed write is not answered as a change.
int sitecmd_color(const site_call& call)
{
    userfile_lock user_lock;
    if (user_lock.lockload(uf.name) != 0) {
        stringreply(call.code, str::account_load_failed, 0, uf.name);
        return 0;
    }
    int on;
    if (!call.arg) {
        // Without an argument the current setting is flipped.
        on = !usecolor;
    } else if (strcasecmp(call.arg, "on") == 0) {
        on = 1;
    } else if (strcasecmp(call.arg, "off") == 0) {
        on = 0;
    } else {
        stringreply(call.code, usecolor ? str::color_on : str::color_off, 0);
        return 0;
    }
    // Flag 5 is set or cleared in ug, the freshly loaded record, and usecolor changes only after
    // the write succeeds.
    change_flags(ug.flags, on ? "+5" : "-5");
    if (user_lock.update(&ug) != 0) {
        stringreply(call.code, str::account_load_failed, 0, uf.name);
        return 0;
    }
    usecolor = on;
    stringreply(call.code, on ? str::color_on : str::color_off, 0);
    return 0;
}
