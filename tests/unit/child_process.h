// Runs a piece of the daemon in a child process, for the tests whose subject
// ends the process or leaves signal state behind, with a time limit: a child
// still running at the limit is killed, and the test sees that it hung.
#pragma once

#include <csignal>
#include <ctime>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

struct child_result {
    int status;           // waitpid's status
    bool hung;            // killed at the limit
    double seconds;       // from the start to the end
};

struct child_process {
    pid_t pid;
    timespec started;
};

// The body runs in the child; if it returns, the child exits 0.
inline child_process start_child(const std::function<void()>& body)
{
    child_process c{};
    clock_gettime(CLOCK_MONOTONIC, &c.started);
    c.pid = fork();
    if (c.pid == 0) {
        body();
        _exit(0);
    }
    return c;
}

inline child_result wait_child(const child_process& c, double limit_seconds)
{
    auto elapsed = [&c] {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<double>(now.tv_sec - c.started.tv_sec) + (now.tv_nsec - c.started.tv_nsec) / 1e9;
    };
    child_result r{0, false, 0};
    if (c.pid < 0) {
        r.hung = true;
        return r;
    }
    for (;;) {
        pid_t done = waitpid(c.pid, &r.status, WNOHANG);
        if (done == c.pid)
            break;
        if (elapsed() > limit_seconds) {
            kill(c.pid, SIGKILL);
            waitpid(c.pid, &r.status, 0);
            r.hung = true;
            break;
        }
        usleep(5000);
    }
    r.seconds = elapsed();
    return r;
}

inline child_result run_in_child(const std::function<void()>& body, double limit_seconds)
{
    return wait_child(start_child(body), limit_seconds);
}

// The exit status, or -1 after a signal or a hang.
inline int exit_status(const child_result& r)
{
    return !r.hung && WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
}
