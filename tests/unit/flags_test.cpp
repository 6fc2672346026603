// Flag edits on the flag string of a user record.
#include "accounts/flags.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct flags_case {
    const char* flags;
    const char* change;
    const char* want;
    int count;
};

const flags_case flags_cases[] = {
    {"36", "+1A-6", "13A", 3},
    {"3", "ABC", "3", 0},             // no sign yet: nothing changes
    {"3", "+a", "3A", 1},             // letters count upper-cased
    {"353", "-3", "5", 1},            // every occurrence goes, counted once
    {"3A", "+3A", "3A", 0},           // already there
    {"1", "+0!?-x", "1", 0},          // not flags, and nothing to remove
    {"B", "+5-B+1", "15", 3},
};

TEST(ChangeFlags, AddsRemovesAndSorts)
{
    for (const auto& c : flags_cases) {
        SCOPED_TRACE(std::string(c.flags) + " " + c.change);
        char flags[FLAGS_SIZE];
        strcpy(flags, c.flags);
        EXPECT_EQ(change_flags(flags, c.change), c.count);
        EXPECT_STREQ(flags, c.want);
    }
}

TEST(ChangeFlags, AFullStringTakesNoMore)
{
    char flags[FLAGS_SIZE];
    std::string full(sizeof(flags) - 1, 'Z');
    strcpy(flags, full.c_str());
    EXPECT_EQ(change_flags(flags, "+1"), 0);
    EXPECT_EQ(std::string(flags), full);
}

} // namespace
