// Whole reads and writes on descriptors.
#include "base/fileio.h"

#include "base/self.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

int write_full(int fd, const void* buf, size_t len)
{
    auto p = static_cast<const char*>(buf);
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = EIO;            // a write that moves nothing would loop forever
        if (n <= 0)
            return -1;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

ssize_t read_full(int fd, void* buf, size_t len)
{
    auto p = static_cast<char*>(buf);
    size_t got = 0;
    while (got < len) {
        ssize_t n = ::read(fd, p + got, len - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// Reads the file again at most a few times, until a read agrees with the
// one before it; *n and buf hold the last read. 0, or -1.
static int settle_read(int fd, char* buf, ssize_t* n, size_t len)
{
    constexpr int READS = 4;
    char* again = static_cast<char*>(malloc(len + 1));
    if (!again)
        return -1;
    int result = 0;
    for (int i = 0; i < READS; ++i) {
        ssize_t m = lseek(fd, 0, SEEK_SET) == 0 ? read_full(fd, again, len) : -1;
        if (m < 0) {
            result = -1;
            break;
        }
        int same = m == *n && memcmp(again, buf, static_cast<size_t>(m)) == 0;
        memcpy(buf, again, static_cast<size_t>(m));
        *n = m;
        if (same)
            break;
    }
    free(again);
    return result;
}

int read_whole_file(const char* path, char** text, size_t* len, bool regular_only, bool shared)
{
    *text = nullptr;
    *len = 0;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | (regular_only ? O_NONBLOCK : 0));
    if (fd < 0)
        return 1;
    struct stat st;
    int step = 0;
    char* buf = nullptr;
    ssize_t n = 0;
    int unguarded = shared && flock(fd, LOCK_SH | LOCK_NB) != 0;
    if (fstat(fd, &st) < 0)
        step = 2;
    else if (regular_only && !S_ISREG(st.st_mode))
        step = 6;
    else if (st.st_size == 0)
        step = 3;
    if (step == 0) {
        *len = static_cast<size_t>(st.st_size);
        buf = static_cast<char*>(malloc(*len + 1));
        if (!buf)
            step = 4;
    }
    if (step == 0) {
        n = read_full(fd, buf, *len);
        if (n < 0)
            step = 5;
    }
    if (step == 0 && unguarded && settle_read(fd, buf, &n, *len) != 0)
        step = 5;
    int saved = errno;          // the cause, past the close
    ::close(fd);
    errno = saved;
    if (step != 0) {
        free(buf);
        return step;
    }
    buf[n] = '\0';
    *text = buf;
    *len = static_cast<size_t>(n);
    return 0;
}

int read_record_at(int fd, void* rec, size_t len, off_t off)
{
    auto p = static_cast<char*>(rec);
    size_t got = 0;
    while (got < len) {
        ssize_t n = ::pread(fd, p + got, len - got, off + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            return 0;
        got += static_cast<size_t>(n);
    }
    return 1;
}

int write_record_at(int fd, const void* rec, size_t len, off_t off)
{
    auto p = static_cast<const char*>(rec);
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::pwrite(fd, p + done, len - done, off + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = EIO;
        if (n <= 0)
            return -1;
        done += static_cast<size_t>(n);
    }
    return 0;
}

int append_whole(int fd, const void* buf, size_t len)
{
    auto p = static_cast<const char*>(buf);
    off_t start = -1;                   // where this append began, once known
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::write(fd, p + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = EIO;
        if (n <= 0) {
            int saved = errno;
            if (start >= 0)
                (void) ftruncate(fd, start);   // best effort: the append is lost either way
            errno = saved;
            return -1;
        }
        if (start < 0) {
            // O_APPEND put these bytes at the end, and the offset is now past them.
            off_t at = lseek(fd, 0, SEEK_CUR);
            start = at >= n ? at - n : 0;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

off_t append_record(int fd, const void* rec, size_t len)
{
    struct stat st;
    if (fstat(fd, &st) < 0)
        return -1;
    return append_record_sized(fd, rec, len, st.st_size);
}

off_t append_record_sized(int fd, const void* rec, size_t len, off_t size)
{
    off_t end = size - size % static_cast<off_t>(len);
    if (end != size && ftruncate(fd, end) < 0)
        return -1;
    if (write_record_at(fd, rec, len, end) < 0) {
        int saved = errno;
        (void) ftruncate(fd, end);   // best effort: the record is lost either way
        errno = saved;
        return -1;
    }
    return end;
}

long temporary_id(const char* name, const char* base, const char* suffix)
{
    size_t base_len = strlen(base);
    if (strncmp(name, base, base_len) != 0 || name[base_len] != '.')
        return 0;
    const char* digits = name + base_len + 1;
    size_t n = strspn(digits, "0123456789");
    if (n == 0 || n > 10 || strcmp(digits + n, suffix) != 0)
        return 0;
    long id = strtol(digits, nullptr, 10);
    return id <= 0 || id > INT_MAX ? 0 : id;
}

int dead_temporary(const char* name, const char* base, const char* suffix, long* pid)
{
    long id = temporary_id(name, base, suffix);
    if (id == 0 || id == own_pid())
        return 0;
    if (process_running(static_cast<pid_t>(id)))
        return 0;
    *pid = id;
    return 1;
}

void remove_dead_temporaries(const char* path, const char* suffix)
{
    (void) sweep_temporaries(path, suffix);
}

int sweep_temporaries(const char* path, const char* suffix)
{
    const char* slash = strrchr(path, '/');
    if (!slash)
        return -1;
    char folder[PATH_MAX];
    size_t len = static_cast<size_t>(slash - path);
    if (len == 0 || len >= sizeof(folder))
        return -1;
    memcpy(folder, path, len);
    folder[len] = '\0';
    DIR* d = opendir(folder);
    if (!d)
        return -1;
    int left = 0;
    while (struct dirent* de = readdir(d)) {
        long pid;
        if (dead_temporary(de->d_name, slash + 1, suffix, &pid)) {
            if (unlinkat(dirfd(d), de->d_name, 0) != 0)
                ++left;
        } else if (temporary_id(de->d_name, slash + 1, suffix) != 0) {
            ++left;
        }
    }
    closedir(d);
    return left;
}

int folder_watch::needs_look(const char* folder)
{
    // The file system stamps a change with the coarse clock, or a finer one
    // that is never behind it: a change made after this reading bears a
    // later time than it. So a time earlier than this reading, unchanged at
    // the next call, means no change at all; one as late could hide a
    // change made within the same tick, and is not trusted.
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    asked_ns = static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec;
    struct stat st;
    seen = stat(folder, &st) == 0;
    if (!seen)
        return 1;
    seen_dev = st.st_dev;
    seen_ino = st.st_ino;
    seen_mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return !(clean && seen_dev == dev && seen_ino == ino && seen_mtime_ns == mtime_ns);
}

void folder_watch::looked(int left)
{
    clean = seen && left == 0 && seen_mtime_ns < asked_ns;
    dev = seen_dev;
    ino = seen_ino;
    mtime_ns = seen_mtime_ns;
}
