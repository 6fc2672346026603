// The users online as the online table lists them (SITE WHO, SWHO and the
// %WHO line of message files) and the ends of other connections (SITE KILL,
// KICK and the ghost login). Each handler sends its replies itself.
#pragma once

#include <cstdint>

struct site_call;

enum who_mode : std::uint8_t {
    WHO_MODE_SWHO = 0,           // SITE SWHO
    WHO_MODE_WHO = 1,            // SITE WHO
    WHO_MODE_ROWS = 2,           // the rows of SITE WHO alone, no head or foot file
};
void who(int code, who_mode mode);
// SITE WHO and SWHO, the mode in the call's kind; ends the reply.
int sitecmd_who(const site_call& call);
// SITE KILL: ends the connection whose process id the text holds. 0 when a
// process was ended, 1 otherwise.
int dokill(int code, const char* text);
int sitecmd_kill(const site_call& call);
// SITE KICK: ends every other connection of the user named first in the
// text. 0 when connections were ended, 1 otherwise.
int killuser(int code, const char* text);
int sitecmd_kick(const site_call& call);
// At login: ends the other connection of the user that has been idle
// longest, and says so in a continued line.
void killghost(int code, const char* name);
// The two halves of killghost, for a login that learns the code of its
// answer only after the ghost is gone.
struct ghost_report {
    int ended;        // 1 when a connection was ended
    int idle;         // its seconds since its last command
    int count;        // the user's other connections before it ended
};
ghost_report end_ghost(const char* name);
void report_ghost(int code, const ghost_report& r);
