// Template cache and cookie expansion.
#include "site/cookies.h"

#include "accounts/acl.h"
#include "accounts/rights.h"
#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/config.h"
#include "base/ending.h"
#include "base/reply.h"
#include "base/settings.h"
#include "base/state.h"
#include "base/strutil.h"
#include "base/timeutil.h"
#include "core/online.h"
#include "core/state.h"
#include "files/state.h"
#include "files/transfer.h"
#include "site/state.h"
#include "site/usercookies.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

// Appends at the tail so getacookie, walking from cookie_head, returns each template's lines in
// file order; lines of all templates share the one list and are told apart only by name.
static void append_cookie_line(const char* name, const char* text, size_t len)
{
    // calloc zeroes the record, so next starts null and name and text are terminated however short
    // the copies are.
    auto* l = static_cast<cookie_line*>(calloc(1, sizeof(cookie_line)));
    if (!l)
        fatal("malloc failed");
    bounded_copy(l->name, name, sizeof(l->name));
    // Cut to 254 characters, as the record holds.
    if (len > 254)
        len = 254;
    memcpy(l->text, text, len);
    l->text[len] = '\0';
    if (cookie_tail)
        cookie_tail->next = l;
    else
        cookie_head = l;
    cookie_tail = l;
}

int readcookies(const char* name)
{
    // The name is cut to 29 characters before it becomes both the path and the cached name, so
    // lookups must use the same cut name.
    static char tname[30];
    bounded_copy(tname, name, sizeof(tname));
    char path[4096];
    qv_sprintf(path, sizeof(path), "%s/text/%s", datapath, tname);

    FILE* f = fopen(path, "r");
    struct stat st;
    // A missing, unstattable or zero-length file still yields one cached line, so a later
    // getacookie finds "Can't read <name>" instead of nothing; for statline.txt that line is then
    // sent in place of the built-in one.
    if (!f || fstat(fileno(f), &st) < 0 || st.st_size == 0) {
        if (f)
            fclose(f);
        char line[64];
        int n = snprintf(line, sizeof(line), "Can't read %s", tname);
        append_cookie_line(tname, line, static_cast<size_t>(n));
        return 1;
    }
    auto size = static_cast<size_t>(st.st_size);
    auto* text = static_cast<char*>(malloc(size + 1));
    // Memory or read failure returns 0 without caching anything for the name.
    if (!text) {
        fclose(f);
        return 0;
    }
    size_t got = fread(text, 1, size, f);
    fclose(f);
    if (got != size) {
        free(text);
        return 0;
    }
    text[size] = '\0';
    // A carriage return stays part of its line; empty lines are not cached.
    for (char* p = text; p < text + size;) {
        char* end = static_cast<char*>(memchr(p, '\n', static_cast<size_t>(text + size - p)));
        if (!end)
            end = text + size;
        if (end > p)
            append_cookie_line(tname, p, static_cast<size_t>(end - p));
        // When the last line has no newline, end is text + size and p steps one past it, which
        // ends the loop.
        p = end + 1;
    }
    free(text);
    return 1;
}

void init_cookie()
{
    // Each readcookies call appends again, so this must run once per process or every line of
    // these templates would repeat.
    static const char* const preloaded[] = {
        "statline.txt", "who.body", "swho.body", "new.body", "nukes.body", "unnukes.body", "show_totals.body",
    };
    for (const char* name : preloaded)
        readcookies(name);
}

cookie_line* getacookie(const char* name, cookie_line** cursor)
{
    // A null cursor starts at the head; otherwise the search resumes after the line last returned,
    // so repeated calls step through one template's lines.
    for (cookie_line* l = *cursor ? (*cursor)->next : cookie_head; l; l = l->next) {
        if (strcmp(l->name, name) == 0) {
            *cursor = l;
            return l;
        }
    }
    *cursor = nullptr;
    return nullptr;
}

// Whole divisions in the value's own type: a signed one rounds toward zero.
template <typename Count>
static float display_val(Count value, uint32_t n)
{
    // Unit 0 returns the value unchanged, with no division at all.
    if (n == 0)
        return static_cast<float>(value);
    // Example: value 3000, n 2: one integer division gives 2, then 2 * (1/1024) gives about
    // 0.00195; with n 1 the result is 3000/1024, about 2.93.
    for (uint32_t i = 1; i < n; ++i)
        value /= 1024;
    return static_cast<float>(value) * (1.0f / 1024);
}

float calc_display_val(uint64_t value, uint32_t n)
{
    return display_val(value, n);
}

float calc_display_val_signed(int64_t value, uint32_t n)
{
    // Signed division here truncates toward zero: -1500 with n 2 becomes -1 before the final step.
    return display_val(value, n);
}

const char* pid_hms_format(time_t t)
{
    static char hmsbuf[20];
    // Elapsed seconds are taken as now plus zonecorr minus t; the text is formatted by
    // duration_hms into the shared static buffer.
    duration_hms(static_cast<long long>(time(nullptr) + zonecorr - t), hmsbuf, sizeof(hmsbuf));
    return hmsbuf;
}

static const char* plural(long long n)
{
    // Only exactly 1 is singular, so 0 reads as "0 minutes".
    return n == 1 ? "" : "s";
}

const char* ll_hms_format(time_t t)
{
    static char lldhmbuf[40];
    // Example: 90061 seconds gives d 1, h 5661/3600 = 1, m 61/60 = 1, so "1 day, 1 hour, 1
    // minute"; leftover seconds are dropped.
    long long e = static_cast<long long>(time(nullptr) + zonecorr - t);
    long long d = e / 86400;
    long long h = e % 86400 / 3600;
    long long m = e % 3600 / 60;
    if (d > 0)
        qv_trunc_sprintf(lldhmbuf, sizeof(lldhmbuf), "%lld day%s, %lld hour%s, %lld minute%s", d, plural(d), h,
                         plural(h), m, plural(m));
    else if (h > 0)
        qv_trunc_sprintf(lldhmbuf, sizeof(lldhmbuf), "%lld hour%s, %lld minute%s", h, plural(h), m, plural(m));
    else
        qv_trunc_sprintf(lldhmbuf, sizeof(lldhmbuf), "%lld minute%s", m, plural(m));
    return lldhmbuf;
}

const char* hrsize(char* text, size_t size, int copy_back)
{
    static char buf[12];
    // Parsing stops at the first non-digit, so "7.0MiB" read back becomes 7 bytes.
    unsigned long long v = strtoull(text, nullptr, 10);
    // The shift drops the remainder first: 7.5 MiB shows as "7.0MiB".
    if (v > (1ULL << 41))
        snprintf(buf, sizeof(buf), "%.1fTiB", static_cast<double>(v >> 40));
    else if (v > (1ULL << 31))
        snprintf(buf, sizeof(buf), "%.1fGiB", static_cast<double>(v >> 30));
    else if (v > 5242880)
        snprintf(buf, sizeof(buf), "%.1fMiB", static_cast<double>(v >> 20));
    else if (v > 10240)
        snprintf(buf, sizeof(buf), "%.1fKiB", static_cast<double>(v >> 10));
    else
        snprintf(buf, sizeof(buf), "%.1fB", static_cast<double>(v));
    // With copy_back the caller's field is overwritten by the short form, bounded by size.
    if (copy_back)
        bounded_copy(text, buf, size);
    return buf;
}

cookie_value cookie_text(const char* text)
{
    // The text pointer is stored, not copied: the pointed-to buffer must outlive the put_cookie
    // call that prints it.
    return {COOKIE_TEXT, text, 0, 0};
}

cookie_value cookie_int(int number)
{
    return {COOKIE_INT, nullptr, number, 0};
}

cookie_value cookie_real(double real)
{
    return {COOKIE_REAL, nullptr, 0, real};
}

namespace {

// Output sink for one expanded line: p holds size bytes, len is the text written so far, and
// p[len] is kept as a terminator.
struct out_buf {
    char* p;
    size_t size;
    size_t len;
    int may_end;                     // 0: the line comes from a file users can write
};

// A context family: the second letters it knows and the field each reads.
struct field_family {
    char family;
    const char* letters;
    const char* fields;              // field digits, one per letter
};

} // namespace

// W's letters follow who_field, the order who() fills the fields in.
static const field_family field_families[] = {
    {'W', "dahtupgxys", "0123456789"},
    {'o', "ugtDMYm", "0123456"},
    {'K', "dDsnraN", "0123456"},
    {'L', "ugtios", "012347"},
    {'N', "Ddsma", "01234"},
    {'Z', "BFubfg", "013567"},
    {'G', "fdtmugNbnsp", "02233455667"},
    {'g', "uat", "056"},
};

// Characters beyond size - 1 are dropped silently, so output is cut, never overrun; size must be
// at least 1.
static void put_char(out_buf& o, char c)
{
    if (o.len + 1 < o.size) {
        o.p[o.len++] = c;
        o.p[o.len] = '\0';
    }
}

static void put_text(out_buf& o, const char* text)
{
    for (; *text; ++text)
        put_char(o, *text);
}

// Width and precision of a bracket format at most: beyond what a line holds
// they only cost time (a precision of millions takes seconds per line).
constexpr long COOKIE_FIELD_MAX = 255;

// Skips the decimal digits at *p; 1 when their value is above max.
static int number_over(const char** p, long max)
{
    long value = 0;
    for (; isdigit(static_cast<unsigned char>(**p)); ++*p) {
        // Example with max 255: "300" reads 3, 30, then 300, clamped to 256, and the result is 1.
        value = value * 10 + (**p - '0');
        if (value > max)
            value = max + 1;   // stays small however many digits follow
    }
    return value > max;
}

// The conversion kind a bracket format holds. Templates are site files, so
// the format is checked here before it reaches printf: flags from "-+ #0",
// a decimal width and precision of at most COOKIE_FIELD_MAX, and one
// conversion letter; no "*", no length modifiers, no "%n". COOKIE_NONE for
// anything else.
static cookie_kind format_kind(const char* fmt)
{
    cookie_kind kind = COOKIE_NONE;
    // Example: "%-10.2f" passes flags "-", width 10, precision 2 and 'f', giving COOKIE_REAL;
    // "%s%d" has two conversions and gives COOKIE_NONE.
    for (const char* p = fmt; *p; ++p) {
        if (*p != '%')
            continue;
        // A "%%" is literal text, not a conversion, and does not count toward the single one
        // allowed.
        if (p[1] == '%') {
            ++p;
            continue;
        }
        ++p;
        while (*p && strchr("-+ #0", *p))
            ++p;
        if (number_over(&p, COOKIE_FIELD_MAX))
            return COOKIE_NONE;
        if (*p == '.') {
            ++p;
            if (number_over(&p, COOKIE_FIELD_MAX))
                return COOKIE_NONE;
        }
        cookie_kind k;
        if (*p == 's')
            k = COOKIE_TEXT;
        else if (*p && strchr("diouxX", *p))
            k = COOKIE_INT;
        else if (*p && strchr("fFeEgG", *p))
            k = COOKIE_REAL;
        else
            return COOKIE_NONE;
        // A second conversion would read an argument snprintf is never given.
        if (kind != COOKIE_NONE)
            return COOKIE_NONE;
        kind = k;
    }
    // A format with no conversion at all stays COOKIE_NONE, so put_cookie prints "%?" for it.
    return kind;
}

// Families whose code has a second letter, consumed whether or not the
// family defines it.
static int two_letter_family(char c)
{
    // The c test matters: strchr also finds the terminator, so a '\0' would otherwise count as a
    // family.
    return c && strchr("BCGIKLNWZfgo", c) != nullptr;
}

static const char* trimmed(const char* text, char* buf, size_t size)
{
    bounded_copy(buf, text, size);
    trim_inplace(buf);
    return buf;
}

static const char* ctime_text(time_t t, char* buf, size_t size)
{
    char when[32];
    // ctime_r fails for times it cannot represent; its normal text ends in a newline, which
    // trimming takes off.
    if (!ctime_r(&t, when))
        return "n/a";
    return trimmed(when, buf, size);
}

static cookie_value field_cookie(char c1, char c2, char* scratch, size_t size)
{
    // Table lookup first: the letter's position picks the field digit. Example: "Wh" is position 2
    // in "dahtupgxys", digit '2', so cc.field[2].
    for (const auto& f : field_families) {
        if (f.family != c1)
            continue;
        const char* at = c2 ? strchr(f.letters, c2) : nullptr;
        if (at)
            return cookie_text(cc.field[f.fields[at - f.letters] - '0']);
    }
    switch (c1) {
    case 'W':
        if (c2 == 'I')
            return cookie_text(trimmed(hms_format(online_xfer), scratch, size));
        if (c2 == 'i')
            return cookie_text(trimmed(hms_format(online_idle), scratch, size));
        if (c2 == 'o')
            return cookie_text(trimmed(hms_format(online_login), scratch, size));
        break;
    case 'L':
        // LU and LD rewrite cc.field[5] or [6] in place with the hrsize text, so the row's raw
        // byte count is gone for any later cookie.
        if (c2 == 'U' || c2 == 'D') {
            char* field = cc.field[c2 == 'U' ? 5 : 6];
            hrsize(field, sizeof(cc.field[0]), 1);
            return cookie_text(field);
        }
        break;
    case 'Z':
        // Percentages of field 2 and field 8 over field 4, done in floating point.
        if (c2 == 'p')
            return cookie_real(atof(cc.field[2]) / atof(cc.field[4]) * 100);
        if (c2 == 'P')
            return cookie_real(atof(cc.field[8]) / atof(cc.field[4]) * 100);
        break;
    case 'g':
        if (const char* at = c2 ? strchr("mnbcW", c2) : nullptr) {
            // Position in "mnbcW" picks the field: for example "gc" is position 3, so field 4 as a
            // real.
            static const int fields[] = {0, 1, 2, 4, 7};
            return cookie_real(atof(cc.field[fields[at - "mnbcW"]]));
        }
        if (const char* at = c2 ? strchr("fgyklx", c2) : nullptr) {
            static const int fields[] = {1, 3, 3, 4, 5, 2};
            return cookie_int(atoi(cc.field[fields[at - "fgyklx"]]));
        }
        if (c2 == 'h')
            return cookie_text(atoi(cc.field[7]) == -1 ? "Unlimited" : cc.field[7]);
        if (c2 == 'i' || c2 == 'j') {
            const char* f = cc.field[c2 == 'i' ? 8 : 9];
            int n = atoi(f);
            return cookie_text(n == -2 ? "Disabled" : n == -1 ? "Unlimited" : f);
        }
        break;
    default:
        break;
    }
    // A zero-initialised value has kind COOKIE_NONE, which put_cookie shows as "%?".
    return {};
}

// The text of the first argument of the keyword's first entry, or def.
static const char* setting(const char* keyword, const char* def)
{
    config_entry* cursor = nullptr;
    config_entry* e = getaclentry(keyword, &cursor);
    // Only the first matching entry is read; a missing entry or empty first argument yields def.
    return e && e->args[0] ? e->args[0] : def;
}

// One code of the first level; *used gets the characters read after c1.
static cookie_value cookie_of(const char* code, size_t* used, const struct stat* st, time_t now, char* scratch,
                              size_t size)
{
    char c1 = code[0];
    // Only families in two_letter_family consume a second character; then used is 1 so the caller
    // skips it.
    char c2 = two_letter_family(c1) ? code[1] : 0;
    *used = c2 ? 1 : 0;
    switch (c1) {
    case 'A': {
        double speed = online && own_slot >= 0 ? calc_time(own_slot) : 0;
        return cookie_real(calc_display_val(static_cast<uint64_t>(speed), static_cast<uint32_t>(speedindex)));
    }
    case 'B':
        return cookie_int(users_online(c2 == 'o'));
    case 'C':
        return group_cookie(c2, scratch, size);
    case 'I':
        return user_cookie(code + 1, used, scratch, size);
    case 'D':
        return cookie_text(st ? ctime_text(st->st_mtime, scratch, size) : "n/a");
    case 'E': {
        const char* email = setting("email", nullptr);
        return email ? cookie_text(email) : cookie_value{COOKIE_EMPTY, nullptr, 0, 0};
    }
    case 'F':
        return cookie_real(free_space);
    case 'H':
        return cookie_text(hostname);
    case 'M': {
        config_entry* cursor = nullptr;
        config_entry* e = getaclentry("max_users", &cursor);
        if (e && e->args[0])
            return cookie_int(atoi(e->args[0]) + (e->args[1] ? atoi(e->args[1]) : 0));
        return cookie_int(max_users);
    }
    case 'P': {
        // The own slot follows AUTH, PROT and implicit TLS as they change.
        online_ssl tls = online && own_slot >= 0 ? online[own_slot].ssl_flag : ONLINE_SSL_NONE;
        return cookie_text(tls == ONLINE_SSL_CTRL_DATA ? "ctrl&data" : tls == ONLINE_SSL_CTRL ? "ctrl" : "none");
    }
    case 'R':
        return cookie_text(remote.host);
    case 'S':
        return cookie_text(setting("sitename_long", "SITE"));
    case 's':
        return cookie_text(setting("sitename_short", "SITE"));
    case 'T':
        return cookie_text(ctime_text(now, scratch, size));
    case 'V':
        return cookie_text(speedunits[speedindex]);
    case 'X':
        return cookie_real(free_space_gib);
    case 'Y':
        return cookie_text(sizeunits[sizeindex]);
    case 'a':
        get_sect_name_from_num(SECTION, scratch, static_cast<int>(size));
        return cookie_text(scratch);
    case 'b':
        get_sect_name(currentdir, scratch, static_cast<int>(size));
        return cookie_text(scratch);
    case 'c':
        return cookie_int(cc.count);
    case 'd': {
        // Example: "/incoming/mp3" gives "mp3"; "/" gives the empty text after the slash.
        const char* slash = strrchr(currentdir, '/');
        if (slash)
            return cookie_text(slash + 1);
        if (online && own_slot >= 0) {
            bounded_copy(scratch, online[own_slot].currentdir,
                         std::min(size, sizeof(online[own_slot].currentdir) + 1));
            return cookie_text(scratch);
        }
        return cookie_text("");
    }
    case 'f':
        // Prints "*" when the subject's flags hold the second letter, else a blank, so columns
        // keep one character.
        return cookie_text(c2 && strchr(cookie_subject().flags, c2) ? "*" : " ");
    default:
        return field_cookie(c1, c2, scratch, size);
    }
}

static void put_cookie(out_buf& o, const char* fmt, cookie_value v)
{
    // COOKIE_EMPTY, as for E with no email setting, writes nothing, not even the "%?" marker.
    if (v.kind == COOKIE_EMPTY)
        return;
    // Example: "%[%d]S" pairs an integer format with text, so "%?" is written and snprintf never
    // sees a mismatched argument.
    if (v.kind == COOKIE_NONE || format_kind(fmt) != v.kind) {
        put_text(o, "%?");
        return;
    }
    // put_char keeps len below size, so room is at least 1 and the terminator always fits.
    size_t room = o.size - o.len;
    int n;
    // format_kind has checked the format against the value's kind.
    if (v.kind == COOKIE_TEXT)
        n = snprintf(o.p + o.len, room, fmt, v.text);
    else if (v.kind == COOKIE_INT)
        n = snprintf(o.p + o.len, room, fmt, v.number);
    else
        n = snprintf(o.p + o.len, room, fmt, v.real);
    if (n > 0)
        o.len += static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1;
    o.p[o.len] = '\0';
}

static void expand(int code, const char* line, out_buf& o, const struct stat* st, time_t now);

// "%?" conditions ":" then ":" else ":?" starting after "%?". Returns where
// the scan goes on, or null when the template ends inside the conditional.
static const char* conditional(int code, const char* p, out_buf& o, const struct stat* st, time_t now)
{
    // Syntax "%?cond:then:else:?". The condition runs up to the first colon; its letters are flags
    // and "=name" parts are groups, any one match making it true.
    const char* colon = strchr(p, ':');
    if (!colon)
        return nullptr;
    const userfile& subject = cookie_subject();
    int truth = 0;
    // Example: "%?1=staff:yes:no:?" is true when the subject has flag 1 or is in group staff; the
    // group name's characters are skipped by c += n, not read as flags.
    for (const char* c = p; c < colon; ++c) {
        if (isalnum(static_cast<unsigned char>(*c))) {
            if (strchr(subject.flags, *c))
                truth = 1;
        } else if (*c == '=') {
            size_t n = strcspn(c + 1, ",:");
            if (c + 1 + n > colon)
                n = static_cast<size_t>(colon - c - 1);
            char group[256];
            if (n >= sizeof(group))
                n = sizeof(group) - 1;
            memcpy(group, c + 1, n);
            group[n] = '\0';
            // The group test reads the work record, which then holds the subject.
            copy_user(&ug, &subject);
            if (isingroup(group))
                truth = 1;
            c += n;
        }
    }
    const char* chosen = colon + 1;
    // A false condition needs the second colon; without it the template ends inside the
    // conditional.
    if (!truth) {
        const char* end_then = strchr(chosen, ':');
        if (!end_then)
            return nullptr;
        chosen = end_then + 1;
    }
    char text[256];
    // The chosen branch is cut to 255 characters and at its first colon, so a branch cannot hold a
    // colon or a complete nested conditional.
    bounded_copy(text, chosen, sizeof(text));
    text[strcspn(text, ":")] = '\0';
    if (text[0])
        expand(code, text, o, st, now);
    // Scanning resumes after the first ":?" following the chosen branch, which skips the else part
    // when the then part was taken.
    const char* resume = strstr(chosen, ":?");
    return resume ? resume + 2 : nullptr;
}

static void expand(int code, const char* line, out_buf& o, const struct stat* st, time_t now)
{
    const char* p = line;
    while (*p) {
        // Checked before the generic '%' handling, so %LOGOUT is never read as an unknown "%L"
        // code.
        if (strncmp(p, "%LOGOUT", 7) == 0) {
            // A text users can write ends nobody's session: the word is dropped.
            if (!o.may_end) {
                p += 7;
                continue;
            }
            // Text already built for this line goes out first as a continued reply, so nothing
            // before the word is lost.
            if (o.len > 0)
                lreply_noflush(code, "%s", o.p);
            stringreply(code, str::goodbye, 0);
            dologout(0);
        }
        if (*p != '%') {
            put_char(o, *p++);
            continue;
        }
        ++p;
        if (*p == '%') {
            put_char(o, '%');
            ++p;
        } else if (*p == '?') {
            p = conditional(code, p + 1, o, st, now);
            if (!p)
                break;
        } else if (*p == '[') {
            // A template that ends inside a cookie is cut there.
            const char* close = strchr(p + 1, ']');
            // The format between the brackets is capped at 254 characters to fit fmt with its
            // terminator; a missing code letter after ']' also ends the line.
            if (!close || close - (p + 1) > 254 || !close[1])
                break;
            if (two_letter_family(close[1]) && !close[2])
                break;
            char fmt[255];
            memcpy(fmt, p + 1, static_cast<size_t>(close - (p + 1)));
            fmt[close - (p + 1)] = '\0';
            char scratch[512];
            size_t used = 0;
            cookie_value v = cookie_of(close + 1, &used, st, now, scratch, sizeof(scratch));
            // Example: "%[%5s]Wu rest" has close at ']', code "Wu", used 1, so p lands on " rest".
            p = close + 2 + used;
            put_cookie(o, fmt, v);
        } else if (*p) {
            // An unknown "%x" drops both characters; a lone trailing "%" leaves p on the
            // terminator and ends the loop.
            ++p;   // "%x": nothing
        }
    }
}

static int format_line(int code, const char* line, char* out, size_t size, const struct stat* st, int may_end)
{
    out[0] = '\0';
    out_buf o{out, size, 0, may_end};
    // now is taken once per line, so every T cookie in the line shows the same time.
    expand(code, line, o, st, time(nullptr));
    return static_cast<int>(o.len);
}

int cookiefmt(int code, const char* line, char* out, size_t size, const struct stat* st)
{
    return format_line(code, line, out, size, st, 1);
}

int cookiefmt_untrusted(int code, const char* line, char* out, size_t size, const struct stat* st)
{
    return format_line(code, line, out, size, st, 0);
}

void send_statline(int code, int continued)
{
    // Without a template the ratio of the slot's directory picks the line.
    static const char* const with_credits =
        "!e[!G>>!g%[%.1f]IGMB!e][!G<<!g%[%.1f]IJMB!e][!GCredits:!g%[%.1f]IcMB!e][!GSpeed:!g%[%.2f]AK/s!e]"
        "[!GFree:!g%[%.0f]FMB!e]!0";
    static const char* const unlimited =
        "!e[!G>>!g%[%.1f]IGMB!e][!G<<!g%[%.1f]IJMB!e][!GU!gnlimited!e][!GSpeed:!g%[%.2f]AK/s!e]"
        "[!GFree:!g%[%.0f]FMB!e]!0";
    cookie_line* cursor = nullptr;
    cookie_line* l = getacookie("statline.txt", &cursor);
    char out[1024];
    // Only an uncached statline.txt gets the built-in line; an unreadable one is cached as its
    // "Can't read" text and sent below.
    if (!l || !l->text[0]) {
        int section = 0;
        if (online && own_slot >= 0) {
            char dir[sizeof(online[own_slot].currentdir) + 1];
            bounded_copy(dir, online[own_slot].currentdir, sizeof(dir));
            section = get_section(dir);
        }
        int ratio = uf.sections[section].ratio;
        // A section ratio of -1 inherits section 0's; a ratio of 0 picks the unlimited line
        // without credits.
        if (ratio == -1)
            ratio = uf.sections[0].ratio;
        cookiefmt(code, ratio != 0 ? with_credits : unlimited, out, sizeof(out), nullptr);
        if (continued)
            lreply(code, "%s!0", out);
        else
            reply(code, "%s!0", out);
        return;
    }
    // Each line is sent once the next is known, so the last can be final.
    while (l && l->text[0]) {
        cookiefmt(code, l->text, out, sizeof(out), nullptr);
        l = getacookie("statline.txt", &cursor);
        // A following line, or a caller that sends its own final reply, makes this one continued
        // and unflushed; only the true last line is final.
        if (l || continued)
            lreply_noflush(code, "%s!0", out);
        else
            reply(code, "%s!0", out);
    }
    // Continued lines were sent with lreply_noflush, so they are flushed here because no final
    // reply follows from this function.
    if (continued)
        reply_flush();
}

int sitecmd_stat(const site_call&)
{
    show_stats(0, send_statline);
    return 0;
}

void send_new_row(int code, int row, const char* const fields[5])
{
    // Only count and fields 0 to 4 are set; fields 5 to 9 keep whatever the previous listing left
    // in cc.
    cc.count = row;
    for (int i = 0; i < 5; ++i)
        bounded_copy(cc.field[i], fields[i], sizeof(cc.field[i]));
    cookie_line* cursor = nullptr;
    char out[1024];
    // Each template line is expanded with the row's values and sent as its own continued reply,
    // flushed one by one through lreply.
    for (cookie_line* l = getacookie("new.body", &cursor); l && l->text[0]; l = getacookie("new.body", &cursor)) {
        cookiefmt(code, l->text, out, sizeof(out), nullptr);
        lreply(code, "%s", out);
    }
}
