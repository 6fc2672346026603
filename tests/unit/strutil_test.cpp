// Bounded copies and formatted writes (their checks end the process through the
// assertion report), number formatting, white-space trimming and client text
// made safe for log lines.
#include "base/strutil.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

using namespace std::literals;

namespace {

// The assertion report ends a process without a control connection with status 0.
#define EXPECT_ASSERT_REPORT(stmt) EXPECT_EXIT(stmt, ::testing::ExitedWithCode(0), "")

TEST(QvStrcpy, CopiesWhenTextAndTerminatorFit)
{
    char buf[4];
    // A 4-byte buffer holds "abc" and its terminator exactly.
    qv_strcpy(buf, "abc", sizeof(buf));
    EXPECT_STREQ(buf, "abc");
    qv_strcpy(buf, "", sizeof(buf));
    EXPECT_STREQ(buf, "");
}

TEST(QvStrcpyDeathTest, OverlongTextEndsWithReport)
{
    char buf[4];
    // "abcd" needs 5 bytes. EXPECT_EXIT runs the call in a child process and accepts exit status 0
    // with any output.
    EXPECT_ASSERT_REPORT(qv_strcpy(buf, "abcd", sizeof(buf)));
    // A size of 0 cannot even hold the terminator, so an empty text is refused too.
    EXPECT_ASSERT_REPORT(qv_strcpy(buf, "", 0));
}

TEST(QvStrcat, AppendsWhenAllFits)
{
    char buf[5] = "ab";
    // "ab" plus "cd" plus the terminator is exactly 5 bytes.
    qv_strcat(buf, "cd", sizeof(buf));
    EXPECT_STREQ(buf, "abcd");
}

TEST(QvStrcat, EmptySourceIsNotChecked)
{
    // The destination is already too long for the size given; nothing is appended,
    // so nothing is checked.
    char buf[8] = "abcdef";
    qv_strcat(buf, "", 2);
    EXPECT_STREQ(buf, "abcdef");
}

TEST(QvStrcatDeathTest, OverlongResultEndsWithReport)
{
    char buf[5] = "abc";
    // "abc" plus "de" needs 6 bytes, one more than the buffer.
    EXPECT_ASSERT_REPORT(qv_strcat(buf, "de", sizeof(buf)));
}

TEST(QvSprintf, ResultOfSizeMinusOneFits)
{
    char buf[4];
    // The return value is the number of characters written, 3 here.
    EXPECT_EQ(qv_sprintf(buf, sizeof(buf), "%s%d", "ab", 7), 3);
    EXPECT_STREQ(buf, "ab7");
}

TEST(QvSprintfDeathTest, EmptyOrOverlongResultEndsWithReport)
{
    char buf[4];
    // An empty result ends the process just as an overlong one does.
    EXPECT_ASSERT_REPORT(qv_sprintf(buf, sizeof(buf), "%s", ""));
    EXPECT_ASSERT_REPORT(qv_sprintf(buf, sizeof(buf), "%s", "abcd"));
}

TEST(QvTruncSprintf, CutsAndReturnsWholeLength)
{
    char buf[4];
    // The return value is the length of the whole result, "abcdef-12", which is 9, while the
    // buffer keeps only its first 3 characters.
    EXPECT_EQ(qv_trunc_sprintf(buf, sizeof(buf), "%s-%d", "abcdef", 12), 9);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(qv_trunc_sprintf(buf, sizeof(buf), "%d", 42), 2);
    EXPECT_STREQ(buf, "42");
}

TEST(QvTruncSprintfDeathTest, EmptyResultEndsWithReport)
{
    char buf[4];
    EXPECT_ASSERT_REPORT(qv_trunc_sprintf(buf, sizeof(buf), "%s", ""));
}

TEST(QvStrdup, ReturnsOwnCopy)
{
    const char src[] = "text";
    char* copy = qv_strdup(src);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, src);
    EXPECT_STREQ(copy, "text");
    // The copy belongs to the caller and is released with free.
    free(copy);
}

// The refusing writes: a text that does not fit changes nothing, one of
// capacity - 1 characters fits, and what fit before stays readable.
TEST(TextBuf, WritesThatDoNotFitChangeNothing)
{
    // A capacity of 5 holds at most 4 characters. A refused assign, append or format leaves the
    // earlier text in place. Appending "" succeeds even when the buffer is full, and format("%s",
    // "") empties it.
    text_buf<5> t;
    EXPECT_STREQ(t, "");
    EXPECT_TRUE(t.assign("abcd"));
    EXPECT_STREQ(t, "abcd");
    EXPECT_FALSE(t.assign("abcde"));
    EXPECT_STREQ(t, "abcd");
    EXPECT_FALSE(t.append("e"));
    EXPECT_TRUE(t.append(""));
    EXPECT_STREQ(t, "abcd");

    EXPECT_TRUE(t.assign("ab"));
    EXPECT_TRUE(t.append("cd"));
    EXPECT_STREQ(t, "abcd");
    EXPECT_TRUE(t.assign("ab"));
    // "ab" plus "cde" makes 5 characters, one over, so the buffer keeps "ab".
    EXPECT_FALSE(t.append("cde"));
    EXPECT_STREQ(t, "ab");

    EXPECT_TRUE(t.format("%s%d", "x", 123));
    EXPECT_STREQ(t, "x123");
    EXPECT_FALSE(t.format("%s%d", "x", 1234));
    EXPECT_STREQ(t, "x123");
    EXPECT_TRUE(t.format("%s", ""));
    EXPECT_STREQ(t, "");
}

TEST(SizedCopy, RefusesWhatDoesNotFitAndWritesNoFurther)
{
    struct sized_case {
        const char* dest;
        const char* src;
        size_t size;
        bool append;
        int fits;
        const char* want;
    };
    const sized_case cases[] = {
        {"zz", "abc", 4, false, 1, "abc"},   {"zz", "abcd", 4, false, 0, "zz"},
        {"", "", 1, false, 1, ""},           {"zz", "x", 0, false, 0, "zz"},
        {"a", "bc", 4, true, 1, "abc"},      {"a", "bcd", 4, true, 0, "a"},
        {"abc", "", 4, true, 1, "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.dest) + (c.append ? " + " : " = ") + c.src + " size " + std::to_string(c.size));
        char buf[16];
        // The 'X' fill shows any write at buf[size]. strcpy then sets the starting text.
        memset(buf, 'X', sizeof(buf));
        strcpy(buf, c.dest);
        // The result is 1 when the whole result and its terminator fit in size. Otherwise it is 0
        // and dest is left as it was.
        int fits = c.append ? sized_append(buf, c.src, c.size) : sized_copy(buf, c.src, c.size);
        EXPECT_EQ(fits, c.fits);
        EXPECT_STREQ(buf, c.want);
        // This is checked only when size > strlen(dest). Otherwise buf[size] is part of the
        // starting text or its terminator: for {"zz", "x", 0}, buf[0] is 'z'.
        if (c.size > strlen(c.dest)) {
            EXPECT_EQ(buf[c.size], 'X') << "wrote past size";
        }
    }
}

struct bounded_case {
    const char* dest;     // start value
    const char* src;
    size_t size;
    const char* want;
};

TEST(BoundedCopy, CutsToSizeMinusOne)
{
    // Text that does not fit is cut to size - 1 characters: "abcdef" with size 4 gives "abc", and
    // size 1 gives "". An empty source still writes the terminator, so "zz" becomes "".
    const bounded_case cases[] = {
        {"", "abc", 4, "abc"},
        {"", "abcdef", 4, "abc"},
        {"", "abc", 1, ""},
        {"", "", 4, ""},
        {"zz", "", 4, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.src) + " size " + std::to_string(c.size));
        char buf[16];
        memset(buf, 'X', sizeof(buf));
        strcpy(buf, c.dest);
        bounded_copy(buf, c.src, c.size);
        EXPECT_STREQ(buf, c.want);
        EXPECT_EQ(buf[c.size], 'X') << "wrote past size";
    }
}

TEST(BoundedCopy, SizeZeroWritesNothing)
{
    char buf[4] = "xyz";
    // With size 0 nothing is written, not even a terminator.
    bounded_copy(buf, "abc", 0);
    EXPECT_STREQ(buf, "xyz");
}

TEST(BoundedAppend, CutsToSizeMinusOne)
{
    // The whole result is cut to size - 1: "ab" + "cdefgh" with size 5 gives "abcd". With size 3,
    // "ab" already fills the 2 usable characters, so nothing is added.
    const bounded_case cases[] = {
        {"ab", "cd", 8, "abcd"},
        {"ab", "cdefgh", 5, "abcd"},
        {"ab", "c", 3, "ab"},
        {"ab", "", 3, "ab"},
        {"", "abc", 3, "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.dest) + " + " + c.src + " size " + std::to_string(c.size));
        char buf[16];
        memset(buf, 'X', sizeof(buf));
        strcpy(buf, c.dest);
        bounded_append(buf, c.src, c.size);
        EXPECT_STREQ(buf, c.want);
        EXPECT_EQ(buf[c.size], 'X') << "wrote past size";
    }
}

struct comma_case {
    uint64_t value;
    size_t size;
    const char* want;
    int len;
};

TEST(Commafmt, GroupsDigitsOrGivesEmpty)
{
    // The result is empty with length 0 whenever the grouped text and its terminator do not fit.
    // "1,234" needs 6 bytes, so size 5 fails. UINT64_MAX has 20 digits and 6 commas, which is 26
    // characters, so it needs size 27.
    const comma_case cases[] = {
        {0, 2, "0", 1},
        {7, 8, "7", 1},
        {999, 4, "999", 3},
        {999, 3, "", 0},
        {1000, 6, "1,000", 5},
        {1234, 6, "1,234", 5},
        {1234, 5, "", 0},            // the terminator does not fit
        {123456, 8, "123,456", 7},
        {1234567, 10, "1,234,567", 9},
        {1234567, 9, "", 0},
        {1234567, 64, "1,234,567", 9},
        {UINT64_MAX, 27, "18,446,744,073,709,551,615", 26},
        {UINT64_MAX, 26, "", 0},
        {5, 1, "", 0},               // size < 2
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + " size " + std::to_string(c.size));
        char buf[80];
        memset(buf, 'X', sizeof(buf));
        EXPECT_EQ(commafmt(buf, c.size, c.value), c.len);
        EXPECT_STREQ(buf, c.want);
        EXPECT_EQ(buf[c.size], 'X') << "wrote past size";
    }
}

TEST(Commafmt, SizeZeroWritesNothing)
{
    char buf[4] = "xyz";
    // With size 0 nothing is written, not even the terminator.
    EXPECT_EQ(commafmt(buf, 0, 12), 0);
    EXPECT_STREQ(buf, "xyz");
}

TEST(TrimInplace, DropsOuterAndFoldsInnerWhiteSpace)
{
    struct trim_case {
        const char* in;
        const char* want;
    };
    // Leading and trailing white space, \v and \f included, is dropped. Each inner run becomes one
    // space, so "a\r\nb" gives "a b". trim also returns its argument, and null in gives null out.
    const trim_case cases[] = {
        {"  a \t b  ", "a b"},
        {"abc", "abc"},
        {"", ""},
        {" \t\r\n\v\f ", ""},
        {"\na\n", "a"},
        {"a  b   c", "a b c"},
        {"a\r\nb", "a b"},
        {" x", "x"},
        {"x ", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        char buf[32];
        strcpy(buf, c.in);
        trim_inplace(buf);
        EXPECT_STREQ(buf, c.want);
        strcpy(buf, c.in);
        EXPECT_EQ(trim(buf), buf);
        EXPECT_STREQ(buf, c.want);
    }
    EXPECT_EQ(trim(nullptr), nullptr);
}

TEST(IsIp, NumericAddressesOnly)
{
    struct ip_case {
        const char* text;
        int want;
    };
    // Numeric IPv4 and IPv6 addresses are accepted, IPv4-mapped ones included. An octet of 256,
    // host names, an empty text and a trailing space are refused.
    const ip_case cases[] = {
        {"10.0.0.1", 1},     {"255.255.255.255", 1}, {"::1", 1},
        {"2001:db8::1", 1},  {"::ffff:10.0.0.1", 1}, {"10.0.0.256", 0},
        {"localhost", 0},    {"example.com", 0},     {"", 0},
        {"10.0.0.1 ", 0},    {"2001:zz::1", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_ip(c.text), c.want);
    }
}

TEST(IsNumeric, DigitsOnlyAndEmpty)
{
    struct num_case {
        const char* text;
        int want;
    };
    // An empty text counts as numeric. Signs, spaces and a decimal point do not.
    const num_case cases[] = {
        {"", 1}, {"0", 1}, {"0123456789", 1}, {"-1", 0}, {"+1", 0},
        {"1a", 0}, {" 1", 0}, {"1 ", 0}, {"1.5", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_numeric(c.text), c.want);
    }
}

TEST(StringHasNoNull, LooksAtSizeBytesOnly)
{
    const char buf[] = {'a', 'b', 'c', '\0', 'd'};
    // Exactly size bytes are examined: the first 3 hold no NUL, the first 4 do, and size 0 gives
    // 1.
    EXPECT_EQ(string_has_no_null(buf, 3), 1);
    EXPECT_EQ(string_has_no_null(buf, 4), 0);
    EXPECT_EQ(string_has_no_null(buf, 0), 1);
    EXPECT_EQ(string_has_no_null(buf + 3, 1), 0);
}

TEST(Strrep, ReplacesEveryOccurrence)
{
    char buf[] = "a.b..c.";
    strrep(buf, '.', '/');
    EXPECT_STREQ(buf, "a/b//c/");
    strrep(buf, 'x', 'y');
    EXPECT_STREQ(buf, "a/b//c/");
}

// What a log line shows of a client's bytes.
std::string escaped(std::string_view text, size_t size = LOG_TEXT_SIZE)
{
    // One spare byte past size, filled with '#', shows whether anything was written past size.
    std::vector<char> out(size + 1, '#');
    escape_for_log(out.data(), size, text.data(), text.size());
    EXPECT_EQ(out[size], '#') << "wrote past size";
    // With size 0 the buffer holds only '#' and no terminator, so reading it as a C string would
    // run off the end. "" is returned instead.
    return size ? out.data() : "";
}

struct escape_case {
    std::string_view text;
    std::string_view want;
};

// Control bytes, DEL and any byte above 0x7e that is not part of well-formed UTF-8 are shown as
// lower-case \xHH. The backslash is doubled so a typed escape or cut mark cannot pass for a real
// one. The well-formed c2 9b is still escaped, while c2 a0 is kept.
const escape_case escape_cases[] = {
    {"NOOP", "NOOP"},
    {"", ""},
    {"RETR a b", "RETR a b"},
    // Line ends, escape sequences, NUL, DEL and the backslash itself.
    {"USER x\r\n", R"(USER x\x0d\x0a)"},
    {"\x1b[2J\x1b]0;t\x07", R"(\x1b[2J\x1b]0;t\x07)"},
    {"a\0b"sv, R"(a\x00b)"},
    {"\x7f\x01\x1f", R"(\x7f\x01\x1f)"},
    {R"(C:\x41)", R"(C:\\x41)"},                  // a typed "\x41" is not the byte 0x41
    {R"(\...)", R"(\\...)"},                      // nor a typed mark the cut
    // Well-formed UTF-8 stays readable; anything else above 0x7e is bytes.
    {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
    {"\xc2\xa0", "\xc2\xa0"},
    {"\xc2\x9b", R"(\xc2\x9b)"},                  // C1 CSI
    {"\xff\xfe", R"(\xff\xfe)"},
    {"\x80", R"(\x80)"},
    {"\xc0\xaf", R"(\xc0\xaf)"},                  // overlong "/"
    {"\xe0\x80\xaf", R"(\xe0\x80\xaf)"},
    {"\xed\xa0\x80", R"(\xed\xa0\x80)"},          // surrogate
    {"\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},  // above U+10FFFF
    {"\xe2\x82", R"(\xe2\x82)"},                  // cut by the end of the text
    {"\xe2\x82x", R"(\xe2\x82x)"},
};

TEST(EscapeForLog, ShowsEveryByteUnambiguously)
{
    for (const auto& c : escape_cases) {
        SCOPED_TRACE(std::string(c.want));
        EXPECT_EQ(escaped(c.text), c.want);
    }
}

TEST(EscapeForLog, KeepsTheFirstBytesAndMarksTheCut)
{
    // LOG_TEXT_MAX input bytes are shown whole, and one more byte brings the "\..." mark. The
    // limit counts input bytes, so LOG_TEXT_MAX bytes of \x01 show as four characters each.
    const std::string a256(LOG_TEXT_MAX, 'a');
    EXPECT_EQ(escaped(a256), a256);
    EXPECT_EQ(escaped(a256 + "b"), a256 + R"(\...)");
    EXPECT_EQ(escaped(std::string(1024, 'Y') + "\r\n"), std::string(LOG_TEXT_MAX, 'Y') + R"(\...)");
    std::string ctl(LOG_TEXT_MAX, '\x01');
    std::string all_escaped;
    for (size_t i = 0; i < LOG_TEXT_MAX; ++i)
        all_escaped += R"(\x01)";
    EXPECT_EQ(escaped(ctl), all_escaped);
    EXPECT_EQ(escaped(ctl + "\x01"), all_escaped + R"(\...)");
    // A character is not split at the limit.
    const std::string a255(LOG_TEXT_MAX - 1, 'a');
    EXPECT_EQ(escaped(a255 + "\xc3\xa9"), a255 + R"(\...)");
    // A smaller buffer cuts earlier, never inside an escape.
    EXPECT_EQ(escaped("abcdefghij", 10), R"(abcde\...)");
    EXPECT_EQ(escaped("\x01\x02\x03", 10), R"(\x01\...)");
    EXPECT_EQ(escaped("abcd", 9), "abcd");
    EXPECT_EQ(escaped("abcd", 4), "");
    EXPECT_EQ(escaped("abcd", 0), "");
    char out[LOG_TEXT_SIZE];
    // This form takes a C string and returns out.
    EXPECT_STREQ(escape_for_log(out, sizeof(out), "a\\b"), R"(a\\b)");   // the strlen form
}

// Reads a log text back into the client's bytes; false when it holds a
// backslash no escape explains or a byte the escaping should have caught.
bool unescape_log_text(const std::string& text, std::string& bytes, bool& cut)
{
    bytes.clear();
    cut = false;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = text[i];
        // A raw control byte or DEL in the shown text means the escaping missed it.
        if (c < 0x20 || c == 0x7f)
            return false;
        if (c != '\\') {
            bytes += static_cast<char>(c);
            continue;
        }
        // The cut mark is read only at the very end. Anywhere else, "\." is a backslash no escape
        // explains.
        if (text.compare(i, 4, R"(\...)") == 0 && i + 4 == text.size()) {
            cut = true;
            return true;
        }
        if (text.compare(i, 2, R"(\\)") == 0) {
            bytes += '\\';
            ++i;
        } else if (text.compare(i, 2, R"(\x)") == 0 && i + 4 <= text.size() && isxdigit(text[i + 2] & 0xff) &&
                   isxdigit(text[i + 3] & 0xff)) {
            bytes += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            return false;
        }
    }
    return true;
}

// Every text of up to four pieces: the shown text reads back to the text.
TEST(EscapeForLog, ReadsBackOnEveryShortInput)
{
    // Backslash, x and '.' can form look-alikes of escapes and of the mark. 0xc3 and 0xa9 alone
    // are stray bytes but together make a two-byte character. 0x80 is a lone continuation byte,
    // and the last piece is a whole three-byte character.
    const std::string_view pieces[] = {"a", "\\", "x", ".", "\0"sv, "\r", "\xc3", "\xa9", "\x80",
                                       "\xe2\x82\xac"};
    // layer holds the texts of exactly n + 1 pieces, and all gathers every length from 0 to 4: 1 +
    // 10 + 100 + 1000 + 10000 = 11111 texts.
    std::vector<std::string> layer{""};
    std::vector<std::string> all{""};
    for (int n = 0; n < 4; ++n) {
        std::vector<std::string> next;
        for (const auto& s : layer)
            for (auto p : pieces)
                next.push_back(s + std::string(p));
        all.insert(all.end(), next.begin(), next.end());
        layer = std::move(next);
    }
    for (const auto& text : all) {
        std::string shown = escaped(text);
        std::string back;
        bool cut;
        // None of these short texts reaches the cut, so each must read back whole, with no mark.
        ASSERT_TRUE(unescape_log_text(shown, back, cut)) << shown;
        EXPECT_FALSE(cut) << shown;
        EXPECT_EQ(back, text) << shown;
    }
}

}   // namespace
