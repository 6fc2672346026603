// The shared online table, the site lock and privileged sections.
#pragma once

// Attaches the shared online table and claims this connection's slot; ends
// the connection on failure.
void init_shm();
// Frees the own slot; the last process removes the shared objects.
void clear_pid();

void qorvex_lock();
void qorvex_unlock();
int is_qorvex_locked();

// The signal part of a privileged section. Both do nothing while userid is 0
// (before login, or for an account with numeric id 0).
void delay_signaling();
void enable_signaling();
