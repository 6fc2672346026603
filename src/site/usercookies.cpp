// The user (I) and group (C) cookie families.
#include "site/usercookies.h"

#include "accounts/groupfile.h"
#include "accounts/ipmask.h"
#include "accounts/pwdb.h"
#include "accounts/rights.h"
#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/config.h"
#include "base/settings.h"
#include "base/state.h"
#include "base/strutil.h"
#include "core/online.h"
#include "core/state.h"
#include "files/state.h"
#include "site/state.h"
#include "site/usermsg.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <strings.h>

// Returns the record the cookies describe: the record cookie_user points at when it is set,
// otherwise the caller's own uf.
const userfile& cookie_subject()
{
    return cookie_user ? *cookie_user : uf;
}

// Minutes and seconds come from e / 60 and e % 60 below an hour, so 125 gives "   02:05". From an
// hour up, hours are e / 3600, so 3725 gives "01:02:05".
void duration_hms(long long e, char* out, size_t size)
{
    if (e < 3600)
        qv_trunc_sprintf(out, size, "   %02lld:%02lld", e / 60, e % 60);
    else
        qv_trunc_sprintf(out, size, "%02lld:%02lld:%02lld", e / 3600, e % 3600 / 60, e % 60);
}

// A number that can stand for no limit, as text: the word when it equals
// special, else the number.
static cookie_value limit_text(long long n, long long special, const char* word, char* scratch, size_t size)
{
    // When n matches special, only the fixed word is returned and scratch is left untouched.
    // Otherwise scratch holds the decimal number, so the value is valid only while scratch is.
    if (n == special)
        return cookie_text(word);
    snprintf(scratch, size, "%lld", n);
    return cookie_text(scratch);
}

static cookie_value trimmed_text(const char* text, char* scratch, size_t size)
{
    // The text is copied into scratch first, so trimming never changes the caller's string.
    bounded_copy(scratch, text, size);
    trim_inplace(scratch);
    return cookie_text(scratch);
}

// Bytes per second in the speed unit; a limit too small to show as 0.1 or
// more shows as 0.1, so it never reads as none.
static cookie_value speed_limit(uint64_t bytes_per_second)
{
    // The value is in bytes, so the unit index passed is one above speedindex. section_speed
    // passes kilobytes with speedindex itself.
    double v = calc_display_val(bytes_per_second, static_cast<uint32_t>(speedindex) + 1);
    // A nonzero limit that rounds below 0.1 is raised to 0.1. Only a limit of exactly 0 shows as
    // 0.
    if (bytes_per_second != 0 && v < 0.1)
        v = 0.1;
    return cookie_real(v);
}

// KiB over seconds in the speed unit; 0 without seconds.
static double section_speed(uint64_t kib, uint64_t seconds)
{
    // This avoids dividing by zero for a counter that never ran.
    if (seconds == 0)
        return 0;
    return calc_display_val(kib, static_cast<uint32_t>(speedindex)) / static_cast<double>(seconds);
}

// The "stat_section" entries after the first, in file order, at most 9,
// up to the first without a path; fn(entry, section number) for each.
template <class F>
static void further_sections(F fn)
{
    config_entry* cursor = nullptr;
    // This first lookup consumes the first "stat_section" entry, which is section 0. The loop
    // therefore starts at section number 1.
    if (!getaclentry("stat_section", &cursor))
        return;
    for (int n = 1; n < MAX_SECTIONS; ++n) {
        config_entry* e = getaclentry("stat_section", &cursor);
        // The walk stops at the first entry missing either its name or its path, so later entries
        // are never visited.
        if (!e || !e->args[0] || !e->args[1])
            return;
        fn(e, n);
    }
}

static cookie_value ratios(const userfile& u, char* scratch, size_t size)
{
    // Section 0 is always shown. A ratio of 0 reads "Unlimited" and 3 reads "1:3".
    if (u.sections[0].ratio == 0)
        bounded_copy(scratch, "Unlimited", size);
    else
        snprintf(scratch, size, "1:%d", u.sections[0].ratio);
    further_sections([&](config_entry*, int n) {
        char part[24];
        // In further sections, -1 shows as " -". Ratios 3, 0 and -1 in sections 0 to 2 give "1:3
        // Unlimited -".
        int r = u.sections[n].ratio;
        if (r == 0)
            bounded_copy(part, " Unlimited", sizeof(part));
        else if (r == -1)
            bounded_copy(part, " -", sizeof(part));
        else
            snprintf(part, sizeof(part), " 1:%d", r);
        bounded_append(scratch, part, size);
    });
    return cookie_text(scratch);
}

static cookie_value credits(const userfile& u, char* scratch, size_t size)
{
    const char* unit = sizeunits[sizeindex];
    auto shown = [&u](int n) {
        return static_cast<double>(calc_display_val_signed(u.sections[n].credits, static_cast<uint32_t>(sizeindex)));
    };
    snprintf(scratch, size, "%.1f%s", shown(0), unit);
    further_sections([&](config_entry* e, int n) {
        char part[48];
        // A section whose credits live in section 0 has none of its own.
        if (e->args[2] && strcasecmp(e->args[2], "yes") != 0)
            bounded_copy(part, " -", sizeof(part));
        else
            snprintf(part, sizeof(part), " %.1f%s", shown(n), unit);
        bounded_append(scratch, part, size);
    });
    return cookie_text(scratch);
}

// The group names of a slot table, each after a blank; with admin, "*"
// before those the user administers.
static cookie_value group_list(const char (*groups)[15], const int16_t* admin, char* scratch, size_t size)
{
    // The text starts empty, so a table with no groups gives "".
    scratch[0] = '\0';
    for (int i = 0; i < MAX_GROUPS; ++i) {
        // Slots can be empty between filled ones, so every slot is checked rather than stopping at
        // the first blank.
        if (!groups[i][0])
            continue;
        // Only an admin value of exactly 1 marks a group with "*".
        bounded_append(scratch, admin && admin[i] == 1 ? " *" : " ", size);
        char name[16];
        bounded_copy(name, groups[i], sizeof(name));
        bounded_append(scratch, name, size);
    }
    return cookie_text(scratch);
}

static cookie_value ctime_value(time_t t, char* scratch, size_t size)
{
    char when[32];
    // If the time cannot be converted, the cookie is an empty text.
    if (!ctime_r(&t, when))
        return cookie_text("");
    // Trimming removes the newline that ctime_r ends its text with.
    return trimmed_text(when, scratch, size);
}

// The eight counters of a section in the order of each row of codes below.
static const xfer_stats& counter(const section_stats& sec, int i)
{
    // The order is not pairwise: index 2 is the weekly download and index 3 the weekly upload. The
    // letter rows in section_cookie follow this order.
    const xfer_stats* order[] = {&sec.dayup, &sec.daydn, &sec.wkdn, &sec.wkup,
                                 &sec.allup, &sec.alldn, &sec.monthup, &sec.monthdn};
    return *order[i];
}

// The credit ratio and download factor of the current directory in its
// credit section.
static cookie_value directory_ratios(const userfile& u, char* scratch, size_t size)
{
    // An out-of-range credit section falls back to section 0.
    int s = CSECTION >= 0 && CSECTION < MAX_SECTIONS ? CSECTION : 0;
    char dir[4097];
    // The download ratio is looked up with a trailing slash, the upload ratio without one.
    qv_trunc_sprintf(dir, sizeof(dir), "%s/", currentdir);
    int up = get_ulratio(&u, currentdir, s);
    int down = get_dlratio(&u, dir, s);
    // An upload ratio counts when it is not 0, so a negative one prints too. A download ratio
    // counts only from 1 up. With up 3 and down 0 the text is "UL: 1:3 | DL: Unlimited".
    if (up != 0 && down >= 1)
        snprintf(scratch, size, "UL: 1:%d | DL: 1:%d", up, down);
    else if (up != 0)
        snprintf(scratch, size, "UL: 1:%d | DL: Unlimited", up);
    else if (down >= 1)
        snprintf(scratch, size, "UL: Unlimited | DL: 1:%d", down);
    else
        bounded_copy(scratch, "UL&DL: Unlimited", size);
    return cookie_text(scratch);
}

// The cookies of the current section's counters; none (kind COOKIE_NONE)
// for another code.
static cookie_value section_cookie(const section_stats& sec, char c, char* scratch, size_t size)
{
    // Each row names the eight counters in the order counter() gives them.
    static const char files_row[] = "ANIgfian";
    static const char amount_row[] = "BPkhGJbp";
    static const char speed_row[] = "sSVqUDQv";
    // The letter's position in the row picks the counter; 'g' at position 3 reads the weekly
    // upload files.
    if (const char* at = strchr(files_row, c))
        return cookie_int(static_cast<int>(counter(sec, static_cast<int>(at - files_row)).files));
    if (const char* at = strchr(amount_row, c))
        return cookie_real(calc_display_val(counter(sec, static_cast<int>(at - amount_row)).amount,
                                            static_cast<uint32_t>(sizeindex)));
    if (const char* at = strchr(speed_row, c)) {
        const xfer_stats& x = counter(sec, static_cast<int>(at - speed_row));
        return cookie_real(section_speed(x.amount, x.seconds));
    }

    switch (c) {
    case 'R': {
        // This is the all-time transfer rate, with uploads and downloads summed before dividing.
        uint64_t seconds = sec.allup.seconds + sec.alldn.seconds;
        return cookie_real(section_speed(sec.allup.amount + sec.alldn.amount, seconds));
    }
    case 'O':
        return cookie_int(static_cast<int>(sec.nuke_count));
    case 'l':
        // A nuke time of 0 means none, shown as "---".
        if (sec.nuke_last == 0)
            return cookie_text("---");
        return trimmed_text(ll_hms_format(static_cast<time_t>(sec.nuke_last)), scratch, size);
    case 'x':
        // The nuke amount is multiplied by 1024 before the same conversion that sizes use.
        return cookie_real(calc_display_val(sec.nuke_amount * 1024, static_cast<uint32_t>(sizeindex)));
    default:
        return {};
    }
}

// The cookies of this connection: its transfers, logins and directory,
// the messages waiting; none for another code.
static cookie_value connection_cookie(const userfile& u, char c, char* scratch, size_t size)
{
    switch (c) {
    case 'F':
        return cookie_int(ul_this_call);
    case 'j':
        return cookie_int(dl_this_call);
    case 'H':
        // These counters are bytes, so the index is one above sizeindex.
        return cookie_real(calc_display_val(ulbytes_this_call, static_cast<uint32_t>(sizeindex) + 1));
    case 'K':
        return cookie_real(calc_display_val(dlbytes_this_call, static_cast<uint32_t>(sizeindex) + 1));
    case 'c': {
        // Credits come from the credit section, clamped to 0 like SECTION elsewhere.
        int cs = CSECTION >= 0 && CSECTION < MAX_SECTIONS ? CSECTION : 0;
        return cookie_real(calc_display_val_signed(u.sections[cs].credits, static_cast<uint32_t>(sizeindex)));
    }
    case 'm':
        return cookie_int(howmanytimes(u.name));
    case 'o': {
        // The own slot keeps the connection's start, corrected as stored times are.
        time_t start = online && own_slot >= 0 ? online[own_slot].login_time : time(nullptr) + zonecorr;
        return trimmed_text(pid_hms_format(start), scratch, size);
    }
    case 'r':
        return directory_ratios(u, scratch, size);
    case 'd':
        return cookie_text(msg_waiting(1) ? "Y" : "N");
    default:
        return {};
    }
}

// The cookies of the account's own fields; none for another code.
static cookie_value account_cookie(const userfile& u, char c, char* scratch, size_t size)
{
    switch (c) {
    case '!': {
        // An expiry of 0 reads "Never". If the date cannot be converted or formatted, the text is
        // empty.
        if (u.expires == 0)
            return cookie_text("Never");
        time_t t = static_cast<time_t>(u.expires);
        struct tm tm;
        if (!localtime_r(&t, &tm) || strftime(scratch, size, "%Y-%m-%d", &tm) == 0)
            return cookie_text("");
        return cookie_text(scratch);
    }
    case '#':
        // For login counts 0 means no limit. For the simultaneous limits below, -1 does.
        return limit_text(u.num_logins[1], 0, "Unlimited", scratch, size);
    case '$':
        return cookie_text(u.comment);
    case '&':
        return speed_limit(u.max_ulspeed);
    case '*':
        return limit_text(u.max_sim_down, -1, "Unlimited", scratch, size);
    case '+':
        return ctime_value(static_cast<time_t>(u.last_login), scratch, size);
    case '-':
        return cookie_text(u.added_by);
    case '=':
        return ratios(u, scratch, size);
    case '@':
        return limit_text(u.idle_time, -1, "Disabled", scratch, size);
    case 'E':
        // Hours 8 and 17 give "08:00-17:00".
        snprintf(scratch, size, "%02d:00-%02d:00", u.timeframe[0], u.timeframe[1]);
        return cookie_text(scratch);
    case 'L':
        return cookie_int(u.login_count);
    case 'M':
        return limit_text(u.num_logins[0], 0, "Unlimited", scratch, size);
    case 'T':
        return trimmed_text(ll_hms_format(static_cast<time_t>(u.last_login)), scratch, size);
    case 'W':
        return cookie_real(calc_display_val(u.wkly_allotment, static_cast<uint32_t>(sizeindex)));
    case 'X':
        return credits(u, scratch, size);
    case 'Y':
        return group_list(u.private_groups, nullptr, scratch, size);
    case 'Z':
        return cookie_text(u.flags);
    case '^':
        return limit_text(u.max_sim_up, -1, "Unlimited", scratch, size);
    case 'e':
        // duration_hms writes into scratch, and the text is then passed through trimmed_text like
        // the other time texts.
        duration_hms(u.time_on_today, scratch, size);
        return trimmed_text(scratch, scratch, size);
    case 't':
        return cookie_text(u.tagline);
    case 'u':
        return cookie_text(u.name);
    case 'w':
        return cookie_int(u.time_limit);
    case 'y':
        return group_list(u.groups, u.group_gadmin, scratch, size);
    case 'z':
        return speed_limit(u.max_dlspeed);
    case 'C': {
        pw_entry* pw = pw_locate(u.name);
        // If no entry is found or it has no gecos field, the text is "UNKNOWN".
        return cookie_text(pw && pw->pw_gecos ? pw->pw_gecos : "UNKNOWN");
    }
    default:
        return {};
    }
}

cookie_value user_cookie(const char* code, size_t* used, char* scratch, size_t size)
{
    const userfile& u = cookie_subject();
    char c = code[0];
    *used = c ? 1 : 0;
    // The statistics section is clamped to 0 when SECTION is out of range.
    int section = SECTION >= 0 && SECTION < MAX_SECTIONS ? SECTION : 0;
    const section_stats& sec = u.sections[section];

    // No code is in two of these, and none is a digit.
    if (c) {
        // The groups are tried in order, and the first value whose kind is not COOKIE_NONE is
        // returned.
        cookie_value v = section_cookie(sec, c, scratch, size);
        if (v.kind == COOKIE_NONE)
            v = connection_cookie(u, c, scratch, size);
        if (v.kind == COOKIE_NONE)
            v = account_cookie(u, c, scratch, size);
        if (v.kind != COOKIE_NONE)
            return v;
    }
    // A digit is a mask number. get_user_ip fills scratch and returns how many further characters
    // it read, which are added to the one for the first digit.
    if (c >= '0' && c <= '9') {
        *used = 1 + static_cast<size_t>(get_user_ip(&u, code, scratch, size));
        return cookie_text(scratch);
    }
    // An empty or unknown code returns the empty value, of kind COOKIE_NONE.
    return {};
}

cookie_value group_cookie(char c, char* scratch, size_t size)
{
    switch (c) {
    case 'g':
        // Every value here comes from gf, so the group file must be loaded before these cookies
        // are expanded.
        return cookie_text(gf.name);
    case 'c':
        return cookie_text(gf.comment);
    case 'i':
        return cookie_text(gf.description);
    case 'S':
        return limit_text(gf.slots, -1, "Unlimited", scratch, size);
    case 'l':
    case 'a': {
        // Both slot counts follow the same rule: -2 reads "Disabled", -1 "Unlimited", anything
        // else the number.
        int16_t n = c == 'l' ? gf.leech_slots : gf.allot_slots;
        if (n == -2)
            return cookie_text("Disabled");
        return limit_text(n, -1, "Unlimited", scratch, size);
    }
    case 's':
        // For group logins, 0 means no limit.
        return limit_text(gf.max_logins, 0, "Unlimited", scratch, size);
    case 'w':
        if (gf.max_allot_size == 0)
            return cookie_text("Unlimited");
        // "%f" prints six decimals, and the size unit is not appended.
        snprintf(scratch, size, "%f", calc_display_val(gf.max_allot_size, static_cast<uint32_t>(sizeindex)));
        return cookie_text(scratch);
    default:
        return {};
    }
}
