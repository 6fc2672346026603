// Membership on the record, the home test, the time frame, the tagline rule,
// credit ratios and download factors, the environment block and the
// access-denied reply.
#include "control_session.h"
#include "resets.h"

#include "accounts/rights.h"
#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Home must match whole path components: "/site/joe" holds "/site/joe/x/y" but not "/site/joel". A
// trailing slash on either side is accepted, and "/" holds every path.
TEST(CheckHome, WholeComponents)
{
    struct home_case {
        const char* home;
        const char* path;
        int want;
    };
    const home_case cases[] = {
        {"/site/joe", "/site/joe", 1},
        {"/site/joe", "/site/joe/", 1},
        {"/site/joe", "/site/joe/x/y", 1},
        {"/site/joe", "/site/joel", 0},
        {"/site/joe", "/site/joel/x", 0},
        {"/site/joe", "/site", 0},
        {"/site/joe", "/other", 0},
        {"/site/joe/", "/site/joe/x", 1},
        {"/", "/anything", 1},
        {"/", "/", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.home) + " holds " + c.path);
        qv_strcpy(home, c.home, sizeof(home));
        EXPECT_EQ(check_home(c.path), c.want);
    }
    // home is a daemon global, so it is emptied for the tests that run after this one.
    home[0] = '\0';
}

// The hour comes from the site's corrected time: the test sets the time zone
// to UTC and zonecorr so that the corrected time is a chosen hour and minute.
// Each is taken at the start of its minute, so the seconds the test takes do
// not reach another hour.
class TimeFrame : public ::testing::Test {
protected:
    void SetUp() override
    {
        // "UTC0" makes local time equal UTC, so the hour is set only through zonecorr.
        zone.set("UTC0");
    }

    void TearDown() override
    {
        zone.restore();
        // zonecorr is a global, so it is returned to 0 along with the restored time zone.
        zonecorr = 0;
    }

    // day is midnight UTC of the current day, and zonecorr is chosen so that now + zonecorr lands
    // on the chosen minute. For example, at(23, 30) gives zonecorr = day + 84600 - now, which is
    // negative when the target lies before now.
    static void at(int hour, int minute)
    {
        time_t now = time(nullptr);
        time_t day = now - now % 86400;
        zonecorr = day + hour * 3600 + minute * 60 - now;
    }

    test_timezone zone;
};

// Start hours are inclusive and end hours exclusive, so 8-17 accepts 8:00 and refuses 17:00. A
// window of 22-6 wraps past midnight and holds 0:00 and 5:59 but not 6:00. Equal bounds, or a
// bound outside 0 to 23, impose no limit and always give 1.
TEST_F(TimeFrame, WindowsAndWrapPastMidnight)
{
    struct frame_case {
        int start, end, hour, minute, want;
    };
    const frame_case cases[] = {
        {22, 6, 23, 30, 1}, {22, 6, 5, 59, 1},  {22, 6, 6, 0, 0},   {22, 6, 22, 0, 1},
        {22, 6, 21, 59, 0}, {22, 6, 12, 0, 0},  {22, 6, 0, 0, 1},
        {8, 17, 12, 0, 1},  {8, 17, 8, 0, 1},   {8, 17, 7, 59, 0},  {8, 17, 17, 0, 0},
        {0, 23, 22, 59, 1}, {0, 23, 23, 0, 0},
        // No window.
        {8, 8, 3, 0, 1},    {25, 3, 12, 0, 1},  {3, 24, 12, 0, 1},  {-1, 5, 12, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + "-" + std::to_string(c.end) + " at " + std::to_string(c.hour) +
                     ":" + std::to_string(c.minute));
        at(c.hour, c.minute);
        EXPECT_EQ(in_timeframe(c.start, c.end), c.want);
    }
}

// uf is alice of staff (ControlSession) with ratio 3 in section 0 and "as
// section 0" in the others; ug stands for other users.
class Rights : public ControlSession {
protected:
    // Clears the whole record first, so only the name, the first group and the ratios of sections
    // 0 and 2 are set. The ratios are stored as int16_t.
    static void set_user(userfile* u, const char* name, const char* group, int ratio0, int ratio2)
    {
        clear_user_struct(u);
        qv_strcpy(u->name, name, sizeof(u->name));
        qv_strcpy(u->groups[0], group, sizeof(u->groups[0]));
        u->sections[0].ratio = static_cast<int16_t>(ratio0);
        u->sections[2].ratio = static_cast<int16_t>(ratio2);
    }
};

struct ratio_case {
    const char* config;
    const char* group;
    int ratio0, ratio2;
    const char* path;
    int section;
    int want;
};

TEST_F(Rights, UploadRatio)
{
    const char* const pre = "creditcheck /site/pre/* 0 =staff\n";
    const ratio_case cases[] = {
        {"sitename_short x\n", "staff", 3, -1, "/site/x", 2, 3},   // -1: as section 0
        {"sitename_short x\n", "staff", 3, 5, "/site/x", 2, 5},
        {"sitename_short x\n", "staff", 0, -1, "/site/x", 2, 0},
        {pre, "staff", 3, -1, "/site/pre/rls", 0, 0},
        {pre, "staff", 3, -1, "/site/pre", 0, 0},                  // the directory itself, with "/"
        {pre, "other", 3, -1, "/site/pre/rls", 0, 3},
        {pre, "staff", 3, -1, "/site/mp3/rls", 0, 3},
        {"creditcheck /x\n" "creditcheck /site/* 0\n", "staff", 3, -1, "/site/a", 0, 3},
        {"creditcheck /site/* 5\n", "other", 3, -1, "/site/a", 0, 5},   // no tokens: everyone
        {"creditcheck /site/a/* 1\n" "creditcheck /site/* 2\n", "staff", 3, -1, "/site/a/b", 0, 1},
        {"creditcheck /site/a/* 1\n" "creditcheck /site/* 2\n", "staff", 3, -1, "/site/c", 0, 2},
        {"creditcheck /site/* 1 =other\n" "creditcheck /site/* 2\n", "staff", 3, -1, "/site/c", 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.config) + c.group + " " + c.path);
        config(c.config);
        set_user(&uf, "alice", c.group, c.ratio0, c.ratio2);
        EXPECT_EQ(get_ulratio(&uf, c.path, c.section), c.want);
    }
}

TEST_F(Rights, DownloadFactor)
{
    const char* const free_no = "creditloss 0 no /site/free/* *\n";
    const char* const free_yes = "creditloss 0 yes /site/free/* *\n";
    const ratio_case cases[] = {
        {"sitename_short x\n", "staff", 3, -1, "/site/x", 0, 1},
        {"sitename_short x\n", "staff", 0, -1, "/site/x", 0, 0},
        {"sitename_short x\n", "staff", 3, 0, "/site/x", 2, 0},    // a leech in section 2 only
        {free_no, "staff", 3, -1, "/site/free/f", 0, 0},
        {free_no, "staff", 0, -1, "/site/free/f", 0, -1},
        {"creditloss 0 NO /site/free/* *\n", "staff", 0, -1, "/site/free/f", 0, -1},
        {free_yes, "staff", 0, -1, "/site/free/f", 0, 0},
        {free_no, "staff", 3, -1, "/site/paid/f", 0, 1},
        {free_no, "staff", 0, -1, "/site/paid/f", 0, 0},
        {"creditloss 2 no /site/* =staff\n", "staff", 3, -1, "/site/f", 0, 2},
        {"creditloss 2 no /site/* =staff\n", "other", 3, -1, "/site/f", 0, 1},
        {"creditloss 2 no /SITE/* *\n", "staff", 3, -1, "/site/f", 0, 1},       // case counts
        {"creditloss 2 no /site/*\n" "creditloss 3 no /site/* *\n", "staff", 3, -1, "/site/f", 0, 1},
        {"creditloss 2 no /site/a/* *\n" "creditloss 3 no /site/* *\n", "staff", 3, -1, "/site/a/f", 0, 2},
        {"creditloss 2 no /site/a/* *\n" "creditloss 3 no /site/* *\n", "staff", 3, -1, "/site/b/f", 0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.config) + c.group + " " + c.path + " section " + std::to_string(c.section));
        config(c.config);
        set_user(&uf, "alice", c.group, c.ratio0, c.ratio2);
        EXPECT_EQ(get_dlratio(&uf, c.path, c.section), c.want);
    }
}

// Ratios for another user follow that user's own groups: bob in "other" keeps ratio 2 and factor
// 1, while bob in "staff" gets 0 and 0. uf is switched to "other" in between, which shows that the
// logged-in user's group does not decide the result.
TEST_F(Rights, AnotherUsersRatiosFollowHisTokens)
{
    config("creditcheck /site/* 0 =staff\n"
           "creditloss 0 no /site/* =staff\n");
    set_user(&uf, "alice", "staff", 3, -1);
    // calloc zeroes the entry, so its next pointer is null and the list has exactly this one mask.
    auto* ip = static_cast<user_ip*>(calloc(1, sizeof(user_ip)));
    ASSERT_NE(ip, nullptr);
    qv_strcpy(ip->text, "*@10.0.0.1", sizeof(ip->text));
    uf.ip_list = ip;
    set_user(&ug, "bob", "other", 2, -1);
    EXPECT_EQ(get_ulratio(&ug, "/site/x", 0), 2);
    EXPECT_EQ(get_dlratio(&ug, "/site/x", 0), 1);
    set_user(&ug, "bob", "staff", 2, -1);
    qv_strcpy(uf.groups[0], "other", sizeof(uf.groups[0]));
    EXPECT_EQ(get_ulratio(&ug, "/site/x", 0), 0);
    EXPECT_EQ(get_dlratio(&ug, "/site/x", 0), 0);
    // The logged-in user's record is back as it was, masks and all.
    EXPECT_STREQ(uf.name, "alice");
    EXPECT_STREQ(uf.groups[0], "other");
    ASSERT_NE(uf.ip_list, nullptr);
    EXPECT_STREQ(uf.ip_list->text, "*@10.0.0.1");
    EXPECT_EQ(uf.ip_list->next, nullptr);
}

// Only the first tagline line counts, and it must match exactly, case included. The default "No
// TagLine Set" matches nothing when no tagline line is configured.
TEST_F(Rights, Tagline)
{
    struct tagline_case {
        const char* config;
        const char* tagline;
        int want;
    };
    const tagline_case cases[] = {
        {"tagline leecher\n", "leecher", 1},
        {"tagline leecher\n", "Leecher", 0},
        {"tagline leecher\n", "leecher2", 0},
        {"tagline leecher\ntagline other\n", "other", 0},   // the first line alone
        {"sitename_short x\n", "No TagLine Set", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.config) + c.tagline);
        config(c.config);
        qv_strcpy(uf.tagline, c.tagline, sizeof(uf.tagline));
        EXPECT_EQ(check_tagline(), c.want);
    }
}

// isingroup reads ug. It scans groups only up to the first empty slot, so "hidden" in slot 3 is
// missed, and it also checks private groups. Names must match whole and in the same case, so ""
// matches nothing.
TEST_F(Rights, MembershipOnTheRecord)
{
    clear_user_struct(&ug);
    qv_strcpy(ug.groups[0], "staff", sizeof(ug.groups[0]));
    qv_strcpy(ug.groups[1], "iso", sizeof(ug.groups[1]));
    qv_strcpy(ug.groups[3], "hidden", sizeof(ug.groups[3]));    // after an empty slot
    qv_strcpy(ug.private_groups[0], "priv", sizeof(ug.private_groups[0]));
    for (const char* g : {"staff", "iso", "priv"})
        EXPECT_EQ(isingroup(g), 1) << g;
    for (const char* g : {"Staff", "hidden", "", "pri"})
        EXPECT_EQ(isingroup(g), 0) << g;

    clear_user_struct(&uf);
    qv_strcpy(uf.groups[0], "staff", sizeof(uf.groups[0]));
    qv_strcpy(uf.groups[1], "iso", sizeof(uf.groups[1]));
    char name[15] = "";
    // first_gadmin_group reads uf. It returns 1 and copies the name of the first group slot that
    // is both administered and named; slot 4 has the flag but no group, so it does not count.
    EXPECT_EQ(first_gadmin_group(name), 0);
    uf.group_gadmin[1] = 1;
    uf.group_gadmin[4] = 1;                  // an empty slot administers nothing
    EXPECT_EQ(first_gadmin_group(name), 1);
    EXPECT_STREQ(name, "iso");
    EXPECT_EQ(isgadmin(&uf, "iso"), 1);
    EXPECT_EQ(isgadmin(&uf, "staff"), 0);
    EXPECT_EQ(isgadmin(&uf, ""), 0);
    EXPECT_EQ(isgadmin(&uf, "ISO"), 0);
}

// Values longer than their slot are cut to 59 characters including the name and "=": "HOST=" plus
// 54 and "HOME=" plus "/site/" plus 48. GROUP comes from the session's staff user, and SECTION
// from the slot written beforehand.
TEST_F(Rights, EnvironmentBlock)
{
    qv_strcpy(uf.name, "alice", sizeof(uf.name));
    qv_strcpy(uf.flags, "13", sizeof(uf.flags));
    qv_strcpy(uf.tagline, "hello there", sizeof(uf.tagline));
    qv_strcpy(uf.private_groups[0], "priv", sizeof(uf.private_groups[0]));
    uf.sections[0].ratio = 0;
    qv_strcpy(remote.authuser, std::string(60, 'i').c_str(), sizeof(remote.authuser));
    qv_strcpy(remote.ip, "10.1.2.3", sizeof(remote.ip));
    qv_strcpy(home, ("/site/" + std::string(80, 'h')).c_str(), sizeof(home));
    qv_strcpy(environ_block + ENV_SECTION.offset, "SECTION=MP3", ENV_SECTION.size);
    load_environ(1);
    struct env_case {
        const char* name;
        std::string want;
    };
    const env_case cases[] = {
        {"USER", "alice"},
        {"FLAGS", "13"},
        {"TAGLINE", "hello there"},
        {"GROUP", "staff"},
        {"PGROUP", "priv"},
        {"RATIO", "0"},
        {"HOST", std::string(54, 'i')},           // cut to 59 characters with "HOST="
        {"HOME", "/site/" + std::string(48, 'h')},
        {"SECTION", "MP3"},
    };
    for (const auto& c : cases) {
        const char* v = getenv(c.name);
        ASSERT_NE(v, nullptr) << c.name;
        EXPECT_EQ(v, c.want) << c.name;
    }
    // By address: a slot rewritten later is what a program then inherits.
    qv_strcpy(environ_block + ENV_SECTION.offset, "SECTION=DEFAULT", ENV_SECTION.size);
    EXPECT_STREQ(getenv("SECTION"), "DEFAULT");
    qv_strcpy(uf.name, "bob", sizeof(uf.name));
    // With argument 0, USER is not rewritten, so it still reads "alice" after the name changes to
    // "bob".
    load_environ(0);
    EXPECT_STREQ(getenv("USER"), "alice");
    // remote is a shared global, so it is put back for the tests that follow.
    reset_remote_record();
}

// With no file for the command, the reply is the permission-denied string. Once misc/ad/delete
// exists, its lines go out as continued lines, ending with a blank final line "200  ". A name
// without a leading "-" falls back to the permission-denied string.
TEST_F(Rights, AccessDeniedReply)
{
    nareply("-delete");
    EXPECT_EQ(received(), numbered_lines(200, str::permission_denied, 0));
    write_file("misc/ad/delete", "No deleting here.\n");
    nareply("-delete");
    std::string got = received();
    EXPECT_NE(got.find("200- No deleting here.\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.substr(got.size() - 7), "200  \r\n") << got;
    nareply("nuke");                          // no leading "-" to drop
    EXPECT_EQ(received(), numbered_lines(200, str::permission_denied, 0));
}

}   // namespace
