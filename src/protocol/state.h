// src/protocol/state.h: per-process state of the protocol layer.
#pragma once

#include "files/state.h"
#include "protocol/builtins.h"
#include "protocol/login.h"

#include <csignal>

// Command-line options only the protocol layer reads, set by main(); an
// accepted IDNT line clears port_bouncer.
extern int debug;
extern int port_bouncer;         // 1 -b (bouncer optional), 2 -B (required)
extern int resolve_dns;          // -n: reverse lookups retried this many times
extern int defaulttimeout;
extern int maxtimeout;           // the most SITE IDLE allows

// Set by SIGHUP's handler, which does nothing else; the command reader
// reloads the configuration between two commands, where nothing holds an
// entry of the list it replaces.
extern volatile sig_atomic_t reload_requested;

// The login's state, who the client is and the account it is for
// (session_record in protocol/login.h says who writes each member).
extern session_record sess;

// Command state of the parser, written by the grammar's actions and RNFR's
// handler; the grammar resets it after each command that does not carry it
// over, as it does REST's offset in xfer.
extern char* fromname;           // RNFR's path until RNTO; null otherwise

// The command reader's line and the outcome of its command, written by the
// lexer and the grammar's actions; read by the command scripts around the
// next line. yyerrorcalled is set once the line has had its refusal.
extern char cbuf[1024];
extern int commandret;           // 0 done, 1 refused or failed
extern int yyerrorcalled;
