// SITE words: one row each, from which the lexer, the grammar, HELP, the
// access check and the dispatch all read; and the dispatch itself.
#pragma once

#include "base/sitecall.h"
#include "protocol/lexer.h"

#include <cstdint>
#include <span>
#include <string_view>

enum site_flags : unsigned {
    // commandret is the handler's result, 1 after a denial; else 0 whatever happened.
    SITE_RESULT = 1,
    // The argument opens with a number the grammar reads (-1 when absent):
    // the bare form takes the number alone, the other the number and then
    // the text after it.
    SITE_NUMBER = 2,
    // The argument carries a password: the line stays out of the debug log,
    // the online status and the command scripts.
    SITE_SECRET = 4,
};

// One SITE word. Which of bare and with_arg it has makes its grammar form:
// without an argument only, with one only, or either. A row with neither is
// not implemented: the lexer refuses it and HELP marks it.
struct site_row {
    const char* word;                    // upper case
    const char* help = "";               // HELP's line after the word
    int16_t state = LEX_OPT_STRING;      // the lexer's state after the word
    const char* keyword = nullptr;       // checked before either form; null: none
    const char* keyword_arg = nullptr;   // instead of keyword with an argument; "": none
    site_handler bare = nullptr;
    site_handler with_arg = nullptr;
    site_handler access = nullptr;       // instead of the keywords: 1 allowed, 0 refused (answered)
    site_handler check = nullptr;        // checks of either form that hold even while the
                                         // handler waits: -1 to go on, else the answered result
    unsigned flags = 0;                  // site_flags
    int kind = 0;                        // toplist_kind of the top lists, who_mode of WHO and SWHO
    const char* file = nullptr;          // log file
};

// Every SITE word, in HELP's order.
std::span<const site_row> site_rows();
// The row of a word in any case; null when there is none.
const site_row* find_site_row(std::string_view word);

// Runs the SITE word with its argument text or null, and the number of the
// SITE_NUMBER words. The caller has checked the login; the result goes into
// commandret (see SITE_RESULT).
int site_command(const site_row& row, char* arg, long long number = -1);
// The same by the word, which must have a row.
int site_command(const char* word, char* arg, long long number = -1);
