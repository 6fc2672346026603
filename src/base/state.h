// src/base/state.h: per-process state of the process as a whole.
#pragma once

#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <sys/socket.h>

// Levels of the -b/-B, -l/-L and -x/-X options.
enum bouncer_level { BOUNCER_OFF = 0, BOUNCER_OPTIONAL = 1, BOUNCER_REQUIRED = 2 };
enum logging_level { LOGGING_OFF = 0, LOGGING_EVENTS = 1, LOGGING_DIRS = 2 };
enum hide_idents_level { IDENTS_SHOWN = 0, IDENTS_HIDDEN = 1, IDENTS_HIDDEN_ALL = 2 };

// Set from the command line by main().
extern int debug;
extern int port_bouncer;         // 1 -b (bouncer optional), 2 -B (required)
extern int logging;              // 1 -l, 2 -L
extern int loglogins;            // 1 -x, 2 -X: addresses hidden in the login log
extern int euro;                 // -e: weeks start on Monday
extern int xferlog_msec;
extern int log_incoming_xfers;
extern int log_outbound_xfers;
extern int resolve_dns;          // -n: reverse lookups retried this many times
extern int defaulttimeout;
extern int maxtimeout;
extern int timeout;              // idle limit now in force, seconds
extern int logintimeout;
extern int ident_timeout;        // -I; below 1 means no ident query

// The client and the local end, written by main() and dolog().
extern char remoteip[46];
extern char ctrlip[46];
extern struct sockaddr_storage his_addr;
extern socklen_t his_addr_len;
extern struct sockaddr_storage ctrl_addr;
extern socklen_t ctrl_addr_len;
extern char remotehost[254];
extern char authuser[255];       // ident answer or bouncer ident, "*" when none
extern int authenticated;
extern char hostname[254];

// Transfer parameters as TYPE, STRU and MODE leave them; the grammar hands the
// commands' codes over in the same values.
enum transfer_type : std::uint8_t { TYPE_A = 1, TYPE_E = 2, TYPE_I = 3, TYPE_L = 4 };
enum transfer_form : std::uint8_t { FORM_N = 1, FORM_T = 2, FORM_C = 3 };   // of TYPE A and E
enum transfer_stru : std::uint8_t { STRU_F = 1, STRU_R = 2, STRU_P = 3 };
enum transfer_mode : std::uint8_t { MODE_S = 1, MODE_B = 2, MODE_C = 3 };
extern transfer_type type;
extern transfer_stru stru;
extern transfer_mode mode;

extern int SECTION;
extern int CSECTION;
extern int yyerrorcalled;

// Life of the process: set by main(), dologout() and the signal handlers.
extern int logging_initialized;  // 1 once log lines go to files (after chroot)
extern int tls_on_ctrl;
extern int tls_on_data;
extern time_t logintime;
extern char defhomedir[4096];
extern volatile sig_atomic_t logging_out;
extern volatile sig_atomic_t connection_lost;
extern int connection_timeout;   // set before a logout caused by a time limit
extern char** Argv;
extern char* LastArgv;
extern sigset_t block_sigmask;   // the handled signals except SIGSEGV
extern sigjmp_buf errcatch;      // recovery point of the command loop

// Login state, written by the login commands.
extern int logged_in;
extern unsigned userid;          // numeric id of the logged-in account, 0 before login

// Online table and privileged sections, written by online.cpp.
extern int PID;                  // own slot index, -1 before a slot is claimed
extern int site_lock_held;
extern int delaying;             // 1 inside a privileged section

// Configuration files named on the command line.
extern const char* config_path;
extern const char* strings_path;
