// User messages (the mailboxes of SITE MSG) and credit transfers (SITE GIVE,
// SITE TAKE).
#pragma once

struct site_call;

// Who sends a message, and whether he hears how it went.
enum msg_kind : int {
    MSG_KIND_BULK = 0,           // a SITE MSG to many: the caller reports
    MSG_KIND_USER = 1,           // a SITE MSG to one: answered here
    MSG_KIND_SYSTEM = 2,         // written by the daemon itself, unanswered
};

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
// 1 when the logged-in user's new (which 1) or read (which 0) messages exist;
// his record is then reloaded.
int msg_waiting(int which);
// SITE MSG with its sub-forms: read, tread, save, purge, and the ones above.
int sitecmd_msg(const site_call& call);
int give_credits(const site_call& call);
int take_credits(const site_call& call);
