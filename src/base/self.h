// The process's own id, asked of the system once per process, and whether
// another process still runs.
#pragma once

#include <sys/types.h>

// getpid(), kept after the first call; a child made by fork() asks again.
// Read once per command by the online slot's writers and per log line.
pid_t own_pid();

// Whether process pid still runs. One that has ended but that its parent
// has not yet waited for holds nothing any more, though kill() still finds
// it: a super-server slow to reap its children must not keep a killed
// session's locks standing. A process of another user id counts as
// running.
// A descriptor that reads as ready once process pid has ended, reaped or
// not; -1 with errno (ESRCH: ended already).
int process_end_fd(pid_t pid);
bool process_running(pid_t pid);
