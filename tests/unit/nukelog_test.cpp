// The nuke log: records as written and marked, read back whole, and the
// listings of SITE NUKES and UNNUKES through their templates.
#include "control_session.h"

#include "base/sitecall.h"
#include "base/state.h"
#include "site/nukelog.h"
#include "site/state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Fixture whose SetUp makes the logs directory and keeps the nuke log's path; records() reads that
// file back as raw nukelog_record structs for exact byte checks.
class Nukelog : public ControlSession {
protected:
    void SetUp() override
    {
        ControlSession::SetUp();
        // A fatal failure in the base SetUp leaves dir unusable, so nothing more is created.
        if (HasFatalFailure())
            return;
        std::filesystem::create_directories(dir + "/logs");
        // records() reads this file, and the missing-log test empties and removes it.
        path = dir + "/logs/nukelog";
    }

    std::vector<nukelog_record> records()
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string bytes = ss.str();
        // The log is a flat array of fixed-size records, so a size that is not a multiple means a
        // partial record was written.
        EXPECT_EQ(bytes.size() % sizeof(nukelog_record), 0u);
        std::vector<nukelog_record> out(bytes.size() / sizeof(nukelog_record));
        // An empty vector may have a null data(), and memcpy with a null pointer is undefined even
        // for zero bytes, so the copy is skipped.
        if (!out.empty())
            memcpy(out.data(), bytes.data(), out.size() * sizeof(nukelog_record));
        return out;
    }

    // Templates are cached once per process; a fresh cache holds these.
    void templates()
    {
        // Each %[%s]K field prints one record field; the listings below show d as the last
        // component, D as the full path, s as multiplier and amount, n as nukee, r as reason and N
        // as nuker.
        write_file("text/nukes.body", "N %[%s]Kd|%[%s]KD|%[%s]Ks|%[%s]Kn|%[%s]Kr|%[%s]KN\n");
        write_file("text/unnukes.body", "U %[%s]Kd|%[%s]Kn|%[%s]Kr|%[%s]KN\n");
        write_file("text/nukes.head", "HEAD\n");
        write_file("text/nukes.foot", "FOOT\n");
        // Templates are cached once per process, so the list is freed and emptied; otherwise
        // readcookies would keep templates loaded by an earlier test.
        while (cookie_line* l = cookie_head) {
            cookie_head = l->next;
            free(l);
        }
        cookie_tail = nullptr;
        ASSERT_EQ(readcookies("nukes.body"), 1);
        ASSERT_EQ(readcookies("unnukes.body"), 1);
    }

    std::string path;
};

TEST_F(Nukelog, RecordsAreCutToTheirFieldsAndZeroElsewhere)
{
    time_t before = time(nullptr) + zonecorr;
    std::string dirname = "/site/" + std::string(300, 'd');
    // Every text field overflows: a nuker of 20 characters, a nukee of 17, a dirname of 306 and a
    // reason of 70.
    nukelog_update("twentycharactername!", "nukee-longer-name", 65535, 12.5f, dirname.c_str(),
                   std::string(70, 'r').c_str());
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    // want starts zeroed, so the whole-struct memcmp also checks that each byte past the cut text
    // is zero.
    nukelog_record want{};
    want.status = NUKELOG_STATUS_NUKED;
    // The time is copied from the record and checked by range below, since the exact second is
    // unknown.
    want.time = recs[0].time;
    // Both names keep 11 characters plus the terminator, so "twentycharactername!" becomes
    // "twentychara".
    strcpy(want.nuker, "twentychara");
    strcpy(want.nukee, "nukee-longe");
    want.multiplier = 65535;
    want.amount = 12.5f;
    // The reason keeps 59 of its 70 characters and the dirname 254 of its 306; the rest of each
    // stays zero from want{}.
    memset(want.reason, 'r', 59);
    memcpy(want.dirname, dirname.data(), 254);
    EXPECT_EQ(memcmp(&recs[0], &want, sizeof(want)), 0);
    EXPECT_GE(recs[0].time, before);
    EXPECT_LE(recs[0].time, time(nullptr) + zonecorr);
}

TEST_F(Nukelog, EditMarksEveryRecordOfTheDirectoryAndNoOther)
{
    // "/site/ab" starts with "/site/a", so leaving it untouched shows the match is on the whole
    // name, not a prefix.
    nukelog_update("alice", "bob", 3, 1.0f, "/site/a", "bad");
    nukelog_update("alice", "bob", 2, 1.0f, "/site/ab", "bad");
    nukelog_update("alice", "carol", 3, 2.0f, "/site/a", "bad");
    nukelog_update("alice", "dave", 3, 3.0f, "/site/a", "bad");
    EXPECT_EQ(nukelog_has_nuked("/site/a"), 1);
    EXPECT_EQ(nukelog_has_nuked("/site/other"), 0);
    EXPECT_EQ(nukelog_nuked_multiplier("/site/a"), 3);
    EXPECT_EQ(nukelog_nuked_multiplier("/site/ab"), 2);
    // A directory with no nuked record reports -1 for the multiplier.
    EXPECT_EQ(nukelog_nuked_multiplier("/site/other"), -1);

    nukelog_edit("/site/a", "an-unnuker-with-a-long-name", "fixed");
    auto recs = records();
    ASSERT_EQ(recs.size(), 4u);
    // Records 0, 2 and 3 are the three nukes of /site/a; record 1 is /site/ab.
    for (size_t i : {0u, 2u, 3u}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(recs[i].status, NUKELOG_STATUS_UNNUKED);
        EXPECT_STREQ(recs[i].unnuker, "an-unnuker-");
        EXPECT_STREQ(recs[i].reason, "fixed");
        EXPECT_STREQ(recs[i].nuker, "alice");
    }
    EXPECT_EQ(recs[1].status, NUKELOG_STATUS_NUKED);
    EXPECT_STREQ(recs[1].reason, "bad");
    EXPECT_STREQ(recs[1].unnuker, "");
    // Once unnuked, the records no longer count as nuked, so the multiplier falls back to -1.
    EXPECT_EQ(nukelog_has_nuked("/site/a"), 0);
    EXPECT_EQ(nukelog_has_nuked("/site/ab"), 1);
    EXPECT_EQ(nukelog_nuked_multiplier("/site/a"), -1);
}

TEST_F(Nukelog, MissingLogListsNothing)
{
    templates();
    write_file("logs/nukelog", "");
    for (const char* count : {"10", "0"}) {
        list_nukes(200, count);
        EXPECT_EQ(received(), "");
    }
    // With the file gone, SITE NUKES still sends the head, the foot and the done reply, with no
    // rows.
    std::filesystem::remove(path);
    std::string arg = "5";
    site_call call{200, arg.data(), "NUKES", 0, nullptr};
    EXPECT_EQ(sitecmd_nukes(call), 0);
    EXPECT_EQ(received(), "200- HEAD\r\n200- FOOT\r\n" + numbered(200, str::done));
}

TEST_F(Nukelog, ListingsShowTheNewestOfTheirStatus)
{
    templates();
    // Twelve nukes, then "solo" as the newest; rel2 is unnuked afterwards, so 12 nuked records
    // remain.
    for (int i = 1; i <= 12; ++i) {
        std::string dirname = "/site/rel" + std::to_string(i);
        nukelog_update("alice", "bob", 3, 12.5f, dirname.c_str(), ("why " + std::to_string(i)).c_str());
    }
    nukelog_update("alice", "carol", 12, 1.0f, "solo", "plain");
    nukelog_edit("/site/rel2", "root", "ok");

    struct count_case {
        const char* count;
        size_t lines;
    };
    // "0" and the non-numeric "many" both fall back to 10 rows, and "50" shows all 12 nuked
    // records, newest first.
    for (const auto& c : {count_case{"2", 2}, count_case{"0", 10}, count_case{"many", 10}, count_case{"50", 12}}) {
        SCOPED_TRACE(c.count);
        list_nukes(200, c.count);
        std::string out = received();
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        ASSERT_EQ(lines.size(), c.lines) << out;
        // "solo" has no slash, so d and D both print it; s pads the multiplier to two places, as
        // in "12x" and " 3x".
        EXPECT_EQ(lines[0], "200- N solo|solo|12x  1.0M|carol|plain|alice\r");
        EXPECT_EQ(lines[1], "200- N rel12|/site/rel12| 3x 12.5M|bob|why 12|alice\r");
        EXPECT_EQ(out.find("rel2|"), std::string::npos);
    }
    list_unnukes(200, "10");
    // Only rel2 is listed, and it shows the edit's reason "ok" while N still gives the nuker.
    EXPECT_EQ(received(), "200- U rel2|bob|ok|alice\r\n");
}

} // namespace
