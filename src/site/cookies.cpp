// Template cache and cookie expansion.
#include "site/cookies.h"

#include "accounts/rights.h"
#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/ending.h"
#include "base/reply.h"
#include "base/state.h"
#include "base/strutil.h"
#include "base/timeutil.h"
#include "core/online.h"
#include "core/state.h"
#include "site/state.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

static void append_cookie_line(const char* name, const char* text, size_t len)
{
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
    static char tname[30];
    bounded_copy(tname, name, sizeof(tname));
    char path[4096];
    qv_sprintf(path, sizeof(path), "%s/text/%s", datapath, tname);

    FILE* f = fopen(path, "r");
    struct stat st;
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
        p = end + 1;
    }
    free(text);
    return 1;
}

void init_cookie()
{
    static const char* const preloaded[] = {
        "statline.txt", "who.body", "swho.body", "new.body", "nukes.body", "unnukes.body", "show_totals.body",
    };
    for (const char* name : preloaded)
        readcookies(name);
}

cookie_line* getacookie(const char* name, cookie_line** cursor)
{
    for (cookie_line* l = *cursor ? (*cursor)->next : cookie_head; l; l = l->next) {
        if (strcmp(l->name, name) == 0) {
            *cursor = l;
            return l;
        }
    }
    *cursor = nullptr;
    return nullptr;
}

float calc_display_val(uint64_t value, uint32_t n)
{
    if (n == 0)
        return static_cast<float>(value);
    for (uint32_t i = 1; i < n; ++i)
        value /= 1024;
    return static_cast<float>(value) * (1.0f / 1024);
}

namespace {

struct out_buf {
    char* p;
    size_t size;
    size_t len;
};

// The value of one cookie; kind 's' text, 'd' int, 'f' double, 0 unknown.
struct cookie_value {
    char kind;
    const char* text;
    int number;
    double real;
};

} // namespace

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

// The conversion a bracket format holds: 's', 'd' or 'f' by the argument
// type it takes; 0 for none, more than one, or one that takes another type
// ('*', length modifiers, %n). Templates are site files: a format that does
// not fit its value is refused instead of reaching printf.
static char format_kind(const char* fmt)
{
    char kind = 0;
    for (const char* p = fmt; *p; ++p) {
        if (*p != '%')
            continue;
        if (p[1] == '%') {
            ++p;
            continue;
        }
        ++p;
        while (*p && strchr("-+ #0'", *p))
            ++p;
        while (isdigit(static_cast<unsigned char>(*p)))
            ++p;
        if (*p == '.') {
            ++p;
            while (isdigit(static_cast<unsigned char>(*p)))
                ++p;
        }
        char k;
        if (*p == 's')
            k = 's';
        else if (*p && strchr("dicouxX", *p))
            k = 'd';
        else if (*p && strchr("fFeEgGaA", *p))
            k = 'f';
        else
            return 0;
        if (kind)
            return 0;
        kind = k;
    }
    return kind;
}

// Families whose code has a second letter, consumed whether or not the
// family defines it.
static int two_letter_family(char c)
{
    return c && strchr("BCGIKLNWZfgo", c) != nullptr;
}

static const char* age_text(time_t when, char* buf, size_t size)
{
    bounded_copy(buf, hms_format(when), size);
    trim_inplace(buf);
    return buf;
}

// XXX: only the who listing's family W and the slot counts B are built; the
// other codes come with the template engine and write "%?" until then.
static cookie_value cookie_of(char c1, char c2, char* scratch, size_t size)
{
    cookie_value v{};
    if (c1 == 'B') {
        v.kind = 'd';
        v.number = users_online(c2 == 'o');
        return v;
    }
    if (c1 != 'W')
        return v;
    static const char fields[] = "dahtupgxys";
    static_assert(sizeof(fields) - 1 == WHO_FIELD_COUNT);
    const char* at = c2 ? strchr(fields, c2) : nullptr;
    if (at) {
        v.kind = 's';
        v.text = cc.field[at - fields];
    } else if (c2 == 'I') {
        v.kind = 's';
        v.text = age_text(online_xfer, scratch, size);
    } else if (c2 == 'i') {
        v.kind = 's';
        v.text = age_text(online_idle, scratch, size);
    } else if (c2 == 'o') {
        v.kind = 's';
        v.text = age_text(online_login, scratch, size);
    }
    return v;
}

static void put_cookie(out_buf& o, const char* fmt, cookie_value v)
{
    if (v.kind == 0 || format_kind(fmt) != v.kind) {
        put_text(o, "%?");
        return;
    }
    size_t room = o.size - o.len;
    int n;
    if (v.kind == 's')
        n = snprintf(o.p + o.len, room, fmt, v.text);
    else if (v.kind == 'd')
        n = snprintf(o.p + o.len, room, fmt, v.number);
    else
        n = snprintf(o.p + o.len, room, fmt, v.real);
    if (n > 0)
        o.len += static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1;
}

static int expand(int code, const char* line, out_buf& o, const struct stat* st);

// "%?" conditions ":" then ":" else ":?" starting after "%?". Returns where
// the scan goes on, or null when the template ends inside the conditional.
static const char* conditional(int code, const char* p, out_buf& o, const struct stat* st)
{
    const char* colon = strchr(p, ':');
    if (!colon)
        return nullptr;
    int truth = 0;
    for (const char* c = p; c < colon; ++c) {
        if (isalnum(static_cast<unsigned char>(*c))) {
            if (strchr(uf.flags, *c))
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
            // The group test reads the work record, which then holds uf.
            copy_user(&ug, &uf);
            if (isingroup(group))
                truth = 1;
            c += n;
        }
    }
    const char* chosen = colon + 1;
    if (!truth) {
        const char* end_then = strchr(chosen, ':');
        if (!end_then)
            return nullptr;
        chosen = end_then + 1;
    }
    char text[256];
    bounded_copy(text, chosen, sizeof(text));
    text[strcspn(text, ":")] = '\0';
    if (text[0])
        expand(code, text, o, st);
    const char* resume = strstr(chosen, ":?");
    return resume ? resume + 2 : nullptr;
}

static int expand(int code, const char* line, out_buf& o, const struct stat* st)
{
    (void) st;   // XXX: the file-date cookie comes with the template engine
    const char* p = line;
    while (*p) {
        if (strncmp(p, "%LOGOUT", 7) == 0) {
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
            p = conditional(code, p + 1, o, st);
            if (!p)
                break;
        } else if (*p == '[') {
            // A template that ends inside a cookie is cut there.
            const char* close = strchr(p + 1, ']');
            if (!close || close - (p + 1) > 254 || !close[1])
                break;
            char fmt[255];
            memcpy(fmt, p + 1, static_cast<size_t>(close - (p + 1)));
            fmt[close - (p + 1)] = '\0';
            char c1 = close[1];
            char c2 = 0;
            p = close + 2;
            if (two_letter_family(c1)) {
                if (!*p)
                    break;
                c2 = *p++;
            }
            char scratch[64];
            put_cookie(o, fmt, cookie_of(c1, c2, scratch, sizeof(scratch)));
        } else if (*p) {
            ++p;   // "%x": nothing
        }
    }
    return static_cast<int>(o.len);
}

int cookiefmt(int code, const char* line, char* out, size_t size, const struct stat* st)
{
    out[0] = '\0';
    out_buf o{out, size, 0};
    return expand(code, line, o, st);
}
