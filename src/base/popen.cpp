// The site-program runner. A child table maps the descriptor of each read
// stream to the program behind it, so ftpd_pclose waits for that program and
// no other.
#include "base/popen.h"
#include "base/privsec.h"

#include "base/ending.h"
#include "base/state.h"
#include "base/strutil.h"
#include "base/unique_fd.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

constexpr int POPEN_MAX_WORDS = 99;       // argument vector entries before the null one

// Read anew at every start: the descriptors the child closes.
static int popen_fd_limit;
// Created by the first start and kept until the process ends: per descriptor
// number of a read stream, the program behind it, 0 for none. Written by the
// starts, cleared by ftpd_pclose.
static pid_t* popen_pids;
static int popen_pids_size;               // the limit at the first start

static void close_from_3()
{
    if (popen_fd_limit <= 3)
        return;
    if (close_range(3, static_cast<unsigned>(popen_fd_limit - 1), 0) == 0)
        return;
    for (int fd = 3; fd < popen_fd_limit; ++fd)
        (void) close(fd);   // most of them are not open
}

// Runs in the child between fork and exec; never returns. Signals are all
// blocked on entry, so no handler of the daemon can run in the child.
[[noreturn]] static void exec_child(int read_fd, int write_fd, const char* path, char* const argv[])
{
    // Either end may itself be 1 or 2 when the daemon had those closed.
    if (write_fd != 1 && dup2(write_fd, 1) < 0)
        _exit(1);
    if (write_fd != 2 && dup2(write_fd, 2) < 0)
        _exit(1);
    if (read_fd > 2)
        (void) close(read_fd);   // closing cannot fail in a way that matters here
    close_from_3();
    (void) close(0);   // last: it may be the write end, copied onto 1 and 2 above

    // The program gets the caller's effective ids as all of its ids, so it
    // cannot regain root; root only when started inside a privileged section.
    // The raw calls end on the effective id the child started with, which is
    // the kept one (see privsec.h).
    uid_t euid = geteuid();
    gid_t egid = getegid();
    delay_signaling();
    if (seteuid(0) < 0 || setresgid(egid, egid, egid) < 0 || setresuid(euid, euid, euid) < 0)
        _exit(1);   // never run a program with ids it could turn back into root
    enable_signaling();

    // Dispositions other than the default survive exec for ignored signals,
    // and the mask survives for all: neither may leak into the program, whatever
    // section it was started from.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_DFL)
            (void) sigaction(sig, &dfl, nullptr);   // fails only for signals that cannot be caught
    }
    sigset_t none;
    sigemptyset(&none);
    (void) sigprocmask(SIG_SETMASK, &none, nullptr);   // cannot fail with a valid set

    execv(path, argv);
    _exit(1);
}

// Starts path (no search of a command path) with argv, ended by a null entry.
// The stream, or nullptr when the program could not be started.
static FILE* qorvex_args_popen(const char* path, char* const argv[])
{
    if (popen_environ_loader)
        popen_environ_loader(0);

    struct rlimit rl {};
    if (getrlimit(RLIMIT_NOFILE, &rl) < 0)
        return nullptr;
    popen_fd_limit = rl.rlim_cur > static_cast<rlim_t>(INT_MAX) ? INT_MAX : static_cast<int>(rl.rlim_cur);
    if (!popen_pids) {
        popen_pids = static_cast<pid_t*>(calloc(static_cast<size_t>(popen_fd_limit), sizeof(pid_t)));
        if (!popen_pids)
            return nullptr;
        popen_pids_size = popen_fd_limit;
    }

    int pfd[2];
    if (pipe(pfd) < 0)
        return nullptr;
    unique_fd read_end(pfd[0]), write_end(pfd[1]);
    // The table keeps the size of the first start; a limit raised since then
    // could hand out a descriptor beyond it.
    FILE* stream = pfd[0] < popen_pids_size ? fdopen(pfd[0], "r") : nullptr;
    if (!stream)
        return nullptr;   // nothing was written through either end
    read_end.release();   // the stream owns it now

    // Held until the child has reset every disposition: a signal in between
    // would run the daemon's handlers (logout, online slot) in the child.
    sigset_t all, old;
    sigfillset(&all);
    (void) sigprocmask(SIG_BLOCK, &all, &old);   // cannot fail with valid sets
    pid_t pid = fork();
    if (pid == 0)
        exec_child(pfd[0], pfd[1], path, argv);
    int saved_errno = errno;
    (void) sigprocmask(SIG_SETMASK, &old, nullptr);

    write_end.reset();   // the child holds its own copy
    if (pid < 0) {
        (void) fclose(stream);   // a read stream has nothing to flush
        errno = saved_errno;
        return nullptr;
    }
    popen_pids[pfd[0]] = pid;
    return stream;
}

FILE* qorvex_popen(const char* path, int n, ...)
{
    qv_assert(n >= 0 && n < POPEN_MAX_WORDS);
    char* args[POPEN_MAX_WORDS + 1];
    args[0] = strdup(path);
    qv_assert(args[0]);
    va_list ap;
    va_start(ap, n);
    for (int i = 0; i < n; ++i)
        args[1 + i] = const_cast<char*>(va_arg(ap, const char*));   // exec does not write them
    va_end(ap);
    args[n + 1] = nullptr;

    FILE* stream = qorvex_args_popen(path, args);
    int saved_errno = errno;
    free(args[0]);
    errno = saved_errno;
    return stream;
}

FILE* qorvex_tokenize_popen(const char* cmdline, int n, ...)
{
    char* args[POPEN_MAX_WORDS + 1];
    int count = 0;

    va_list ap;
    va_start(ap, n);
    const char* text = cmdline;
    // Once the vector is full the remaining words and texts are dropped.
    // Each text is split in a copy as long as itself: the command lines come
    // from the configuration and the further texts from clients, and neither
    // may end the session by its length.
    for (int t = 0; t <= n && count < POPEN_MAX_WORDS; ++t) {
        if (t > 0)
            text = va_arg(ap, const char*);
        char* buf = qv_strdup(text);
        char* save = nullptr;
        for (char* w = strtok_r(buf, " \t", &save); w && count < POPEN_MAX_WORDS;
             w = strtok_r(nullptr, " \t", &save))
            args[count++] = qv_strdup(w);
        free(buf);
    }
    va_end(ap);
    args[count] = nullptr;

    // A blank line names no program; exec would be handed no path at all.
    FILE* stream = count > 0 ? qorvex_args_popen(args[0], args) : nullptr;
    int saved_errno = errno;
    for (int i = 0; i < count; ++i) {
        qv_assert(args[i]);
        free(args[i]);
    }
    errno = saved_errno;
    return stream;
}

int ftpd_pclose(FILE* stream)
{
    int fd = fileno(stream);
    if (!popen_pids || fd < 0 || fd >= popen_pids_size || popen_pids[fd] == 0)
        return -1;
    pid_t pid = popen_pids[fd];
    // Closed first: a program still writing gets EPIPE instead of blocking the wait.
    (void) fclose(stream);   // a read stream has nothing to flush

    // Their handlers must not run in the middle of the wait.
    sigset_t hold, old;
    sigemptyset(&hold);
    sigaddset(&hold, SIGINT);
    sigaddset(&hold, SIGQUIT);
    sigaddset(&hold, SIGHUP);
    (void) sigprocmask(SIG_BLOCK, &hold, &old);   // cannot fail with valid sets

    // That program only: reaping others would take their statuses from
    // their own ftpd_pclose.
    int status = 0;
    pid_t res;
    for (;;) {
        res = waitpid(pid, &status, 0);
        if (res >= 0 || errno != EINTR)
            break;
        // An idle time-out or a termination does not wait for a program
        // that hangs.
        if (act_on_signals)
            act_on_signals();
    }
    popen_pids[fd] = 0;

    int saved_errno = errno;
    (void) sigprocmask(SIG_SETMASK, &old, nullptr);
    errno = saved_errno;

    if (res < 0)
        return -1;
    // A program ended by a signal (a crashed checker) approves nothing.
    if (!WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}
