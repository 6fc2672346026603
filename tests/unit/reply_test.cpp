// Colour codes, reply lines as the client reads them off a real buffered control
// connection, the strings file loader's refusals, and replies by number.
#include "control_session.h"

#include "base/conn.h"
#include "base/reply.h"
#include "base/state.h"
#include "strings_compiler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Escape byte that opens every ANSI sequence in the expected colour output; an expected text
// without it must be free of colour sequences.
const std::string ESC = "\033";

// The records these tests format carry numbers of their own, which no caller
// of the daemon's formats, so the loader takes any conversions in them.
constexpr uint32_t OWN = 19000;
// Maps a small offset into the range of numbers the tests give their records. For example,
// number(5) is 19005, the id loaded as OWN + 5 in StringsByNumber, and number(77) is 19077, which
// no record carries, so its replies name "number 19077".
constexpr str::id number(int n)
{
    return static_cast<str::id>(OWN + n);
}

// The colour flags are process globals, put back after each test; strings
// files are written to a temporary directory.
class Replies : public ControlConnection<> {
protected:
    // Each test gets a fresh directory from mkdtemp, which rewrites the XXXXXX in place, so the
    // template must be a writable array. If mkdtemp fails, the assertion returns from SetUp with
    // dir still empty, and TearDown then skips the removal.
    void SetUp() override
    {
        ControlConnection::SetUp();
        char tmpl[] = "/tmp/qvreply.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }

    // Puts the reply globals back to the values every case assumes at its start: colour off,
    // translation on and continued lines sent. remove_all is given an error_code, so a failed
    // removal does not throw before the base teardown runs.
    void TearDown() override
    {
        usecolor = 0;
        nocolorformat = 0;
        dolreplies = 1;
        std::error_code ec;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ec);
        ControlConnection::TearDown();
    }

    // Writes in binary mode so that NUL bytes, CR and backslash sequences reach the loader
    // unchanged. A failed open is only a non-fatal expectation, and the path is still returned, so
    // the loader then sees a missing file.
    std::string write_file(const std::string& name, const std::string& bytes)
    {
        std::string path = dir + "/" + name;
        FILE* f = fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr) << path;
        if (f) {
            EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
            fclose(f);
        }
        return path;
    }

    // Every call writes the same file name, so each case replaces the previous file. The loader's
    // status is returned as is: the tests expect 0 when the file loads and 1 when it is refused.
    int load(const std::string& bytes)
    {
        return load_strings(write_file("qvstrings.bin", bytes));
    }

    std::string dir;
};

// One static 8192-byte buffer serves every call, and the result is copied into a std::string
// before the next call can overwrite it. The 8191-character cap checked below keeps the output and
// its terminator inside this buffer.
std::string colorformat_of(const std::string& text)
{
    static char out[8192];
    colorformat_to(out, text.c_str());
    return out;
}

// The declared length can differ from the text to build broken records. For example, "short text"
// declares 10 bytes but supplies only 3. The arguments are taken as id, count and text, then
// passed on in the encoder's order: id, text, length, count.
std::string record(uint32_t id, uint32_t count, const std::string& text, uint32_t length)
{
    return encode_strings_record(id, text, length, count);
}

// Declares exactly the text's own byte count, so the record is well formed unless its id, count or
// lines break a rule.
std::string record(uint32_t id, uint32_t count, const std::string& text)
{
    return encode_strings_record(id, text, static_cast<uint32_t>(text.size()), count);
}

// Each copy gets its own line feed, so lines_of("l", 3) is "l\nl\nl\n", three lines with a
// trailing feed.
std::string lines_of(const std::string& line, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += line + "\n";
    return s;
}

// "id:line|line;id:..." of the loaded list.
std::string loaded()
{
    std::string s;
    // Walks the loaded list in order. Each record's lines are reached from r.first by calling
    // next_string_line count times, so record(1, 2, "a\n\nb") reads back as "1:a|b" and an empty
    // list gives "".
    for (size_t i = 0; i < strings_count; ++i) {
        const string_record& r = strings[i];
        if (!s.empty())
            s += ';';
        s += std::to_string(r.id) + ':';
        const char* l = r.first;
        for (uint32_t n = 0; n < r.count; ++n, l = next_string_line(l)) {
            if (n)
                s += '|';
            s += l;
        }
    }
    return s;
}

struct color_case {
    std::string text;
    std::string plain;    // usecolor 0
    std::string colored;  // usecolor 1
};

// The fixed cases cover doubled and unknown codes. The table then generates the rest: each
// character in a range adds its offset from the range start to the prefix. For example, "!c" lies
// in 'a'..'h' at offset 2 and gives ESC "[32m", and "!M" in 'K'..'P' gives ESC "[5;1;32m". Every
// code in the table vanishes when colour is off.
std::vector<color_case> color_cases()
{
    std::vector<color_case> cases = {
        {"!Bword!0", "word", ESC + "[1;31mword" + ESC + "[0m"},
        {"plain text", "plain text", "plain text"},
        {"!!", "!", "!"},
        {"a!!Bb", "a!Bb", "a!Bb"},
        {"!x", "!x", "!x"},
        {"end!", "end!", "end!"},
        {"!", "!", "!"},
        {"!9", "!9", "!9"},
        {"!!!", "!!", "!!"},
        {"!Z", "", ESC + "[1m"},
        {"!0", "", ESC + "[0m"},
        {"!r", "", ESC + "[5;36m"},
        {"!R", "", ESC + "[5;1;36m"},
        {"!s", "", ESC + "[5;37m"},
        {"!S", "", ESC + "[5;1;37m"},
        {"a!Bb!Cc", "abc", "a" + ESC + "[1;31mb" + ESC + "[1;32mc"},
    };
    // Ranges that map in order onto the escape bodies.
    struct range {
        char first, last;
        // Escape body written before the digit; the digit and "m" come after it.
        const char* prefix;
    };
    const range ranges[] = {
        {'1', '8', "[4"}, {'a', 'h', "[3"}, {'A', 'H', "[1;3"}, {'k', 'p', "[5;3"}, {'K', 'P', "[5;1;3"},
    };
    for (const auto& r : ranges)
        for (char c = r.first; c <= r.last; ++c)
            cases.push_back({std::string("!") + c, "",
                             ESC + r.prefix + std::to_string(c - r.first) + "m"});
    // Letters outside the table are typed text.
    for (const char* c : {"9", "I", "J", "Q", "T", "U", "V", "W", "X", "Y", "i", "j", "q", "t", "u", "v",
                          "w", "x", "y", "z", " "})
        cases.push_back({std::string("!") + c, std::string("!") + c, std::string("!") + c});
    return cases;
}

// usecolor is read at each call, so it is set before each of the two conversions of the same text.
TEST_F(Replies, ColourCodesTranslated)
{
    for (const auto& c : color_cases()) {
        SCOPED_TRACE(c.text);
        usecolor = 0;
        EXPECT_EQ(colorformat_of(c.text), c.plain);
        usecolor = 1;
        EXPECT_EQ(colorformat_of(c.text), c.colored);
    }
}

TEST_F(Replies, ColourOutputCappedAt8191)
{
    usecolor = 1;
    // 9000 plain characters come out as exactly 8191, the cap. Likewise, after 8191 characters the
    // "!!" that would give a literal "!", and the "b" after it, are both dropped.
    EXPECT_EQ(colorformat_of(std::string(9000, 'a')), std::string(8191, 'a'));
    EXPECT_EQ(colorformat_of(std::string(8191, 'a') + "!!b"), std::string(8191, 'a'));
    // The escape does not fit: nothing of it, but the text after it still does.
    EXPECT_EQ(colorformat_of(std::string(8190, 'a') + "!Bx"), std::string(8190, 'a') + "x");

    // Near the cap an escape comes whole or not at all.
    const std::string esc = ESC + "[1;31m";
    // The escape ESC "[1;31m" is 7 bytes, and this sweep puts it at every position near the cap.
    // Whole output is required only while n + 7 + 2 <= 8190, so up to n = 8181. For larger n, only
    // the cap and the rule that any escape present is complete are checked.
    for (size_t n = 8170; n <= 8191; ++n) {
        SCOPED_TRACE(n);
        std::string got = colorformat_of(std::string(n, 'a') + "!Byy");
        EXPECT_LE(got.size(), 8191u);
        size_t at = got.find('\033');
        if (at != std::string::npos) {
            EXPECT_EQ(got.compare(at, esc.size(), esc), 0);
        }
        if (n + esc.size() + 2 <= 8190) {
            EXPECT_EQ(got, std::string(n, 'a') + esc + "yy");
        }
    }
}

struct line_case {
    const char* what;
    // Sets any globals the case needs, then sends one reply through the session's connection.
    std::function<void()> send;
    std::string want;
};

// "continued off" shows that dolreplies 0 silences lreply but not lreply_always. The
// "untranslated" case keeps "!B" as typed when nocolorformat is set. perror_reply adds ": ", the
// message text for errno and a period.
TEST_F(Replies, LineFormats)
{
    const line_case cases[] = {
        {"final", [] { reply(200, "hi %d", 5); }, "200 hi 5\r\n"},
        {"continued", [] { lreply(200, "x"); }, "200- x\r\n"},
        {"continued off",
         [] {
             dolreplies = 0;
             lreply(200, "x");
         },
         ""},
        {"continued always",
         [] {
             dolreplies = 0;
             lreply_always(200, "x");
         },
         "200- x\r\n"},
        {"continued in colour",
         [] {
             usecolor = 1;
             lreply(200, "x");
         },
         "200- " + ESC + "[1;37mx" + ESC + "[0m" + ESC + "[0;37m\r\n"},
        {"codes in a final line",
         [] {
             usecolor = 1;
             reply(250, "!Bok!0");
         },
         "250 " + ESC + "[1;31mok" + ESC + "[0m\r\n"},
        {"codes without colour", [] { reply(250, "!Bok!0 100%%"); }, "250 ok 100%\r\n"},
        {"codes in a continued line", [] { lreply(250, "!Bok!0"); }, "250- ok\r\n"},
        {"untranslated",
         [] {
             nocolorformat = 1;
             reply(257, "\"/a!Bb\"");
         },
         "257 \"/a!Bb\"\r\n"},
        {"system error",
         [] {
             errno = ENOENT;
             perror_reply(550, "file");
         },
         "550 file: No such file or directory.\r\n"},
    };
    // Each lambda may change usecolor, nocolorformat or dolreplies, so all three are reset after
    // every case; otherwise one case's setting would leak into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.send();
        EXPECT_EQ(received(), c.want);
        usecolor = 0;
        nocolorformat = 0;
        dolreplies = 1;
    }
}

// Both the continued and the final noflush lines stay unsent until reply_flush, and then arrive
// together in the order they were written.
TEST_F(Replies, NoflushLinesWaitForTheFlush)
{
    lreply_noflush(230, "a");
    reply_noflush(230, "b");
    EXPECT_EQ(received_so_far(), "");
    reply_flush();
    EXPECT_EQ(received_so_far(), "230- a\r\n230 b\r\n");
}

TEST_F(Replies, ContinuedLinesLeaveWithTheLastLine)
{
    for (int i = 0; i < 100; ++i)
        lreply(200, "line %d", i);
    lreply_always(200, "always");
    EXPECT_EQ(received_so_far(), "");
    reply(200, "Done.");
    std::string out = received_so_far();
    EXPECT_EQ(out.substr(0, 12), "200- line 0\r");
    const std::string tail = "200- line 99\r\n200- always\r\n200 Done.\r\n";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

// Formatted reply text is cut to 8190 characters before "\r\n" is added. A text of exactly 8190
// passes whole, so the cut removes only what lies past that length.
TEST_F(Replies, LongReplyCutTo8190)
{
    std::string text(9000, 'a');
    reply(200, "%s", text.c_str());
    EXPECT_EQ(received(), "200 " + std::string(8190, 'a') + "\r\n");
    reply(200, "%s", std::string(8190, 'b').c_str());
    EXPECT_EQ(received(), "200 " + std::string(8190, 'b') + "\r\n");
}

struct load_case {
    const char* what;
    std::string bytes;
    std::string want;     // loaded records; unused for refusals
};

// The limits these cases probe are ids 1 to 20000, counts 1 to 50 and lengths 1 to 20480. A record
// with fewer non-empty lines than its count, or with only line feeds, is refused. One bad record
// refuses the whole file, and so does a missing file.
TEST_F(Replies, StringFileRefusals)
{
    const load_case cases[] = {
        {"id 0", record(0, 1, "a"), ""},
        {"id 20001", record(20001, 1, "a"), ""},
        {"count 0", record(1, 0, "a"), ""},
        {"count 51", record(1, 51, lines_of("l", 51)), ""},
        {"length 0", record(1, 1, "", 0), ""},
        {"length 20481", record(1, 1, std::string(20481, 'a')), ""},
        {"short text", record(1, 1, "abc", 10), ""},
        {"fewer lines than count", record(1, 3, "a\n\nb"), ""},
        {"only line feeds", record(1, 1, "\n\n"), ""},
        {"bad record after a good one", record(1, 1, "a") + record(0, 1, "b"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(load(c.bytes), 1);
    }
    EXPECT_EQ(load_strings(dir + "/missing.bin"), 1);
}

// Empty lines are skipped and do not count. Lines past the count are ignored, and a literal
// backslash-r-backslash-n becomes CR LF. A NUL ends its line, a cut-off header at the end of the
// file is ignored, and records with the same id are both kept, in file order.
TEST_F(Replies, StringFileLoads)
{
    std::string fifty_want = "l";
    for (int i = 1; i < 50; ++i)
        fifty_want += "|l";
    const load_case cases[] = {
        {"empty file", "", ""},
        {"empty lines skipped", record(1, 2, "a\n\nb"), "1:a|b"},
        {"text after the last line ignored", record(2, 2, "a\nb\nc\n"), "2:a|b"},
        {"backslash r n becomes CR LF", record(3, 1, "one\\r\\ntwo\\r\\n"), "3:one\r\ntwo\r\n"},
        {"leading line feeds", record(4, 1, "\n\nx"), "4:x"},
        {"id bounds", record(1, 1, "a") + record(20000, 1, "b"), "1:a;20000:b"},
        {"file order kept", record(30, 1, "a") + record(2, 1, "b"), "30:a;2:b"},
        {"50 lines", record(5, 50, lines_of("l", 50)), "5:" + fifty_want},
        {"length 20480", record(6, 1, std::string(20480, 'z')), "6:" + std::string(20480, 'z')},
        {"a NUL ends its line", record(7, 2, std::string("ab\0cd\nef", 8)), "7:ab|ef"},
        {"a line of a NUL alone", record(7, 2, std::string("\0\nef", 4)), "7:|ef"},
        {"a piece of a header at the end", record(8, 1, "a") + std::string("\x09\0\0", 3), "8:a"},
        {"one number twice", record(9, 1, "a") + record(9, 2, "b\nc"), "9:a;9:b|c"},
        {"many texts ending without a line feed",
         record(10, 1, "a") + record(11, 2, "b\\r\\n\nc") + record(12, 1, std::string(30, 'd')),
         "10:a;11:b\r\n|c;12:" + std::string(30, 'd')},
    };
    // Each successful load replaces the previous list, so loaded() shows only the current case's
    // records.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(load(c.bytes), 0);
        EXPECT_EQ(loaded(), c.want);
    }
}

TEST_F(Replies, StringsByNumber)
{
    std::string shown = write_file("msg.txt", "one\ntwo\n");
    std::string absent = dir + "/absent.txt";
    // %file: records name a file written above and a path that was never created. Record OWN + 11
    // puts a file line before a formatted last line.
    ASSERT_EQ(load(record(OWN + 5, 3, "first\nsecond\nlast %s %d") +
                   record(OWN + 6, 2, "100%s done\nlast") +
                   record(OWN + 7, 1, "one\\r\\ntwo") +
                   record(OWN + 8, 2, "a\\r\\nb\nend") +
                   record(OWN + 9, 1, "%file:" + shown) +
                   record(OWN + 10, 1, "%file:" + absent) +
                   record(OWN + 11, 2, "%file:" + shown + "\nafter %d")),
              0);

    // Only the last line is formatted with the arguments; earlier lines go out literally, as
    // "100%s" shows. When a shown file is the last line, a final reply ends with a blank line,
    // "226  ". A missing number keeps the caller's code and follows its continued or final choice.
    const line_case cases[] = {
        {"final", [] { stringreply(200, number(5), 0, "x", 7); }, "200- first\r\n200- second\r\n200 last x 7\r\n"},
        {"continued", [] { stringreply(200, number(5), 1, "x", 7); },
         "200- first\r\n200- second\r\n200- last x 7\r\n"},
        {"continued lines off",
         [] {
             dolreplies = 0;
             stringreply(200, number(5), 0, "x", 7);
         },
         "200 last x 7\r\n"},
        {"lines before the last are literal", [] { stringreply(200, number(6), 0); }, "200- 100%s done\r\n200 last\r\n"},
        {"CR LF in the last line", [] { stringreply(200, number(7), 0); }, "200 one\r\ntwo\r\n"},
        {"CR LF in an earlier line", [] { stringreply(200, number(8), 0); }, "200- a\r\nb\r\n200 end\r\n"},
        {"missing number", [] { stringreply(550, number(77), 0); }, "550 No such string (number 19077) found!\r\n"},
        {"missing number keeps the code", [] { stringreply(226, number(77), 0); },
         "226 No such string (number 19077) found!\r\n"},
        {"missing number continued", [] { stringreply(226, number(77), 1); },
         "226- No such string (number 19077) found!\r\n"},
        {"file shown, final", [] { stringreply(226, number(9), 0); }, "226- one\r\n226- two\r\n226  \r\n"},
        {"file shown, continued", [] { stringreply(226, number(9), 1); }, "226- one\r\n226- two\r\n"},
        {"file before the last line", [] { stringreply(226, number(11), 0, 3); }, "226- one\r\n226- two\r\n226 after 3\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.send();
        EXPECT_EQ(received(), c.want);
        // The "continued lines off" case clears dolreplies, so it is set again before the next
        // case.
        dolreplies = 1;
    }

    // A %file: path that does not exist yields "Invalid file" and the path, as a final or a
    // continued line depending on the flag.
    stringreply(226, number(10), 0);
    EXPECT_EQ(received(), "226 Invalid file " + absent + "\r\n");
    stringreply(226, number(10), 1);
    EXPECT_EQ(received(), "226- Invalid file " + absent + "\r\n");
}

TEST_F(Replies, CompiledStringsRoundTrip)
{
    // In this source, "#" lines are comments, "@number" starts a record and the empty line adds no
    // line. "@@" at the start of a line gives a literal "@".
    const char src[] = "# site texts\n"
                       "@19012\n"
                       "Welcome, %s.\n"
                       "\n"
                       "You have %d new messages.\n"
                       "@19013\n"
                       "@@home is %s\n";
    std::vector<compile_error> errors;
    auto records = parse_strings_source(src, errors);
    // errors[0] is read only when the assertion fails, that is, when the list is not empty.
    ASSERT_TRUE(errors.empty()) << errors[0].message;
    ASSERT_EQ(load(encode_strings(records)), 0);

    // The first line is literal, so its "%s" is sent as typed, while the last line takes the
    // argument 4.
    stringreply(230, number(12), 0, 4);
    EXPECT_EQ(received(), "230- Welcome, %s.\r\n230 You have 4 new messages.\r\n");
    stringreply(200, number(13), 0, "/site");
    EXPECT_EQ(received(), "200 @home is /site\r\n");
}


// Texts a site's strings file may give the daemon's own numbers: the last
// line reads at most the arguments its callers pass, as they pass them.
// want_loaded 0: the record is refused, with an error-log line, and the
// number answers as a missing one.
struct fit_case {
    const char* what;
    uint32_t id;
    std::string text;
    int want_loaded;
};

// Gives the daemon a data path inside the test directory, with a logs directory, and marks logging
// as started. Refusals are then written to dir/logs/error.log, where error_log() reads them.
class ReplyStringsOfASite : public Replies {
protected:
    void SetUp() override
    {
        Replies::SetUp();
        // A fatal failure in the base SetUp, such as mkdtemp failing, returns only from that call;
        // this check stops the setup from going on with an empty dir.
        if (HasFatalFailure())
            return;
        std::filesystem::create_directories(dir + "/logs");
        // The copy is bounded by the size of datapath, so a longer temporary path would be cut
        // off.
        snprintf(datapath, sizeof(datapath), "%s", dir.c_str());
        logging_initialized = 1;
    }

    void TearDown() override
    {
        // Logging is turned off and the data path cleared before the base teardown removes the
        // directory that held the log.
        logging_initialized = 0;
        datapath[0] = '\0';
        Replies::TearDown();
    }

    std::string error_log()
    {
        // When no log file exists, nothing is read and the result is an empty string.
        std::ifstream f(dir + "/logs/error.log");
        std::stringstream out;
        out << f.rdbuf();
        return out.str();
    }
};

TEST_F(ReplyStringsOfASite, TextsReadOnlyWhatTheirCallersPass)
{
    const uint32_t understood = str::command_not_understood;     // called with %s
    const uint32_t passive = str::entering_passive_mode;         // %s %d %d
    const uint32_t goodbye = str::goodbye;                       // nothing
    const fit_case cases[] = {
        {"the arguments as listed", understood, "'%s' not understood", 1},
        {"flags, width and precision are free", passive, "at %-20.10s %5d %03d", 1},
        {"the last arguments left out", passive, "passive on %s", 1},
        {"none used", understood, "Not understood.", 1},
        {"a literal percent", goodbye, "100%% gone", 1},
        {"earlier lines are sent as they stand", goodbye, "%n%s%s\nbye", 1},
        {"a file shown instead", understood, "%file:/text/unknown", 1},
        {"a number nobody formats", OWN, "%s%s%s%n", 1},
        {"more than are passed", understood, "%s%s%s", 0},
        {"more than are passed, none expected", goodbye, "bye %s", 0},
        {"another type", understood, "%d", 0},
        {"another order", passive, "%d %s %d", 0},
        {"a long where an int is passed", passive, "%s %ld %d", 0},
        {"a write through an argument", understood, "%s%n", 0},
        {"a star width", understood, "%*s", 0},
        {"a positional argument", understood, "%1$s", 0},
        {"a wide string", understood, "%ls", 0},
        {"a percent ending the text", goodbye, "bye 100%", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removing the log first means each case sees only the refusal, if any, that it caused
        // itself.
        std::filesystem::remove(dir + "/logs/error.log");
        // The count is the number of line feeds plus one, so "%n%s%s\nbye" is loaded as 2 lines.
        int lines = static_cast<int>(std::count(c.text.begin(), c.text.end(), '\n')) + 1;
        // The load reports success even when its only record is refused; only the record is
        // dropped, and strings_count stays 0.
        ASSERT_EQ(load(record(c.id, static_cast<uint32_t>(lines), c.text)), 0);
        std::string refusal = "qvstrings record #" + std::to_string(c.id) + " refused: ";
        if (c.want_loaded) {
            EXPECT_NE(strings_count, 0u);
            EXPECT_EQ(error_log(), "");
            continue;
        }
        ASSERT_EQ(strings_count, 0u) << loaded();
        EXPECT_NE(error_log().find(refusal), std::string::npos) << error_log();
        // Extra arguments are passed, yet the refused number still answers as missing, with the
        // caller's code 500.
        stringreply(500, static_cast<str::id>(c.id), 0, "x", 1, 2);
        EXPECT_EQ(received(), "500 No such string (number " + std::to_string(c.id) + ") found!\r\n");
    }
}

}   // namespace
