// src/site/state.h: per-process state of the site services.
#pragma once

#include "site/cookies.h"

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
