// The process entry's services to the rest of the protocol layer.
#pragma once

// The argument area the process title is written into: the argument vector
// and the last byte of the arguments and environment that follow it; set by
// main() at start.
extern char** title_argv;
extern char* title_end;

// Sets the process title ("<program>: <title>") that ps shows; the formatted length.
[[gnu::format(printf, 1, 2)]] int qvsetproctitle(const char* fmt, ...);
