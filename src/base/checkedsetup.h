// Set-ups that a start-up checked and found good, remembered across
// connections in a folder only root may write: a later start-up that finds
// its own set-up there can leave the costly parts of the check undone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct stat;

constexpr size_t CHECKED_FILES = 6;
constexpr size_t CHECKED_TEXT_LEN = 3792;
// text_len of a record that something did not fit: never stored nor found.
constexpr std::uint32_t CHECKED_TEXT_OVERFLOW = 0xffffffffu;

// A file as the check read it; all zero for one that was absent.
struct file_identity {
    std::uint64_t dev;
    std::uint64_t ino;
    std::int64_t  size;
    std::int64_t  mtime_ns;
    std::int64_t  ctime_ns;      // moves on every write, rename and chmod
    std::uint32_t mode;
    std::uint32_t uid;
};
static_assert(sizeof(file_identity) == 48);

// Everything a check depended on: the files it read and the settings it
// used. Stored in host byte order and compared whole, padding and unused
// text included, so records are value-initialised before filling.
struct checked_setup {
    char          magic[8];                  // "qvcheck1", no terminator
    std::uint32_t files_used;
    std::uint32_t text_len;                  // bytes of text in use, or CHECKED_TEXT_OVERFLOW
    file_identity files[CHECKED_FILES];
    char          text[CHECKED_TEXT_LEN];    // settings, each NUL-terminated
};
static_assert(sizeof(checked_setup) == 4096);
static_assert(offsetof(checked_setup, files) == 16);
static_assert(offsetof(checked_setup, text) == 304);
static_assert(std::is_trivially_copyable_v<checked_setup>);
static_assert(std::is_standard_layout_v<checked_setup>);

// --- Describing a set-up ---
void checked_setup_start(checked_setup* r);
// A file by what fstat() or stat() said of it; null for an absent one.
void checked_add_file(checked_setup* r, const struct stat* st);
// A setting; null (unset) and "" stay distinct.
void checked_add_text(checked_setup* r, const char* text);
// A file's bytes, by a 64-bit hash: its identity alone misses a rewrite in
// place that keeps the size within one tick of the file-system clock.
void checked_add_content(checked_setup* r, const void* bytes, size_t len);

// --- The folder of records ---
// 1 when dir holds this very record, in a folder and a file that only root
// may write; 0 otherwise, and for a record that overflowed.
int setup_was_checked(const char* dir, const checked_setup* r);
// Stores the record, creating dir (mode 0700) if need be: 0, or -1 with errno
// set. The record appears whole or not at all.
int remember_checked_setup(const char* dir, const checked_setup* r);
