// Password hashes and rules, new passwd entries, home and primary-group edits.
#pragma once

// Characters of a password at most: SITE PASSWD refuses a longer one.
constexpr int PASSWORD_MAX_LEN = 20;

// SITE CHPASS (siteop 1; text: user and password) and SITE PASSWD (siteop 0;
// text: the caller's name and password). Continued lines only; 0 changed,
// 1 refused.
int userpass(int code, int siteop, const char* text);
