// The configuration file: one entry per line that defines something, in file
// order; every subsystem looks its settings up by keyword.
#pragma once

#include <cstdint>

constexpr int CONFIG_MAX_ARGS = 49;

struct config_entry {
    config_entry* next;
    char keyword[32];                       // at most 29 characters, kept as written
    char* args[CONFIG_MAX_ARGS + 1];        // point into the file text; last slot always null
};

// Reads the file, includes and all, and puts it in force in place of the
// configuration read before: 1. On any failure the configuration in force
// stays as it was: 0.
int readacl(const char* path);
void cleanup_acl();
// Next entry with the keyword (any case) after *cursor, or from the head when
// *cursor is null; at the end returns null and resets *cursor.
config_entry* getaclentry(const char* keyword, config_entry** cursor);
const char* get_from_acl(const char* keyword, const char* def);
long get_from_acl_numeric(const char* keyword, long def);
// Logs every entry whose keyword the daemon never reads: a mistyped keyword
// otherwise leaves its setting at the default without a word.
void warn_unknown_keywords();
