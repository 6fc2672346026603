// Address text in its normal forms, network matching and the socket options
// of control and data connections.
#include "base/addr.h"

#include "base/log.h"
#include "base/patterns.h"
#include "base/strutil.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <string>
#include <strings.h>

// The text every failed conversion in this file leaves in dest.
static void fail_mask(char* dest, size_t size)
{
    bounded_copy(dest, "*@", size);
}

char* expand_ipv6_mask(const char* text, char* dest, size_t size)
{
    // The ident and its "@" go into the result unchanged, and parsing starts after the last "@",
    // so an ident may itself hold "@".
    const char* at = strrchr(text, '@');
    std::string out = at ? std::string(text, static_cast<size_t>(at - text + 1)) : std::string();
    const char* p = at ? at + 1 : text;

    std::string suffix;
    // Side 0 holds the groups before "::", side 1 those after it. More than eight groups on one
    // side is malformed.
    std::string groups[2][9];           // groups before and after "::"
    int count[2] = {0, 0};
    int side = 0;
    bool have_double = false;
    std::string cur;
    int positions = 0;
    bool complete = false;
    bool cur_started = false;

    // Closes the group in cur. A group never begun is dropped unless allow_empty is set, which a
    // single ":" passes: "1::2" adds no empty group, but ":1" makes a first group "0000". A group
    // without "*" is padded in front to four positions, a bracket class counting as one: "a"
    // becomes "000a" and "[0-9]" becomes "000[0-9]". A group with "*" stays as written.
    auto finish_group = [&](bool allow_empty) {
        if (!cur_started && !allow_empty)
            return true;
        if (count[side] >= 8)
            return false;
        if (!complete && positions < 4)
            cur.insert(0, static_cast<size_t>(4 - positions), '0');
        groups[side][count[side]++] = cur;
        cur.clear();
        positions = 0;
        complete = false;
        cur_started = false;
        return true;
    };

    for (; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        // A "/bits" suffix ends the parse and is appended after the groups as written.
        if (c == '/') {
            suffix = p;
            break;
        }
        if (c == ':') {
            // A second "::" is malformed. The first one closes the group before it, switches to
            // side 1 and skips its second colon.
            if (p[1] == ':') {
                if (have_double)
                    goto bad;
                if (!finish_group(false))
                    goto bad;
                have_double = true;
                side = 1;
                ++p;
                continue;
            }
            if (!finish_group(true))
                goto bad;
            continue;
        }
        cur_started = true;
        if (isxdigit(c) || c == '?') {
            cur += static_cast<char>(tolower(c));
            ++positions;
        } else if (c == '[') {
            const char* close = strchr(p, ']');
            if (!close)
                goto bad;
            // The class is copied whole, up to and including "]". p is then stepped back so that
            // the loop's ++p lands just after "]".
            for (; p <= close; ++p)
                cur += static_cast<char>(tolower(static_cast<unsigned char>(*p)));
            --p;
            ++positions;
        } else if (c == '*') {
            cur += '*';
            complete = true;
        } else {
            goto bad;
        }
    }
    // The last group: one that was begun, or an empty one after a single ":".
    if (cur_started || (p > text && p[-1] == ':' && !(p - 1 > text && p[-2] == ':')))
        if (!finish_group(true))
            goto bad;
    {
        int total = count[0] + count[1];
        // With "::", at least one zero group must be filled in, so more than seven explicit groups
        // is malformed. Example: "user@fe80::1/64" has one group on each side, so six "0000" go
        // between them, giving "user@fe80:0000:0000:0000:0000:0000:0000:0001/64".
        if (have_double && total > 7)
            goto bad;
        std::string addr;
        for (int i = 0; i < count[0]; ++i) {
            if (!addr.empty())
                addr += ':';
            addr += groups[0][i];
        }
        if (have_double) {
            for (int i = 0; i < 8 - total; ++i) {
                if (!addr.empty())
                    addr += ':';
                addr += "0000";
            }
            for (int i = 0; i < count[1]; ++i) {
                addr += ':';
                addr += groups[1][i];
            }
        }
        out += addr;
        out += suffix;
        // The whole result is built in out before dest is touched, so dest may be the same buffer
        // as text. It must fit with its terminator.
        if (out.size() + 1 > size)
            goto bad;
        memcpy(dest, out.c_str(), out.size() + 1);
        return dest;
    }
bad:
    fail_mask(dest, size);
    return dest;
}

char* normalize_ipv6_addr(const char* text, char* dest, size_t size)
{
    // A size of at least 3 keeps room for "*@" and its terminator.
    if (text && dest && size > 2)
        expand_ipv6_mask(text, dest, size);
    return dest;
}

char* normalize_addr(const char* text, char* dest, size_t size)
{
    const char* at = strrchr(text, '@');
    const char* addr = at ? at + 1 : text;
    size_t prefix = static_cast<size_t>(addr - text);
    if (strncasecmp(addr, "::ffff:", 7) == 0 || strchr(addr, ':') == nullptr) {
        const char* rest = strchr(addr, ':') ? addr + 7 : addr;
        size_t rest_len = strlen(rest);
        if (prefix + rest_len + 1 > size) {
            // Addresses come from clients and bouncers: too long is no
            // address, never the end of the connection.
            char shown[LOG_TEXT_SIZE];
            errorlog("Address text too long, taken as none: %s", escape_for_log(shown, sizeof(shown), text));
            fail_mask(dest, size);
            return dest;
        }
        // memmove with the prefix first lets dest be text itself, since the address only moves
        // left.
        memmove(dest, text, prefix);
        memmove(dest + prefix, rest, rest_len + 1);
        return dest;
    }
    return expand_ipv6_mask(text, dest, size);
}

int getnormalizednameinfo(const struct sockaddr* sa, socklen_t len, char* dest, size_t size, char* port,
                          size_t portsize, int flags)
{
    if (size == 0)
        return -1;
    // getnameinfo is given exactly the family's length, so callers may pass the length of a larger
    // buffer such as a sockaddr_storage.
    if (sa->sa_family == AF_INET && len > sizeof(struct sockaddr_in))
        len = sizeof(struct sockaddr_in);
    else if (sa->sa_family == AF_INET6 && len > sizeof(struct sockaddr_in6))
        len = sizeof(struct sockaddr_in6);
    char host[NI_MAXHOST];
    // NI_NUMERICHOST forces a numeric result, so no name lookup is made and normalize_addr
    // receives an address text.
    int res = getnameinfo(sa, len, host, sizeof(host), port, static_cast<socklen_t>(portsize),
                          flags | NI_NUMERICHOST);
    if (res != 0)
        return res;
    normalize_addr(host, dest, size);
    return 0;
}

int ipatoi(const char* part, char delim)
{
    if (!part || *part == '\0' || (delim != '.' && delim != ':'))
        return -3;
    // With '.' a malformed part gives -2, with ':' it gives -3. Parts are decimal below 256 or
    // hexadecimal below 65536.
    int bad = delim == '.' ? -2 : -3;
    int base = delim == '.' ? 10 : 16;
    long limit = delim == '.' ? 256 : 65536;
    bool wildcard = false;
    long value = 0;
    for (const char* p = part; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        // Wildcard characters are skipped, but every other character must still be a valid digit:
        // with '.', "1*" gives -1 and "1x*" gives -2.
        if (strchr("*-?[]", c)) {
            wildcard = true;
            continue;
        }
        int digit;
        if (isdigit(c))
            digit = c - '0';
        else if (base == 16 && isxdigit(c))
            digit = tolower(c) - 'a' + 10;
        else
            return bad;
        // With '.', "300" reaches 300, which is not below 256, so the result is -2. A long run of
        // digits stops growing there instead of overflowing.
        if (value < limit)              // stays above the limit once there
            value = value * base + digit;
    }
    if (wildcard)
        return -1;
    return value < limit ? static_cast<int>(value) : bad;
}

int check_num_ip(const char* host, char delim, int parts)
{
    int slashes = 0;
    for (const char* p = strchr(host, '/'); p && slashes < 2; p = strchr(p + 1, '/'))
        ++slashes;
    size_t addr_len = strcspn(host, "/");
    int wild = 0, tokens = 0;
    const char* p = host;
    const char* end = host + addr_len;
    // With '.' and four parts, "10.*.0.0/16" has one "/", one wildcard part and four parts, giving
    // 114. "10.0" gives 2. "1.2.3.4.5" hands "4.5" to the last part, which fails with -2. An empty
    // part, as in "10..1", gives -3 even with '.'.
    while (tokens < parts) {
        // The last part takes the rest, delimiters and all.
        const char* stop = end;
        if (tokens + 1 < parts) {
            const void* d = memchr(p, delim, static_cast<size_t>(end - p));
            if (d)
                stop = static_cast<const char*>(d);
        }
        char part[256];
        size_t n = static_cast<size_t>(stop - p);
        // Parts of 256 characters or more are malformed without being parsed.
        if (n + 1 > sizeof(part))
            return delim == '.' ? -2 : -3;
        memcpy(part, p, n);
        part[n] = '\0';
        ++tokens;
        int v = ipatoi(part, delim);
        if (v == -2 || v == -3)
            return v;
        if (v == -1)
            ++wild;
        if (stop == end)
            break;
        p = stop + 1;
    }
    return 100 * slashes + 10 * wild + tokens;
}

// Address texts in full form are at most 39 characters, and "/128" more.
constexpr size_t CIDR_TEXT_MAX = 43;

// Reads an optional "/bits" off the text into addr; -1 when malformed.
static int split_bits(const char* text, char* addr, size_t size, int width)
{
    const char* slash = strchr(text, '/');
    size_t n = slash ? static_cast<size_t>(slash - text) : strlen(text);
    if (n + 1 > size)
        return -1;
    memcpy(addr, text, n);
    addr[n] = '\0';
    // Without "/bits", the address stands for one host, the full width.
    if (!slash)
        return width;
    const char* b = slash + 1;
    if (*b == '\0' || !is_numeric(b) || strlen(b) > 3)
        return -1;
    int bits = atoi(b);
    return bits > width ? -1 : bits;
}

int matchcidr(const char* addr, const char* mask, int width)
{
    if (width != 32 && width != 128)
        return 0;
    if (strlen(addr) > CIDR_TEXT_MAX || strlen(mask) > CIDR_TEXT_MAX)
        return 0;
    char a[CIDR_TEXT_MAX + 1], m[CIDR_TEXT_MAX + 1];
    int abits = split_bits(addr, a, sizeof(a), width);
    int mbits = split_bits(mask, m, sizeof(m), width);
    if (abits < 0 || mbits < 0)
        return 0;
    unsigned char ab[16], mb[16];
    int family = width == 32 ? AF_INET : AF_INET6;
    // inet_pton takes only plain numeric addresses, so masks with wildcards or classes never match
    // here.
    if (inet_pton(family, a, ab) != 1 || inet_pton(family, m, mb) != 1)
        return 0;
    if (mbits == 0)
        return 1;
    // The whole range the address names must lie inside the mask's network.
    if (abits < mbits)
        return 0;
    int full = mbits / 8, rest = mbits % 8;
    if (memcmp(ab, mb, static_cast<size_t>(full)) != 0)
        return 0;
    if (rest) {
        unsigned char bitmask = static_cast<unsigned char>(0xff << (8 - rest));
        if ((ab[full] & bitmask) != (mb[full] & bitmask))
            return 0;
    }
    return 1;
}

int match_ident(const char* ident, const char* pattern)
{
    // As with hidden files in shell globs, an ident starting with "." needs a pattern that also
    // starts with ".".
    if (ident[0] == '.' && pattern[0] != '.')
        return 0;
    return glob_pattern_match(ident, pattern);
}

// The ident before the last "@" (cut to IDENT_PATTERN_MAX; "*" without one)
// into ident; the address after it is returned.
static const char* split_ident(const char* text, char* ident, size_t size)
{
    const char* at = strrchr(text, '@');
    if (!at) {
        bounded_copy(ident, "*", size);
        return text;
    }
    size_t n = static_cast<size_t>(at - text);
    if (n > IDENT_PATTERN_MAX)
        n = IDENT_PATTERN_MAX;
    // Besides the pattern limit, the ident is cut to what the caller's buffer holds with its
    // terminator.
    if (n + 1 > size)
        n = size - 1;
    memcpy(ident, text, n);
    ident[n] = '\0';
    return at + 1;
}

int matchidentcidr(const char* client, const char* mask, int width)
{
    char client_ident[IDENT_PATTERN_MAX + 1], mask_ident[IDENT_PATTERN_MAX + 1];
    const char* client_addr = split_ident(client, client_ident, sizeof(client_ident));
    const char* mask_addr = split_ident(mask, mask_ident, sizeof(mask_ident));
    // The ident is tested first, and the addresses are compared only when it matches.
    if (!match_ident(client_ident, mask_ident))
        return 0;
    return matchcidr(client_addr, mask_addr, width);
}

void qv_set_proto_options(int sock, int lowdelay, int bulk, int family)
{
    int on = 1;
    // IP_TOS is set only on IPv4 sockets. When both are asked for, bulk's throughput class wins
    // over low delay.
    if (family == AF_INET && (lowdelay || bulk)) {
        int tos = bulk ? IPTOS_THROUGHPUT : IPTOS_LOWDELAY;
        if (setsockopt(sock, IPPROTO_IP, IP_TOS, &tos, sizeof(tos)) < 0)
            errorlog("error setting IP_TOS: %s", strerror(errno));
    }
    // Nagle's algorithm is turned off only for low delay, while keepalive is set on every socket.
    // Each failure is logged, and the socket is still used.
    if (lowdelay && setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) < 0)
        errorlog("error setting TCP_NODELAY: %s", strerror(errno));
    if (setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) < 0)
        errorlog("error setting SO_KEEPALIVE: %s", strerror(errno));
}
