// The file bytes a client got of an ASCII download cut short: the bytes the
// kernel still holds unsent are taken back from the count, and a LF whose CR
// reached the client stays counted.
#include "files/engine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

struct tail_case {
    const char* file;      // the file's first bytes, as counted
    long long unsent;      // output bytes the kernel still holds
    bool last_half_out;    // only the last LF's CR went out
    long long taken_back;  // file bytes the client never got
};

class AsciiTail : public ::testing::TestWithParam<tail_case> {};

TEST_P(AsciiTail, TakesBackWhatTheClientNeverGot)
{
    const tail_case& c = GetParam();
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    std::string bytes = c.file;
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    fflush(f);
    EXPECT_EQ(xfer_ascii_tail(fileno(f), static_cast<long long>(bytes.size()), c.unsent, c.last_half_out),
              c.taken_back);
    fclose(f);
}

// The output of "ab\ncd\n" is "ab\r\ncd\r\n".
INSTANTIATE_TEST_SUITE_P(
    Cuts, AsciiTail,
    ::testing::Values(
        tail_case{"ab\ncd\n", 0, false, 0},
        tail_case{"ab\ncd\n", 2, false, 1},      // "\r\n" unsent: the LF
        tail_case{"ab\ncd\n", 1, false, 0},      // the CR went out: the LF is the client's
        tail_case{"ab\ncd\n", 3, false, 2},      // "d\r\n"
        tail_case{"ab\ncd\n", 5, false, 3},      // "\ncd\r\n": the middle LF is the client's
        tail_case{"ab\ncd\n", 6, false, 4},      // "\r\ncd\r\n"
        // Only the last LF's CR went out, and the output ends "cd\r".
        tail_case{"ab\ncd\n", 1, true, 1},
        tail_case{"ab\ncd\n", 2, true, 2},       // "d\r"
        tail_case{"ab\ncd\n", 3, true, 3},       // "cd\r"
        tail_case{"ab\ncd\n", 4, true, 3},       // "\ncd\r": the middle LF's CR went out
        tail_case{"ab\r\ncd", 3, false, 3},      // a CR LF of the file goes as it is
        tail_case{"ab\r\ncd", 4, false, 4}));

}  // namespace
