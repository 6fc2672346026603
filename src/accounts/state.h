// src/accounts/state.h: per-process state of the accounts layer.
#pragma once

#include "accounts/pwdb.h"
#include "accounts/groupfile.h"
#include "accounts/password.h"
#include "accounts/rights.h"
#include "accounts/userfile.h"

// The user records: uf is filled by the login and SITE EMULATE, ug by every
// load of a user file; read by the access rules, the environment block, the
// listings and the commands.
extern userfile uf;              // the logged-in user's record
extern userfile ug;              // the work record: whichever was loaded last

// The group record: filled by every load_groupfile(); read by the group
// commands, the cookies and the login's group limit.
extern groupfile gf;             // the group loaded last

// Written by SITE ADDUSER and RENUSER while they run; read by the template
// reader, which puts it in place of "$qvuser" in a HOMEDIR line.
extern char newusername[24];

// The environment block of site programs: zeroed by main() at start-up,
// formatted by load_environ() and the transfers; the process environment
// points into it, so site programs inherit what it holds.
extern char environ_block[ENVIRON_SIZE];

// The passwd-style and group-style lists: built, changed and freed by pwdb.cpp
// only; walked by the lookups there and by isgroup.
extern pwf_node* pwf_head;
extern grf_node* grf_head;
// A group being added: filled by the group commands, read by check_new_name,
// find_new_gid and grp_update.
extern new_group_entry new_group;

// Descriptions of the failed password rules, in rule order: filled and freed
// by check_pass_rules(), so empty between commands.
extern char* errmsgs[ERRMSGS_MAX];

// The lowest uid for a new account, raised past every uid pw_adduser meets,
// so it only grows; the gid new accounts get.
extern int user_id;
extern int user_gid;
