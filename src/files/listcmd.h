// LIST, NLST and STAT of a path.
#pragma once

// arg is the client's argument or "."; names_only 1 for NLST.
void list(const char* arg, int names_only);
void statfilecmd(const char* path);
// Serves an ABOR, STAT or NOOP waiting on the control connection now and
// then while a listing is written; xfer.aborted tells the writer to stop.
void listing_poll();
