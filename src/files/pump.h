// Transfer pumps and the out-of-band commands served during a transfer.
#pragma once

#include <csetjmp>

// Where an out-of-band ABOR leaves the transfer pump; the command reader
// sets it too, so a stray jump lands in a report instead of an old frame.
extern sigjmp_buf urgcatch;

// SIGURG: reads an out-of-band ABOR, STAT or NOOP during a transfer.
void myoob(int sig);

// Serves an ABOR, STAT or NOOP waiting on the control connection during a
// transfer; called from the watchdog's tick.
void check_for_cmd();
