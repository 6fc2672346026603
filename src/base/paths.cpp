// Path resolution and helpers. A client's path is folded as text against the
// user's root so no sequence of "..", "." and slashes can climb out of it.
#include "base/paths.h"

#include "base/ending.h"
#include "base/state.h"
#include "base/strutil.h"
#include "base/unique_fd.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

char* attach(char* result, const char* dir, const char* name)
{
    char* p = result;
    if (dir[0] != '\0' && strcmp(dir, ".") != 0) {
        size_t n = strlen(dir);
        memcpy(p, dir, n);
        p += n;
        if (dir[n - 1] != '/')
            *p++ = '/';
    }
    size_t m = strlen(name);
    memcpy(p, name, m);
    p += m;
    *p = '\0';
    return p;
}

static void replace_all(char* s, const char* from, const char* to)
{
    size_t flen = strlen(from), tlen = strlen(to);
    char* p;
    while ((p = strstr(s, from)) != nullptr)
        memmove(p + tlen, p + flen, strlen(p + flen) + 1), memcpy(p, to, tlen);
}

// Folds "//", "/./" and ".." as text, never removing anything of home.
static void fold_path(char* work)
{
    // A final "." or ".." is folded like one inside the path, so a trailing
    // ".." cannot leave the user's root.
    size_t wl = strlen(work);
    if ((wl >= 2 && strcmp(work + wl - 2, "/.") == 0) || (wl >= 3 && strcmp(work + wl - 3, "/..") == 0))
        strcat(work, "/");

    replace_all(work, "//", "/");
    replace_all(work, "/./", "/");

    size_t homelen = strlen(home);
    while (homelen > 0 && home[homelen - 1] == '/')
        --homelen;
    char* dots;
    while ((dots = strstr(work, "/../")) != nullptr) {
        size_t P = static_cast<size_t>(dots - work);
        const char* rest = dots + 3;
        size_t D = homelen;
        for (size_t i = P; i > 0; --i) {
            if (work[i - 1] == '/') {
                if (i - 1 > D)
                    D = i - 1;
                break;
            }
        }
        if (D <= P)
            memmove(work + D, rest, strlen(rest) + 1);
        else
            work[P] = '\0';
    }

    size_t len = strlen(work);
    while (len > 1 && work[len - 1] == '/')
        work[--len] = '\0';
}

static int qv_readlink(char* path, path_buf& result);

int qv_real_path(const char* path, path_buf& result, int resolve_links)
{
    symlinkcount = 0;
    result.clear();
    const char* base = currentdir;
    if (path[0] == '/') {
        while (*path == '/')
            ++path;
        base = home;
    }
    // Room for base, "/", the path and the "/" the folding may append.
    char work[3 * PATH_BUF_SIZE + 4];
    if (strlen(base) + strlen(path) + 3 > sizeof(work)) {
        errno = ENAMETOOLONG;
        return 0;
    }
    attach(work, base, path);

    if (resolve_links) {
        // Folded before the links are read too: the kernel would otherwise
        // take a ".." past home to a link that lies above it.
        fold_path(work);
        path_buf resolved;
        // A folded path that long is one the system would refuse as well.
        if (strlen(work) >= PATH_BUF_SIZE || !qv_readlink(work, resolved)) {
            errno = ENAMETOOLONG;
            return 0;
        }
        strcpy(work, resolved);
    }
    fold_path(work);

    if (!result.assign(work)) {
        errno = ENAMETOOLONG;
        return 0;
    }
    return 1;
}

// Links one resolution follows before it gives up on a loop.
constexpr int SYMLINK_LIMIT = 20;

// Components between from and to that are neither empty, "." nor "..": the
// ones the walk below reads one by one exactly as the kernel looks them up.
static bool plain_components(const char* from, const char* to)
{
    const char* c = from;
    for (const char* p = from; p <= to; ++p) {
        if (p != to && *p != '/')
            continue;
        size_t n = static_cast<size_t>(p - c);
        if (n == 0 || (n == 1 && c[0] == '.') || (n == 2 && c[0] == '.' && c[1] == '.'))
            return false;
        c = p + 1;
    }
    return true;
}

// Whether path up to end is there with no symbolic link anywhere on it, in
// one call: where readlink would find no link at each of its prefixes. Any
// failure (a link, a missing part, no search right, an older kernel) says no.
static bool no_link_along(const char* path, const char* end)
{
    char parent[PATH_BUF_SIZE];
    size_t n = static_cast<size_t>(end - path);
    if (n == 0 || n >= sizeof(parent))
        return false;
    memcpy(parent, path, n);
    parent[n] = '\0';
    struct open_how how {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    unique_fd fd(static_cast<int>(syscall(SYS_openat2, AT_FDCWD, parent, &how, sizeof(how))));
    return static_cast<bool>(fd);
}

// Resolves every symbolic link along an absolute path shorter than
// PATH_BUF_SIZE; path is changed in place. 0 when a link's text makes the
// path too long (result then holds a part), else 1.
static int qv_readlink(char* path, path_buf& result)
{
    result.clear();
    (void) result.assign("/");
    size_t plen = strlen(path);
    if (plen > 0 && path[plen - 1] == '/')
        path[plen - 1] = '\0';
    const char* t = path[0] == '/' ? path + 1 : path;

    path_buf w;
    if (!w.assign(t))
        return 0;
    // The directories above the last component are usually plain ones: the
    // walk below would read each of them as no link. One look that fails on
    // any link along them stands for those reads, and the walk takes over
    // from the last component; anything else it finds, it walks as ever.
    const char* last = strrchr(t, '/');
    if (path[0] == '/' && last && plain_components(t, last) && no_link_along(path, last)) {
        size_t parent_len = static_cast<size_t>(last - path);
        memcpy(result.text, path, parent_len);
        result.text[parent_len] = '/';
        result.text[parent_len + 1] = '\0';
        (void) w.assign(last + 1);
    }
    char* q = strchr(w.text, '/');
    char rest[PATH_BUF_SIZE];
    bool have_rest = false;
    if (q) {
        *q = '\0';
        strcpy(rest, q + 1);      // a tail of w, so it fits
        have_rest = true;
    }

    while (w.text[0] != '\0') {
        if (!result.append(w))
            return 0;
        char link[PATH_BUF_SIZE + 1];
        ssize_t n = readlink(result, link, PATH_BUF_SIZE);
        if (n < 0) {
            if (!result.append("/"))
                return 0;
            if (!have_rest)
                break;
            (void) w.assign(rest);
        } else {
            link[n] = '\0';
            ++symlinkcount;
            if (link[0] == '/') {
                // Checked before the fresh walk: a link in the first component
                // would otherwise recurse before any limit test is reached.
                if (symlinkcount > SYMLINK_LIMIT) {
                    (void) result.assign("/toomanysymlinks");
                    break;
                }
                if (!qv_readlink(link, result))
                    return 0;
                if (!have_rest)
                    break;
                (void) w.assign(rest);
            } else {
                // The link's text and what followed it.
                if (!w.assign(link) || (have_rest && (!w.append("/") || !w.append(rest))))
                    return 0;
                // Drop the link's own component, keeping the "/" before it.
                size_t rl = strlen(result);
                while (rl > 1 && result.text[rl - 1] != '/')
                    result.text[--rl] = '\0';
            }
        }
        if (w.text[0] == '\0')
            break;
        if (symlinkcount > SYMLINK_LIMIT) {
            (void) result.assign("/toomanysymlinks");
            break;
        }
        replace_all(w.text, "//", "/");
        q = strchr(w.text, '/');
        if (q) {
            *q = '\0';
            strcpy(rest, q + 1);
            have_rest = true;
        } else {
            have_rest = false;
        }
    }
    return 1;
}

// The user's root is the directory of his passwd entry: the login sets home from it.
const char* strip_homedir(const char* path)
{
    const char* dir = home;
    if (strcmp(dir, "/") == 0)
        return path;
    size_t n = strlen(dir);
    // Whole components only: "/site2/x" is not inside the home "/site".
    if (strncmp(path, dir, n) != 0 || (path[n] != '\0' && path[n] != '/' && dir[n - 1] != '/'))
        return path;
    return path[n] == '\0' ? "/" : path + n;
}

int open_no_links(const char* path, int flags)
{
    if (path[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    unique_fd dir(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0)
        return -1;
    const char* p = path;
    for (;;) {
        while (*p == '/')
            ++p;
        size_t n = strcspn(p, "/");
        char part[NAME_MAX + 1];
        if (n > NAME_MAX) {
            errno = ENAMETOOLONG;
            return -1;
        }
        // The root itself, or a path ending in "/": the directory reached is the object.
        if (n == 0) {
            memcpy(part, ".", 2);
        } else {
            memcpy(part, p, n);
            part[n] = '\0';
        }
        p += n;
        const char* rest = p;
        while (*rest == '/')
            ++rest;
        bool last = *rest == '\0';
        int fd = openat(dir.fd, part, last ? flags | O_NOFOLLOW | O_CLOEXEC : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int saved = errno;
        dir.reset();
        errno = saved;
        if (fd < 0 || last)
            return fd;
        dir.reset(fd);
    }
}

int open_parent_no_links(const char* path, const char** name)
{
    char parent[PATH_BUF_SIZE];
    if (!sized_copy(parent, path, sizeof(parent))) {
        errno = ENAMETOOLONG;
        return -1;
    }
    char* slash = strrchr(parent, '/');
    if (!slash || !slash[1]) {
        errno = EINVAL;
        return -1;
    }
    *name = path + (slash - parent) + 1;
    slash[slash == parent ? 1 : 0] = '\0';
    return open_no_links(parent, O_RDONLY | O_DIRECTORY);
}

DIR* reopen_dir(int dirfd)
{
    unique_fd fd(openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return adopt_as_dir(fd);
}

// The removal of delete_files over the stream, which it closes: one
// descriptor a level.
static int delete_below(DIR* d)
{
    int fd = ::dirfd(d);
    int result = 0;
    while (struct dirent* de = readdir(d)) {
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0)
            continue;
        struct stat st;
        if (fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            result = 1;
            break;
        }
        if (S_ISLNK(st.st_mode))
            continue;
        if (S_ISDIR(st.st_mode)) {
            unique_fd sub(openat(fd, de->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (DIR* below = adopt_as_dir(sub))
                (void) delete_below(below);   // whatever is left makes the removal fail below
            if (unlinkat(fd, de->d_name, AT_REMOVEDIR) != 0) {
                result = 1;
                break;
            }
        } else if (unlinkat(fd, de->d_name, 0) != 0) {
            result = 1;
            break;
        }
    }
    closedir(d);
    return result;
}

int delete_files(int dirfd)
{
    DIR* d = reopen_dir(dirfd);
    return d ? delete_below(d) : 1;
}
