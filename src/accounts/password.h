// Password hashes and rules, new passwd entries, home and primary-group edits.
#pragma once

#include <cstddef>
#include <cstdint>

struct config_entry;
struct site_call;

// The home of the next new account, from a template's HOMEDIR line; empty: "/".
extern char defhomedir[255];

// The stored password field: "$", the 4-byte salt as 8 lower-case hexadecimal
// digits, "$", 40 of PBKDF2-HMAC-SHA1 (100 iterations) over the password.
constexpr size_t PASSWORD_HASH_LEN = 50;
constexpr size_t PASSWORD_SALT_LEN = 4;
// Writes the hash into out (PASSWORD_HASH_LEN + 1 bytes) with the salt, or a
// fresh random salt when salt is null. 1 written; 0 when the random generator
// or the derivation failed: logged, out empty, no reply; the caller refuses.
int pw_encrypt(const char* pass, char* out, const unsigned char* salt);
// 0 when the password matches the stored field (a hash, else a crypt(3)
// text), 1 when not. A lone "*" or "@" never matches.
// A crypt(3) text that matched is stored as a hash (pw_autoconvert).
int pw_check(const char* user, const char* pass, const char* stored);
// Stores the hash as the user's password field, as root. No reply; failures
// go to the error log and change nothing.
void pw_autoconvert(const char* user, const char* hash);

// Password rules of "secure_pass": null when the password satisfies the
// template, else an allocated description of the template (caller frees).
char* check_secure_pass(const char* pass, const char* tmpl);
// check_secure_pass against the entry's template; null without an entry.
char* secure_pass(const char* pass, config_entry* entry);
// Walks the "secure_pass" lines that apply to uf: 0 when one is satisfied or
// none applies; 1 when some applied and none was satisfied, answered with
// continued lines of the code (string 101, then each description).
int check_pass_rules(int code, const char* pass);
// Descriptions of failed rules held at most; errmsgs in state.h.
constexpr int ERRMSGS_MAX = 20;

// Characters of a password at most: SITE PASSWD and CHPASS refuse a longer one.
constexpr int PASSWORD_MAX_LEN = 20;

// SITE CHPASS (siteop 1; text: user and password) and SITE PASSWD (siteop 0;
// text: the caller's name and password). Continued lines only; 0 changed,
// 1 refused. A password with a blank or of more than PASSWORD_MAX_LEN
// characters is refused; a siteop may set a lone "*" or "@".
int userpass(int code, int siteop, const char* text);

// A passwd entry for a new account: uid user_id (raised past every uid in
// the file), gid user_gid, today's date, home defhomedir (which it clears)
// or "/", shell "/bin/false". Continued replies; 0 added, 1 refused.
int pw_adduser(int code, const char* name, const char* pass);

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
