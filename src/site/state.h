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

// The nuke or unnuke being run: reset and filled by nuke() and unnuke(),
// read by the nuke styles and the accounting.
extern nuke_state nukes;
// Set by a nuke above the size threshold and by every unnuke; read by the
// last-online record.
extern int connection_nuked;
