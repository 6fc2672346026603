// SITE dispatch as the client reads it: access keywords before handlers, the
// SITE commands the core answers itself, and words whose handlers are not
// built yet answered once as unimplemented.
#include "control_session.h"
#include "resets.h"

#include "accounts/pwdb.h"
#include "base/tls.h"
#include "core/state.h"
#include "files/state.h"
#include "protocol/lexer.h"
#include "protocol/site.h"
#include "protocol/state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

class Site : public ControlSession {
protected:
    // The account databases live in the temporary directory: the group
    // commands write them.
    void SetUp() override
    {
        ControlSession::SetUp();
        if (HasFatalFailure())
            return;
        // write_file returns the full path it wrote, so both account databases start out empty
        // inside the temporary directory.
        qv_strcpy(pwd_path, write_file("etc/passwd", "").c_str(), sizeof(pwd_path));
        qv_strcpy(grp_path, write_file("etc/group", "").c_str(), sizeof(grp_path));
    }

    void TearDown() override
    {
        // Restores the process-wide state the cases change, such as the account databases,
        // idle_timeout, send_xdupe and the session record, so the next test starts from the
        // defaults.
        reset_group_database();
        reset_passwd_database();
        alarm(0);
        idle_timeout = defaulttimeout;
        send_xdupe = 0;
        reset_session_record();
        ControlSession::TearDown();
    }

    static std::string read_text(const std::string& path)
    {
        // A missing or unreadable file yields an empty string instead of a failure.
        std::string text;
        if (FILE* f = fopen(path.c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
                text.append(buf, n);
            fclose(f);
        }
        return text;
    }

    // The SITE line as the grammar hands it over.
    int run_site(const char* word, const char* arg = nullptr, long long number = -1)
    {
        // site_command takes a writable char*, so the argument is copied together with its NUL. A
        // null arg is passed on as null, and -1 is the default for no number.
        std::vector<char> text;
        if (arg)
            text.assign(arg, arg + strlen(arg) + 1);
        return site_command(word, arg ? text.data() : nullptr, number);
    }

    std::string help_of(const char* file)
    {
        // The reply expected when a one-line help file is shown: its line as a 200- continuation,
        // then the done line.
        return "200- help of " + std::string(file) + "\r\n" + numbered(200, str::done);
    }

    void help_file(const char* name)
    {
        write_file(std::string("help/") + name, std::string("help of ") + name + "\n");
    }
};

// Every access keyword of the SITE words.
const char* const site_keywords[] = {
    "-misc", "-dirs", "-who", "-swho", "-stat", "-stats", "-update", "-traffic", "-syslog", "-errlog",
    "-reqlog", "-logins", "-info", "-help", "-user", "-msg", "-kill", "-kick", "-renuser", "-adduser",
    "-gadduser", "-deluser", "-readd", "-grpadd", "-grpdel", "-chgrp", "-give", "-take", "-nuke", "-unnuke",
    "-addip", "-delip", "-change", "-flags", "-undupe", "-predupe", "-users", "-group", "-groups", "-grpnfo",
    "-grpren", "-ginfo", "-onel", "-oneladd", "-request", "-requestadd", "-seen", "-laston", "-purge", "-wipe",
    "-chpass", "-passwd", "-show", "-grpchange", "-grp", "-chgadmin", "-chpgrp",
};

std::string allow_all()
{
    // Each keyword becomes one "keyword *" line, which lets every user use every SITE word.
    std::string text;
    for (const char* keyword : site_keywords)
        text += std::string(keyword) + " *\n";
    return text;
}

// Final lines in a reply: each ends one answer.
int final_lines(const std::string& out)
{
    // Counts lines whose fourth character is a space, as in "200 x". So "200- a\r\n200 b\r\n"
    // gives 1. Lines shorter than four characters and any text after the last CRLF are not
    // counted.
    int n = 0;
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find("\r\n", at);
        if (end == std::string::npos)
            break;
        if (end - at >= 4 && out[at + 3] == ' ')
            ++n;
        at = end + 2;
    }
    return n;
}

TEST_F(Site, DeniedKeywordGetsTheAccessDeniedReply)
{
    // "!*" denies every user, so VERS gets the generic denial reply.
    config("-misc !*\n");
    EXPECT_EQ(run_site("VERS"), 0);
    EXPECT_EQ(received(), numbered(200, str::permission_denied));

    // The site's own text for the keyword, when it has one.
    write_file("misc/ad/misc", "Ask the staff.\n");
    // With a site text for the keyword, that text replaces the denial reply and is ended by an
    // empty final line.
    EXPECT_EQ(run_site("VERS"), 0);
    EXPECT_EQ(received(), "200- Ask the staff.\r\n200  \r\n");

    // Words whose result counts report a denial as a failure.
    EXPECT_EQ(run_site("DELUSER", "bob"), 1);
    EXPECT_EQ(received(), numbered(200, str::permission_denied));
}

TEST_F(Site, VersAndXdupe)
{
    config("-misc *\n");
    run_site("VERS");
    EXPECT_EQ(received(), numbered(200, str::version, GetQvVersion()));
    // XDUPE needs no keyword.
    run_site("XDUPE");
    EXPECT_EQ(received(), numbered(200, str::xdupe_off_shown));
    // Any non-zero mode is shown with its number instead of the off message.
    send_xdupe = 3;
    run_site("XDUPE");
    EXPECT_EQ(received(), numbered(200, str::xdupe_mode_shown, 3));
}

TEST_F(Site, IdleBounds)
{
    config("-misc *\n");
    idle_timeout = 900;
    run_site("IDLE");
    EXPECT_EQ(received(), numbered(200, str::idle_limit_shown, 900, maxtimeout));
    // Both bounds are checked: 0 and maxtimeout+1 are refused with 501 and leave the limit at 900,
    // while 1 and maxtimeout itself are accepted.
    for (long long bad : {0LL, static_cast<long long>(maxtimeout) + 1}) {
        SCOPED_TRACE(bad);
        run_site("IDLE", nullptr, bad);
        EXPECT_EQ(idle_timeout, 900);
        EXPECT_EQ(received(), numbered(501, str::idle_limit_out_of_range, maxtimeout));
    }
    for (long long good : {1LL, static_cast<long long>(maxtimeout)}) {
        SCOPED_TRACE(good);
        run_site("IDLE", nullptr, good);
        EXPECT_EQ(idle_timeout, good);
        EXPECT_EQ(received(), numbered(200, str::idle_limit_set, static_cast<int>(good)));
    }
}

TEST_F(Site, ChmodModeAndPathBounds)
{
    config("-chmod *\n");
    std::string file = write_file("site/file", "x");
    std::string outside = write_file("outside", "x");
    std::filesystem::create_symlink(outside, site + "/link");
    chmod(file.c_str(), 0600);
    chmod(outside.c_str(), 0600);

    run_site("CHMOD", "file", 0755);
    EXPECT_EQ(received(), numbered(200, str::command_done, "CHMOD"));
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    // 1777 and 9 as typed: above 777, and not octal.
    for (long long bad : {01777LL, -1LL}) {
        run_site("CHMOD", "file", bad);
        EXPECT_EQ(received(), numbered(501, str::chmod_bad_mode));
    }
    // The link leads outside the site, so the mode is refused and the outside file keeps its 0600.
    run_site("CHMOD", "link", 0644);
    EXPECT_EQ(received(), numbered(501, str::chmod_outside_home));
    ASSERT_EQ(stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    run_site("CHMOD", "missing", 0644);
    // A missing path is answered with 550, the name and the system's error text.
    EXPECT_EQ(received(), "550 missing: " + std::string(strerror(ENOENT)) + ".\r\n");
}

TEST_F(Site, AliasAndCdpathListings)
{
    // The listings stop at the first entry without a target, so "lonely", "after" and the cdpath
    // after the empty one are never shown.
    config("-dirs *\n"
           "alias mp3 /incoming/mp3\n"
           "alias isos /incoming/isos\n"
           "alias lonely\n"
           "alias after /never\n"
           "cdpath /incoming\n"
           "cdpath /archive\n"
           "cdpath\n"
           "cdpath /never\n");
    run_site("ALIAS");
    EXPECT_EQ(received(), numbered_cont(214, str::alias_list_head) + "214-    mp3      /incoming/mp3\r\n" +
                              "214-    isos     /incoming/isos\r\n" + numbered(214, str::done));
    run_site("ALIAS", "isos");
    EXPECT_EQ(received(), numbered(214, str::alias_shown, "isos", "/incoming/isos"));
    run_site("ALIAS", "MP3");
    // The alias lookup is case-sensitive: "MP3" does not find "mp3".
    EXPECT_EQ(received(), numbered(502, str::alias_unknown, "MP3"));
    run_site("CDPATH");
    EXPECT_EQ(received(), numbered_cont(214, str::cdpath_list_head) + "214-   /incoming\r\n214-   /archive\r\n" +
                              numbered(214, str::done));
}

TEST_F(Site, HelpShowsTheSiteFileOrTheTable)
{
    config("-help *\n");
    run_site("HELP");
    std::string out = received();
    // Without a site help file the table is listed, with CHMOD among its rows, as one reply with a
    // single final line.
    EXPECT_EQ(out.rfind(numbered_cont(214, str::help_head, "SITE "), 0), 0u) << out;
    EXPECT_NE(out.find("   CHMOD "), std::string::npos);
    EXPECT_EQ(final_lines(out), 1);

    // Once site.help exists, its text is sent instead of the table, ending with site_help_end.
    help_file("site.help");
    run_site("HELP");
    EXPECT_EQ(received(), "200- help of site.help\r\n" + numbered(200, str::site_help_end));

    // A word given in lower case still finds the WHO row and shows its syntax line.
    run_site("HELP", "who");
    EXPECT_EQ(received(), numbered(214, str::help_syntax, "SITE ", "WHO", find_site_row("WHO")->help));
}

TEST_F(Site, ArgumentChecksHoldWhileHandlersWait)
{
    config("-gadduser *\n-passwd *\n-update *\n-ginfo *\n-chpass *\n-renuser *\n-seen *\n");
    // A group name alone, or one followed only by spaces, gets the usage reply. Three words pass
    // the check.
    EXPECT_EQ(run_site("GADDUSER", "staff"), 1);
    EXPECT_EQ(received(), numbered(530, str::gadduser_usage));
    EXPECT_EQ(run_site("GADDUSER", "staff  "), 1);
    EXPECT_EQ(received(), numbered(530, str::gadduser_usage));
    EXPECT_EQ(run_site("GADDUSER", "staff bob secret"), 1);
    EXPECT_NE(received(), numbered(530, str::gadduser_usage));   // past the check
    (void) gr_unlock();   // the group lookup left the group list open

    run_site("PASSWD");
    EXPECT_EQ(received(), numbered(200, str::passwd_usage));
    // 21 characters exceed the 20-character limit; exactly 20 pass it and then fail on alice's
    // missing user file.
    run_site("PASSWD", "123456789012345678901");
    EXPECT_EQ(received(), numbered(200, str::password_too_long, 20));
    // Twenty characters pass the check; alice has no user file to change.
    run_site("PASSWD", "12345678901234567890");
    EXPECT_EQ(received(), numbered_cont(200, str::account_load_failed, "alice") +
                              numbered(200, str::password_not_changed));
    run_site("CHPASS");
    EXPECT_EQ(received(), numbered(200, str::chpass_usage));
    EXPECT_EQ(run_site("RENUSER"), 1);
    EXPECT_EQ(received(), numbered(200, str::renuser_usage));
    run_site("SEEN");
    EXPECT_EQ(received(), numbered(200, str::no_user_name));

    help_file("site.update");
    // "-v" alone counts as no argument, so UPDATE shows its help file just as with none.
    run_site("UPDATE", "-v");
    EXPECT_EQ(received(), help_of("site.update"));
    run_site("UPDATE");
    EXPECT_EQ(received(), help_of("site.update"));

    // Not a group administrator: GINFO is the help; a name too long for a group is none.
    help_file("site.ginfo");
    run_site("GINFO");
    EXPECT_EQ(received(), help_of("site.ginfo"));
    // This 25-character name is answered as not a group, like the unknown name "staff".
    run_site("GINFO", "abcdefghijklmnopqrstuvwxy");
    EXPECT_EQ(received(), numbered(200, str::not_a_group, "abcdefghijklmnopqrstuvwxy"));
    run_site("GINFO", "staff");
    EXPECT_EQ(received(), numbered(200, str::not_a_group, "staff"));
}

// Whatever the rights, every SITE word of the table answers with exactly one
// final line, with and without an argument.
TEST_F(Site, EveryWordEndsItsReplyOnce)
{
    // Runs once with everything denied and once with everything allowed. The reply must have one
    // final line in both cases.
    for (int allowed : {0, 1}) {
        SCOPED_TRACE(allowed ? "all allowed" : "nothing allowed");
        config(allowed ? allow_all() : "# nothing allowed\n");
        for (const site_row& r : site_rows()) {
            // The words whose argument the grammar must read: a number, or
            // text without which the grammar refuses the line.
            if ((r.flags & SITE_NUMBER) || !r.bare)
                continue;
            for (const char* arg : {static_cast<const char*>(nullptr), "x"}) {
                // The words the grammar takes without an argument only.
                if (arg && !r.with_arg)
                    continue;
                // UPDATE's body runs under the site lock, which this fixture
                // has not set up: dirops_test runs it in a site that has.
                if (arg && !strcmp(r.word, "UPDATE"))
                    continue;
                SCOPED_TRACE(std::string(r.word) + (arg ? " x" : ""));
                run_site(r.word, arg);
                std::string out = received();
                EXPECT_EQ(final_lines(out), 1) << out;
            }
        }
    }
}

TEST_F(Site, TaglineIsCheckedAndNeverClaimedUnwritten)
{
    config("-user *\n");
    run_site("TAGLINE");
    EXPECT_EQ(received(), numbered(200, str::tagline_shown, uf.tagline));
    // Each of these texts contains a character the check refuses: %, !, a double quote, a tab or
    // #.
    for (const char* bad : {"100% sure", "hi!", "say \"x\"", "tab\there", "#1 in town"}) {
        SCOPED_TRACE(bad);
        run_site("TAGLINE", bad);
        EXPECT_EQ(received(), numbered(200, str::tagline_bad_character));
    }
    // 64 characters are refused; 63 are accepted below.
    run_site("TAGLINE", std::string(64, 'x').c_str());
    EXPECT_EQ(received(), numbered(200, str::tagline_too_long));
    // Without a user file nothing is written and no success is claimed.
    run_site("TAGLINE", "new");
    EXPECT_EQ(received(), numbered(200, str::account_load_failed, "alice"));
    // The failed load leaves the tagline in memory unchanged as well.
    EXPECT_STREQ(uf.tagline, "No TagLine Set");

    std::string file = write_file("users/alice", "FLAGS 3\nTAGLINE old one\n");
    std::string longest(63, 'x');
    run_site("TAGLINE", longest.c_str());
    EXPECT_EQ(received(), numbered(200, str::tagline_set, longest.c_str()));
    EXPECT_EQ(uf.tagline, longest);
    EXPECT_NE(read_text(file).find("\nTAGLINE " + longest + "\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(file + ".lock"));

    // A write that fails is not answered as a change: the new file cannot be made.
    std::string before = read_text(file);
    // A directory named after the file plus this process's pid stands where the new file would go,
    // so the write fails. The old file must stay unchanged, no lock may be left, and the reply
    // must not claim a change.
    std::filesystem::create_directory(file + "." + std::to_string(getpid()));
    run_site("TAGLINE", "never stored");
    EXPECT_EQ(received(), numbered(200, str::account_load_failed, "alice"));
    EXPECT_EQ(read_text(file), before);
    EXPECT_FALSE(std::filesystem::exists(file + ".lock"));

    // The argument form checks its keyword itself.
    config("-user !*\n");
    run_site("TAGLINE", "new");
    EXPECT_EQ(received(), numbered(200, str::permission_denied));
}

TEST_F(Site, ColorKeepsTheChoiceInTheUserFile)
{
    config("-misc *\n");
    run_site("COLOR", "on");
    // Without a user file the choice is refused and usecolor stays 0.
    EXPECT_EQ(received(), numbered(200, str::account_load_failed, "alice"));
    EXPECT_EQ(usecolor, 0);

    std::string file = write_file("users/alice", "FLAGS 3\n");
    struct color_case {
        const char* arg;
        str::id reply;
        int usecolor;
        const char* flags_line;
    };
    // Switching color on adds 5 to the FLAGS line and switching it off removes it. No argument
    // toggles, "on" and "OFF" set the mode in either case, and any other word only reports the
    // current one.
    const color_case cases[] = {
        {nullptr, str::color_on, 1, "FLAGS 35\n"},    // no argument switches
        {"on", str::color_on, 1, "FLAGS 35\n"},
        {"show", str::color_on, 1, "FLAGS 35\n"},     // anything else only tells
        {"OFF", str::color_off, 0, "FLAGS 3\n"},
        {nullptr, str::color_on, 1, "FLAGS 35\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg ? c.arg : "(none)");
        run_site("COLOR", c.arg);
        EXPECT_EQ(received(), numbered(200, c.reply));
        EXPECT_EQ(usecolor, c.usecolor);
        EXPECT_NE(read_text(file).find(c.flags_line), std::string::npos) << read_text(file);
        EXPECT_FALSE(std::filesystem::exists(file + ".lock"));
    }
}

TEST_F(Site, EmulateNeedsItsRightOnce)
{
    // Even with misc/ad/emulate present, a denied EMULATE gets the generic reply, not this file.
    write_file("misc/ad/emulate", "not this file\n");
    config("-emulate !*\n");
    run_site("EMULATE", "bob");
    EXPECT_EQ(received(), numbered(200, str::permission_denied));

    config("-emulate *\n");
    write_file("users/bob", "FLAGS 3\nGROUP crew 1\n");
    // A name with no user file, a path that climbs out of the users directory and a lock file name
    // are all refused, and the session stays alice.
    for (const char* bad : {"nobody", "../users/bob", "bob.lock"}) {
        SCOPED_TRACE(bad);
        run_site("EMULATE", bad);
        EXPECT_EQ(received(), numbered(200, str::account_load_failed, bad));
        EXPECT_STREQ(uf.name, "alice");
    }
    run_site("EMULATE", "bob");
    EXPECT_EQ(received(), numbered(200, str::emulate_done, "bob"));
    EXPECT_STREQ(uf.name, "bob");
    EXPECT_STREQ(uf.groups[0], "crew");

    // Once emulating, the check is not made again.
    config("-emulate !*\n");
    write_file("users/alice", "FLAGS 3\n");
    run_site("EMULATE", "alice");
    EXPECT_EQ(received(), numbered(200, str::emulate_done, "alice"));
}

TEST_F(Site, WelcomeShowsTheMessagesTheUserMayRead)
{
    std::string news = write_file("news.txt", "News!\n");
    // Of these entries, the expected reply shows News! once, then one no-welcome line, then done.
    config("-info *\n"
           "welcome_msg " + news + " *\n"
           "welcome_msg " + dir + "/missing.txt *\n"
           "welcome_msg " + news + " -bob\n"
           "welcome_msg " + news + "\n"
           "welcome_msg " + news + " *\n");
    run_site("WELCOME");
    EXPECT_EQ(received(), "200- News!\r\n" + numbered_cont(200, str::no_welcome_message) + numbered(200, str::done));
}

TEST_F(Site, SiteStatOnceAllowedStaysAllowed)
{
    // "!*" denies STAT; the denial is answered with the generic reply.
    config("-stat !*\n");
    run_site("STAT");
    EXPECT_EQ(received(), numbered(200, str::permission_denied));
    // Allowed, SITE STAT is the statistics line as a final 226 reply.
    config("-stat *\n");
    run_site("STAT");
    std::string line = received();
    EXPECT_EQ(line.rfind("226 ", 0), 0u) << line;
    EXPECT_EQ(line.find("\r\n"), line.size() - 2) << line;
    // Denied again after one allowed use, STAT still answers with the 226 statistics line.
    config("-stat !*\n");
    run_site("STAT");
    EXPECT_EQ(received().rfind("226 ", 0), 0u);
}

TEST_F(Site, DelipAdmitsOwnMaskUsers)
{
    help_file("site.delip");
    // The delownip right alone is enough for DELIP to show its help.
    config("-delownip *\n");
    run_site("DELIP");
    EXPECT_EQ(received(), help_of("site.delip"));
    config("-delip !*\n-delownip !*\n");
    run_site("DELIP", "alice 1");
    EXPECT_EQ(received(), numbered(200, str::permission_denied));
}

TEST_F(Site, WhoAndKillReachTheOnlineTable)
{
    config("-who *\n-kill *\n-kick *\n");
    run_site("WHO");
    EXPECT_EQ(received(), numbered(200, str::done));
    help_file("site.kill");
    EXPECT_EQ(run_site("KILL"), 0);
    EXPECT_EQ(received(), help_of("site.kill"));
    // An unknown pid fails with 1 and still ends its reply with exactly one final line.
    EXPECT_EQ(run_site("KILL", "99999"), 1);
    EXPECT_EQ(final_lines(received()), 1);
}

// WHO and SWHO share a handler; the mode comes from the row.
TEST_F(Site, WhoAndSwhoListWithTheirOwnTexts)
{
    // Each word shows its own head file, which shows that the mode comes from the row the word
    // selects.
    config("-who *\n-swho *\n");
    write_file("text/who.head", "WHO HEAD\n");
    write_file("text/swho.head", "SWHO HEAD\n");
    run_site("WHO");
    EXPECT_EQ(received(), "200- WHO HEAD\r\n" + numbered(200, str::done));
    run_site("SWHO");
    EXPECT_EQ(received(), "200- SWHO HEAD\r\n" + numbered(200, str::done));
}

} // namespace
