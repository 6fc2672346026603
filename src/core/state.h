// src/core/state.h: per-process state of the daemon core.
#pragma once

#include "core/online.h"

#include <csetjmp>
#include <csignal>
#include <cstdint>

// The online table, attached by init_shm(), which claims the own slot, and
// dropped by clear_pid(); read by the user listings, the speeds of slots,
// the directory cache's key and the counts over the slots.
extern online_slot* online;          // the attached table, max_users slots; null before
extern online_ext_slot* online_ext;
extern int max_users;                // slots in the table ("max_users" n + extra)
extern int non_exempt;               // the login limit for users without the exempt flag
extern int online_shmid;
extern int online_ipc_key;           // "ipc_key": the site's objects start here
extern int own_slot;                 // index of the own slot, -1 before one is claimed

// The idle limit in force, in seconds: set by main() (-t, -T, then the login
// limit until login) and SITE IDLE; read by the idle report and the command
// reader, which arms the alarm with it.
extern int idle_timeout;
// The stall limit of the running transfer in seconds, 0 between transfers:
// set by the transfer engine; a time-out that ends a transfer reports it in
// place of the idle limit.
extern int transfer_stall_timeout;
// Set by idle_logout() and the command reader's daily limit before the
// logout they cause; act_on_signals reads it, so the idle logout starts once.
extern int connection_timeout;
// Set by the idle alarm's handler (toolong), which does nothing else; acted
// on through act_on_signals and by the command reader, which end the
// connection with idle_logout().
extern volatile sig_atomic_t idle_expired;

// The clock (microseconds since the epoch) and the sleep of check_rate and
// calc_time are the system's from the start; tests put their own in place.
extern int64_t (*rate_clock_usec)();
extern void (*rate_sleep_usec)(int64_t usec);
