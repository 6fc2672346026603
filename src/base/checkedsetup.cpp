// Records of checked set-ups: one file per record, named by a hash of its
// bytes and compared whole when found, in a folder whose parents are trusted
// and which, with its files, belongs to root and nobody else may write.
#include "base/checkedsetup.h"

#include "base/fileio.h"
#include "base/strutil.h"
#include "base/unique_fd.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

static const char CHECKED_MAGIC[8] = {'q', 'v', 'c', 'h', 'e', 'c', 'k', '1'};

void checked_setup_start(checked_setup* r)
{
    *r = checked_setup{};
    memcpy(r->magic, CHECKED_MAGIC, sizeof(r->magic));
}

void checked_add_file(checked_setup* r, const struct stat* st)
{
    if (r->files_used >= CHECKED_FILES) {
        r->text_len = CHECKED_TEXT_OVERFLOW;
        return;
    }
    file_identity& f = r->files[r->files_used++];
    if (!st)
        return;
    f.dev = st->st_dev;
    f.ino = st->st_ino;
    f.size = st->st_size;
    f.mtime_ns = static_cast<std::int64_t>(st->st_mtim.tv_sec) * 1000000000 + st->st_mtim.tv_nsec;
    f.ctime_ns = static_cast<std::int64_t>(st->st_ctim.tv_sec) * 1000000000 + st->st_ctim.tv_nsec;
    f.mode = st->st_mode;
    f.uid = st->st_uid;
}

void checked_add_text(checked_setup* r, const char* text)
{
    if (r->text_len == CHECKED_TEXT_OVERFLOW)
        return;
    // A tag byte keeps an unset value ("-") apart from an empty one ("=").
    size_t len = text ? strlen(text) : 0;
    if (len + 2 > CHECKED_TEXT_LEN - r->text_len) {
        r->text_len = CHECKED_TEXT_OVERFLOW;
        return;
    }
    char* p = r->text + r->text_len;
    *p++ = text ? '=' : '-';
    if (text)
        memcpy(p, text, len);
    p[len] = '\0';
    r->text_len += static_cast<std::uint32_t>(len + 2);
}

void checked_add_content(checked_setup* r, const void* bytes, size_t len)
{
    char text[32];
    snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(fnv1a_64(bytes, len)));
    checked_add_text(r, text);
}

static int usable(const checked_setup* r)
{
    return r->text_len != CHECKED_TEXT_OVERFLOW && memcmp(r->magic, CHECKED_MAGIC, sizeof(r->magic)) == 0;
}

// The name only spreads records over files; the comparison of the whole
// record decides.
static void record_name(const checked_setup* r, char* name, size_t size)
{
    snprintf(name, size, "setup-%016llx", static_cast<unsigned long long>(fnv1a_64(r, sizeof(*r))));
}

// Root's, of the given type, and writable by no one else.
static int root_only(int fd, mode_t type, struct stat* st)
{
    return fstat(fd, st) == 0 && (st->st_mode & S_IFMT) == type && st->st_uid == 0 &&
           (st->st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

static unique_fd open_folder(const char* dir)
{
    unique_fd d(::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (d.fd >= 0 && !root_only(d.fd, S_IFDIR, &st)) {
        d.reset();
        errno = EPERM;
    }
    return d;
}

int setup_was_checked(const char* dir, const checked_setup* r)
{
    if (!usable(r))
        return 0;
    unique_fd d = open_folder(dir);
    if (d.fd < 0)
        return 0;
    char name[32];
    record_name(r, name, sizeof(name));
    unique_fd f(::openat(d.fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (f.fd < 0 || !root_only(f.fd, S_IFREG, &st) || st.st_size != static_cast<off_t>(sizeof(checked_setup)))
        return 0;
    checked_setup stored;
    if (read_full(f.fd, &stored, sizeof(stored)) != static_cast<ssize_t>(sizeof(stored)))
        return 0;
    return memcmp(&stored, r, sizeof(stored)) == 0;
}

// Set-ups change (a renewed certificate, a new build) and their old records
// are never looked up again: past this many files the folder starts afresh,
// and the set-ups in use are checked once more and remembered anew.
constexpr int CHECKED_RECORDS_MAX = 64;

static void prune_folder(int dirfd)
{
    unique_fd fd(::dup(dirfd));
    DIR* d = adopt_as_dir(fd);
    if (!d)
        return;
    int count = 0;
    while (const dirent* e = readdir(d))
        count += strncmp(e->d_name, "setup-", 6) == 0;
    if (count >= CHECKED_RECORDS_MAX) {
        rewinddir(d);
        while (const dirent* e = readdir(d))
            if (strncmp(e->d_name, "setup-", 6) == 0)
                (void) ::unlinkat(dirfd, e->d_name, 0);  // one left over costs only a check
    }
    closedir(d);
}

int remember_checked_setup(const char* dir, const checked_setup* r)
{
    if (!usable(r)) {
        errno = EINVAL;
        return -1;
    }
    if (::mkdir(dir, 0700) < 0 && errno != EEXIST)
        return -1;
    unique_fd d = open_folder(dir);
    if (d.fd < 0)
        return -1;
    prune_folder(d.fd);
    char name[32];
    char temp[48];
    record_name(r, name, sizeof(name));
    snprintf(temp, sizeof(temp), "%s.%ld", name, static_cast<long>(getpid()));
    unique_fd f(::openat(d.fd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (f.fd < 0)
        return -1;
    // Written under a name of its own and renamed once whole: a reader sees
    // no record or a complete one.
    if (write_full(f.fd, r, sizeof(*r)) < 0 || ::renameat(d.fd, temp, d.fd, name) < 0) {
        int saved_errno = errno;
        (void) ::unlinkat(d.fd, temp, 0);  // best effort: the write already failed
        errno = saved_errno;
        return -1;
    }
    return 0;
}
