// The process entry's services to the rest of the protocol layer.
#pragma once

// Sets the process title ("<program>: <title>") that ps shows; the formatted length.
[[gnu::format(printf, 1, 2)]] int qvsetproctitle(const char* fmt, ...);
