// Access rules over the configuration: tokens for users, groups and flags,
// path-scoped rights, the path filter for new names, the no-retrieve list and
// the statistics sections.
#pragma once

struct config_entry;

// 1 granted, 0 denied. Tokens from argument `index` of the entry (or of the
// first entry with the keyword) are evaluated for uf; a denial is answered
// through nareply unless quiet.
int has_access(const char* keyword, int quiet, int index, config_entry* entry);
// has_access for the work record ug.
int has_access_ug(const char* keyword, int quiet, int index, config_entry* entry);
// Only "-user" and "*" tokens take part; no reply. For rules read before any
// user record exists.
int has_access_user(const char* keyword, const char* user);

// What of the path a rule's pattern is matched against.
enum rights_path {
    RIGHTS_PATH_AS_GIVEN = 0,
    RIGHTS_PATH_DIRECTORY = 1,       // its directory part, up to and with its last "/"
    RIGHTS_PATH_AS_DIRECTORY = 2,    // with "/" appended
};
int rights_check(const char* keyword, const char* path, rights_path kind);
int rights_check_ug(const char* keyword, const char* path, rights_path kind);

// 1 allowed; 0 refused, and the refusal has been answered.
int fn_check(const char* name);
// 0 when a "noretrieve" line lists the name.
int check_noretrieve(const char* name);

// The statistics sections in force: the "stat_section" lines up to the
// first that lacks its name or patterns, at most 10; without one there is
// the one section DEFAULT, which holds every path.
int stat_section_count();
int get_section(const char* path);
int get_credit_section(const char* path);
// The section index; its name (or "DEFAULT") goes into name (size bytes).
int get_sect_name(const char* path, char* name, int size);
void get_sect_name_from_num(int n, char* name, int size);
