// What a nuke and an unnuke do to the directory itself: the tally of its
// uploaders, the nuked name and the marker, the nuke styles and the nuke of
// a directory below the size threshold.
#pragma once

#include "base/unique_fd.h"

#include <cstdint>

struct stat;

// One owner of counted files, in the order the walk first meets them.
struct nukee {
    char name[24];                   // passwd name, or ":UNKNOWN:"
    uint64_t bytes;
    int32_t files;
    int32_t today;                   // of files, modified since the day's start
    int32_t week;
    int32_t month;
    int32_t ratio;                   // upload ratio for the target; 0 unknown
    int32_t unbooked;                // his charge or refund was not written
    nukee* next;
};

// The state of the running nuke or unnuke: reset by the command, read by
// the styles and the accounting.
struct nuke_state {
    int code;                        // the reply code, 200
    int section;                     // set by update_nukees; 0 until then
    int multiplier;
    int nuke_flag;                   // 1 nuke, -1 unnuke
    char path[4096];                 // the target, resolved
    char logged[4096];               // the directory as the nuke log names it
    int32_t files;                   // counted by the walk
    int32_t nukees;                  // processed by update_nukees
    uint64_t bytes;                  // of the processed nukees
    nukee* head;
    nukee* tail;
};

// The nuke styles of "nukedir_style"; 3 keeps the files like 2, and the
// nuke below the threshold keeps its directory.
enum nuke_style_kind : int {
    NUKE_STYLE_DELETE = 0,
    NUKE_STYLE_EMPTY = 1,
    NUKE_STYLE_KEEP = 2,
    NUKE_STYLE_KEEP_SMALL = 3,
};

// A directory that a nuke or an unnuke changes as root in a tree that others
// may write, held by descriptor from its check to its last change: its
// parent reached without following a link, its name there, and the directory
// itself. An entry swapped for a link meanwhile is never followed, so the
// work cannot be led out of the tree.
struct nuke_dir {
    unique_fd parent;
    char name[256];
    unique_fd dir;                   // -1 until opened
};
// Opens the parent of the absolute path and takes its last component as the
// name; with want_dir also the directory itself (O_NOFOLLOW). Run as root.
// 0, or -1 with errno.
int open_nuke_dir(const char* path, nuke_dir* out, int want_dir);
// 1 when the entry is there, as itself (a link is an entry, never followed).
int entry_exists(int parent, const char* name);
// 1 when the entry is a directory, not a link to one.
int is_directory_at(int parent, const char* name);

// The byte total of the counted files below the open directory, each added
// to the tally. Symbolic links and "ignore_type" names are not counted, and
// nothing is followed or entered through a link.
uint64_t get_total_dir_size(int dirfd);
void add_file_info(const struct stat* st);
void free_nuke_queue();

// The nuked name of the directory (out holds 4096 bytes): its last
// component expanded through the "nukedir_style" format. 1 when it fits.
int nuke_cookie_fmt(const char* path, char* out);
// The marker text from "nukesubdir_style" (out holds 4096 bytes).
void nukesubdir_cookie_fmt(char* out, const char* user, const char* reason);
// Control characters and * / ; < > [ ] { } become "_", in place.
void clean_nuke_reason(char* reason);

// The styles, run by the nuke after its checks and walk. Each replies its
// failures as continued lines and returns 1 after one, 0 after a nuke.
// target is the directory opened by open_nuke_dir.
int nuke_style0(const char* path, nuke_dir& target, char* reason);
int nuke_style1(const char* path, nuke_dir& target, char* reason);
int nuke_style2(const char* path, nuke_dir& target, char* reason);
// The nuke of a directory below the size threshold: only its owner pays.
int nuke_empty_dir(const char* path, nuke_dir& target, char* reason, int delete_flag);
