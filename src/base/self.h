// The process's own id, asked of the system once per process.
#pragma once

#include <sys/types.h>

// getpid(), kept after the first call; a child made by fork() asks again.
// Read once per command by the online slot's writers and per log line.
pid_t own_pid();
