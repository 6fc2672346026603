// User messages (the mailboxes of SITE MSG) and credit transfers (SITE GIVE,
// SITE TAKE).
#pragma once

struct site_call;

// text: the recipient, a blank and the message. 0 sent, 1 not sent.
int send_msg(int code, const char* text, int kind);
// SITE MSG * text, =group text and { user ... } text.
void send_glob_msg(const char* text);
void send_grp_msg(const char* text);
void send_mult_msg(const char* text);
// SITE MSG read (which 1) and tread (which 0), save.
void read_msgs(int code, int which);
void save_msgs(int code);
// Deletes the logged-in user's read messages; no reply.
void del_msgs();
// SITE MSG with its sub-forms: read, tread, save, purge, and the ones above.
int sitecmd_msg(const site_call& call);
int give_credits(const site_call& call);
int take_credits(const site_call& call);
