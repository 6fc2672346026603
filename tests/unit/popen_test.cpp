// The site-program runner against real programs: how command lines are split,
// the one stream for standard output and standard error, exit statuses, and
// what the program inherits (descriptors, ids, signals, environment block).
#include "base/popen.h"
#include "base/privsec.h"

#include "accounts/rights.h"
#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/state.h"
#include "base/strutil.h"

#include "resets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <utility>
#include <unistd.h>
#include <vector>

namespace {

struct run_result {
    std::vector<std::string> lines;   // line ends dropped
    int status;
};

// Reads everything the program writes, line by line, then ends it.
run_result drain(FILE* stream)
{
    run_result r{{}, -2};
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    // getline grows the one buffer as needed and returns -1 at end of stream. The line is built
    // from the count n, not from strlen, so a line holding a NUL byte keeps all of its bytes.
    while ((n = getline(&line, &cap, stream)) >= 0) {
        std::string text(line, static_cast<size_t>(n));
        // Only a final '\n' is dropped. A last line written without one, such as "a", gives the
        // same "a" as "a\n" does.
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        r.lines.push_back(text);
    }
    // The buffer getline allocated and grew is freed once, after the last line, whether or not any
    // line was read.
    free(line);
    // The stream is read to its end before it is closed. The value ftpd_pclose returns is the
    // status every test in the file compares.
    r.status = ftpd_pclose(stream);
    return r;
}

using lines = std::vector<std::string>;

// One run of qorvex_popen with exactly two arguments after the path, and the status drain should
// report for it.
struct status_case {
    const char* path;
    const char* arg1;
    const char* arg2;
    int want;
};
// The rows pin the mapping. A normal exit passes its byte through (42, 255, and 1 for /bin/false).
// A path that cannot be executed still yields a stream, with status 1. Death by any of the three
// signals gives -1.
const status_case status_cases[] = {
    {"/bin/true", "x", "y", 0},
    {"/bin/false", "x", "y", 1},
    {"/bin/sh", "-c", "exit 42", 42},
    {"/bin/sh", "-c", "exit 255", 255},
    {"/nonexistent/checker", "x", "y", 1},     // exec fails in the child
    {"/bin/sh", "-c", "kill -9 $$", -1},       // a crashed checker approves nothing
    {"/bin/sh", "-c", "kill -SEGV $$", -1},
    {"/bin/sh", "-c", "kill -TERM $$", -1},
};

TEST(QvPopenStatus, ExitByteOfTheProgramOrMinusOneForASignal)
{
    for (const auto& c : status_cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.arg1 + " " + c.arg2);
        // The count 2 tells qorvex_popen how many variadic arguments follow the path. It must
        // match the two passed.
        FILE* f = qorvex_popen(c.path, 2, c.arg1, c.arg2);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(drain(f).status, c.want);
    }
}

TEST(QvPopenStatus, StandardErrorSharesTheStreamInOrder)
{
    // Output and errors alternate inside one shell. The lines come back in that exact order only
    // if standard error is joined to the same pipe, not gathered apart.
    FILE* f = qorvex_popen("/bin/sh", 2, "-c", "echo out1; echo err1 >&2; echo out2; echo err2 >&2");
    ASSERT_NE(f, nullptr);
    run_result r = drain(f);
    EXPECT_EQ(r.lines, (lines{"out1", "err1", "out2", "err2"}));
    EXPECT_EQ(r.status, 0);
}

TEST(QvPopenStatus, ProgramPathIsTheFirstArgument)
{
    // Under sh -c with no further arguments, $0 is the shell's own argv[0]. The single output line
    // therefore shows the runner puts the full path there.
    FILE* f = qorvex_popen("/bin/sh", 2, "-c", "echo \"$0\"");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(drain(f).lines, (lines{"/bin/sh"}));
}

TEST(QvPopenStatus, ForeignStreamIsRefusedAndLeftOpen)
{
    // A finished program first, so the child table exists and the foreign
    // stream likely reuses the descriptor number whose entry was just cleared.
    FILE* f = qorvex_popen("/bin/true", 2, "x", "y");
    ASSERT_NE(f, nullptr);
    // Kept only for the trace text, to show whether the foreign stream really reused that number.
    int old_fd = fileno(f);
    ASSERT_EQ(drain(f).status, 0);

    FILE* foreign = fopen("/dev/null", "r");
    ASSERT_NE(foreign, nullptr);
    SCOPED_TRACE("runner descriptor " + std::to_string(old_fd) + ", foreign " +
                 std::to_string(fileno(foreign)));
    // -1 refuses a stream the runner did not start.
    EXPECT_EQ(ftpd_pclose(foreign), -1);
    // F_GETFD fails only on a closed descriptor. A result other than -1 shows the refusal did not
    // close it.
    EXPECT_NE(fcntl(fileno(foreign), F_GETFD), -1);
    // /dev/null reads as EOF at once, and fclose then succeeds. The FILE object was not released
    // behind the caller's back either.
    EXPECT_EQ(fgetc(foreign), EOF);
    EXPECT_EQ(fclose(foreign), 0);
}

// One program per row; the further texts are split like the command line.
struct split_case {
    const char* cmdline;
    const char* text1;
    const char* text2;
    lines want;
};
// Row two: texts made only of a tab or of spaces add no words, so printf gets just "a" and "b".
// Row three: an empty text adds nothing, while "x\ty z" adds three words. In every row "\\n" is a
// backslash and an n, which printf turns into a newline.
const split_case split_cases[] = {
    // Leading and trailing blanks, a tab between the second and third word,
    // then texts of two words and one word: five arguments in order.
    {"  /usr/bin/printf <%s>\\n\tone  ", "two three", "four", {"<one>", "<two>", "<three>", "<four>"}},
    {"/usr/bin/printf\t \t[%s]\\n   a \t b", "\t", "  ", {"[a]", "[b]"}},
    {"/usr/bin/printf [%s]\\n", "", "x\ty z", {"[x]", "[y]", "[z]"}},
};

TEST(QvTokenizePopen, SplitsAtRunsOfBlanksAndTabs)
{
    for (const auto& c : split_cases) {
        SCOPED_TRACE(c.cmdline);
        // Both texts are cut into words by the same blank-and-tab rule as the command line, and
        // the words are appended after its words.
        FILE* f = qorvex_tokenize_popen(c.cmdline, 2, c.text1, c.text2);
        ASSERT_NE(f, nullptr);
        run_result r = drain(f);
        EXPECT_EQ(r.lines, c.want);
        EXPECT_EQ(r.status, 0);
    }
}

TEST(QvTokenizePopen, CommandLineAloneNeedsNoFurtherTexts)
{
    // A count of 0 means no variadic texts are read. printf reuses its format for each pair of
    // arguments, so "a" and "b" give the one line "a-b".
    FILE* f = qorvex_tokenize_popen(" /usr/bin/printf %s-%s\\n a\tb ", 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(drain(f).lines, (lines{"a-b"}));
}

TEST(QvTokenizePopen, StopsAtNinetyNineWords)
{
    // printf and its format take two words; 97 of the words w0.. fit.
    std::string cmd = "/usr/bin/printf %s\\n";
    for (int i = 0; i < 60; ++i)
        cmd += " w" + std::to_string(i);
    std::string more;
    for (int i = 60; i < 120; ++i)
        more += " w" + std::to_string(i);
    // Trace of the limit: 99 minus printf and its format leaves 97 argument words. The command
    // line gives w0..w59 (60 words), and the first text gives w60..w96 (37 more). The rest of that
    // text and all of "late" are dropped.
    FILE* f = qorvex_tokenize_popen(cmd.c_str(), 2, more.c_str(), "late");
    ASSERT_NE(f, nullptr);
    run_result r = drain(f);
    // ASSERT rather than EXPECT, so that front() and back() below are only read when the count is
    // right.
    ASSERT_EQ(r.lines.size(), 97u);
    EXPECT_EQ(r.lines.front(), "w0");
    EXPECT_EQ(r.lines.back(), "w96");
    EXPECT_EQ(std::count(r.lines.begin(), r.lines.end(), "late"), 0);
}

TEST(QvTokenizePopen, BlankCommandLineStartsNothing)
{
    // With no word at all there is no program to run, so nothing is started and the result is
    // null. This holds whether the blanks come from the command line or from the texts.
    EXPECT_EQ(qorvex_tokenize_popen(" \t ", 0), nullptr);
    EXPECT_EQ(qorvex_tokenize_popen("", 2, "", " "), nullptr);
}

TEST(QvTokenizePopen, TextOf1999CharactersFits)
{
    // "/" plus 1998 characters is a single 1999-character word. The runner still starts a child.
    // The failed exec shows only in the status 1, the same as the nonexistent path in
    // status_cases.
    std::string path = "/" + std::string(1998, 'x');   // no such program
    FILE* f = qorvex_tokenize_popen(path.c_str(), 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(drain(f).status, 1);
}

// Command lines come from the configuration, whose words have no limit.
TEST(QvTokenizePopen, TextsOfAnyLengthAreSplitWhole)
{
    // A single 5000-character word must reach exec whole. The exec-failure status 1 shows that a
    // child was started with it.
    std::string path = "/" + std::string(4999, 'x');   // no such program
    FILE* f = qorvex_tokenize_popen(path.c_str(), 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(drain(f).status, 1);

    std::string word(3000, 'w');
    // One text holding two 3000-character words. Each must come out as its own argument at full
    // length.
    f = qorvex_tokenize_popen("/usr/bin/printf %s\\n", 1, (word + " " + word + "y").c_str());
    ASSERT_NE(f, nullptr);
    run_result r = drain(f);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.lines, (lines{word, word + "y"}));
}

TEST(QvPopenChild, OnlyOutputAndErrorDescriptorsAreOpen)
{
    // open without O_CLOEXEC, and dup2 clears close-on-exec on descriptor 50. Both would reach the
    // program unless the runner closes them.
    int extra = open("/dev/null", O_RDONLY);   // deliberately inheritable
    ASSERT_GE(extra, 0);
    int high = dup2(extra, 50);
    ASSERT_EQ(high, 50);

    // The shell lists its own descriptors; the trailing ":" keeps it from
    // replacing itself with ls.
    FILE* f = qorvex_popen("/bin/sh", 2, "-c", "ls /proc/$$/fd; :");
    ASSERT_NE(f, nullptr);
    run_result r = drain(f);
    // The child has already ended, so the test's own copies can be closed before the check.
    close(extra);
    close(high);
    // Exactly "1" and "2": descriptors 0, 3 and up, including the extra ones at 3-ish and 50, are
    // absent in the shell. The listing is of the shell's $$, not of ls, whose own directory
    // descriptor would show up.
    EXPECT_EQ(r.lines, (lines{"1", "2"}));
    EXPECT_EQ(r.status, 0);
}

// Restores what the privileged-section cases change in the test process.
class QvPopenIds : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The effective uid goes back to root first, because setegid(0) right after needs root's
        // privilege. SIGPIPE is reset because one case sets it to SIG_IGN.
        EXPECT_EQ(restore_root_and_signals(), 0);
        EXPECT_EQ(setegid(0), 0);
        signal(SIGPIPE, SIG_DFL);
    }

    static lines status_lines(const char* pattern)
    {
        // /proc/self resolves inside grep, the started program, so the lines describe its ids and
        // masks, not those of the test process. Status 0 means grep matched at least one line.
        FILE* f = qorvex_popen("/bin/grep", 3, "-E", pattern, "/proc/self/status");
        EXPECT_NE(f, nullptr);
        // On a null stream, an empty list is returned, so the caller's comparison fails instead of
        // reading from null.
        if (!f)
            return {};
        run_result r = drain(f);
        EXPECT_EQ(r.status, 0);
        return r.lines;
    }

    static constexpr unsigned NOBODY = 65534;
};

// The two /proc status lines a process shows when it blocks no signal and ignores none.
const char* const ZERO_MASKS[] = {"SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000"};

TEST_F(QvPopenIds, SignalMaskAndIgnoredSignalsDoNotReachTheProgram)
{
    sigset_t hold;
    sigemptyset(&hold);
    sigaddset(&hold, SIGTERM);
    // The test process both blocks SIGTERM and ignores SIGPIPE. The program must show neither, so
    // the runner clears both in the child.
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &hold, nullptr), 0);
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(status_lines("^(SigBlk|SigIgn):"), (lines{ZERO_MASKS[0], ZERO_MASKS[1]}));
}

TEST_F(QvPopenIds, LoggedInUserRunsTheProgramWithAllIds)
{
    userid = NOBODY;
    // The group id is changed before the user id. Once the effective uid is no longer root,
    // setegid to another group would be refused.
    ASSERT_EQ(setegid(NOBODY), 0);
    ASSERT_EQ(set_effective_uid(NOBODY), 0);
    // All four uid and gid fields (real, effective, saved, filesystem) are 65534. The program
    // cannot regain root from any of them.
    EXPECT_EQ(status_lines("^(Uid|Gid):"), (lines{"Uid:\t65534\t65534\t65534\t65534",
                                                    "Gid:\t65534\t65534\t65534\t65534"}));
    EXPECT_EQ(geteuid(), NOBODY);   // the caller's own ids are untouched
    // No privileged section was opened, so delaying stays 0.
    EXPECT_EQ(delaying, 0);
}

TEST_F(QvPopenIds, ProgramFromAPrivilegedSectionRunsAsRootWithNothingHeld)
{
    userid = NOBODY;
    // block_sigmask is the set delay_signaling blocks. SIGTERM and SIGHUP are both held in the
    // test process while the program starts.
    sigemptyset(&block_sigmask);
    sigaddset(&block_sigmask, SIGTERM);
    sigaddset(&block_sigmask, SIGHUP);
    ASSERT_EQ(set_effective_uid(NOBODY), 0);
    // delay_signaling, then a raise to root: the same order a privileged section uses. The runner
    // is called inside it.
    delay_signaling();
    ASSERT_EQ(set_effective_uid(0), 0);
    lines got = status_lines("^(Uid|SigBlk|SigIgn):");
    // Lowering the id and enabling signaling undo the section in reverse order. The lines were
    // saved first, so the checks run after the section is closed.
    ASSERT_EQ(set_effective_uid(NOBODY), 0);
    enable_signaling();
    EXPECT_EQ(got, (lines{"Uid:\t0\t0\t0\t0", ZERO_MASKS[0], ZERO_MASKS[1]}));
}

// Saves and restores the variables load_environ hands over by address.
class LoadEnviron : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each name's value is saved, or nullopt if it is unset, so TearDown can tell "empty" from
        // "absent".
        for (const char* name : NAMES) {
            const char* v = getenv(name);
            saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
    }
    void TearDown() override
    {
        // The variables are restored before environ_block is zeroed. setenv and unsetenv replace
        // or remove the entries, so none still points into the zeroed slots.
        for (const auto& [name, value] : saved) {
            if (value)
                setenv(name, value->c_str(), 1);
            else
                unsetenv(name);
        }
        // The user record and every slot are cleared, so no value loaded by one case can be seen
        // by the next.
        clear_user_struct(&uf);
        memset(environ_block, 0, sizeof(environ_block));
    }

    static constexpr const char* NAMES[] = {"USER", "FLAGS", "TAGLINE", "GROUP", "PGROUP",
                                            "RATIO", "HOST", "HOME", "SECTION"};
    std::vector<std::pair<const char*, std::optional<std::string>>> saved;
};

lines environment_of_a_program()
{
    // With no arguments, env prints each variable it received as NAME=value, one per line.
    FILE* f = qorvex_popen("/usr/bin/env", 0);
    EXPECT_NE(f, nullptr);
    return f ? drain(f).lines : lines{};
}

TEST_F(LoadEnviron, ProgramsSeeTheUserAndTheSection)
{
    init_user(&uf);
    qv_strcpy(uf.name, "alice", sizeof(uf.name));
    qv_strcpy(uf.flags, "3ABC", sizeof(uf.flags));
    qv_strcpy(uf.tagline, "no tagline set", sizeof(uf.tagline));
    qv_strcpy(uf.groups[0], "staff", sizeof(uf.groups[0]));
    qv_strcpy(uf.groups[1], "other", sizeof(uf.groups[1]));
    qv_strcpy(uf.private_groups[0], "sysops", sizeof(uf.private_groups[0]));
    // Two sections with different ratios. RATIO=-1 in the result shows that the value of
    // sections[0] is the one used.
    uf.sections[0].ratio = -1;
    uf.sections[1].ratio = 5;
    std::string saved_home = home;
    qv_strcpy(remote.authuser, std::string(45, 'i').c_str(), sizeof(remote.authuser));
    qv_strcpy(remote.ip, "192.168.100.200", sizeof(remote.ip));
    qv_strcpy(home, ("/site/" + std::string(70, 'h')).c_str(), sizeof(home));
    // The SECTION slot is written straight into environ_block at its offset and bounded by its
    // size. load_environ then hands the slot itself to the environment.
    qv_sprintf(environ_block + ENV_SECTION.offset, ENV_SECTION.size, "SECTION=%s", "MP3");

    load_environ(1);
    lines env = environment_of_a_program();

    // The remote record and home are restored as soon as the program has run, before any check can
    // report a failure.
    reset_remote_record();
    qv_strcpy(home, saved_home.c_str(), sizeof(home));

    // The expected HOST and HOME are cut to 59 characters. "HOST=" + 45 + "@" + 15 is 66
    // characters, and "HOME=/site/" + 70 is 81. Both lose their tails. GROUP and PGROUP carry only
    // the first entry of each list.
    const std::string want[] = {
        "USER=alice", "FLAGS=3ABC", "TAGLINE=no tagline set", "GROUP=staff", "PGROUP=sysops",
        "RATIO=-1",
        ("HOST=" + std::string(45, 'i') + "@192.168.100.200").substr(0, 59),
        ("HOME=/site/" + std::string(70, 'h')).substr(0, 59),
        "SECTION=MP3",
    };
    for (const auto& w : want) {
        SCOPED_TRACE(w);
        // A count of 1 means present, and not repeated by a second entry with the same text.
        EXPECT_EQ(std::count(env.begin(), env.end(), w), 1);
    }
}

TEST_F(LoadEnviron, RewrittenSectionSlotReachesTheNextProgram)
{
    qv_sprintf(environ_block + ENV_SECTION.offset, ENV_SECTION.size, "SECTION=%s", "DEFAULT");
    load_environ(0);
    // load_environ(0) is enough to make the slot's text what getenv returns.
    ASSERT_STREQ(getenv("SECTION"), "DEFAULT");

    // By address: the slot is the variable, no further call needed.
    qv_sprintf(environ_block + ENV_SECTION.offset, ENV_SECTION.size, "SECTION=%s", "0DAY");
    // getenv sees the new text with no setenv or load_environ call. The environment entry is the
    // slot's address, not a copy.
    EXPECT_STREQ(getenv("SECTION"), "0DAY");
    lines env = environment_of_a_program();
    EXPECT_EQ(std::count(env.begin(), env.end(), "SECTION=0DAY"), 1);
    EXPECT_EQ(std::count(env.begin(), env.end(), "SECTION=DEFAULT"), 0);
}

TEST_F(LoadEnviron, RunnerHandsTheSectionSlotOverAgain)
{
    // Someone replaced the variable since the last load_environ; the next
    // program still sees the slot.
    qv_sprintf(environ_block + ENV_SECTION.offset, ENV_SECTION.size, "SECTION=%s", "APPS");
    load_environ(0);
    // setenv puts a copy in place of the slot. Only the runner re-handing the slot can make "APPS"
    // appear in the program's environment.
    setenv("SECTION", "stale", 1);
    lines env = environment_of_a_program();
    EXPECT_EQ(std::count(env.begin(), env.end(), "SECTION=APPS"), 1);
}

}  // namespace
