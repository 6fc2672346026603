// Definitions of the core's per-process state, in the order of state.h.
#include "base/state.h"

int debug = 0;
int port_bouncer = 0;
int logging = 0;
int loglogins = 0;
int euro = 0;
int xferlog_msec = 0;
int log_incoming_xfers = 0;
int log_outbound_xfers = 0;
int resolve_dns = 1;
int defaulttimeout = 900;
int maxtimeout = 7200;
int timeout = 900;
int logintimeout = 60;
int ident_timeout = 5;

char remoteip[46];
char ctrlip[46];
struct sockaddr_storage his_addr;
socklen_t his_addr_len;
struct sockaddr_storage ctrl_addr;
socklen_t ctrl_addr_len;
char remotehost[254];
char authuser[255] = "*";
int authenticated = 0;
char hostname[254];

transfer_type type = TYPE_I;
transfer_stru stru = STRU_F;
transfer_mode mode = MODE_S;

int SECTION = 0;
int CSECTION = 0;
int yyerrorcalled = 0;

int logging_initialized = 0;
int tls_on_ctrl = 0;
int tls_on_data = 0;
time_t logintime;
char defhomedir[4096];
volatile sig_atomic_t logging_out = 0;
volatile sig_atomic_t connection_lost = 0;
int connection_timeout = 0;
char** Argv;
char* LastArgv;
sigset_t block_sigmask;
sigjmp_buf errcatch;

int logged_in = 0;
unsigned userid = 0;

int PID = -1;
int site_lock_held = 0;
int delaying = 0;

const char* config_path = nullptr;
const char* strings_path = nullptr;
