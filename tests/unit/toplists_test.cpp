// The top lists and the traffic table as the client reads them, over user
// files, a group file and templates the tests write: ranking, sections and
// their texts, row limits, the group filter, every period, and refusals.
#include "control_session.h"
#include "resets.h"

#include "accounts/pwdb.h"
#include "accounts/rights.h"
#include "protocol/site.h"
#include "site/messages.h"
#include "site/state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Drops the template cache, which otherwise lives as long as the process.
void drop_templates()
{
    for (cookie_line* l = cookie_head; l;) {
        cookie_line* next = l->next;
        free(l);
        l = next;
    }
    cookie_head = cookie_tail = nullptr;
}

const char* const rights = "-stats *\n-traffic *\n";

class TopLists : public ControlSession {
protected:
    void SetUp() override
    {
        ControlSession::SetUp();
        if (HasFatalFailure())
            return;
        drop_templates();
        sizeindex = 0;
        speedindex = 0;
        std::filesystem::create_directories(site + "/mp3");
        std::string group = write_file("group", "staff:Staff people:300:\n"
                                                "film:A description longer than the list shows:301:\n"
                                                "empty:Nobody here:302:\n"
                                                "NoGroup:Without a group:303:\n");
        qv_strcpy(grp_path, group.c_str(), sizeof(grp_path));
        set_config("");
        load_groups();
    }

    void TearDown() override
    {
        reset_group_database();
        drop_templates();
        sizeindex = 1;
        speedindex = 0;
        ControlSession::TearDown();
    }

    // Two statistics sections, DEFAULT and MP3 (the site's mp3 folder), the
    // rights of the lists, and more lines.
    void set_config(const std::string& more)
    {
        config("stat_section DEFAULT * no\n"
               "stat_section MP3 " + site + "/mp3/* no\n" + rights + more);
    }

    void user_file(const std::string& name, const std::string& text)
    {
        write_file("users/" + name, "USER test\n" + text);
    }

    void text(const std::string& name, const std::string& body)
    {
        std::filesystem::create_directories(dir + "/text");
        write_file("text/" + name, body);
    }

    int run_site(const char* word, const char* arg = nullptr)
    {
        std::vector<char> line;
        if (arg)
            line.assign(arg, arg + strlen(arg) + 1);
        return site_command(word, arg ? line.data() : nullptr);
    }

    // The names among these in the order the users directory returns them.
    std::vector<std::string> directory_order(std::vector<std::string> names)
    {
        std::vector<std::string> order;
        DIR* d = opendir((dir + "/users").c_str());
        EXPECT_NE(d, nullptr);
        if (!d)
            return order;
        while (const dirent* e = readdir(d))
            for (const auto& n : names)
                if (n == e->d_name)
                    order.push_back(n);
        closedir(d);
        return order;
    }

    std::string done() { return numbered(200, str::done); }
};

// Rows are ranked by the week's uploads of the section the word names; equal
// amounts keep the directory's order, a zero amount is never listed, and the
// hidden user files are passed by.
TEST_F(TopLists, WeekUploadsOfANamedSection)
{
    text("wkup.head", "HEAD\n");
    text("MP3wkup.head", "MP3 HEAD\n");
    text("MP3wkup.foot", "MP3 FOOT\n");
    text("wkup.body", "%[%d]c %[%s]Gu %[%s]Gg [%[%s]Gt] f=%[%s]Gf a=%[%s]Gb s=%[%s]Gs p=%[%s]Gp\nsecond line\n");
    user_file("ann", "TAGLINE hi ann\nGROUP staff 0\nWKUP 1 100 10 3 3000 30\n");
    user_file("bob", "GROUP film 0\nWKUP 0 0 0 2 1000 0\n");
    user_file("cat", "WKUP 0 0 0 4 1000 50\n");
    user_file("dan", "WKUP 9 9999 1 0 0 0\n");
    std::string hidden = write_file("users/eve", "USER test\nWKUP 0 0 0 9 9000 1\n");
    ASSERT_EQ(chown(hidden.c_str(), 99, 99), 0);

    EXPECT_EQ(run_site("WKUP", "5 MP3"), 0);
    // bob and cat uploaded the same amount.
    std::string rows;
    int rank = 2;
    for (const auto& name : directory_order({"bob", "cat"}))
        rows += "200- " + std::to_string(rank++) + " " + name +
                (name == "bob" ? " film [No TagLine Set] f=2 a=1,000 s=0 p=20.0%\r\n"
                               : "  [No TagLine Set] f=4 a=1,000 s=20 p=20.0%\r\n");
    EXPECT_EQ(received(), "200- MP3 HEAD\r\n"
                          "200- 1 ann staff [hi ann] f=3 a=3,000 s=100 p=60.0%\r\n" +
                              rows + "200- MP3 FOOT\r\n" + done());
}

// The words of a list: a count (0 or none: 10), a section by name, by number
// or from the current directory, the texts of its prefix.
TEST_F(TopLists, CountAndSectionWords)
{
    text("alup.head", "HEAD\n");
    text("MP3alup.head", "MP3 HEAD\n");
    text("alup.body", "%[%s]Gu\n");
    user_file("u1", "ALLUP 1 10 1 1 400 1\n");
    user_file("u2", "ALLUP 1 20 1 1 300 1\n");
    user_file("u3", "ALLUP 1 30 1 1 200 1\n");
    user_file("u4", "ALLUP 1 40 1 1 100 1\n");

    struct word_case {
        const char* arg;
        const char* cwd;             // under the site; null: its root
        const char* want;
    };
    const word_case cases[] = {
        {nullptr, nullptr, "HEAD u4 u3 u2 u1"},
        {nullptr, "mp3", "MP3 HEAD u1 u2 u3 u4"},
        {"3", nullptr, "HEAD u4 u3 u2"},
        {"3", "mp3", "MP3 HEAD u1 u2 u3"},
        {"0", nullptr, "HEAD u4 u3 u2 u1"},
        {"2 MP3", nullptr, "MP3 HEAD u1 u2"},
        {"mp3 2", nullptr, "MP3 HEAD u1 u2"},
        {"2 mp3 default", nullptr, "MP3 HEAD u1 u2"},     // only the first section word counts
        {"1", "mp3", "MP3 HEAD u1"},
        {"1 1", nullptr, "MP3 HEAD u1"},                  // after the count, a digit is a section
        {"1 0", "mp3", "HEAD u4"},
        {"x", "mp3", "HEAD u4 u3 u2 u1"},                 // a non-digit is section 0
        {"nosuch", "mp3", "HEAD u4 u3 u2 u1"},
        {"DEFAULT 1", "mp3", "HEAD u4"},                  // the DEFAULT section has no prefix
        {"5 7", nullptr, "HEAD"},                         // no such section: nobody uploaded there
        {"=staff 2", nullptr, "HEAD u4 u3"},              // a group not allowed is ignored
        {"  2   MP3  ", nullptr, "MP3 HEAD u1 u2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.arg ? c.arg : "(none)") + " in " + (c.cwd ? c.cwd : "/"));
        qv_strcpy(currentdir, (site + (c.cwd ? std::string("/") + c.cwd : "")).c_str(), sizeof(currentdir));
        run_site("ALUP", c.arg);
        std::string out = received(), got;
        for (size_t at = 0; at < out.size();) {
            size_t end = out.find("\r\n", at);
            if (out.compare(at, 5, "200- ") == 0)
                got += (got.empty() ? "" : " ") + out.substr(at + 5, end - at - 5);
            at = end + 2;
        }
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(out.substr(out.size() - done().size()), done());
    }
}

// The first "max_ustats" (user lists) or "max_gstats" (group lists) line
// whose access list fits the user lowers the count; the nuke list has none.
TEST_F(TopLists, RowLimits)
{
    text("wkup.body", "%[%s]Gu\n");
    text("gpwk.body", "%[%s]Gg\n");
    text("nuketop.body", "%[%s]Gu\n");
    for (const char* name : {"a1", "a2", "a3", "a4", "a5"})
        user_file(name, std::string("GROUP ") + (name[1] <= '2' ? "staff" : "film") +
                            " 0\nWKUP 1 100 1\nNUKE 0 1 1\n");
    user_file("a6", "WKUP 1 100 1\nNUKE 0 1 1\n");

    struct limit_case {
        const char* more;
        const char* word;
        const char* arg;
        int rows;
    };
    const limit_case cases[] = {
        {"max_ustats 3 -alice\n", "WKUP", "20", 3},
        {"max_ustats 30 *\n", "WKUP", "5", 5},
        {"max_ustats 2 -bob\nmax_ustats 3 *\nmax_ustats 1 *\n", "WKUP", "20", 3},
        {"max_ustats -1 *\nmax_ustats 1 *\n", "WKUP", "4", 4},
        {"max_ustats 0 =staff\n", "WKUP", "4", 0},
        {"max_ustats\nmax_ustats 1 *\n", "WKUP", "20", 6},
        {"max_gstats 1 *\n", "WKUP", "20", 6},
        {"max_gstats 1 *\n", "GPWK", "20", 1},
        {"max_ustats 1 *\n", "GPWK", "20", 3},
        {"max_ustats 1 *\nmax_gstats 1 *\n", "NUKETOP", "20", 6},
        {"", "NUKETOP", "2", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.word) + " " + c.arg + " with " + c.more);
        set_config(c.more);
        run_site(c.word, c.arg);
        std::string out = received();
        int rows = 0;
        for (size_t at = out.find("200- "); at != std::string::npos; at = out.find("200- ", at + 1))
            ++rows;
        EXPECT_EQ(rows, c.rows) << out;
    }
}

// "=group" narrows a user list for holders of "-grpstats" and for the
// group's administrators with the gadmin flag; a private group counts.
TEST_F(TopLists, GroupFilterNeedsTheRight)
{
    text("wkup.body", "%[%s]Gu\n");
    user_file("ann", "GROUP staff 0\nPRIVATE film\nWKUP 1 300 1\n");
    user_file("bob", "GROUP film 0\nWKUP 1 200 1\n");
    user_file("cat", "GROUP staff 0\nGROUP film 0\nWKUP 1 100 1\n");
    user_file("dan", "GROUP staff 0\nWKUP 1 50 1\n");

    struct filter_case {
        const char* more;
        const char* flags;
        int gadmin;                  // administrator mark of uf's film slot
        const char* want;
    };
    const filter_case cases[] = {
        {"", "", 0, "ann bob cat dan"},
        {"-grpstats *\n", "", 0, "ann bob cat"},
        {"-grpstats =nobody\n", "", 0, "ann bob cat dan"},
        {"", "2", 1, "ann bob cat"},
        {"", "2", 0, "ann bob cat dan"},
        {"", "3", 1, "ann bob cat dan"},             // the mark without the gadmin flag
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.more) + " flags " + c.flags + " mark " + std::to_string(c.gadmin));
        set_config(c.more);
        qv_strcpy(uf.flags, c.flags, sizeof(uf.flags));
        qv_strcpy(uf.groups[1], "film", sizeof(uf.groups[1]));
        uf.group_gadmin[1] = static_cast<int16_t>(c.gadmin);
        run_site("WKUP", "=film");
        std::string out = received(), got;
        for (size_t at = out.find("200- "); at != std::string::npos; at = out.find("200- ", at + 1))
            got += (got.empty() ? "" : " ") + out.substr(at + 5, out.find("\r\n", at) - at - 5);
        EXPECT_EQ(got, c.want);
    }
}

// Each of the seventeen lists takes its own counter, its own body and texts.
TEST_F(TopLists, EveryListTakesItsPeriod)
{
    sizeindex = 1;                   // MiB: the user lists show what the group lists show
    user_file("pat", "GROUP staff 0\n"
                     "ALLUP 1 1024 1\nALLDN 1 2048 1\nWKUP 1 3072 1\nWKDN 1 4096 1\n"
                     "DAYUP 1 5120 1\nDAYDN 1 6144 1\nMONTHUP 1 7168 1\nMONTHDN 1 8192 1\n"
                     "NUKE 0 9 1\n");
    struct period_case {
        const char* word;
        const char* stem;
        const char* row;
    };
    const period_case cases[] = {
        {"ALUP", "alup", "pat 1"},         {"ALDN", "aldn", "pat 2"},
        {"WKUP", "wkup", "pat 3"},         {"WKDN", "wkdn", "pat 4"},
        {"DAYUP", "dayup", "pat 5"},       {"DAYDN", "daydn", "pat 6"},
        {"MONTHUP", "monthup", "pat 7"},   {"MONTHDN", "monthdn", "pat 8"},
        {"NUKETOP", "nuketop", "pat 9"},
        {"GPAL", "gpal", "staff 1"},       {"GPAD", "gpad", "staff 2"},
        {"GPWK", "gpwk", "staff 3"},       {"GPWD", "gpwd", "staff 4"},
        {"GPDAYUP", "gpdu", "staff 5"},    {"GPDAYDN", "gpdd", "staff 6"},
        {"GPMONTHUP", "gpmu", "staff 7"},  {"GPMONTHDN", "gpmd", "staff 8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        std::string stem = c.stem;
        text(stem + ".head", stem + " head\n");
        text(stem + ".foot", stem + " foot\n");
        text(stem + ".body", c.row[0] == 's' ? "%[%s]Gg %[%s]Gb\n" : "%[%s]Gu %[%s]Gb\n");
        if (stem == "nuketop")
            text(stem + ".body", "%[%s]Gu %[%s]GN\n");
        run_site(c.word);
        EXPECT_EQ(received(), "200- " + stem + " head\r\n200- " + c.row + "\r\n200- " + stem + " foot\r\n" + done());
    }
}

// Group rows: members and files summed over the members, amounts in MiB,
// the description cut to the list's width; a user without a group counts
// under NoGroup, one whose group is not in the group file nowhere.
TEST_F(TopLists, GroupListsSumTheirMembers)
{
    text("gpal.body", "%[%d]c %[%s]Gg (%[%s]Gd) m=%[%s]Gm f=%[%s]Gf a=%[%s]Gb\n");
    text("gpad.body", "%[%d]c %[%s]Gg f=%[%s]Gf a=%[%s]Gb\n");
    user_file("a", "GROUP staff 0\nALLUP 2 2048 1\nALLDN 1 1024 1\n");
    user_file("b", "GROUP staff 0\nALLUP 1 1024 1\n");
    user_file("c", "GROUP film 0\nALLUP 4 5120 1\nALLDN 1 10240 1\n");
    user_file("d", "ALLUP 1 3072 1\n");
    user_file("e", "GROUP ghost 0\nALLUP 9 99999 1\nALLDN 9 99999 1\n");
    user_file("f", "GROUP staff 0\n");

    run_site("GPAL");
    EXPECT_EQ(received(), "200- 1 film (A description longer than the) m=1 f=4 a=5\r\n"
                          "200- 2 staff (Staff people) m=3 f=3 a=3\r\n"
                          "200- 3 NoGroup (Without a group) m=1 f=1 a=3\r\n" + done());
    run_site("GPAD", "1");
    EXPECT_EQ(received(), "200- 1 film f=1 a=10\r\n" + done());
}

// The nuke list ranks by the number of nukes and shows the amount nuked.
TEST_F(TopLists, NukeListRanksByTimesNuked)
{
    text("nuketop.body", "%[%d]c %[%s]Gu %[%s]Gg n=%[%s]GN x=%[%s]Gn\n");
    user_file("x", "GROUP staff 0\nNUKE 0 2 10\n");
    user_file("y", "NUKE 0 1000 1\n");
    user_file("z", "NUKE 0 0 0\n");
    run_site("NUKETOP");
    EXPECT_EQ(received(), "200- 1 y  n=1,000 x=1,024\r\n200- 2 x staff n=2 x=10,240\r\n" + done());
}

// A missing body template shows the line the template cache keeps for it.
TEST_F(TopLists, MissingBodyTemplate)
{
    user_file("x", "DAYUP 1 100 1\n");
    run_site("DAYUP");
    EXPECT_EQ(received(), "200- Can't read dayup.body\r\n" + done());
}

// Message files run the lists with the rest of their line.
TEST_F(TopLists, MessageFileDirectives)
{
    text("wkup.body", "%[%s]Gu %[%s]Gb\n");
    text("gpwk.body", "%[%s]Gg\n");
    user_file("u1", "GROUP staff 0\nWKUP 1 10 1 1 400 1\n");
    user_file("u2", "WKUP 1 20 1 1 300 1\n");
    std::string msg = write_file("msg", "before\n%WEEKUP 1 MP3\n%GWKTOP\nafter\n");
    show_message(200, msg.c_str());
    EXPECT_EQ(received(), "200- before\r\n200- u1 400\r\n200- NoGroup\r\n200- staff\r\n200- after\r\n");
}

// The site's totals over every user file, hidden ones too, and all ten
// section blocks; the sums start at one KiB in one second.
TEST_F(TopLists, TrafficTable)
{
    text("traffic.head", "THEAD\n");
    text("traffic.foot", "TFOOT\n");
    user_file("u1", "ALLUP 2 1000 10 1 500 5\nWKDN 3 3000 30\n");
    std::string hidden = write_file("users/u2", "USER test\nALLUP 1 499 4\n");
    ASSERT_EQ(chown(hidden.c_str(), 99, 99), 0);

    EXPECT_EQ(run_site("TRAFFIC"), 0);
    EXPECT_EQ(received(), "200- THEAD\r\n"
                          "200- | Total Uploads   |      4 |    2000 |     100.0 |\r\n"
                          "200- | Total Downloads |      0 |       1 |       1.0 |\r\n"
                          "200- | Month Uploads   |      0 |       1 |       1.0 |\r\n"
                          "200- | Month Downloads |      0 |       1 |       1.0 |\r\n"
                          "200- | Week Uploads    |      0 |       1 |       1.0 |\r\n"
                          "200- | Week Downloads  |      3 |    3001 |      96.8 |\r\n"
                          "200- | Day Uploads     |      0 |       1 |       1.0 |\r\n"
                          "200- | Day Downloads   |      0 |       1 |       1.0 |\r\n"
                          "200- TFOOT\r\n" + done());

    // In MiB the single KiB of an empty site shows as 0.
    std::filesystem::remove(dir + "/users/u1");
    std::filesystem::remove(hidden);
    sizeindex = 1;
    run_site("TRAFFIC");
    std::string out = received();
    EXPECT_NE(out.find("200- | Day Downloads   |      0 |       0 |       1.0 |\r\n"), std::string::npos) << out;
}

TEST_F(TopLists, TrafficWithoutUsersDirectoryIsOneFinalReply)
{
    text("traffic.head", "THEAD\n");
    std::filesystem::remove_all(dir + "/users");
    run_site("TRAFFIC");
    EXPECT_EQ(received(), numbered(200, str::directory_open_failed, (dir + "/users").c_str()));

    // The lists show their texts around no rows.
    text("wkup.head", "HEAD\n");
    run_site("WKUP");
    EXPECT_EQ(received(), "200- HEAD\r\n" + done());
}

TEST_F(TopLists, RefusedWithoutTheRight)
{
    text("wkup.head", "HEAD\n");
    text("traffic.head", "THEAD\n");
    user_file("x", "WKUP 1 100 1\n");
    config("# nothing allowed\n");
    for (const char* word : {"WKUP", "GPAL", "NUKETOP", "GPDAYDN", "TRAFFIC"}) {
        for (const char* arg : {static_cast<const char*>(nullptr), "5"}) {
            if (arg && strcmp(word, "TRAFFIC") == 0)
                continue;
            SCOPED_TRACE(std::string(word) + (arg ? " 5" : ""));
            run_site(word, arg);
            EXPECT_EQ(received(), numbered(200, str::permission_denied));
        }
    }
}

} // namespace
