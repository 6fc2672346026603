// Definitions of the base layer's per-process state, in the order of state.h.
#include "base/state.h"

// These initial values equal the defaults that the read_*_settings functions pass, so the globals
// already hold them before start-up reads the configuration.
char datapath[4096] = "/ftp-data";
char pwd_path[4096] = "/etc/passwd";
char grp_path[4096] = "/etc/group";
time_t zonecorr = 0;
char botscript_path[4096] = "/bin/botscript";
int botscript_all_characters = 0;
int mmap_amount = 100;
int sendfile_size = 512;
int ul_buffered_write_size = 0;
int min_freespace = 10;
int use_dir_size = 0;
int speedindex = 0;
int sizeindex = 1;
long long hide_user = -1;
long long hide_group = -1;
// 262144 bytes is 256 KiB. The buffers themselves stay null until read_remaining_settings
// allocates them.
int ul_buffer_size = 262144;
char* ul_buffer = nullptr;
int dl_buffer_size = 0;
char* dl_buffer = nullptr;
int ignore_recursive_dirlist = 0;
// As a static it is zero-filled, so switches reads as empty until an lslong entry fills it.
char switches[30];
int maxstars = 2;
int file_dl_count = 1;
int total_sim_downloads = -1;
int total_sim_uploads = -1;

int logging = 0;
int loglogins = 0;
int euro = 0;
int logintimeout = 60;

remote_record remote = {"", "", "*"};
// 46 bytes hold the longest IPv6 address text plus its terminator.
char ctrlip[46];
struct sockaddr_storage his_addr;
socklen_t his_addr_len = 0;
struct sockaddr_storage ctrl_addr;
socklen_t ctrl_addr_len = 0;

char hostname[254];

int logging_initialized = 0;

unsigned userid = 0;
unsigned groupid = 0;

sigset_t block_sigmask;
int delaying = 0;
volatile sig_atomic_t logging_out = 0;
volatile sig_atomic_t connection_lost = 0;

connection ctrl_conn = {nullptr, nullptr, nullptr, -1, -1, 0, 0, 0, 0, {}};
connection data_conn = {nullptr, nullptr, nullptr, -1, -1, 0, 0, 0, 0, {}};
data_conn_status_t data_conn_status = DATA_CONN_STATUS_EMPTY;
data_conn_direction_t data_conn_direction = DATA_CONN_DIRECTION_EMPTY;

int ftps = 0;
SSL_CTX* ssl_data_ctx = nullptr;
SSL_CTX* ssl_dirlist_ctx = nullptr;

// These stay null and 0 until read_stringfile loads the file.
char* strings_text = nullptr;
string_record* strings = nullptr;
size_t strings_count = 0;
int usecolor = 0;
int color_mode = 0;
int nocolorformat = 0;
// Starting at 1, continued lines are sent until something clears dolreplies.
int dolreplies = 1;

char home[4096] = "/";
char currentdir[4096] = "/";
char pwddir[4096] = "/";
int SECTION = 0;
int CSECTION = 0;
int symlinkcount = 0;
const char* globerr = nullptr;

int (*message_shower)(int code, const char* path) = nullptr;
int (*user_message_shower)(int code, const char* path) = nullptr;
void (*popen_environ_loader)(int all) = nullptr;
void (*act_on_signals)() = nullptr;
volatile sig_atomic_t watchdog_expired = 0;
