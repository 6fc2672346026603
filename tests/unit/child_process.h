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

// The body runs in the child; if it returns, the child exits 0.
inline child_result run_in_child(const std::function<void()>& body, double limit_seconds)
{
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    auto elapsed = [&start] {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<double>(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
    };
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    child_result r{0, false, 0};
    if (pid < 0) {
        r.hung = true;
        return r;
    }
    for (;;) {
        pid_t done = waitpid(pid, &r.status, WNOHANG);
        if (done == pid)
            break;
        if (elapsed() > limit_seconds) {
            kill(pid, SIGKILL);
            waitpid(pid, &r.status, 0);
            r.hung = true;
            break;
        }
        usleep(5000);
    }
    r.seconds = elapsed();
    return r;
}

// The exit status, or -1 after a signal or a hang.
inline int exit_status(const child_result& r)
{
    return !r.hung && WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
}
