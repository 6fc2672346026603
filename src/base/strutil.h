// Bounded string helpers: every fixed-size text field is filled through these,
// so an overlong text ends the connection with an assertion report that names
// the call site instead of overrunning a record.
#pragma once

#include <cstddef>
#include <cstdint>

// Checked helpers; a failed check calls my_assert_fail and never returns.
void qv_strcpy_internal(const char* file, int line, char* dest, const char* src, size_t dest_size);
void qv_strcat_internal(const char* file, int line, char* dest, const char* src, size_t dest_size);
[[gnu::format(printf, 5, 6)]]
int qv_sprintf_internal(const char* file, int line, char* dest, size_t dest_size, const char* fmt, ...);
// Cuts an overlong result; returns the length the whole text would have.
[[gnu::format(printf, 5, 6)]]
int qv_trunc_sprintf_internal(const char* file, int line, char* dest, size_t dest_size, const char* fmt, ...);
// Returns a malloc'ed copy; the caller frees it.
char* qv_strdup_internal(const char* file, int line, const char* src);

#define qv_strcpy(dest, src, size) qv_strcpy_internal(__FILE__, __LINE__, (dest), (src), (size))
#define qv_strcat(dest, src, size) qv_strcat_internal(__FILE__, __LINE__, (dest), (src), (size))
#define qv_sprintf(dest, size, ...) qv_sprintf_internal(__FILE__, __LINE__, (dest), (size), __VA_ARGS__)
#define qv_trunc_sprintf(dest, size, ...) \
    qv_trunc_sprintf_internal(__FILE__, __LINE__, (dest), (size), __VA_ARGS__)
#define qv_strdup(src) qv_strdup_internal(__FILE__, __LINE__, (src))

// Unchecked copies that cut the text; no report.
void bounded_copy(char* dest, const char* src, size_t size);
// dest must already be a terminated text shorter than size.
void bounded_append(char* dest, const char* src, size_t size);

// Decimal with "," every three digits. Returns the length, or 0 with an empty
// buffer when the text and its terminator do not fit (or size < 2).
int commafmt(char* buf, size_t size, uint64_t value);

// Leading and trailing white space removed, inner runs folded to one blank.
void trim_inplace(char* s);
char* trim(char* s);

// Client text as a log line shows it: control bytes, bytes that are no part
// of a well-formed UTF-8 character and the C1 controls become "\xNN", the
// backslash "\\"; at most LOG_TEXT_MAX bytes of the text, with "\..." after
// them when more followed. A backslash in the result is always followed by
// "\", "x" or "...", so the client's bytes can be read back from the line.
// len counts the text's bytes, NULs included; the second form takes strlen.
// Returns out; size below 5 leaves it empty. No allocation, no stdio: safe in
// a signal handler.
constexpr size_t LOG_TEXT_MAX = 256;
constexpr size_t LOG_TEXT_SIZE = 4 * LOG_TEXT_MAX + sizeof("\\...");   // room for the longest result
const char* escape_for_log(char* out, size_t size, const char* text, size_t len);
const char* escape_for_log(char* out, size_t size, const char* text);

int is_ip(const char* text);
int is_numeric(const char* text);
int string_has_no_null(const char* buf, size_t size);
void strrep(char* text, char from, char to);
