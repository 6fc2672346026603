// Transfer pumps and the out-of-band commands served during a transfer.
#pragma once

// SIGURG: reads an out-of-band ABOR, STAT or NOOP during a transfer.
void myoob(int sig);

// Serves an ABOR, STAT or NOOP waiting on the control connection during a
// transfer; called from the watchdog's tick.
void check_for_cmd();
