// The ident@host masks of user files, matched at connection time.
#include "accounts/ipmask.h"

#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/addr.h"
#include "base/log.h"
#include "base/patterns.h"
#include "base/state.h"
#include "base/strutil.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <string>
#include <strings.h>

static int ident_matches(const char* ident, const char* pattern)
{
    if (ident[0] == '.' && pattern[0] != '.')
        return 0;
    return glob_pattern_match(ident, pattern);
}

// Splits a mask at its last "@" and brings the host part to its matching form.
static void split_mask(const char* mask, char* ident, size_t isize, char* host, size_t hsize)
{
    const char* at = strrchr(mask, '@');
    if (at) {
        size_t n = static_cast<size_t>(at - mask);
        if (n > 87)
            n = 87;
        if (n + 1 > isize)
            n = isize - 1;
        memcpy(ident, mask, n);
        ident[n] = '\0';
    } else {
        bounded_copy(ident, "*", isize);
    }
    // A mask ending in "." or ":" stands for everything below it.
    char raw[168];
    qv_strcpy(raw, at ? at + 1 : mask, sizeof(raw));
    size_t len = strlen(raw);
    if (len > 0 && (raw[len - 1] == '.' || raw[len - 1] == ':'))
        bounded_append(raw, "*", sizeof(raw));
    if (strchr(raw, ':')) {
        normalize_addr(raw, host, hsize);
    } else {
        qv_strcpy(host, raw, hsize);
        for (char* p = host; *p; ++p)
            *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    }
}

// 1 admitted, -1 denied by a deny mask, 0 no mask of ug matched.
// XXX: a first mask "!" followed by a path (a file of further masks) is not
// read yet; such a mask matches nothing.
static int check_user_ip_list(const char* host, const char* addr, const char* ident)
{
    char host_ci[254];
    bounded_copy(host_ci, host, sizeof(host_ci));
    for (char* p = host_ci; *p; ++p)
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));

    for (user_ip* ip = ug.ip_list; ip; ip = ip->next) {
        char identpat[88], hostmask[168];
        split_mask(ip->text, identpat, sizeof(identpat), hostmask, sizeof(hostmask));
        if (!ident_matches(ident, identpat))
            continue;
        if (ip->kind == USER_IP_HOST) {
            if (host_ci[0] == '.' && hostmask[0] != '.')
                continue;
            if (glob_pattern_match(host_ci, hostmask))
                return 1;
            continue;
        }
        int width = strchr(hostmask, ':') ? 128 : 32;
        if (matchcidr(addr, hostmask, width) || glob_pattern_match(addr, hostmask))
            return 1;
    }
    return 0;
}

int validip(const char* host, const char* addr, const char* ident)
{
    char dir[4096];
    qv_sprintf(dir, sizeof(dir), "%s/users", datapath);
    DIR* d = opendir(dir);
    if (!d)
        return 0;
    int found = 0;
    while (!found) {
        struct dirent* de = readdir(d);
        if (!de)
            break;
        if (invaliduser(de->d_name, 1) != 0)
            continue;
        if (load_userfile(de->d_name) != 0)
            continue;
        if (check_user_ip_list(host, addr, ident) == 1)
            found = 1;
    }
    closedir(d);
    return found;
}
