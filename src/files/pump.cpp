// Transfer pumps and out-of-band commands.
#include "files/pump.h"

#include "files/state.h"

// XXX: ABOR, STAT and NOOP during a transfer come with the transfer pumps;
// outside a transfer urgent data is left in the stream for the command reader.
void myoob(int)
{
    if (transflag == TRANSFLAG_EMPTY)
        return;
}

// XXX: served once transfers exist; the watchdog ticks only around data
// connections, which nothing opens yet.
void check_for_cmd() {}
