// CWD, CDUP and PWD over a logged-in session: the plain change, aliases,
// search paths, fuzzy matches, links with and without "nosymderef", and
// refusals that leave the directory as it was.
#include "control_session.h"

#include "files/cwd.h"
#include "files/state.h"
#include "site/messages.h"
#include "site/state.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each test starts in the home directory site, inside a small tree built by SetUp, and leaves the
// process directory, pwddir, numchk and seen_welcome as TearDown resets them for the tests that
// follow.
class Cwd : public ControlSession {
protected:
    void SetUp() override
    {
        ControlSession::SetUp();
        if (HasFatalFailure())
            return;
        // Each CWD really moves the process, so its directory is saved here and restored in
        // TearDown.
        ASSERT_NE(getcwd(saved_cwd, sizeof(saved_cwd)), nullptr);
        for (const char* d : {"incoming", "MP3", "MP3/sub1", "mpeg", "private", "5", "store/deep"})
            std::filesystem::create_directories(site + "/" + d);
        std::filesystem::create_directories(dir + "/outside");
        std::filesystem::create_directories(dir + "/site2");
        // "lnk" resolves inside home, while "out" and "sib" resolve to directories beside it,
        // which CWD must refuse.
        ASSERT_EQ(symlink("incoming", (site + "/lnk").c_str()), 0);
        ASSERT_EQ(symlink((dir + "/outside").c_str(), (site + "/out").c_str()), 0);
        ASSERT_EQ(symlink((dir + "/site2").c_str(), (site + "/sib").c_str()), 0);
        ASSERT_EQ(chdir(site.c_str()), 0);
        qv_strcpy(pwddir, site.c_str(), sizeof(pwddir));
        numchk = 0;
        seen_welcome = 0;
        // NewsOnceAndNewMessages swaps the message printer, so the one in place is saved here and
        // put back in TearDown.
        saved_shower = message_shower;
    }

    void TearDown() override
    {
        message_shower = saved_shower;
        EXPECT_EQ(chdir(saved_cwd), 0);
        qv_strcpy(pwddir, "/", sizeof(pwddir));
        numchk = 0;
        seen_welcome = 0;
        ControlSession::TearDown();
    }

    // The process's directory must always be the one PWD reports.
    void expect_in(const std::string& rel)
    {
        char now[PATH_MAX];
        ASSERT_NE(getcwd(now, sizeof(now)), nullptr);
        // canonical resolves links, so the comparison is always with the physical directory, e.g.
        // site + "/incoming" after a change through "lnk".
        EXPECT_EQ(std::string(now), std::filesystem::canonical(site + rel).string());
        // Draining the queued replies first leaves the next received() holding only PWD's answer.
        received();
        pwd();
        // The 257 argument is rel without its leading slash: "/MP3/sub1" is expected as "MP3/sub1"
        // and home as the empty string.
        EXPECT_EQ(received(), numbered(257, str::current_directory, rel.empty() ? "" : rel.c_str() + 1));
    }

    std::string done() { return numbered(250, str::command_done, "CWD"); }
    std::string refused(const char* arg) { return numbered(550, str::cwd_refused, arg); }

    char saved_cwd[PATH_MAX] = "";
    int (*saved_shower)(int, const char*) = nullptr;   // installed by whatever ran before
};

TEST_F(Cwd, PwdAtHomeAndBelow)
{
    expect_in("");
    EXPECT_EQ(cwd("incoming"), 0);
    EXPECT_EQ(received(), done());
    expect_in("/incoming");
    EXPECT_STREQ(currentdir, (site + "/incoming").c_str());
    EXPECT_EQ(cwd(".."), 0);
    expect_in("");
    EXPECT_EQ(cwd("/MP3/sub1"), 0);
    expect_in("/MP3/sub1");
}

TEST_F(Cwd, PwdDoublesQuotes)
{
    std::filesystem::create_directories(site + "/a\"b");
    ASSERT_EQ(cwd("a\"b"), 0);
    received();
    pwd();
    // A quote inside the name is doubled in the 257 reply, so a"b is shown as a""b.
    EXPECT_EQ(received(), numbered(257, str::current_directory, "a\"\"b"));
}

struct refusal_case { const char* arg; const char* why; };
const refusal_case refusal_cases[] = {
    {"nothing", "no such directory"},
    {"private", "private path"},
    {"/out", "link out of home"},
    {"/sib", "link to a sibling whose name begins with home's"},
    {"../../outside", "never above home"},
    {"5x", "no such directory, no fuzzy candidate"},
};

TEST_F(Cwd, RefusalsLeaveTheDirectory)
{
    // "=admins" does not admit the session's user, so "private" is refused although it exists.
    config("privpath " + site + "/private =admins\n");
    ASSERT_EQ(cwd("incoming"), 0);
    received();
    for (const auto& c : refusal_cases) {
        SCOPED_TRACE(std::string(c.arg) + ": " + c.why);
        // Each refusal returns 1 and answers 550 with the argument as typed, and expect_in then
        // shows the directory is still /incoming.
        EXPECT_EQ(cwd(c.arg), 1);
        std::string got = received();
        EXPECT_EQ(got, refused(c.arg));
        expect_in("/incoming");
    }
}

TEST_F(Cwd, NumberedShortcutWithoutDirectoryDatabase)
{
    // "7" names no directory, so it is taken as a numbered shortcut; with no directory database
    // that fails with dirlog_unavailable and numchk stays 0.
    ASSERT_EQ(cwd("7"), 1);
    EXPECT_EQ(received(), numbered(550, str::dirlog_unavailable));
    EXPECT_EQ(numchk, 0);
    expect_in("");
    // A directory of that name is a plain change.
    ASSERT_EQ(cwd("5"), 0);
    EXPECT_EQ(received(), done());
    expect_in("/5");
}

TEST_F(Cwd, AliasFromAnywhere)
{
    config("alias inc incoming\nalias outward ../outside\n");
    ASSERT_EQ(cwd("/MP3"), 0);
    received();
    // Alias names match regardless of case ("INC" for "inc") and apply from any directory, here
    // /MP3; an alias whose target leaves home is refused under the alias name.
    ASSERT_EQ(cwd("INC"), 0);
    EXPECT_EQ(received(), done());
    expect_in("/incoming");
    EXPECT_EQ(cwd("outward"), 1);
    EXPECT_EQ(received(), refused("outward"));
    expect_in("/incoming");
}

TEST_F(Cwd, SearchPathsStayInHome)
{
    config("cdpath MP3\n");
    // With "cdpath MP3", a name not found in the current directory is tried under MP3, so "sub1"
    // from home lands in /MP3/sub1.
    ASSERT_EQ(cwd("sub1"), 0);
    EXPECT_EQ(received(), done());
    expect_in("/MP3/sub1");
    // Joined to a search path, "../.." reaches the directory above home; it
    // is refused like any directory outside.
    ASSERT_EQ(cwd("/"), 0);
    received();
    EXPECT_EQ(cwd("../../outside"), 1);
    EXPECT_EQ(received(), refused("../../outside"));
    expect_in("");
}

TEST_F(Cwd, FuzzyMatchNamesTheDirectory)
{
    // A prefix of one directory's name is completed; a 250 continuation line names the match
    // before the normal reply, and numchk is left untouched.
    ASSERT_EQ(cwd("incom"), 0);
    EXPECT_EQ(received(), numbered_cont(250, str::cwd_closest_match, "incoming") + done());
    expect_in("/incoming");
    EXPECT_EQ(numchk, 0);
    // The exact name, case aside, wins over a prefix.
    ASSERT_EQ(cwd("/MPEG"), 0);
    EXPECT_EQ(received(), numbered_cont(250, str::cwd_closest_match, "mpeg") + done());
    expect_in("/mpeg");
    std::filesystem::create_directories(site + "/abc");
    std::filesystem::create_directories(site + "/ABCD");
    ASSERT_EQ(cwd("/ABC"), 0);
    EXPECT_EQ(received(), numbered_cont(250, str::cwd_closest_match, "abc") + done());
    expect_in("/abc");
    ASSERT_EQ(cwd("/"), 0);
    received();
    // In a path, the last component is completed under the parent given: "MP3/SU" becomes
    // MP3/sub1.
    ASSERT_EQ(cwd("MP3/SU"), 0);
    EXPECT_EQ(received(), numbered_cont(250, str::cwd_closest_match, "sub1") + done());
    expect_in("/MP3/sub1");
}

TEST_F(Cwd, NoPathMatchRefusesFuzzyMatches)
{
    // "nopathmatch *" turns completion off for every user, so the same "incom" that succeeds in
    // FuzzyMatchNamesTheDirectory is refused here.
    config("nopathmatch *\n");
    EXPECT_EQ(cwd("incom"), 1);
    EXPECT_EQ(received(), refused("incom"));
    expect_in("");
}

TEST_F(Cwd, LinksKeptOnlyUnderNoSymDeref)
{
    ASSERT_EQ(cwd("lnk"), 0);
    received();
    // Without a nosymderef line the link is resolved, so PWD shows its target, /incoming.
    expect_in("/incoming");
    ASSERT_EQ(cwd("/"), 0);
    received();
    // Once site + "/lnk/" is listed, PWD keeps the link's name while getcwd and currentdir still
    // give the physical directory.
    config("nosymderef " + site + "/lnk/\n");
    ASSERT_EQ(cwd("lnk"), 0);
    EXPECT_EQ(received(), done());
    char now[PATH_MAX];
    ASSERT_NE(getcwd(now, sizeof(now)), nullptr);
    EXPECT_EQ(std::string(now), std::filesystem::canonical(site + "/incoming").string());
    pwd();
    EXPECT_EQ(received(), numbered(257, str::current_directory, "lnk"));
    // The physical directory is what the system reports.
    EXPECT_STREQ(currentdir, (site + "/incoming").c_str());
    // Even kept by name, a link out of home is refused.
    ASSERT_EQ(cwd("/"), 0);
    received();
    config("nosymderef *\n");
    EXPECT_EQ(cwd("out"), 1);
    EXPECT_EQ(received(), refused("out"));
    expect_in("");
}

TEST_F(Cwd, NewsOnceAndNewMessages)
{
    message_shower = show_message;
    std::string news = write_file("news.txt", "read the rules\n");
    config("newsfile " + news + " *\n");
    ASSERT_EQ(cwd("incoming"), 0);
    std::string first = received();
    // The news file is shown on the first CWD; the next change gets only the plain reply.
    EXPECT_NE(first.find("read the rules"), std::string::npos) << first;
    ASSERT_EQ(cwd("/mpeg"), 0);
    EXPECT_EQ(received(), done());

    // A file msgs/alice makes the next CWD add the new-messages continuation line before the
    // normal reply.
    write_file("msgs/alice", "hi\n");
    ASSERT_EQ(cwd("/incoming"), 0);
    EXPECT_EQ(received(), numbered_cont(250, str::new_messages_after_cwd) + done());
}

// A rule is a flag, a case word and replacement tokens, optionally followed by "-", a path pattern
// and tokens that must admit the user. Traced from the cases: flag 1 capitalises the first letter
// after the case change ("SOME.DIR" to "Some.dir"), "_-" turns '_' into '-', "&and" turns '&' into
// 'a', and "_NULL" drops '_'.
struct name_case { const char* rule; const char* path; const char* want; };
const name_case name_cases[] = {
    {"0 lower _NULL", "/x/My_Dir", "/x/mydir"},
    {"1 lower", "/x/SOME.DIR", "/x/Some.dir"},
    {"0 upper", "/x/ab.c", "/x/AB.C"},
    {"0 none _- &and", "/x/a_b&c", "/x/a-bac"},
    {"0 none _", "/x/a_b", "/x/a"},                    // a one-character token ends the name
    {"1 none", "/x/abc", "/x/Abc"},
    {"0 lower - /y/* *", "/x/ABC", "/x/ABC"},          // the path does not match
    {"0 lower - /x/* *", "/x/ABC", "/x/abc"},
    {"0 lower - /x/* =admins", "/x/ABC", "/x/ABC"},    // the tokens do not admit alice
    {"0 lower -", "/x/ABC", "/x/ABC"},                 // no pattern: never applies
    {"0", "/x/ABC", "/x/ABC"},                         // no case word ends the walk
};

TEST_F(Cwd, NameMapping)
{
    for (const auto& c : name_cases) {
        SCOPED_TRACE(c.rule);
        config(std::string("dir_names ") + c.rule + "\n");
        char path[4096];
        qv_strcpy(path, c.path, sizeof(path));
        change_file_name("dir_names", path);
        EXPECT_STREQ(path, c.want);
    }
}

TEST_F(Cwd, FirstApplicableMappingWins)
{
    config("file_names 0 lower - /y/* *\nfile_names 0 upper\nfile_names 0 lower\n");
    char path[4096] = "/x/MiXed";
    change_file_name("file_names", path);
    EXPECT_STREQ(path, "/x/MIXED");
    // The other keyword's entries take no part.
    change_file_name("dir_names", path);
    EXPECT_STREQ(path, "/x/MIXED");
}

} // namespace
