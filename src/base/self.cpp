#include "base/self.h"

#include <cerrno>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

static pid_t kept_pid = 0;

static void forget_pid()
{
    kept_pid = 0;
}

pid_t own_pid()
{
    // Kept only once a child is sure to forget it: without the fork hook a
    // child would write its parent's id into the online table.
    static const bool forgotten_in_children = pthread_atfork(nullptr, nullptr, forget_pid) == 0;
    if (!forgotten_in_children)
        return getpid();
    if (kept_pid == 0)
        kept_pid = getpid();
    return kept_pid;
}

int process_end_fd(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

bool process_running(pid_t pid)
{
    // A pidfd reads as ready once its process has ended, whether or not it
    // has been waited for, and needs no /proc, which a changed root lacks.
    int fd = process_end_fd(pid);
    if (fd < 0)
        return errno == ESRCH ? false : kill(pid, 0) == 0 || errno == EPERM;
    struct pollfd ended = {fd, POLLIN, 0};
    int n = poll(&ended, 1, 0);
    close(fd);
    return n != 1;
}
