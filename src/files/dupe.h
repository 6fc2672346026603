// The dupe file of uploaded names, the dupe log, and the X-DUPE lines that
// tell a client which files a directory already holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <type_traits>

struct site_call;

constexpr size_t DUPE_NAME_SIZE = 256;
constexpr size_t DUPE_NAME_MAX = 254;        // longer names are stored cut
constexpr size_t DUPE_UPLOADER_SIZE = 25;

// One uploaded name of "<datapath>/logs/dupefile", in host byte order,
// appended in time order. Padding is written too, so records are
// value-initialised before filling.
struct dupefile_record {
    char filename[DUPE_NAME_SIZE];   // without its directory, NUL-terminated
    int32_t timeup;                  // upload time plus zonecorr; 0 marks a deleted record
    char uploader[DUPE_UPLOADER_SIZE];
    // 1 when the file was made under a "privpath" entry: its name is then
    // shown in listings to its uploader only. Records of older writers hold 0.
    uint8_t private_path;
    char pad[2];
};
static_assert(sizeof(dupefile_record) == 288);
static_assert(offsetof(dupefile_record, timeup) == 256);
static_assert(offsetof(dupefile_record, uploader) == 260);
static_assert(offsetof(dupefile_record, private_path) == 285);
static_assert(std::is_trivially_copyable_v<dupefile_record>);
static_assert(std::is_standard_layout_v<dupefile_record>);

// --- The dupe file ---

// 1 when the path's name was uploaded within "dupe_check" days; the 553
// replies (and X-DUPE lines) have then been sent. 0 otherwise, no reply.
int check_dupe(const char* path);
// 1 when a record of the path's name was written, 0 when none is kept for
// it; -1 with errno when it could not be written (logged). No reply.
int add_dupe(const char* path);
// Deletes the records of the path's name, compared exactly; verbose names
// each in a continued 200 line and counts them. No final reply.
void delete_dupe(const char* path, int verbose);
// As delete_dupe without replies, for a file deleted at `when`: a record of
// the name made after it is another upload's and stays.
void delete_dupe_of(const char* path, time_t when);
// A renamed file's live records take its new name (RNTO), keeping their
// uploader and time; a new name that "ignore_type" matches drops them.
void rename_dupe(const char* from, const char* to);
// Marks deleted the records at or after cutoff whose names match the pattern;
// the number marked. Continued 200 lines as delete_dupe.
int dupedel(const char* pattern, time_t cutoff, int verbose);
// 1 when a record at or after cutoff has the name (replies sent), else 0.
int dupechk(const char* name, time_t cutoff, int nocase, const char* path);
// Copies the records after cutoff into a new dupe file that takes the old
// one's place; the old one stays as "<dupefile>.old". The copy is made
// without the lock, and what writers appended or rewrote meanwhile is taken
// over under it; nothing when another prune runs. add_dupe runs it in a
// process of its own.
void prune_dupefile(time_t cutoff);

// The whole-file write lock outside tools take, waited for only while a
// writer of the file holds it (lock_record_or_pass); 0 held or gone on
// without, or -1 with errno.
int lock_dupefile(int fd);
void unlock_dupefile(int fd);

// --- X-DUPE lines ---

// Continued lines with the code, sent even when continued lines are off,
// naming the files of the path's directory a client may skip.
void show_xdupe(const char* path, int code);
// 1 when the name may appear in an X-DUPE line.
int check_xdupe(const char* name);

// --- The dupe log ---

// Appends the date and the last component of the new directory's path.
void dupelog(const char* path);
// SITE DUPE and SITE FDUPE: continued lines; the caller ends the reply.
void sitedupe(int code, const char* arg);
void sitefdupe(int code, const char* arg);

// --- SITE commands ---

// SITE DUPE, FDUPE, UNDUPE and PREDUPE with their argument; each ends the
// reply. UNDUPE takes its argument's last component as a glob pattern.
int sitecmd_dupe(const site_call& call);
int sitecmd_fdupe(const site_call& call);
int sitecmd_undupe(const site_call& call);
int sitecmd_predupe(const site_call& call);
// SITE XDUPE with an argument, and the reply to it without one.
int set_xdupemode(const site_call& call);
int get_xdupemode(const site_call& call);
