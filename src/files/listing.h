// The listing engine behind LIST, NLST and STAT of a path: option letters,
// the table of entries with private paths and hidden names left out, the
// sort orders, and the long, one-per-line and column formats, written to a
// buffered connection.
#pragma once

#include "base/paths.h"

#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

struct connection;

// Lists the argument (option letters may come first, as in "-la dir") to the
// connection: the control connection buffered (the caller flushes), the data
// connection unbuffered, written through the transfer engine. names_only is 1 for
// NLST. On the control connection every line starts with a blank, so no
// listed name can pass for a reply code. 1 when an entry or a directory could
// not be read, else 0.
int ls(connection* conn, const char* arg, int names_only);

// Drops the listing an ABOR or a failed test left behind (the entry table
// and the pending directories) and puts the listing record back as the
// program starts with it. ls() starts with it.
void reset_listing();

// Listing text for a connection, gathered and handed over in large pieces
// (ls() uses it too). Starting drops what an ABOR left gathered; the
// text reaches the connection only once handed over, and never after an ABOR
// of the data connection.
void listing_output_start(connection* conn);
void listing_output(const char* text, size_t len);
void listing_output_hand_over();

// The path resolved with its links; home itself when the result lies
// outside home. 0 with errno set when the path is too long (qv_real_path).
int restrict_home(const char* path, path_buf& result);
// 1 when the path is home or lies below it, whole components compared: with
// home "/site", "/site2" is outside.
int path_in_home(const char* path);
// The part of the path after home ("" for home itself), or the path itself
// when it does not lie in home.
const char* path_after_home(const char* path);

// "drwxr-xr-x" for the mode; out holds 11 bytes.
void mode_string(mode_t mode, char* out);

// One listed name. The status is kept whole, so the sort and the long
// format never stat a second time.
struct listing_entry {
    char* name;                  // owned
    char* linkname;              // owned or null: the link that led here
    char* linktarget;            // owned or null: a link's target as read
    struct stat st;
    mode_t linkmode;             // the target's mode
    int linkok;                  // 1 when the target could be examined
    int kind;                    // LISTING_KIND_*
    int via_link;                // reached through a followed link (-L)
    unsigned long long blocks;
};

enum listing_kind {
    LISTING_KIND_LINK = 0,
    LISTING_KIND_SUBDIR = 1,     // a directory found inside a listed one
    LISTING_KIND_DIR_ARG = 2,    // a directory named by the client, to be listed
    LISTING_KIND_OTHER = 3,
};

enum listing_sort {
    LISTING_SORT_NONE = 0,
    LISTING_SORT_NAME = 1,
    LISTING_SORT_EXTENSION = 2,
    LISTING_SORT_TIME = 3,
    LISTING_SORT_SIZE = 4,
};

enum listing_time {
    LISTING_TIME_MODIFIED = 0,
    LISTING_TIME_CHANGED = 1,
    LISTING_TIME_ACCESSED = 2,
};

using listing_compare = int (*)(const void*, const void*);
// The qsort comparator over listing_entry for the sort kind; null for
// LISTING_SORT_NONE.
listing_compare listing_comparator(listing_sort sort, listing_time time, int reverse);
