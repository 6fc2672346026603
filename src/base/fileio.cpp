// Whole reads and writes on descriptors.
#include "base/fileio.h"

#include <cerrno>
#include <cstdlib>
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
    if (shared)
        (void) flock(fd, LOCK_SH);    // refused, the read is left unguarded, as any reader's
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

off_t append_record(int fd, const void* rec, size_t len)
{
    struct stat st;
    if (fstat(fd, &st) < 0)
        return -1;
    off_t end = st.st_size - st.st_size % static_cast<off_t>(len);
    if (end != st.st_size && ftruncate(fd, end) < 0)
        return -1;
    if (write_record_at(fd, rec, len, end) < 0) {
        int saved = errno;
        (void) ftruncate(fd, end);   // best effort: the record is lost either way
        errno = saved;
        return -1;
    }
    return end;
}
