// The site-program runner: starts a configured program with the caller's
// effective ids and hands back one stream carrying its standard output and
// standard error; ftpd_pclose ends it and gives its exit status.
#pragma once

#include <cstdio>

// Starts path (no search of a command path) with the argument vector [copy
// of path, the n texts]; callers pass const char* texts. The stream, or
// nullptr when the program could not be started.
FILE* qorvex_popen(const char* path, int n, ...);
// The command line and then each of the n further texts split at blanks and
// tabs into one vector of at most 99 words; the first word is the program.
// nullptr when there is no word. A text of 2000 characters or more ends the
// connection with the assertion report.
FILE* qorvex_tokenize_popen(const char* cmdline, int n, ...);

// Closes a runner stream and waits for its program. The exit status 0..255,
// or -1 when the program was ended by a signal or could not be waited for.
// A stream that did not come from the runner gets -1 and stays open.
int ftpd_pclose(FILE* stream);
