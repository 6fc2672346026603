// The template cache and the cookie expander: listings, banners and message
// files pass every line through cookiefmt, which fills in values from the
// connection, the user and the cookie context a listing sets for each row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct site_call;

// One non-empty line of a template file, cached for the life of the process.
struct cookie_line {
    cookie_line* next;
    char name[30];                   // the template's file name under text/
    char text[258];                  // at most 254 characters
};

// What a listing fills before it expands a row's template lines.
struct cookie_ctx {
    int32_t count;                   // the row counter
    char field[10][255];
};

// The fields of a row of the who listing, read by the W cookies: their
// letters "dahtupgxys" are in this order.
enum who_field : std::uint8_t {
    WHO_FIELD_DIR,                   // d
    WHO_FIELD_ACTION,                // a
    WHO_FIELD_HOST,                  // h
    WHO_FIELD_TAGLINE,               // t
    WHO_FIELD_USER,                  // u
    WHO_FIELD_PID,                   // p
    WHO_FIELD_GROUP,                 // g
    WHO_FIELD_UP_TOTAL,              // x: upload speeds summed over the rows so far
    WHO_FIELD_DOWN_TOTAL,            // y: download speeds likewise
    WHO_FIELD_TLS,                   // s
    WHO_FIELD_COUNT,
};
static_assert(WHO_FIELD_COUNT <= sizeof(cookie_ctx::field) / sizeof(cookie_ctx::field[0]));

// Appends the lines of "<datapath>/text/<name>"; an unreadable or empty file
// becomes the one line "Can't read <name>". 1 when read, 0 when memory or the
// read failed. Callers load a name only once.
int readcookies(const char* name);
// The templates the login loads.
void init_cookie();
// The next cached line of the template after *cursor (from the head when
// null), stored in *cursor; null at the end.
cookie_line* getacookie(const char* name, cookie_line** cursor);

struct stat;
// Expands one template line into out (size bytes, always terminated, cut
// when longer). st serves the file-date cookie; null when there is no file.
// A %LOGOUT ends the connection after replying with code.
int cookiefmt(int code, const char* line, char* out, size_t size, const struct stat* st);
// cookiefmt for a line of a file users can write: its %LOGOUT is dropped and
// ends nothing.
int cookiefmt_untrusted(int code, const char* line, char* out, size_t size, const struct stat* st);

// The statistics line of a transfer or SITE STAT from the "statline.txt"
// template, or the built-in line when it has none: every line but the last
// continued, the last final unless continued.
void send_statline(int code, int continued);
// SITE STAT: the statistics line as the final reply.
int sitecmd_stat(const site_call& call);

// One row of SITE NEW: the row number and the five texts go into cc, then
// each line of the "new.body" template goes out as a continued line.
void send_new_row(int code, int row, const char* const fields[5]);

// The value of one cookie, by the kind of conversion its format must hold.
enum cookie_kind : char {
    COOKIE_NONE = 0,                 // no such code: "%?"
    COOKIE_EMPTY = 'e',              // writes nothing
    COOKIE_TEXT = 's',
    COOKIE_INT = 'd',
    COOKIE_REAL = 'f',
};
struct cookie_value {
    cookie_kind kind;
    const char* text;
    int number;
    double real;
};
cookie_value cookie_text(const char* text);
cookie_value cookie_int(int number);
cookie_value cookie_real(double real);

// A count in KiB shown in unit n of the size or speed tables: n - 1 whole
// divisions by 1024, the last in floating point.
float calc_display_val(uint64_t value, uint32_t n);
// The same, rounding toward zero.
float calc_display_val_signed(int64_t value, uint32_t n);
// Time since a stored time as "   mm:ss" under an hour, else "hh:mm:ss"; in
// a static buffer the next call overwrites.
const char* pid_hms_format(time_t t);
// Time since a stored time as "d days, h hours, m minutes"; likewise.
const char* ll_hms_format(time_t t);
// The decimal byte count in text as "7.0MiB" and the like (the remainder of
// the unit dropped), at most 11 characters in a static buffer; with
// copy_back also over text, which holds size bytes.
const char* hrsize(char* text, size_t size, int copy_back);
