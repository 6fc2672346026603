// An owned descriptor: closed when its owner goes out of scope, so a refusal
// path returns without a close of its own. -1 is empty.
#pragma once

#include <cerrno>
#include <dirent.h>
#include <unistd.h>
#include <utility>

// Never a local of a function that a long jump can cross (see STYLE.md).
struct unique_fd {
    int fd;
    explicit unique_fd(int f = -1) : fd(f) {}
    unique_fd(unique_fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    unique_fd& operator=(unique_fd&& o) noexcept
    {
        reset(std::exchange(o.fd, -1));
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }

    int get() const { return fd; }
    explicit operator bool() const { return fd >= 0; }
    // Closes the one held, if any, and takes f. errno is kept: the close
    // runs on refusal paths whose reply tells the failure that led there.
    void reset(int f = -1)
    {
        if (fd >= 0) {
            int saved = errno;
            (void) ::close(fd);   // a close failure has no one to tell here
            errno = saved;
        }
        fd = f;
    }
    int release() { return std::exchange(fd, -1); }
};

// A directory stream over the descriptor held, which the stream then owns;
// null (the descriptor still held) when there is none or it is no directory.
inline DIR* adopt_as_dir(unique_fd& fd)
{
    if (fd.fd < 0)
        return nullptr;
    DIR* d = fdopendir(fd.fd);
    if (d)
        fd.release();
    return d;
}
