// Password hashes and rules, new passwd entries, home and primary-group edits.
#pragma once

#include <cstdint>

struct site_call;

// The home of the next new account, from a template's HOMEDIR line; empty: "/".
extern char defhomedir[255];

// Characters of a password at most: SITE PASSWD refuses a longer one.
constexpr int PASSWORD_MAX_LEN = 20;

// SITE CHPASS (siteop 1; text: user and password) and SITE PASSWD (siteop 0;
// text: the caller's name and password). Continued lines only; 0 changed,
// 1 refused.
int userpass(int code, int siteop, const char* text);

// SITE CHPASS user password, and its usage without an argument.
int sitecmd_chpass(const site_call& call);
// SITE PASSWD password for the caller, and its usage without an argument.
int sitecmd_passwd(const site_call& call);
// The length limit of SITE PASSWD, which holds before the change is tried:
// -1 to go on, else answered.
int passwd_check(const site_call& call);

// The home directory of the user's passwd entry; an empty dir shows it
// (string 53). Final replies with code unless quiet; 1 changed, 0 not.
int homedir(int code, int quiet, const char* user, const char* dir);
// The primary gid of the user's passwd entry. Continued replies; 0 changed,
// 1 not.
int ch_usergrp(int code, uint32_t gid, const char* user);
