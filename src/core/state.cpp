// Definitions of the core's per-process state, in the order of state.h.
#include "core/state.h"

online_slot* online = nullptr;
online_ext_slot* online_ext = nullptr;
int max_users = 1;
int non_exempt = 1;
int online_shmid = -1;
int online_ipc_key = 0;
int own_slot = -1;

int idle_timeout = 900;
int transfer_stall_timeout = 0;
int connection_timeout = 0;
volatile sig_atomic_t idle_expired = 0;


int64_t (*rate_clock_usec)() = real_clock_usec;
void (*rate_sleep_usec)(int64_t usec) = real_sleep_usec;
