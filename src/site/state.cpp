// Definitions of the site services' per-process state, in the order of state.h.
#include "site/state.h"

cookie_line* cookie_head = nullptr;
cookie_line* cookie_tail = nullptr;

cookie_ctx cc;
time_t online_login = 0;
time_t online_idle = 0;
time_t online_xfer = 0;

const userfile* cookie_user = nullptr;

nuke_state nukes;
int connection_nuked = 0;
