#include "base/self.h"

#include <pthread.h>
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
