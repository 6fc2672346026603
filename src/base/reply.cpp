// Reply lines, numbered strings and colour codes. Every text for the client
// passes through colorformat on its way into the buffered control connection.
#include "base/reply.h"

#include "base/conn.h"
#include "base/conversions.h"
#include "base/ending.h"
#include "base/log.h"
#include "base/state.h"
#include "qvstr_args.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

constexpr size_t COLOR_LIMIT = 8191;   // characters of a translated line
constexpr char ESC = '\033';

static void strcatesc(char* colorbuf, const char* body);

void colorformat_to(char* out, const char* text)
{
    size_t len = 0;
    out[0] = '\0';
    for (const char* p = text; *p; ++p) {
        if (*p != '!' ) {
            if (len < COLOR_LIMIT)
                out[len++] = *p;
            out[len] = '\0';
            continue;
        }
        char c = p[1];
        if (c == '!') {
            if (len < COLOR_LIMIT)
                out[len++] = '!';
            out[len] = '\0';
            ++p;
            continue;
        }
        char body[16];
        body[0] = '\0';
        if (c == '0')
            strcpy(body, "[0m");
        else if (c == 'Z')
            strcpy(body, "[1m");
        else if (c >= '1' && c <= '8')
            snprintf(body, sizeof(body), "[4%dm", c - '1');
        else if (c >= 'a' && c <= 'h')
            snprintf(body, sizeof(body), "[3%dm", c - 'a');
        else if (c >= 'A' && c <= 'H')
            snprintf(body, sizeof(body), "[1;3%dm", c - 'A');
        else if (c >= 'k' && c <= 'p')
            snprintf(body, sizeof(body), "[5;3%dm", c - 'k');
        else if (c >= 'K' && c <= 'P')
            snprintf(body, sizeof(body), "[5;1;3%dm", c - 'K');
        else if (c == 'r')
            strcpy(body, "[5;36m");
        else if (c == 'R')
            strcpy(body, "[5;1;36m");
        else if (c == 's')
            strcpy(body, "[5;37m");
        else if (c == 'S')
            strcpy(body, "[5;1;37m");

        if (body[0] == '\0') {
            // Not a code: the "!" stands, and the next character is read normally.
            if (len < COLOR_LIMIT)
                out[len++] = '!';
            out[len] = '\0';
            continue;
        }
        if (usecolor) {
            strcatesc(out, body);
            len = strlen(out);
        }
        ++p;
    }
}

// Appends ESC and the body when both fit, with the terminator, in 8191 bytes.
static void strcatesc(char* colorbuf, const char* body)
{
    size_t len = strlen(colorbuf);
    size_t blen = strlen(body);
    if (len + 1 + blen + 1 > COLOR_LIMIT)
        return;
    colorbuf[len] = ESC;
    memcpy(colorbuf + len + 1, body, blen + 1);
}

// Translates colour codes and queues the text on the connection.
static void colorformat(connection* conn, const char* text)
{
    if (nocolorformat) {
        qv_puts(conn, text);
        return;
    }
    char out[8192];
    colorformat_to(out, text);
    qv_puts(conn, out);
}

static void vreply_noflush(int code, const char* fmt, va_list ap)
{
    char text[8191];                    // 8190 characters at most
    vsnprintf(text, sizeof(text), fmt, ap);
    qv_printf(&ctrl_conn, "%d ", code);
    colorformat(&ctrl_conn, text);
    qv_puts(&ctrl_conn, "\r\n");
}

static int flush_holds;   // account locks held by the command
static int flush_due;     // a flush was asked for while one was held

void reply_flush()
{
    if (flush_holds > 0) {
        flush_due = 1;
        return;
    }
    qv_flush(&ctrl_conn);
}

void hold_reply_flush()
{
    ++flush_holds;
}

void release_reply_flush()
{
    qv_assert(flush_holds > 0);
    if (--flush_holds > 0 || !flush_due)
        return;
    flush_due = 0;
    qv_flush(&ctrl_conn);
}

void reply(int code, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vreply_noflush(code, fmt, ap);
    va_end(ap);
    reply_flush();
}

void reply_noflush(int code, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vreply_noflush(code, fmt, ap);
    va_end(ap);
}

void perror_reply(int code, const char* text)
{
    reply(code, "%s: %s.", text, strerror(errno));
}

static void vlreply_colored(int code, const char* fmt, va_list ap)
{
    char text[8191];
    vsnprintf(text, sizeof(text), fmt, ap);
    if (usecolor) {
        qv_printf(&ctrl_conn, "%d- %c[1;37m", code, ESC);
        colorformat(&ctrl_conn, text);
        qv_printf(&ctrl_conn, "%c[0m%c[0;37m\r\n", ESC, ESC);
    } else {
        qv_printf(&ctrl_conn, "%d- ", code);
        colorformat(&ctrl_conn, text);
        qv_puts(&ctrl_conn, "\r\n");
    }
}

static void vlreply_noflush(int code, const char* fmt, va_list ap, int send)
{
    if (send)
        vlreply_colored(code, fmt, ap);
}

void lreply(int code, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlreply_noflush(code, fmt, ap, dolreplies);
    va_end(ap);
    reply_flush();
}

void lreply_noflush(int code, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlreply_noflush(code, fmt, ap, dolreplies);
    va_end(ap);
}

void lreply_always(int code, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlreply_noflush(code, fmt, ap, 1);
    va_end(ap);
    reply_flush();
}

// A line "%file:/path" shows the file from the "/" on.
constexpr size_t FILE_PREFIX_LEN = sizeof("%file:") - 1;

static int is_file_line(const char* text)
{
    return strncmp(text, "%file:/", 7) == 0;
}

// Shows the file a "%file:/" line names; 1 when something was shown.
static int show_file_line(int code, const char* text)
{
    const char* path = text + FILE_PREFIX_LEN;
    return show_message_file(code, path) >= 1;
}

void stringreply(int code, str::id number, int continued, ...)
{
    string_record* rec = strings_head;
    while (rec && rec->id != static_cast<uint32_t>(number))
        rec = rec->next;
    if (!rec) {
        if (continued)
            lreply(code, "No such string (number %d) found!", static_cast<int>(number));
        else
            reply(code, "No such string (number %d) found!", static_cast<int>(number));
        return;
    }

    string_line* line = rec->lines;
    for (; line->next; line = line->next) {
        if (is_file_line(line->text)) {
            if (!show_file_line(code, line->text))
                lreply(code, "Invalid file %s", line->text + FILE_PREFIX_LEN);
        } else {
            lreply(code, "%s", line->text);
        }
    }

    if (is_file_line(line->text)) {
        if (!show_file_line(code, line->text)) {
            if (continued)
                lreply(code, "Invalid file %s", line->text + FILE_PREFIX_LEN);
            else
                reply(code, "Invalid file %s", line->text + FILE_PREFIX_LEN);
        } else if (!continued) {
            reply(code, " ");
        }
        return;
    }

    char text[8192];                    // 8191 characters at most
    va_list ap;
    va_start(ap, continued);
    vsnprintf(text, sizeof(text), line->text, ap);
    va_end(ap);
    if (continued)
        lreply(code, "%s", text);
    else
        reply(code, "%s", text);
}

void stringperror_reply(int code, str::id number)
{
    stringreply(code, number, 0, strerror(errno));
}

// A record that failed half-way, never linked into the list.
static void free_unlinked_record(string_record* rec)
{
    for (string_line* l = rec->lines; l;) {
        string_line* next = l->next;
        free(l->text);
        free(l);
        l = next;
    }
    free(rec);
}

static std::string class_list(const conv_class* classes, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += std::string(i ? " " : "") + conv_class_name(classes[i]);
    return n ? out : "no arguments";
}

// 1 when the format, the last line of string id, reads only arguments the
// daemon's callers pass it, as they pass them, or when no caller formats it;
// else 0, logged. A site's strings file is the operator's: a text that would
// read an argument nobody passed, or read one as another type, must not
// reach vsnprintf. Leaving out the last arguments is safe, and a site may
// word a text without them.
static int fits_its_callers(uint32_t id, const char* format)
{
    const auto* row = std::lower_bound(std::begin(qvstr_arguments), std::end(qvstr_arguments), id,
                                       [](const string_arguments& r, uint32_t n) { return r.id < n; });
    if (row == std::end(qvstr_arguments) || row->id != id || is_file_line(format))
        return 1;
    // Kept from record to record: a start-up checks hundreds.
    static std::vector<conversion> convs;
    static std::vector<conv_class> got;
    convs.clear();
    got.clear();
    std::string why;
    if (extract_conversions(format, convs, why)) {
        for (const auto& c : convs)
            got.push_back(c.cls);
        if (got.size() <= row->count && std::equal(got.begin(), got.end(), row->args))
            return 1;
        why = "its callers pass " + class_list(row->args, row->count) + ", its text takes " +
              class_list(got.data(), got.size());
    }
    errorlog("qvstrings record #%d refused: %s", static_cast<int>(id), why.c_str());
    return 0;
}

// Appends the record, or leaves it out when its text does not fit its callers
// (stringreply then answers as for a missing number). 0, or 1 on a corrupted
// record or a failed allocation (logged).
static int add_record(uint32_t id, char* text, uint32_t length, uint32_t count)
{
    auto* rec = static_cast<string_record*>(calloc(1, sizeof(string_record)));
    if (!rec) {
        errorlog("malloc failed");
        return 1;
    }
    rec->id = id;

    // Empty pieces between line feeds are skipped; text after the count-th
    // line is ignored.
    string_line** tail = &rec->lines;
    uint32_t found = 0;
    char* p = text;
    char* end = text + length;
    while (p < end && found < count) {
        char* nl = static_cast<char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
        char* stop = nl ? nl : end;
        if (stop > p) {
            *stop = '\0';
            auto* line = static_cast<string_line*>(calloc(1, sizeof(string_line)));
            char* copy = line ? strdup(p) : nullptr;
            if (!line || !copy) {
                errorlog(line ? "strdup failed" : "malloc failed");
                free(line);
                free_unlinked_record(rec);
                return 1;
            }
            // A literal "\r\n" in the text stands for a real line break.
            char* q;
            while ((q = strstr(copy, "\\r\\n")) != nullptr) {
                q[0] = '\r';
                q[1] = '\n';
                memmove(q + 2, q + 4, strlen(q + 4) + 1);
            }
            line->text = copy;
            *tail = line;
            tail = &line->next;
            ++found;
        }
        p = stop + 1;
    }
    if (found < count) {
        errorlog("qvstrings missing text: corrupted record #%d", static_cast<int>(id));
        free_unlinked_record(rec);
        return 1;
    }
    const string_line* last = rec->lines;
    while (last->next)
        last = last->next;
    if (!fits_its_callers(id, last->text)) {
        free_unlinked_record(rec);
        return 0;
    }
    if (strings_tail)
        strings_tail->next = rec;
    else
        strings_head = rec;
    strings_tail = rec;
    return 0;
}

int read_stringfile(const char* path)
{
    FILE* f = fopen(path, "rb");
    if (!f)
        return 1;
    // Taken in one read, not two for every record (the file is some 20 KiB).
    static char whole[64 * 1024];
    (void) setvbuf(f, whole, _IOFBF, sizeof(whole));
    char* text = static_cast<char*>(malloc(20481));
    if (!text) {
        errorlog("malloc failed");
        fclose(f);
        return 1;
    }
    int result = 0;
    for (;;) {
        uint32_t hdr[3];
        if (fread(hdr, sizeof(hdr), 1, f) != 1)
            break;
        uint32_t id = hdr[0], length = hdr[1], count = hdr[2];
        if (id < 1 || id > 20000 || count < 1 || count > 50 || length < 1 || length > 20480) {
            errorlog("qvstrings record #%d corrupted", static_cast<int>(id));
            result = 1;
            break;
        }
        if (fread(text, 1, length, f) != length) {
            errorlog("qvstrings record #%d corrupted", static_cast<int>(id));
            result = 1;
            break;
        }
        text[length] = '\0';
        if (add_record(id, text, length, count) != 0) {
            result = 1;
            break;
        }
    }
    free(text);
    fclose(f);
    return result;
}

void nack(const char* name)
{
    stringreply(502, str::not_implemented, 0, name);
}

int show_message_file(int code, const char* path)
{
    return message_shower ? message_shower(code, path) : 0;
}

int show_user_message_file(int code, const char* path)
{
    return user_message_shower ? user_message_shower(code, path) : 0;
}
