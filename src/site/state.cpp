// Definitions of the site services' per-process state, in the order of state.h.
#include "site/state.h"

// Null until the first template is loaded; the tail pointer lets each appended line go on without
// a walk from the head.
cookie_line* cookie_head = nullptr;
cookie_line* cookie_tail = nullptr;

cookie_ctx cc;
time_t online_login = 0;
time_t online_idle = 0;
time_t online_xfer = 0;

const userfile* cookie_user = nullptr;

int seen_welcome = 0;

char msg_recipient[24] = "";
// -1 until send_msg() has written from this connection, a value no mailbox size can have.
long long msg_recipient_end = -1;

int connection_adduser = 0;
int connection_nuked = 0;

stats_user* uhead = nullptr;
stats_user* uptr = nullptr;
stats_group* ghead = nullptr;
stats_group* gptr = nullptr;
double total_bytes_up = 0;
double total_bytes_down = 0;
int section = 0;

int msgcode = 0;
int display_num = 0;
// Zero-initialised as a global, so it reads as empty before the first top list fills it.
char statsline[255];

nuke_state nukes;
