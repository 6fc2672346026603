// The passwd-style and group-style account files inside the site root
// (pwd_path, grp_path): parsers and writers of their lines, the in-memory
// lists with lookups, the pid lock files of writers and the rewrite through
// "%s-" (previous file) and "%s+" (new file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The longest passwd line read, its end included: any one field fits in it.
constexpr size_t PW_LINE_SIZE = 8192;

// One passwd line: name, password field, uid, gid, gecos (date added), home, shell.
struct pw_entry {
    char* pw_name;
    char* pw_passwd;
    uint16_t pw_uid;
    uint16_t pw_gid;
    char* pw_gecos;
    char* pw_dir;
    char* pw_shell;
};

// One group line: name, description, gid, number.
struct gr_entry {
    char* gr_name;
    char* gr_passwd;                 // holds the description
    uint32_t gr_gid;
    int32_t gr_extra;                // the fourth field, written back unchanged
};

// One line of a list as read. Walks skip nodes without an entry: the line did
// not parse, and is written back as read.
struct pwf_node {
    char* pwf_line;                  // null for an entry added in memory
    int32_t pwf_changed;             // 1: written from the entry's fields
    pw_entry* pwf_entry;
    pwf_node* pwf_next;
};
struct grf_node {
    char* grf_line;
    int32_t grf_changed;
    gr_entry* grf_entry;
    grf_node* grf_next;
};

// Line parsers, writers and streams of their own. The C library has functions
// of these names for the system's account files; the qv_ prefix keeps the two
// apart. Parsed entries live in a buffer of the parser, valid until its next call.
pw_entry* qv_sgetpwent(const char* line);
pw_entry* qv_fgetpwent(FILE* f);               // one line of at most 8191 characters
int qv_putpwent(const pw_entry* e, FILE* f);   // 0, or 1 on a write error
gr_entry* qv_sgetgrent(const char* line);
gr_entry* qv_fgetgrent(FILE* f);               // a trailing backslash joins the next line
int qv_putgrent(const gr_entry* e, FILE* f);   // 0, or -1 on a write error

// A stream over pwd_path of its own, apart from the list.
int qv_setpwent();                             // open or rewind: 0, or -1
pw_entry* qv_getpwent();
pw_entry* qv_getpwnam(const char* name);
pw_entry* qv_getpwuid(uint16_t uid);
int qv_endpwent();                             // 0, or -1

// Heap copies of entries, and their release (strings and the entry itself).
pw_entry* pw_dup(const pw_entry* e);
void pw_free(pw_entry* e);
gr_entry* copy_group_entry(const gr_entry* e);
void gr_free(gr_entry* e);

// Passwd list. Results are 1 (or an entry) and 0 (or null) with errno set:
// EINVAL when no fitting list is open, ENOENT when the name is absent.
// Writers run, as effective id 0: pw_lock, pw_open(2), pw_locate, change the
// entry, pw_update or pw_remove, qv_endpwent, pw_close, pw_unlock; after any
// failure past pw_lock, pw_close (where open) and pw_unlock.
int pw_lock();                       // 0 with EEXIST while a live process holds it
int pw_unlock();                     // closes an open list unwritten, then removes the lock
int pw_open(int mode);               // 0 read, 2 read-write; discards the list held
int pw_close();                      // writes the file when opened read-write and changed
int pw_update(const pw_entry* e);    // stores a copy; replaces the entry of the same name
int pw_remove(const char* name);
// Lookups open the list for reading when none is open. Entries point into the
// list and stay valid until the next pw_open or pw_free_all.
pw_entry* pw_locate(const char* name);
// pw_locate's answer read straight from the file, without building the list
// when none is open: the cost of a login does not grow with the accounts.
// The entry lives in the parser's buffer, valid until its next call.
pw_entry* pw_find(const char* name);
pw_entry* pw_next();
int pw_rewind();
pw_entry* get_pw_uid(uint16_t uid);
const char* getuser(uint16_t uid);   // the name, or the uid as "%-8u" in a buffer of its own
int total_users();                   // 65535 when the file cannot be read
void pw_free_all();

// Group list: the same design. gr_open refuses while a list is open, and mode
// 2 only with the lock held; gr_locate, gr_next, gr_rewind, gr_remove need an
// open list. A successful gr_close frees the list.
int gr_lock();
int gr_unlock();
int gr_open(int mode);
int gr_is_open();
int gr_close();
int gr_update(const gr_entry* e);
int gr_remove(const char* name);
// Ignores case, and copies the stored spelling back into name.
gr_entry* gr_locate(char* name);
gr_entry* gr_next();
int gr_rewind();
const char* getgroup(uint32_t gid);  // opens the list on demand; else "%-8u"
// The first entry with the gid, read through a stream of grp_path of its own,
// reopened when the file was replaced; null when none.
gr_entry* getgroupid(uint32_t gid);
int rewind_group_file();             // 0, or -1

// Group writers: open_files takes the lock and opens read-write (0, or 1 and
// logged; a failed open leaves the lock held); close_files writes and unlocks
// (0, or 1 and logged, the lock then stays).
int open_files();
int close_files();

// A group being added, filled by the group commands.
struct new_group_entry {
    char name[20];
    char description[40];
    int32_t gid;
    int32_t number;
};
// 0 valid; 2 empty or longer than 14 characters; 1 a character that is not
// printable, a blank or ":", or a name unfit for a file under groups/ or users/.
int check_new_name();
// 0 with new_group.gid set to a gid no entry carries; 1 when the name exists
// or no gid is free. Needs an open list.
int find_new_gid();
// 0 when new_group was stored; 1 after gr_unlock.
int grp_update();
