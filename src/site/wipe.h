// Directory totals, SITE WIPE and the custom SITE commands of "site_cmd".
#pragma once

struct config_entry;
struct site_call;

// SITE WIPE: removes the file or tree. 0 done, 1 failed.
int sitewipe(const site_call& call);

// A custom SITE command: its configuration line and the argument text after
// the word (or null). 0 done, 1 refused or failed.
int custom_cmd(int code, char* arg, config_entry* entry);
