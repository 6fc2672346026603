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

void qv_strcpy_internal(const char* file, int line, char* dest, const char* src, size_t dest_size)
{
    size_t srclen = strlen(src);
    if (!(srclen + 1 <= dest_size))
        my_assert_fail("srclen + 1 <= dest_size", file, line, "qv_strcpy_internal");
    memcpy(dest, src, srclen + 1);
}

void qv_strcat_internal(const char* file, int line, char* dest, const char* src, size_t dest_size)
{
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
    size_t n = strnlen(src, size - 1);
    memcpy(dest, src, n);
    dest[n] = '\0';
}

void bounded_append(char* dest, const char* src, size_t size)
{
    if (*src == '\0')
        return;
    size_t destlen = strlen(dest);
    bounded_copy(dest + destlen, src, size - destlen);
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
    memmove(buf, p, len + 1);
    return static_cast<int>(len);
}

void trim_inplace(char* s)
{
    char* out = s;
    const char* in = s;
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

int is_ip(const char* text)
{
    struct addrinfo hints {};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(text, nullptr, &hints, &res) != 0)
        return 0;
    freeaddrinfo(res);
    return 1;
}

int is_numeric(const char* text)
{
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
