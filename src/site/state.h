// src/site/state.h: per-process state of the site services.
#pragma once

#include "site/cookies.h"
#include "site/nukedir.h"

struct userfile;

#include <ctime>

// The template cache: readcookies() appends, nothing drops it; the listings
// walk it in load order.
extern cookie_line* cookie_head;
extern cookie_line* cookie_tail;

// The row a listing is expanding: who() fills the fields and the times of
// the slot being listed (the W cookies); cookiefmt() reads them.
extern cookie_ctx cc;
extern time_t online_login;
extern time_t online_idle;
extern time_t online_xfer;

// The record whose page is being shown, set by show_message_about() for the
// length of one message and null otherwise; the cookies read it in place of
// uf, which stays the caller's record throughout.
extern const userfile* cookie_user;

// Set by the CWD reply once it has shown the news files on this connection.
extern int seen_welcome;

// The recipient of the last message send_msg() wrote from this connection
// (empty when none), and the mailbox's size after that write: a further
// message to him goes under the same header while nobody else wrote between.
extern char msg_recipient[24];
extern long long msg_recipient_end;

// Set by the account and nuke commands when this connection added a user or
// nuked a directory; read by the last-online record at logout.
extern int connection_adduser;
extern int connection_nuked;

// The statistics lists: built by build_info() and accum_stats(), sorted in
// place and freed by the top list that asked for them, so empty between
// commands. The totals sum the user list's amounts while it is built (KiB);
// section is set by the top list before it builds.
struct stats_user;
struct stats_group;
extern stats_user* uhead;
extern stats_user* uptr;
extern stats_group* ghead;
extern stats_group* gptr;
extern double total_bytes_up;
extern double total_bytes_down;
extern int section;

// The top list being printed: site_stats() sets the reply code, the rows to
// print and the body line; the printers read them. They keep their values
// after the list.
extern int msgcode;
extern int display_num;
extern char statsline[255];

// The nuke or unnuke being run: reset and filled by nuke() and unnuke(),
// read by the nuke styles and the accounting.
extern nuke_state nukes;
