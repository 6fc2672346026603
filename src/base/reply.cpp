// Reply lines, numbered strings and colour codes. Every text for the client
// passes through colorformat on its way into the buffered control connection.
#include "base/reply.h"

#include "base/conn.h"
#include "base/conversions.h"
#include "base/ending.h"
#include "base/log.h"
#include "base/state.h"
#include "base/strutil.h"
#include "qvstr_args.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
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

void system_error_reply(int code, const char* name, size_t cut)
{
    int saved = errno;
    char what[80];
    qv_trunc_sprintf(what, std::min(cut, sizeof(what)), "System Error- %s", name);
    reply(code, "%s: %s.", what, strerror(saved));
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
    const string_record* rec = nullptr;
    for (size_t i = 0; i < strings_count && !rec; ++i)
        if (strings[i].id == static_cast<uint32_t>(number))
            rec = &strings[i];
    if (!rec) {
        if (continued)
            lreply(code, "No such string (number %d) found!", static_cast<int>(number));
        else
            reply(code, "No such string (number %d) found!", static_cast<int>(number));
        return;
    }

    const char* line = rec->first;
    for (uint32_t n = 1; n < rec->count; ++n, line = next_string_line(line)) {
        if (is_file_line(line)) {
            if (!show_file_line(code, line))
                lreply(code, "Invalid file %s", line + FILE_PREFIX_LEN);
        } else {
            lreply(code, "%s", line);
        }
    }

    if (is_file_line(line)) {
        if (!show_file_line(code, line)) {
            if (continued)
                lreply(code, "Invalid file %s", line + FILE_PREFIX_LEN);
            else
                reply(code, "Invalid file %s", line + FILE_PREFIX_LEN);
        } else if (!continued) {
            reply(code, " ");
        }
        return;
    }

    char text[8192];                    // 8191 characters at most
    va_list ap;
    va_start(ap, continued);
    vsnprintf(text, sizeof(text), line, ap);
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
    if (!strchr(format, '%'))           // most texts: nothing to read
        return 1;
    const auto* row = std::lower_bound(std::begin(qvstr_arguments), std::end(qvstr_arguments), id,
                                       [](const string_arguments& r, uint32_t n) { return r.id < n; });
    if (row == std::end(qvstr_arguments) || row->id != id || is_file_line(format))
        return 1;
    conv_class got[CONV_ARGS_MAX];
    int n = conversion_classes(format, got, CONV_ARGS_MAX);
    if (n >= 0 && n <= row->count && std::equal(got, got + n, row->args))
        return 1;
    // Refused: read again with the texts, for the log's reason.
    std::vector<conversion> convs;
    std::string why;
    if (extract_conversions(format, convs, why)) {
        std::vector<conv_class> classes;
        for (const auto& c : convs)
            classes.push_back(c.cls);
        why = "its callers pass " + class_list(row->args, row->count) + ", its text takes " +
              class_list(classes.data(), classes.size());
    }
    errorlog("qvstrings record #%d refused: %s", static_cast<int>(id), why.c_str());
    return 0;
}

const char* next_string_line(const char* line)
{
    return line + strlen(line) + 1;
}

// A record's header, as the strings compiler writes it (host byte order).
struct strings_header {
    uint32_t id;
    uint32_t length;        // bytes of text after the header
    uint32_t count;         // lines
};
static_assert(sizeof(strings_header) == 12);

// Cuts the records of the whole file in text (size bytes) into their lines,
// in place: each line is moved down to out and ended with a NUL. out never
// passes the text still to be read, as every header read leaves 12 bytes
// behind and a record needs at most one byte more than its text (the NUL of
// a last line that no line feed ends). Records go to index (room for all)
// in file order; *n counts them. A record whose last line does not fit its
// callers is left out (stringreply then answers as for a missing number).
// 0, or 1 on a corrupted record (logged; the records before it stay).
static int cut_strings(char* text, size_t size, string_record* index, size_t* n)
{
    char* out = text;
    size_t pos = 0;
    *n = 0;
    // A piece of a header at the end is not a record.
    while (size - pos >= sizeof(strings_header)) {
        strings_header h;
        memcpy(&h, text + pos, sizeof(h));
        pos += sizeof(h);
        if (h.id < 1 || h.id > 20000 || h.count < 1 || h.count > 50 || h.length < 1 || h.length > 20480 ||
            h.length > size - pos) {
            errorlog("qvstrings record #%d corrupted", static_cast<int>(h.id));
            return 1;
        }
        // Empty pieces between line feeds are skipped, a NUL ends its line,
        // and text after the count-th line is ignored.
        char* first = out;
        char* last = nullptr;
        uint32_t found = 0;
        char* p = text + pos;
        char* end = p + h.length;
        pos += h.length;
        while (p < end && found < h.count) {
            char* nl = static_cast<char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
            char* stop = nl ? nl : end;
            if (stop > p) {
                size_t len = strnlen(p, static_cast<size_t>(stop - p));
                memmove(out, p, len);
                out[len] = '\0';
                // A literal "\r\n" in the text stands for a real line break.
                char* q = static_cast<char*>(memchr(out, '\\', len));
                while (q && (q = strstr(q, "\\r\\n")) != nullptr) {
                    q[0] = '\r';
                    q[1] = '\n';
                    memmove(q + 2, q + 4, strlen(q + 4) + 1);
                    q += 2;
                    len -= 2;
                }
                last = out;
                out += len + 1;
                ++found;
            }
            p = stop + 1;
        }
        if (found < h.count) {
            errorlog("qvstrings missing text: corrupted record #%d", static_cast<int>(h.id));
            return 1;
        }
        if (!fits_its_callers(h.id, last)) {
            out = first;
            continue;
        }
        index[(*n)++] = {h.id, h.count, first};
    }
    return 0;
}

int read_stringfile(const char* path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return 1;
    }
    // The file in one buffer, read at once, and its records indexed: no
    // allocation a line (a start-up loads some two thousand).
    size_t size = static_cast<size_t>(st.st_size);
    auto* text = static_cast<char*>(malloc(size + 1));
    if (!text) {
        errorlog("malloc failed");
        close(fd);
        return 1;
    }
    size_t got = 0;
    while (got < size) {
        ssize_t r = read(fd, text + got, size - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;                  // what was read is what the file holds
        got += static_cast<size_t>(r);
    }
    close(fd);
    // Records before the first whole one, at most one for every header's worth.
    size_t most = got / sizeof(strings_header);
    auto* index = static_cast<string_record*>(malloc((most ? most : 1) * sizeof(string_record)));
    if (!index) {
        errorlog("malloc failed");
        free(text);
        return 1;
    }
    size_t n = 0;
    int result = cut_strings(text, got, index, &n);
    strings_text = text;
    strings = index;
    strings_count = n;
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
