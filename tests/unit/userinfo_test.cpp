// The SITE commands that show users and groups, as the client reads them:
// pages through test templates with the shown user's cookies, the lists
// with their options and totals, and every refusal.
#include "control_session.h"
#include "resets.h"

#include "accounts/pwdb.h"
#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/settings.h"
#include "core/state.h"
#include "protocol/site.h"
#include "site/userinfo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Fixture for the user and group SITE commands: on top of ControlSession it writes a two-group
// list and offers helpers that put user files, text templates and access rules into the test
// directory.
class UserInfo : public ControlSession {
protected:
    void SetUp() override
    {
        ControlSession::SetUp();
        // Stop here when the base setup failed fatally, because the directory and session the
        // steps below rely on would be missing.
        if (HasFatalFailure())
            return;
        (void) gr_unlock();   // a group list another test left open
        // Two groups, staff and crew, which later tests name in "=crew", in group files and in the
        // replies.
        group_list = write_file("group", "staff:staff group:300:0\ncrew:the crew:301:0\n");
        // Group lookups read the file named by grp_path, so it is pointed at this list; the copy
        // is bounded by the buffer size.
        qv_strcpy(grp_path, group_list.c_str(), sizeof(grp_path));
        sizeindex = 1;
    }

    // Clears the group and password databases, the group file record and both section counters
    // before the base teardown, so no test sees another's state.
    void TearDown() override
    {
        reset_group_database();
        reset_passwd_database();
        gf = groupfile{};
        SECTION = CSECTION = 0;
        ControlSession::TearDown();
    }

    // site_command takes a mutable char*, so the argument is copied into a NUL-terminated buffer;
    // a null arg is passed on as null to test the bare command.
    int run_site(const char* word, const char* arg = nullptr)
    {
        std::vector<char> text;
        if (arg)
            text.assign(arg, arg + strlen(arg) + 1);
        return site_command(word, arg ? text.data() : nullptr);
    }

    // Access lines for the keywords that every command here checks, and the rest.
    void allow(const std::string& more = "")
    {
        config(std::string("-users *\n-user *\n-grp *\n-flags *\n-stats *\n-seen *\n-misc *\n") +
               (more.find("stat_section") == std::string::npos ? "stat_section DEFAULT /*\n" : "") + more);
    }

    // Writes users/<name>; an empty text gives a file that loads with account_load_failed, as the
    // SEEN and USER cases expect.
    void user(const std::string& name, const std::string& text)
    {
        write_file("users/" + name, text);
    }

    // Templates live under text/; removing one lets a test reach the missing-template replies.
    void page(const std::string& name, const std::string& text)
    {
        write_file("text/" + name, text);
    }

    // Path of the group file from write_file, copied into grp_path in SetUp.
    std::string group_list;
};

// One template line as the client gets it: cont("about crew") is "200- about crew\r\n".
std::string cont(const std::string& text)
{
    return "200- " + text + "\r\n";
}

TEST_F(UserInfo, SeenShowsTheLastLoginOrRefuses)
{
    allow();
    time_t when = 1700000000;
    char text[32];
    // ctime_r writes a newline at index 24; cutting there leaves the 24-character form the reply
    // carries.
    ctime_r(&when, text);
    text[24] = '\0';
    // Bob's login time comes from the TIME line of his file.
    user("bob", "FLAGS 3\nTIME 4 1700000000 0 0\n");
    user("empty", "");
    // Alice's file has no TIME line, so her reply can only come from the session record set below.
    user("alice", "FLAGS 3\n");
    run_site("SEEN", "bob");
    EXPECT_EQ(received(), numbered(200, str::last_seen, "bob", text));
    // The caller's own record comes from the session, not from his file.
    uf.last_login = when;
    run_site("SEEN", "alice");
    EXPECT_EQ(received(), numbered(200, str::last_seen, "alice", text));
    // A name with a path separator is answered as an unknown user.
    run_site("SEEN", "../x");
    EXPECT_EQ(received(), numbered(200, str::no_such_user, "../x"));
    run_site("SEEN", "empty");
    EXPECT_EQ(received(), numbered(200, str::account_load_failed, "empty"));
}

TEST_F(UserInfo, TimeShowsTheTimeLeftInTheWeek)
{
    allow();
    run_site("TIME");
    std::string out = received();
    std::vector<std::string> lines;
    // Splits the reply at each CRLF; every reply line ends in one, so the loop ends exactly at the
    // string's end.
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find("\r\n", at);
        lines.push_back(out.substr(at, end - at));
        at = end + 2;
    }
    // Seven lines: a rule, four body lines, a rule and the closing done.
    ASSERT_EQ(lines.size(), 7u) << out;
    EXPECT_EQ(lines[0] + "\r\n", numbered_cont(200, str::time_rule));
    EXPECT_EQ(lines[5] + "\r\n", numbered_cont(200, str::time_rule));
    EXPECT_EQ(lines[6] + "\r\n", numbered(200, str::done));
    // Never a negative age: at most seven days, and no minus sign.
    EXPECT_EQ(lines[4].find('-', 4), std::string::npos) << lines[4];
    EXPECT_EQ(lines[4].find("7 days"), std::string::npos) << lines[4];
}

TEST_F(UserInfo, UserListsSixNamesALineAndPadsTheLast)
{
    allow("sitename_short tls\n");
    std::vector<std::string> names;
    // Thirteen names, usera to userm: two full rows of six and a last row of one.
    for (char c = 'a'; c < 'a' + 13; ++c)
        names.push_back(std::string("user") + c);
    for (const auto& n : names)
        user(n, "FLAGS 3\n");
    user("gone", "FLAGS 36\n");          // deleted: not listed
    user("shy", "FLAGS 3\nGROUP shy\n"); // hidden from a non-siteop
    // This config replaces the rules allow wrote: only "-users *", and hideuser hides members of
    // group shy.
    config("-users *\nhideuser =shy\nsitename_short tls\n");
    run_site("USER");
    // Each cell is the name left-justified and cut to 11 characters plus a space, 12 in all, so
    // six cells make 72.
    auto row = [&](size_t from, size_t n) {
        std::string line;
        for (size_t i = from; i < from + n; ++i) {
            char cell[16];
            snprintf(cell, sizeof(cell), "%-11.11s ", names[i].c_str());
            line += cell;
        }
        return line;
    };
    char last[80];
    // The last row is padded with spaces to 77 characters: one 12-character cell and 65 spaces.
    snprintf(last, sizeof(last), "%-77s", row(12, 1).c_str());
    // Thirteen are counted: gone is never listed and shy is hidden from this caller.
    EXPECT_EQ(received(), numbered_cont(200, str::userlist_head, "tls") + numbered_cont(200, str::userlist_rule) +
                              numbered_cont(200, str::userlist_row, row(0, 6).c_str()) +
                              numbered_cont(200, str::userlist_row, row(6, 6).c_str()) +
                              numbered_cont(200, str::userlist_row, last) + numbered_cont(200, str::userlist_rule) +
                              numbered_cont(200, str::userlist_foot) +
                              numbered(200, str::users_listed, 13));
    // A siteop sees the hidden user too.
    qv_strcpy(uf.flags, "1", sizeof(uf.flags));
    run_site("USER");
    // Fourteen now: shy joins, while the deleted user stays out.
    EXPECT_NE(received().find(numbered(200, str::users_listed, 14)), std::string::npos);
}

TEST_F(UserInfo, UserPageDescribesTheShownUserAndKeepsTheCaller)
{
    allow("-userothers *\n-usercomment *\n");
    user("bob", "FLAGS 3\nTAGLINE bobs line\nGROUP crew\n");
    page("user.comment", "comment of %[%s]Iu\n");
    page("user.txt", "%[%s]Iu says %[%s]It, flags %[%s]IZ\n");
    page("user.extra", "extra of %[%s]Iu\n");
    user("alice", "FLAGS 3\n");
    // The caller's own fields are set so the test can check they survive showing bob's page.
    qv_strcpy(uf.tagline, "alices line", sizeof(uf.tagline));
    qv_strcpy(uf.flags, "3", sizeof(uf.flags));
    run_site("USER", "bob");
    // No extra page for bob; the extra template is only added to the caller's own page.
    EXPECT_EQ(received(),
              cont("comment of bob") + cont("bob says bobs line, flags 3") + numbered(200, str::done));
    // After rendering bob, the session record still holds alice's name and tagline.
    EXPECT_STREQ(uf.name, "alice");
    EXPECT_STREQ(uf.tagline, "alices line");
    // His own page shows the extra page as well.
    run_site("USER", "alice");
    EXPECT_EQ(received(), cont("comment of alice") + cont("alice says alices line, flags 3") +
                              cont("extra of alice") + numbered(200, str::done));
}

TEST_F(UserInfo, UserPageVisibility)
{
    user("bob", "FLAGS 3\nGROUP crew\n");
    user("empty", "");
    page("user.comment", "comment\n");
    page("user.txt", "page of %[%s]Iu\n");
    page("user.extra", "extra\n");
    // Each case gives the access lines, the caller's flags, whether alice administers crew, the
    // argument and the full expected reply.
    struct visibility_case {
        const char* rules;
        const char* flags;
        int admin_of_crew;       // alice administers crew
        const char* arg;
        std::string want;
    };
    const visibility_case cases[] = {
        // Nobody else's page without "-userothers", not even for a gadmin of another group.
        {"", "3", 0, "bob", numbered(200, str::no_such_user, "bob")},
        {"", "23", 0, "bob", numbered(200, str::no_such_user, "bob")},
        // His gadmin sees what the rules give him.
        {"-usercomment *\n", "23", 1, "bob", cont("comment") + cont("page of bob") + numbered(200, str::done)},
        {"-userextra *\n", "23", 1, "bob", cont("page of bob") + cont("extra") + numbered(200, str::done)},
        // A gadmin let in by "-userothers" only sees the page itself.
        {"-userothers *\n-usercomment *\n-userextra *\n", "23", 0, "bob",
         cont("page of bob") + numbered(200, str::done)},
        {"-userothers *\n", "3", 0, "../bob", numbered(200, str::no_such_user, "../bob")},
        {"-userothers *\n", "3", 0, "nobody", numbered(200, str::no_such_user, "nobody")},
        {"-userothers *\n", "3", 0, "empty", numbered(200, str::account_load_failed, "empty")},
        // The name is cut to 23 characters.
        {"-userothers *\n", "3", 0, "abcdefghijklmnopqrstuvwxyz",
         numbered(200, str::no_such_user, "abcdefghijklmnopqrstuvw")},
    };
    // Every case rewrites the rules, the flags and group slot 1, so nothing carries over from the
    // case before.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.rules) + c.flags + " " + c.arg);
        allow(c.rules);
        qv_strcpy(uf.flags, c.flags, sizeof(uf.flags));
        // Slot 1 is cleared as well as set, so a gadmin right from one case never leaks into the
        // next.
        qv_strcpy(uf.groups[1], c.admin_of_crew ? "crew" : "", sizeof(uf.groups[1]));
        uf.group_gadmin[1] = static_cast<int16_t>(c.admin_of_crew);
        run_site("USER", c.arg);
        EXPECT_EQ(received(), c.want);
    }
    // A missing page says so before the end.
    allow("-userothers *\n");
    qv_strcpy(uf.flags, "3", sizeof(uf.flags));
    // With user.txt gone the reply carries user_template_missing before done; no comment line
    // appears because "-usercomment" is not granted here.
    std::filesystem::remove(dir + "/text/user.txt");
    run_site("USER", "bob");
    EXPECT_EQ(received(), numbered_cont(200, str::user_template_missing) + numbered(200, str::done));
}

TEST_F(UserInfo, UsersSelectsByOption)
{
    user("bob", "FLAGS 3A\nGROUP crew\nRATIO 3\n");
    user("Bobby", "FLAGS 1\nGROUP staff\nRATIO 0\n");
    user("carol", "FLAGS 2\nGROUP staff\nRATIO 3\n");
    user("dave", "FLAGS 37\nGROUP staff\nRATIO 3\n");
    user("ed", "FLAGS 36\nGROUP crew\nRATIO 3\n");
    struct option_case {
        const char* arg;
        std::vector<std::string> listed;
        int deleted;
    };
    // Each case names the users its option lists; the loop checks those names and the total on the
    // end line. With no option everyone but the deleted ed is shown, and "bo*" matches both bob
    // and Bobby whatever the case.
    const option_case cases[] = {
        {nullptr, {"Bobby", "bob", "carol", "dave"}, 1},
        {"deleted", {"ed"}, 1},
        {"6", {"ed"}, 1},
        {"useredit", {"dave"}, 0},
        {"bo*", {"Bobby", "bob"}, 0},
        {"=crew", {"bob"}, 1},
        {"siteop", {"Bobby"}, 0},
        {"GADMIN", {"carol"}, 0},
        {"leech", {"Bobby"}, 0},
        {"a", {"bob"}, 0},
        {"kick", {"Bobby", "bob"}, 1},
    };
    // The kick rule names group crew and user Bobby: "kick" then lists bob, a crew member, and
    // Bobby, while ed, though in crew, stays out as deleted.
    allow("-kick =crew -Bobby\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg ? c.arg : "(none)");
        run_site("USERS", c.arg);
        std::string out = received();
        // rfind from position 0 tests that the reply starts with the head line.
        ASSERT_EQ(out.rfind(numbered_cont(200, str::users_head), 0), 0u) << out;
        for (const char* name : {"Bobby", "bob", "carol", "dave", "ed"}) {
            char cell[32];
            // A listed row starts with the name padded to 15 and a space, so "bob" padded this way
            // cannot match inside Bobby's row.
            snprintf(cell, sizeof(cell), "%-15s ", name);
            bool want = std::find(c.listed.begin(), c.listed.end(), name) != c.listed.end();
            EXPECT_EQ(out.find(cell) != std::string::npos, want) << name << "\n" << out;
        }
        EXPECT_NE(out.find(numbered(200, str::users_end, static_cast<int>(c.listed.size()))), std::string::npos)
            << out;
    }
    // An unknown group is refused before the head line, an unknown option after it.
    const std::pair<const char*, std::string> refusals[] = {
        {"=nosuchgroup", numbered(200, str::no_such_group, "nosuchgroup")},
        {"zz", numbered_cont(200, str::users_head) + numbered(200, str::users_unknown_option)},
    };
    for (const auto& [arg, want] : refusals) {
        SCOPED_TRACE(arg);
        run_site("USERS", arg);
        EXPECT_EQ(received(), want);
    }
}

TEST_F(UserInfo, UsersLineAndTotals)
{
    allow();
    // From the expected line, bob's upload of 3072 shows as 3MiB and his credits of 2048 as 2MiB.
    user("bob", "FLAGS 13\nGROUP crew\nRATIO 3\nCREDITS 2048\nALLUP 2 3072 10\nALLDN 1 0 0\n");
    user("lee", "FLAGS 36\nGROUP staff\nRATIO 0\nCREDITS 0\nALLUP 1 1024 1\n");
    run_site("USERS");
    // The deleted lee adds nothing to this listing or its totals.
    EXPECT_EQ(received(),
              numbered_cont(200, str::users_head) +
                  cont("bob             crew       UL:    3MiB      DL:    0MiB      Credit:     2MiB") +
                  numbered_cont(200, str::users_totals, 3.0, "MiB", 0.0, "MiB", 2, 1) +
                  numbered_cont(200, str::users_counts, 1, 0, 0, 1) + numbered(200, str::users_end, 1));
    run_site("USERS", "deleted");
    // With "deleted", lee alone is listed and the totals come from his file only.
    EXPECT_EQ(received(),
              numbered_cont(200, str::users_head) +
                  cont("lee             staff      UL:    1MiB      DL:    0MiB      Credit:     0MiB") +
                  numbered_cont(200, str::users_totals, 1.0, "MiB", 0.0, "MiB", 1, 0) +
                  numbered_cont(200, str::users_counts, 0, 0, 1, 1) + numbered(200, str::users_end, 1));
}

TEST_F(UserInfo, FlagsFollowTheUserPageRule)
{
    user("bob", "FLAGS 3A\nGROUP crew\n");
    page("flags.txt", "flags of %[%s]Iu: %[%s]IZ\n");
    user("alice", "FLAGS 3\n");
    qv_strcpy(uf.flags, "3", sizeof(uf.flags));
    allow();
    // Without an argument the caller's own flags come from the session record, "3".
    run_site("FLAGS");
    EXPECT_EQ(received(), cont("flags of alice: 3") + numbered(200, str::done));
    run_site("FLAGS", "bob");
    // Without "-userothers" and without gadmin rights over bob, bob is answered as unknown.
    EXPECT_EQ(received(), numbered(200, str::no_such_user, "bob"));
    run_site("FLAGS", "../bob");
    // A name with a path separator gets a reply of its own, not no_such_user.
    EXPECT_EQ(received(), numbered(200, str::user_name_missing_or_unknown));
    // A gadmin of another group.
    qv_strcpy(uf.flags, "23", sizeof(uf.flags));
    run_site("FLAGS", "bob");
    // This caller does not administer crew; the refusal names staff.
    EXPECT_EQ(received(), numbered(200, str::flags_not_your_user, "staff"));
    // His gadmin, and anyone "-userothers" admits.
    qv_strcpy(uf.groups[1], "crew", sizeof(uf.groups[1]));
    uf.group_gadmin[1] = 1;
    run_site("FLAGS", "bob");
    EXPECT_EQ(received(), cont("flags of bob: 3A") + numbered(200, str::done));
    allow("-userothers *\n");
    // Plain flags again, with crew still in slot 1; "-userothers" admits the caller too.
    qv_strcpy(uf.flags, "3", sizeof(uf.flags));
    run_site("FLAGS", "bob");
    EXPECT_EQ(received(), cont("flags of bob: 3A") + numbered(200, str::done));
}

TEST_F(UserInfo, StatsShowsAPagePerSection)
{
    // Five sections: DEFAULT, MP3 and ISO with paths, NOPATH with no path and LATE with one.
    allow("-userothers *\n"
          "stat_section DEFAULT /*\n"
          "stat_section MP3 /mp3/* yes\n"
          "stat_section ISO /iso/*\n"
          "stat_section NOPATH\n"
          "stat_section LATE /late/*\n");
    // Bob's CREDITS and ALLUP lines give each section its own values.
    user("bob", "FLAGS 3\nCREDITS 1024 2048 3072\nALLUP 1 10 1 2 20 2 3 30 3\n");
    // Only DEFAULT, MP3 and ISO have templates, so NOPATH and LATE add no lines to the reply.
    page("user.stats", "%[%s]Iu all %[%d]If %[%.0f]Ic\n");
    page("MP3user.stats", "mp3 %[%d]If %[%.0f]Ic\n");
    page("ISOuser.stats", "iso %[%d]If %[%.0f]Ic\n");
    SECTION = 0;
    run_site("STATS", "bob");
    EXPECT_EQ(received(), cont("bob all 1 1") + cont("mp3 2 2") + cont("iso 3 1") + numbered(200, str::done));
    // The command walks the sections but leaves SECTION and CSECTION back at 0.
    EXPECT_EQ(SECTION, 0);
    EXPECT_EQ(CSECTION, 0);
    allow();
    run_site("STATS", "bob");
    // Without "-userothers" another user's stats are refused with user_name_missing_or_unknown,
    // while an unknown name still gets no_such_user.
    EXPECT_EQ(received(), numbered(200, str::user_name_missing_or_unknown));
    run_site("STATS", "nobody");
    EXPECT_EQ(received(), numbered(200, str::no_such_user, "nobody"));
}

TEST_F(UserInfo, GroupPage)
{
    allow("-groupcomment *\n");
    write_file("groups/crew", "GROUP the crew\nGROUPNFO movers\nSIMULT 4\n");
    page("group.comment", "about %[%s]Cg\n");
    page("group.txt", "%[%s]Cg: %[%s]Cc, %[%s]Ci, %[%s]Cs\n");
    // "CREW" finds crew, and the page shows the stored lower-case name.
    run_site("GRP", "CREW");
    EXPECT_EQ(received(), cont("about crew") + cont("crew: the crew, movers, 4") + numbered(200, str::done));
    run_site("GRP", "nosuch");
    EXPECT_EQ(received(), numbered(200, str::no_such_group, "nosuch"));
    // A gadmin sees only the groups he administers.
    qv_strcpy(uf.flags, "2", sizeof(uf.flags));
    run_site("GRP", "crew");
    EXPECT_EQ(received(), numbered(200, str::permission_denied));
    qv_strcpy(uf.groups[1], "crew", sizeof(uf.groups[1]));
    uf.group_gadmin[1] = 1;
    // Without group.txt a plain "Couldn't find group.txt!" line takes its place.
    std::filesystem::remove(dir + "/text/group.txt");
    run_site("GRP", "crew");
    EXPECT_EQ(received(), cont("about crew") + cont("Couldn't find group.txt!") + numbered(200, str::done));
}

TEST_F(UserInfo, DeletedUsersFourALine)
{
    allow();
    // Five deleted crew users, one deleted staff user and a live crew user.
    for (const char* n : {"d1", "d2", "d3", "d4", "d5"})
        user(n, "FLAGS 36\nGROUP crew\n");
    user("d6", "FLAGS 36\nGROUP staff\n");
    user("live", "FLAGS 3\nGROUP crew\n");
    // A gadmin of crew restores only crew's users.
    qv_strcpy(uf.flags, "2", sizeof(uf.flags));
    qv_strcpy(uf.groups[0], "crew", sizeof(uf.groups[0]));
    uf.group_gadmin[0] = 1;
    // Five returned: only crew's deleted users are listed, not d6 of staff nor the live user.
    EXPECT_EQ(list_deleted_users(200), 5);
    // Four cells a line, each name padded to 12 after "| "; the fifth starts a new line, which is
    // not padded.
    EXPECT_EQ(received(), cont("| d1          d2          d3          d4          ") + cont("| d5          "));
}

}   // namespace
