// Bounded copies and formatted writes into fixed-size fields, number and
// white-space formatting shared by the whole daemon.
#include "base/strutil.h"

#include "base/ending.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>

// The copy includes the terminator, so "abc" needs a dest_size of 4. The file and line come from
// the macro and name the caller in the failure report.
void qv_strcpy_internal(const char* file, int line, char* dest, const char* src, size_t dest_size)
{
    size_t srclen = strlen(src);
    if (!(srclen + 1 <= dest_size))
        my_assert_fail("srclen + 1 <= dest_size", file, line, "qv_strcpy_internal");
    memcpy(dest, src, srclen + 1);
}

void qv_strcat_internal(const char* file, int line, char* dest, const char* src, size_t dest_size)
{
    // An empty src returns before dest is measured, so dest is not read in that case.
    size_t srclen = strlen(src);
    if (srclen == 0)
        return;
    size_t destlen = strlen(dest);
    if (!(srclen + destlen + 1 <= dest_size))
        my_assert_fail("srclen + destlen + 1 <= dest_size", file, line, "qv_strcat_internal");
    memcpy(dest + destlen, src, srclen + 1);
}

int qv_sprintf_internal(const char* file, int line, char* dest, size_t dest_size, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int res = vsnprintf(dest, dest_size, fmt, ap);
    va_end(ap);
    // Both checks run after vsnprintf has written. An empty result (such as "%s" of "") fails the
    // first check, and a cut result fails the second.
    if (!(res > 0))
        my_assert_fail("res > 0", file, line, "qv_sprintf_internal");
    if (!((size_t) res + 1 <= dest_size))
        my_assert_fail("(size_t) res + 1 <= dest_size", file, line, "qv_sprintf_internal");
    return res;
}

int qv_trunc_sprintf_internal(const char* file, int line, char* dest, size_t dest_size, const char* fmt,
                              ...)
{
    va_list ap;
    va_start(ap, fmt);
    int res = vsnprintf(dest, dest_size, fmt, ap);
    va_end(ap);
    // Only an empty result is refused. A cut text stays cut and the full length is returned, so
    // "hello" into 4 bytes leaves "hel" and returns 5.
    if (!(res > 0))
        my_assert_fail("res > 0", file, line, "qv_trunc_sprintf_internal");
    return res;
}

char* qv_strdup_internal(const char* file, int line, const char* src)
{
    char* ret = strdup(src);
    if (!(ret != nullptr))
        my_assert_fail("ret != ((void *)0)", file, line, "qv_strdup_internal");
    return ret;
}

void bounded_copy(char* dest, const char* src, size_t size)
{
    if (size == 0)
        return;
    // strnlen stops at size - 1, so src is never read past the part that can fit: "hello" with
    // size 4 gives "hel".
    size_t n = strnlen(src, size - 1);
    memcpy(dest, src, n);
    dest[n] = '\0';
}

void bounded_append(char* dest, const char* src, size_t size)
{
    if (*src == '\0')
        return;
    size_t destlen = strlen(dest);
    // The room left is size minus dest's length, which is why dest must already be shorter than
    // size.
    bounded_copy(dest + destlen, src, size - destlen);
}

int sized_copy(char* dest, const char* src, size_t size)
{
    size_t n = strlen(src);
    // The terminator needs a byte too, so "abc" fits only when size is 4 or more.
    if (n >= size)
        return 0;
    memcpy(dest, src, n + 1);
    return 1;
}

int sized_append(char* dest, const char* src, size_t size)
{
    // strnlen is bounded by size, so a dest with no terminator within size is refused rather than
    // read further.
    size_t have = strnlen(dest, size);
    if (have == size)
        return 0;
    return sized_copy(dest + have, src, size - have);
}

int sized_vformat(char* dest, size_t size, const char* fmt, va_list ap)
{
    if (size == 0)
        return 0;
    // Measured first: a text that does not fit must leave dest whole.
    va_list copy;
    // The argument list is walked twice, once to measure and once to write, so the measurement
    // uses a copy.
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n < 0 || static_cast<size_t>(n) >= size)
        return 0;
    vsnprintf(dest, size, fmt, ap);
    return 1;
}

void wipe_secret(char* text)
{
    // Every byte before the terminator becomes zero, leaving an empty text. A null text is
    // skipped.
    if (text)
        explicit_bzero(text, strlen(text));
}

void wipe_secret(void* buf, size_t size)
{
    explicit_bzero(buf, size);
}

int commafmt(char* buf, size_t size, uint64_t value)
{
    if (size < 2) {
        if (size == 1)
            buf[0] = '\0';
        return 0;
    }
    // Written backwards from the terminator, then moved to the front.
    char* p = buf + size - 1;
    *p = '\0';
    int digits = 0;
    do {
        // For 1234567 the digits go in from the right, with a comma before the 4th and 7th, giving
        // "1,234,567". That is 9 characters, so size must be at least 10. Each write first checks
        // p against buf, and a text that would reach buf[0] is refused with an empty buffer.
        if (digits > 0 && digits % 3 == 0) {
            if (p == buf) {
                buf[0] = '\0';
                return 0;
            }
            *--p = ',';
        }
        if (p == buf) {
            buf[0] = '\0';
            return 0;
        }
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
        ++digits;
    } while (value != 0);
    size_t len = static_cast<size_t>(buf + size - 1 - p);
    // The source and destination overlap when the text nearly fills the buffer, hence memmove.
    memmove(buf, p, len + 1);
    return static_cast<int>(len);
}

void trim_inplace(char* s)
{
    char* out = s;
    const char* in = s;
    // Leading white space is skipped. An inner run becomes one blank only if more text follows, so
    // trailing space disappears: "  a \t b  " becomes "a b". out never runs ahead of in.
    while (*in && isspace(static_cast<unsigned char>(*in)))
        ++in;
    while (*in) {
        if (isspace(static_cast<unsigned char>(*in))) {
            while (*in && isspace(static_cast<unsigned char>(*in)))
                ++in;
            if (*in)
                *out++ = ' ';
        } else {
            *out++ = *in++;
        }
    }
    *out = '\0';
}

char* trim(char* s)
{
    if (s)
        trim_inplace(s);
    return s;
}

// Length of the well-formed UTF-8 character at p (n bytes there) when its
// code point is U+00A0 or above; 0 for anything else, overlong forms,
// surrogates and the C1 controls among them.
static size_t printable_utf8_length(const unsigned char* p, size_t n)
{
    // The bytes c2 a9 decode to U+00A9 and are kept. The bytes c2 85 decode to U+0085, below the
    // 0xa0 floor, and return 0. The floors 0x800 and 0x10000 reject overlong three- and four-byte
    // forms.
    size_t len;
    unsigned cp, least;
    if (p[0] >= 0xc2 && p[0] <= 0xdf) {
        len = 2;
        cp = p[0] & 0x1fu;
        least = 0xa0;
    } else if (p[0] >= 0xe0 && p[0] <= 0xef) {
        len = 3;
        cp = p[0] & 0x0fu;
        least = 0x800;
    } else if (p[0] >= 0xf0 && p[0] <= 0xf4) {
        len = 4;
        cp = p[0] & 0x07u;
        least = 0x10000;
    } else {
        return 0;
    }
    if (n < len)
        return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xc0) != 0x80)
            return 0;
        cp = cp << 6 | (p[i] & 0x3fu);
    }
    if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return len;
}

const char* escape_for_log(char* out, size_t size, const char* text, size_t len)
{
    static constexpr char cut_mark[] = "\\...";
    static constexpr char hex[] = "0123456789abcdef";
    // sizeof(cut_mark) counts its terminator, making 5 bytes, so any smaller size gets only an
    // empty text.
    if (size < sizeof(cut_mark)) {
        if (size > 0)
            out[0] = '\0';
        return out;
    }
    auto p = reinterpret_cast<const unsigned char*>(text);
    // The mark and the terminator always fit after what room allows.
    size_t room = size - sizeof(cut_mark);
    size_t in = 0, n = 0;
    while (in < len) {
        char piece[4];
        const char* from = piece;
        size_t take = 1, width = 1;
        unsigned c = p[in];
        // A printable UTF-8 character is copied whole. Any other byte is handled alone, so byte
        // 0x1b becomes "\x1b", four bytes wide.
        if (size_t u = c >= 0x80 ? printable_utf8_length(p + in, len - in) : 0) {
            from = text + in;
            take = width = u;
        } else if (c == '\\') {
            piece[0] = piece[1] = '\\';
            width = 2;
        } else if (c < 0x20 || c >= 0x7f) {
            piece[0] = '\\';
            piece[1] = 'x';
            piece[2] = hex[c >> 4];
            piece[3] = hex[c & 0xf];
            width = 4;
        } else {
            piece[0] = static_cast<char>(c);
        }
        // A piece is written whole or not at all, so no character or escape is split. With
        // LOG_TEXT_SIZE at 1029, room is 1024: exactly 256 input bytes escaped four wide.
        if (in + take > LOG_TEXT_MAX || n + width > room)
            break;
        memcpy(out + n, from, width);
        n += width;
        in += take;
    }
    if (in < len) {
        memcpy(out + n, cut_mark, sizeof(cut_mark) - 1);
        n += sizeof(cut_mark) - 1;
    }
    out[n] = '\0';
    return out;
}

const char* escape_for_log(char* out, size_t size, const char* text)
{
    return escape_for_log(out, size, text, strlen(text));
}

int is_ip(const char* text)
{
    struct addrinfo hints {};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    struct addrinfo* res = nullptr;
    // AI_NUMERICHOST forbids name lookup, so only an IPv4 or IPv6 address literal succeeds.
    if (getaddrinfo(text, nullptr, &hints, &res) != 0)
        return 0;
    freeaddrinfo(res);
    return 1;
}

int is_numeric(const char* text)
{
    // An empty text counts as numeric, but a sign or a blank does not.
    for (; *text; ++text)
        if (!isdigit(static_cast<unsigned char>(*text)))
            return 0;
    return 1;
}

int string_has_no_null(const char* buf, size_t size)
{
    return memchr(buf, '\0', size) == nullptr ? 1 : 0;
}

void strrep(char* text, char from, char to)
{
    for (; *text; ++text)
        if (*text == from)
            *text = to;
}

std::uint64_t fnv1a_64(const void* bytes, size_t len)
{
    // These are the standard FNV-1a 64-bit offset basis and prime. Each byte is XORed in before
    // the multiply, and empty input returns the basis.
    std::uint64_t h = 0xcbf29ce484222325ull;
    auto p = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < len; ++i) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}
