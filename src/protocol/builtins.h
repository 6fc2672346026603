// The FTP commands the parser answers itself. Each handler sends its own
// replies; the int results go into commandret (0 done, 1 refused or failed).
#pragma once

struct cmdtab_row;

#include "files/transfer.h"

#include <cstdint>

// Transfer parameters as TYPE, STRU and MODE leave them; the grammar hands the
// commands' codes over in the same values.
enum transfer_form : std::uint8_t { FORM_N = 1, FORM_T = 2, FORM_C = 3 };   // of TYPE A and E

// TYPE with its code (1 A, 2 E, 3 I, 4 L) and form (1 N, 2 T, 3 C) or byte size.
int typecmd(int code, int form_or_size);
int strucmd(int code);
int modecmd(int code);
void statcmd();
void sizecmd(const char* path);
void mdtmcmd(const char* path);
void featcmd();
// HELP over a command table ended by a row with an empty name; name may be null.
void help(const cmdtab_row* table, const char* name);
// SITE HELP over the SITE words; name may be null.
void site_help(const char* name);
void authcmd(char* type);
void pbszcmd(long long size);
void protcmd(char* level);
// REST: the argument as typed (digits, or a refusal when text follows).
void restcmd(const char* arg);
int ceprcmd(const char* arg);    // arg null: report the state
int sscncmd(const char* arg);
[[noreturn]] void quitcmd();
// The user's and the site's limits of simultaneous transfers; 1 when the
// transfer may start, 0 after the refusal was answered.
int check_xfer_limits(int upload);
