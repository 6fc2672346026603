// Definitions of the protocol layer's per-process state, in the order of state.h.
#include "protocol/state.h"

#include "protocol/builtins.h"

int debug = 0;
int port_bouncer = 0;
int resolve_dns = 1;
int defaulttimeout = 900;
int maxtimeout = 7200;

volatile sig_atomic_t reload_requested = 0;

session_record sess;

char* fromname = nullptr;

char cbuf[1024];
int commandret = 0;
int yyerrorcalled = 0;

