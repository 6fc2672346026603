// The reply-strings compiler: reads the readable strings source and the signature
// table, checks each string's format line against the arguments its callers pass,
// and encodes the records of qvstrings.bin. Pure functions; qvstrc does the file I/O.
#pragma once

#include "base/conversions.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// Limits the daemon's loader enforces on every record.
constexpr std::uint32_t STRINGS_ID_MIN = 1;
constexpr std::uint32_t STRINGS_ID_MAX = 20000;
constexpr std::size_t STRINGS_TEXT_MAX = 20480;
constexpr std::size_t STRINGS_LINES_MAX = 50;

// One complaint about an input file; line is 1-based, 0 when it concerns no line.
struct compile_error {
    int line;
    std::string message;
};

// One record of the source: its number and its lines, without separators.
struct strings_record {
    std::uint32_t id;
    std::vector<std::string> lines;
    int header_line;    // line of the "@N" that opened it
    int last_line;      // line of its last text line (the format)
};

// Parses the source text (format described in qvstrc.cpp). Records come back in source
// order; every fault found is appended to errors, and records are only usable when
// errors stays empty.
std::vector<strings_record> parse_strings_source(std::string_view src,
                                                 std::vector<compile_error>& errors);

// One row of the signature table: "N name: %s %d", conversions in call order.
struct signature {
    std::uint32_t id;
    std::string name;   // what the daemon's code calls string N
    std::vector<conv_class> args;
    int line;
};

// Parses the signature table; '#' lines and blank lines are skipped. Numbers and
// names are unique; a name is lower-case snake_case and no C or C++ keyword, so it
// can be an enumerator; a row lists at most CONV_ARGS_MAX conversions.
std::vector<signature> parse_signatures(std::string_view text, std::vector<compile_error>& errors);

// Checks each record's last line against its row. Errors (with source lines) go to
// errors; the numbers the table has and the source lacks go to missing, in table order.
// A last line that shows a file ("%file:/...") is not formatted, so it fits any row.
void check_signatures(const std::vector<strings_record>& records,
                      const std::vector<signature>& table,
                      std::vector<compile_error>& errors,
                      std::vector<std::uint32_t>& missing);

// The C++ header that names the numbers of the table: an enum str::id with one
// enumerator per row, in table order, each commented with its arguments.
std::string ids_header(const std::vector<signature>& table);

// The C++ header of the daemon's table of arguments: one string_arguments row
// per row of the table, sorted by number.
std::string arguments_header(const std::vector<signature>& table);

// The head of each record of qvstrings.bin, in host byte order; the text follows it:
// the lines joined by LF, with no terminator.
struct strings_file_header {
    std::uint32_t id;
    std::uint32_t length;    // bytes of text
    std::uint32_t count;     // lines
};
static_assert(sizeof(strings_file_header) == 12);
static_assert(offsetof(strings_file_header, count) == 8);
static_assert(std::is_trivially_copyable_v<strings_file_header>);
static_assert(std::is_standard_layout_v<strings_file_header>);

// The bytes of qvstrings.bin for the records.
std::string encode_strings(const std::vector<strings_record>& records);

// One record's bytes with the header as given, whatever the text holds: the files
// the daemon's loader must refuse are written with it too.
std::string encode_strings_record(std::uint32_t id, std::string_view text, std::uint32_t length,
                                  std::uint32_t count);
