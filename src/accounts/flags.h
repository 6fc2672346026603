// User flags: the characters of a user record's flag string, their types,
// and the edits SITE commands make to the string.
#pragma once

#include <cstddef>

// Bytes of a flag string, terminator included.
constexpr size_t FLAGS_SIZE = 50;

// Flag characters and their types. The types with a meaning of their own are
// named; the others mean what the site's access rules make of them.
enum user_flag_type {
    FLAG_TYPE_SITEOP = 0,
    FLAG_TYPE_GADMIN = 1,
    FLAG_TYPE_GLOCK = 2,
    FLAG_TYPE_EXEMPT = 3,        // from the site-wide limits of logins and transfers
    FLAG_TYPE_COLOR = 4,         // colour replies
    FLAG_TYPE_DELETED = 5,
    FLAG_TYPE_IDLER = 9,         // no idle limit
    FLAG_TYPE_USEREDIT = 14,
    FLAG_TYPE_ANONYMOUS = 16,
};
// The type of a flag character, -1 for one without a type.
int flag_type(char c);
// 1 when some character of the flag string has the type.
int has_type(const char* flags, int type);

// The edits work on a flag string of FLAGS_SIZE bytes.
// 1 when the flag was appended; 0 when present already (or no room is left).
int add_flag(char* flags, char c);
// 1 when the flag occurred; every occurrence is removed.
int remove_flag(char* flags, char c);
// Applies a change such as "+1A-6" (flags before the first sign are ignored)
// and sorts the string; the number of flags added or removed.
int change_flags(char* flags, const char* change);
