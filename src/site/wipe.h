// Directory totals, SITE WIPE and the custom SITE commands of "site_cmd".
#pragma once

#include <cstdint>

struct config_entry;
struct site_call;

// One owner's row of the directory totals; a row with an empty name is free.
struct owner_total {
    char user[24];
    char group[16];
    uint64_t bytes;
    int32_t files;
};

// The order of the rows: more bytes first, then more files; of two rows
// alike b counts as the larger, so the result is never 0.
int compare_owner_totals(const owner_total* a, const owner_total* b);
// The totals per owner of the current directory's files in at most rows
// rows, through the "show_totals" head, body and foot templates; nothing
// when no file was tallied or the body template is not cached. Returns 0.
int show_bytes(int code, int rows);

// SITE WIPE: removes the file or tree. 0 done, 1 failed.
int sitewipe(const site_call& call);
// Removes the directory and what it holds; subdirectories only when
// recursive (else rmdir, which fails for a full one). 0 removed, 1 at the
// first failure.
int wipedir(int recursive, const char* path);

// A custom SITE command: its configuration line and the argument text after
// the word (or null). 0 done, 1 refused or failed.
int custom_cmd(int code, char* arg, config_entry* entry);
