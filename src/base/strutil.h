// Bounded string helpers: every fixed-size text field is filled through these,
// by one of three policies chosen by the kind of text, never by the caller's taste.
//
//   Cut silently: texts only read by people, where a shorter text is still
//   the same text: log lines, reply and display texts, online status, cookies,
//   taglines and comments shown in listings.  bounded_copy, bounded_append,
//   qv_trunc_sprintf.
//
//   Refused: texts that name something, where a cut text would name something
//   else: paths, user and group names, file names, keys of records.  The
//   caller learns that the text did not fit and answers as for any text too
//   long for the system.  text_buf (path_buf for paths) and sized_copy.
//
//   Asserted: texts the program itself builds from constants and from values
//   already checked to fit (a record's field, a path_buf, a setting whose
//   length start-up checked), whose overflow is a fault of the program.
//   Never a text that client input or a file's contents can lengthen.
//   qv_strcpy, qv_strcat, qv_sprintf.  Settings that start-up reads into
//   globals are checked there; what a reloaded configuration holds never
//   reaches one.
#pragma once

#include <cstdarg>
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

// Copies that refuse: 1 when the whole text and its terminator fit, else 0
// with dest unchanged. The appending form needs a terminated dest.
int sized_copy(char* dest, const char* src, size_t size);
int sized_append(char* dest, const char* src, size_t size);
[[gnu::format(printf, 3, 0)]]
int sized_vformat(char* dest, size_t size, const char* fmt, va_list ap);

// A text with the size of its buffer: every write says whether the whole
// text fit, and one that did not leaves the text as it was. Reading is by
// conversion to const char*; writes go through the members, so none can cut.
// Trivially destructible, so it may live in frames a jump leaves.
template <size_t N>
struct text_buf {
    static_assert(N > 0);
    static constexpr size_t capacity = N;     // the terminator included
    char text[N];

    text_buf() { text[0] = '\0'; }
    [[nodiscard]] bool assign(const char* s) { return sized_copy(text, s, N) != 0; }
    [[nodiscard]] bool append(const char* s) { return sized_append(text, s, N) != 0; }
    [[nodiscard, gnu::format(printf, 2, 3)]] bool format(const char* fmt, ...)
    {
        va_list ap;
        va_start(ap, fmt);
        int ok = sized_vformat(text, N, fmt, ap);
        va_end(ap);
        return ok != 0;
    }
    void clear() { text[0] = '\0'; }
    operator const char*() const { return text; }
    const char* c_str() const { return text; }
};

// Clears a secret with a write the compiler may not drop as dead: a text
// up to its terminator, or size bytes.
void wipe_secret(char* text);
void wipe_secret(void* buf, size_t size);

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
// A 64-bit hash of the bytes (FNV-1a), for telling a changed file or record
// from the one seen before; no defence against a chosen collision.
std::uint64_t fnv1a_64(const void* bytes, size_t len);
