// Definitions of the protocol layer's per-process state, in the order of state.h.
#include "protocol/state.h"

#include "protocol/builtins.h"

int debug = 0;
int port_bouncer = 0;
int resolve_dns = 1;
int defaulttimeout = 900;
int maxtimeout = 7200;

int authenticated = 0;
int bncused = 0;
char bnchost[46];

volatile sig_atomic_t reload_requested = 0;

time_t logintime = 0;

session_record sess;

int tls_on_ctrl = 0;

char* fromname = nullptr;

char cbuf[1024];
int commandret = 0;
int yyerrorcalled = 0;

