// LIST, NLST and STAT of a path.
#pragma once

#include "files/transfer.h"

// arg is the client's argument or "."; names_only 1 for NLST. A listing that
// was sent ends with the statistics line through statline.
void list(const char* arg, int names_only, statline_fn statline);
void statfilecmd(const char* path);
// Serves an ABOR, STAT or NOOP waiting on the control connection now and
// then while a listing is written; xfer.aborted tells the writer to stop.
void listing_poll();
