// src/accounts/state.h: per-process state of the accounts layer.
#pragma once

#include "accounts/password.h"
#include "accounts/rights.h"
#include "accounts/userfile.h"

// The user records: uf is filled by the login and SITE EMULATE, ug by every
// load of a user file; read by the access rules, the environment block, the
// listings and the commands.
extern userfile uf;              // the logged-in user's record
extern userfile ug;              // the work record: whichever was loaded last

// The environment block of site programs: zeroed by main() at start-up,
// formatted by load_environ() and the transfers; the process environment
// points into it, so site programs inherit what it holds.
extern char environ_block[ENVIRON_SIZE];

// Descriptions of the failed password rules, in rule order: filled and freed
// by check_pass_rules(), so empty between commands.
extern char* errmsgs[ERRMSGS_MAX];
