// Message files as the client reads them: cookies in plain lines, the line
// directives, rotated variants, files users can write, plain files, the log
// views with their filters and SITE SHOW.
#include "control_session.h"

#include "protocol/site.h"
#include "site/messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

namespace {

class Messages : public ControlSession {
protected:
    void SetUp() override
    {
        ControlSession::SetUp();
        if (HasFatalFailure())
            return;
        qv_strcpy(uf.flags, "1A", sizeof(uf.flags));
        qv_strcpy(uf.private_groups[0], "secret", sizeof(uf.private_groups[0]));
    }

    void TearDown() override
    {
        zonecorr = 0;
        ControlSession::TearDown();
    }

    int run_site(const char* word, const char* arg = nullptr)
    {
        std::vector<char> text;
        if (arg)
            text.assign(arg, arg + strlen(arg) + 1);
        return site_command(word, arg ? text.data() : nullptr);
    }

    // An executable shell script below the temporary directory.
    std::string script(const std::string& rel, const std::string& body)
    {
        std::string path = write_file(rel, "#!/bin/sh\n" + body + "\n");
        chmod(path.c_str(), 0755);
        return path;
    }
};

TEST_F(Messages, PlainLinesExpandCookies)
{
    std::string path = write_file("msg", "Hello %[%s]Iu!\n\r\n\rcr first\nends at cr\rhidden\n100%%\n");
    EXPECT_EQ(show_message(250, path.c_str()), 1 + 5);
    EXPECT_EQ(received(), "250- Hello alice!\r\n250-  \r\n250-  cr first\r\n250- ends at cr\r\n250- 100%\r\n");
    EXPECT_EQ(show_file(250, path.c_str()), 6);
    received();
}

TEST_F(Messages, MissingAndUnreadable)
{
    EXPECT_EQ(show_message(250, (dir + "/none").c_str()), 0);
    // A directory exists but gives no lines.
    EXPECT_EQ(show_message(250, dir.c_str()), 1);
    EXPECT_EQ(received(), "");
}

TEST_F(Messages, LongLinesAreTakenInPieces)
{
    std::string path = write_file("long", std::string(1500, 'x') + "\n");
    EXPECT_EQ(show_message(200, path.c_str()), 3);
    EXPECT_EQ(received(), "200- " + std::string(1023, 'x') + "\r\n200- " + std::string(477, 'x') + "\r\n");
}

// The variant shown is (time + correction) modulo the number of variants
// without a gap, plus the file itself; one beyond a gap is never shown.
TEST_F(Messages, RotatedVariants)
{
    std::string path = write_file("rot", "v0\n");
    write_file("rot.1", "v1\n");
    write_file("rot.2", "v2\n");
    write_file("rot.4", "v4\n");
    std::vector<int> seen;
    for (int z = 0; z < 3; ++z) {
        zonecorr = z;
        long long before = static_cast<long long>(time(nullptr)) + z;
        show_message(200, path.c_str());
        long long after = static_cast<long long>(time(nullptr)) + z;
        std::string out = received();
        ASSERT_EQ(out.size(), strlen("200- v0\r\n")) << out;
        int shown = out[6] - '0';
        SCOPED_TRACE(out);
        EXPECT_TRUE(shown == before % 3 || shown == after % 3);
        seen.push_back(shown);
    }
    // Three corrections one second apart, read within the same second or
    // the next: at least two different variants came up.
    std::sort(seen.begin(), seen.end());
    EXPECT_GE(std::unique(seen.begin(), seen.end()) - seen.begin(), 2);
}

TEST_F(Messages, FileDateIsTheLastVariantCounted)
{
    std::string path = write_file("dated", "%[%s]D\n");
    std::string variant = write_file("dated.1", "%[%s]D\n");
    struct timespec times[2] = {{86400 * 365, 0}, {86400 * 365, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, variant.c_str(), times, 0), 0);
    show_message(200, path.c_str());
    char when[32];
    time_t t = times[1].tv_sec;
    ctime_r(&t, when);
    trim_inplace(when);
    EXPECT_EQ(received(), std::string("200- ") + when + "\r\n");
}

TEST_F(Messages, IncludesByFlagAndGroup)
{
    std::string inc = write_file("inc", "included\n");
    struct include_case {
        std::string line;
        const char* want;
    };
    const include_case cases[] = {
        {"%=1Z" + inc, "200- included\r\n"},
        {"%=ZA" + inc, "200- included\r\n"},
        {"%=Z9" + inc, ""},
        {"%=" + inc, ""},                        // no flags before the path
        {"%@secret " + inc, "200- included\r\n"},
        {"%@staff  " + inc + "  ", "200- included\r\n"},
        {"%@Secret " + inc, ""},                 // case counts
        {"%@staf " + inc, ""},
        {"%@" + std::string(60, 'g') + " " + inc, ""},
        {"%!" + inc, "200- included\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::string path = write_file("with-include", "before\n" + c.line + "\nafter\n");
        int n = show_message(200, path.c_str());
        std::string want = std::string("200- before\r\n") + c.want + "200- after\r\n";
        EXPECT_EQ(received(), want);
        EXPECT_EQ(n, *c.want ? 1 + 2 + 2 : 1 + 2);
    }
}

TEST_F(Messages, SelfIncludeEndsQuietly)
{
    std::string path = dir + "/self";
    write_file("self", "again\n%!" + path + "\n");
    int n = show_message(200, path.c_str());
    std::string out = received();
    size_t lines = 0;
    for (size_t at = out.find("200- again\r\n"); at != std::string::npos; at = out.find("200- again\r\n", at + 1))
        ++lines;
    EXPECT_GT(lines, 1u);
    EXPECT_LT(lines, 100u);
    EXPECT_EQ(out.size(), lines * strlen("200- again\r\n"));
    // Each level counts its line and the result of the level it includes.
    EXPECT_EQ(static_cast<size_t>(n), 2 * lines);
    // The next message starts from the top again.
    EXPECT_EQ(show_message(200, path.c_str()), n);
    received();
}

TEST_F(Messages, ExecSendsTheProgramsLinesVerbatim)
{
    std::string prog = script("bin/lines.sh", "echo \"out %[%s]Iu $1\"; echo err >&2; printf 'no newline'");
    std::string path = write_file("exec", "%EXEC   " + prog + "   arg\n");
    EXPECT_EQ(show_message(200, path.c_str()), 1);
    std::string out = received();
    EXPECT_NE(out.find("200- out %[%s]Iu arg\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("200- err\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("200- no newline\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.size(), strlen("200- out %[%s]Iu arg\r\n200- err\r\n200- no newline\r\n"));

    // At most 999 lines are read.
    std::string many = script("bin/many.sh", "i=0; while [ $i -lt 1005 ]; do echo line$i; i=$((i+1)); done");
    exec_cookie(200, many.c_str());
    out = received();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 999);
    EXPECT_EQ(out.substr(out.size() - strlen("200- line998\r\n")), "200- line998\r\n");

    // A program that cannot start sends nothing.
    exec_cookie(200, (dir + "/bin/none").c_str());
    EXPECT_EQ(received(), "");
}

// A message file users can write runs no program and includes no file;
// its cookies still expand.
TEST_F(Messages, UserWritableFileRunsAndIncludesNothing)
{
    std::string marker = dir + "/ran";
    std::string prog = script("bin/touch.sh", "touch " + marker + "; echo ran");
    std::string inc = write_file("secret.txt", "secret text\n");
    std::string path = write_file("site/.message", "hi %[%s]Iu\n%EXEC " + prog + "\n%!" + inc + "\n%=1" + inc +
                                                       "\n%@staff " + inc + "\nbye\n");
    EXPECT_EQ(show_user_message(250, path.c_str()), 3);
    EXPECT_EQ(received(), "250- hi alice\r\n250- bye\r\n");
    // The same through the call the file service makes for a directory's file.
    EXPECT_EQ(show_user_message_file(250, path.c_str()), 3);
    EXPECT_EQ(received(), "250- hi alice\r\n250- bye\r\n");
    EXPECT_NE(access(marker.c_str(), F_OK), 0);

    // The same file from the site's own texts does both.
    show_message(250, path.c_str());
    std::string out = received();
    EXPECT_EQ(access(marker.c_str(), F_OK), 0);
    EXPECT_NE(out.find("250- ran\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("250- secret text\r\n"), std::string::npos) << out;
}

TEST_F(Messages, DisplayFileSendsLinesUnchanged)
{
    std::string path = write_file("plain", "%[%s]Iu\n%EXEC /bin/true\n\rx\n");
    EXPECT_EQ(display_file(200, path.c_str()), 1);
    EXPECT_EQ(received(), "200- %[%s]Iu\r\n200- %EXEC /bin/true\r\n200-  x\r\n");
    EXPECT_EQ(display_file(200, (dir + "/none").c_str()), 0);
}

TEST_F(Messages, TextAndHelpFilesUnderTheDataPath)
{
    write_file("text/news.txt", "news for %[%s]Iu\n");
    write_file("help/site.show", "usage\n");
    EXPECT_EQ(show_text(200, "%s.txt", "news"), 2);
    EXPECT_EQ(show_help(200, "site.%s", "show"), 2);
    EXPECT_EQ(received(), "200- news for alice\r\n200- usage\r\n");
}

// A ctime stamp for a time days ago, as the log writers put it first.
std::string stamp(int days_ago)
{
    time_t t = time(nullptr) - static_cast<time_t>(days_ago) * 86400;
    char when[32];
    ctime_r(&t, when);
    when[24] = '\0';
    return when;
}

struct log_case {
    const char* arg;
    std::vector<int> lines;          // indexes into the log's lines
};

TEST_F(Messages, LogViewsFilterByDaysAndWord)
{
    config("-syslog *\n-errlog *\n-reqlog *\n-logins *\n");
    // Ages of 0, 2, 5 and 10 days; bob on the first three, alice on the last.
    const std::vector<std::string> lines = {
        stamp(0) + " LOGIN: bob", stamp(2) + " LOGIN: bob", stamp(5) + " LOGOUT: bob",
        stamp(10) + " LOGIN: alice",
    };
    std::string text;
    for (const auto& l : lines)
        text += l + "\n";
    write_file("logs/login.log", text);
    const log_case cases[] = {
        {nullptr, {0, 1, 2, 3}}, {"", {0, 1, 2, 3}},     {"bob", {0, 1, 2}},    {"3 bob", {0, 1}},
        {"  3   bob", {0, 1}},   {"6", {0, 1, 2}},       {"LOGIN", {0, 1, 3}},  {"1 LOGIN", {0}},
        {"0 alice", {3}},        {"Bob", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg ? c.arg : "(none)");
        run_site("LOGINS", c.arg);
        std::string want;
        for (int i : c.lines)
            want += "200- " + lines[static_cast<size_t>(i)] + "\r\n";
        EXPECT_EQ(received(), want + numbered(200, str::done));
    }
}

TEST_F(Messages, LogViewsOfMissingEmptyAndCorruptLogs)
{
    config("-syslog *\n-errlog *\n-reqlog *\n-logins *\n");
    run_site("ERRLOG");
    EXPECT_EQ(received(), numbered(200, str::file_open_failed, "error.log"));
    write_file("logs/request.log", "");
    run_site("REQLOG", "3");
    EXPECT_EQ(received(), numbered(200, str::log_empty, "request.log"));

    // Only the line feed goes: a last line without one keeps its last character.
    write_file("logs/sysop.log", stamp(0) + " one\n" + stamp(0) + " two");
    run_site("SYSLOG");
    EXPECT_EQ(received(), "200- " + stamp(0) + " one\r\n200- " + stamp(0) + " two\r\n" + numbered(200, str::done));

    // A line without a date under a day limit ends the view.
    write_file("logs/sysop.log", stamp(0) + " fine\nshort line\n" + stamp(0) + " never\n");
    run_site("SYSLOG", "2");
    EXPECT_EQ(received(), "200- " + stamp(0) + " fine\r\n" + numbered_cont(200, str::log_corrupted_line, "sysop.log") +
                              "200 short line\r\n");
    write_file("logs/sysop.log", "Mon Foo 14 02:27:49 2026 bad month\n");
    run_site("SYSLOG", "2");
    EXPECT_EQ(received(), numbered(200, str::log_corrupted_line, "sysop.log"));
    // Without a day limit the dates are not read.
    run_site("SYSLOG", "month");
    EXPECT_EQ(received(), "200- Mon Foo 14 02:27:49 2026 bad month\r\n" + numbered(200, str::done));
}

// SITE SHOW sends the user file as it stands: an administrator's tagline
// holding cookies or directives is shown, not run.
TEST_F(Messages, ShowSendsTheUserFileAsPlainText)
{
    config("-show *\n");
    write_file("users/bob", "TAGLINE %[%s]Iu %LOGOUT\n%EXEC /bin/true\nFLAGS 3\n");
    run_site("SHOW", "bob");
    EXPECT_EQ(received(), "200- TAGLINE %[%s]Iu %LOGOUT\r\n200- %EXEC /bin/true\r\n200- FLAGS 3\r\n" +
                              numbered(200, str::done));
    for (const char* name : {"nobody", "../bob", "default.user"}) {
        SCOPED_TRACE(name);
        run_site("SHOW", name);
        EXPECT_EQ(received(), numbered(200, str::no_such_user, name));
    }
}

} // namespace

namespace {

// Another user's page: the cookies and tests describe him while the caller's
// own record stays in place.
TEST_F(Messages, PageOfAnotherUserLeavesTheCallersRecord)
{
    userfile bob{};
    clear_user_struct(&bob);
    qv_strcpy(bob.name, "bob", sizeof(bob.name));
    qv_strcpy(bob.flags, "9", sizeof(bob.flags));
    qv_strcpy(bob.groups[0], "web", sizeof(bob.groups[0]));
    std::string inc = write_file("inc", "included\n");
    std::string page = write_file("page", "%[%s]Iu %?9:nine:not:? %?=web:web:noweb:? [%[%s]f9]\n%=9" + inc +
                                              "\n%@web " + inc + "\n%=1" + inc + "\n");
    // The plain line, and each include counts its own 1 and its line.
    EXPECT_EQ(show_message_about(200, page.c_str(), &bob), 1 + 1 + 2 + 2);
    EXPECT_EQ(received(), "200- bob nine web [*]\r\n200- included\r\n200- included\r\n");
    EXPECT_STREQ(uf.name, "alice");

    // Afterwards the cookies describe the caller again.
    show_message(200, page.c_str());
    EXPECT_EQ(received(), "200- alice not noweb [ ]\r\n200- included\r\n");
    clear_user_struct(&bob);
}

} // namespace
