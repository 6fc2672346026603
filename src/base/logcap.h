// The share of the logs a client gets before it has logged in: whatever it
// sends, one connection must not fill the disk through the daemon's lines.
#pragma once

#include <cstddef>

// From now on this process writes at most lines more lines to the logs, all
// files together, each message cut to text_max bytes; the last line says
// that the rest are dropped. A negative count lifts the cap.
void log_cap_client(int lines, size_t text_max);
