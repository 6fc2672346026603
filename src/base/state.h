// src/base/state.h: per-process state of the base layer. A value that a layer
// above writes lives here too when a lower layer reads it; the comment of its
// group names the writer.
#pragma once

#include "base/conn.h"
#include "base/remote.h"
#include "base/reply.h"
#include "base/tls.h"

#include <csignal>
#include <ctime>
#include <sys/socket.h>

// Settings, read once at start-up by read_*_settings() (settings.cpp); read by
// every layer, several only by the transfers and listings still to come. A
// configuration reload does not read them again.
extern char datapath[4096];
extern char pwd_path[4096];
extern char grp_path[4096];
extern time_t zonecorr;          // seconds added to every stored time
extern char botscript_path[4096];
extern int botscript_all_characters;
extern int mmap_amount;
extern int sendfile_size;
extern int ul_buffered_write_size;
extern int min_freespace;
extern int use_dir_size;         // 0 off; 1 B, 2 K, 3 M, 4 G
extern int speedindex;           // into speedunits
extern int sizeindex;            // into sizeunits
extern long long hide_user;      // -1 none
extern long long hide_group;
extern int ul_buffer_size;
extern char* ul_buffer;
extern int dl_buffer_size;
extern char* dl_buffer;
extern int ignore_recursive_dirlist;
extern char switches[30];
extern int maxstars;
extern int file_dl_count;
extern int total_sim_downloads;  // -1 no limit
extern int total_sim_uploads;

// Levels of the -b/-B, -l/-L and -x/-X options.
enum bouncer_level { BOUNCER_OFF = 0, BOUNCER_OPTIONAL = 1, BOUNCER_REQUIRED = 2 };
enum logging_level { LOGGING_OFF = 0, LOGGING_EVENTS = 1, LOGGING_DIRS = 2 };
enum hide_idents_level { IDENTS_SHOWN = 0, IDENTS_HIDDEN = 1, IDENTS_HIDDEN_ALL = 2 };

// Command-line options that layers below the protocol read, set by main();
// read by the week start (euro), the control handshake (logintimeout) and
// the idle report of the timers (logging, loglogins).
extern int logging;              // 1 -l, 2 -L
extern int loglogins;            // 1 -x, 2 -X: addresses hidden in the login log
extern int euro;                 // -e: weeks start on Monday
extern int logintimeout;

// The client (remote_record in base/remote.h says who writes it).
extern remote_record remote;
// The two ends of the control connection, written by main(); read by the
// data connections too, which are made from and to them.
extern char ctrlip[46];          // the local address text
extern struct sockaddr_storage his_addr;
extern socklen_t his_addr_len;
extern struct sockaddr_storage ctrl_addr;
extern socklen_t ctrl_addr_len;

// This host's name, read by main() at start-up; shown by the cookies.
extern char hostname[254];

// Set by main() once log lines go to files (after the change of root); read
// by the log writers and the connection checks.
extern int logging_initialized;

// The numeric id of the logged-in account, 0 before login: set by the login;
// read by privileged sections, which hold no signals while it is 0, and by
// the command reader's check of the effective id.
extern unsigned userid;
// The process's current group id: set by the login and by the commands that
// change the primary group; read by the records that name their creator.
extern unsigned groupid;

// Signals and the logout. block_sigmask is built by install_signal_handlers();
// delaying is kept by delay_signaling() and enable_signaling(); logging_out is
// set by dologout() and the full logout; connection_lost by the handlers of a
// lost connection. Read by privileged sections, the logout routines, the
// signal handlers and the command reader.
extern sigset_t block_sigmask;   // the handled signals except SIGSEGV
extern int delaying;             // 1 inside a privileged section
extern volatile sig_atomic_t logging_out;
extern volatile sig_atomic_t connection_lost;

// The connection records, set up and torn down by conn.cpp (tls.cpp adds and
// removes the sessions); read by everything that replies or transfers.
extern connection ctrl_conn;
extern connection data_conn;
extern data_conn_status_t data_conn_status;
extern data_conn_direction_t data_conn_direction;

// TLS settings and contexts, set by tls_set_config() and tls_init(); read by
// the handshakes and, for implicit TLS, main().
extern int ftps;                 // implicit TLS on the control connection
extern SSL_CTX* ssl_data_ctx;
extern SSL_CTX* ssl_dirlist_ctx;

// Reply strings and colours: the strings are loaded by read_stringfile();
// usecolor is set by the login and SITE COLOR, nocolorformat by PWD and
// dolreplies by whoever silences continued lines. Read by the reply writers.
extern char* strings_text;              // the strings file, its lines cut out in place
extern string_record* strings;          // its records in file order
extern size_t strings_count;
extern int usecolor;
extern int color_mode;           // set by the login: listings in colour for colour users
extern int nocolorformat;        // text passes the colour translator untouched
extern int dolreplies;           // continued lines are sent

// The user's root and current directory, set by the login and CWD; read by
// path resolution and the environment block.
extern char home[4096];
extern char currentdir[4096];    // absolute, begins with home
extern char pwddir[4096];        // as the client sees it: link names kept under "nosymderef"
// The statistics and credit sections of the current directory, set by the
// login and CWD (SITE STATS sets them for each page it shows); read by the
// cookies, SITE USERS and its leech test, the credits and the statistics.
extern int SECTION;
extern int CSECTION;
// Written by qv_real_path() and qv_readlink(); read by their callers.
extern int symlinkcount;         // links followed by the last resolution
// Written by ftpglob(); read by its callers.
extern const char* globerr;      // the last expansion error, or null

// Hooks, installed by install_layer_hooks() before the first command: the
// shower of message files, called by show_message_file(), and the loader
// of the environment block, called by the program runner before a start.
extern int (*message_shower)(int code, const char* path);
// The same for message files that users can write, which may not run
// programs or include files; called by show_user_message_file().
extern int (*user_message_shower)(int code, const char* path);
extern void (*popen_environ_loader)(int all);
// The handlers only record what arrived; this acts on it (it may end the
// connection). Called by the connection I/O, the program runner's wait and
// the TLS loops when a signal interrupted them or a write failed, and by the
// command reader between commands. Null: nothing to act on.
extern void (*act_on_signals)();
// Set by the watchdog's handler when the guarded step's time is up. A call
// the watchdog interrupts then fails (ETIMEDOUT) instead of going on, so the
// step ends through its ordinary returns; disarming the watchdog clears it.
extern volatile sig_atomic_t watchdog_expired;
