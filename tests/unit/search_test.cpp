// The readers of the directory database over a prepared file: the numbered
// CWD shortcuts, SITE SEARCH and SITE NEW, and SITE UPDATE rebuilding it
// from the disk.
#include "locked_site.h"

#include "base/sitecall.h"
#include "base/timeutil.h"
#include "files/cwd.h"
#include "files/search.h"
#include "site/messages.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <utime.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Builds one database record from plain values. The struct is zeroed first, so any field not set
// here, and the rest of dirname after the path, reads as zero. The status arrives as a number and
// is cast to dirlog_status. snprintf cuts a path that is too long for dirname and always ends it
// with a NUL.
dirlog_record record(const std::string& path, uint16_t status, int32_t when, uint16_t files = 0,
                     uint64_t bytes = 0, uint16_t uploader = 0)
{
    dirlog_record r{};
    r.status = static_cast<dirlog_status>(status);
    r.time = when;
    r.uploader = uploader;
    r.files = files;
    r.bytes = bytes;
    snprintf(r.dirname, sizeof(r.dirname), "%s", path.c_str());
    return r;
}

// What SITE NEW hands to the template, one row at a time.
struct new_row {
    int row;
    std::array<std::string, 5> fields;
};
// Global because capture_row is passed as a plain function pointer with no context. Each fixture
// clears it in SetUp and TearDown, so rows never leak from one test into the next.
std::vector<new_row> sent_rows;
// The first argument is ignored. The five C strings are copied into std::string, so the captured
// rows stay valid after show_newx reuses its buffers.
void capture_row(int, int row, const char* const fields[5])
{
    sent_rows.push_back({row, {fields[0], fields[1], fields[2], fields[3], fields[4]}});
}

class Search : public LockedSite {
protected:
    void SetUp() override
    {
        LockedSite::SetUp();
        if (HasFatalFailure())
            return;
        sent_rows.clear();
        // Marks site/private as a private path. Its bar-foo record must then stay out of the
        // shortcut counts, the search results and the SITE NEW rows below.
        site_config("privpath " + site + "/private =nobody\n");
        // Taken once, so every record time and every expected age below is an offset from the same
        // instant.
        now = static_cast<int32_t>(time(nullptr));
        // Oldest first, as the writers append them. The sibling "site2"
        // shares the root's text but not its directory.
        std::vector<dirlog_record> records = {
            record(site + "/mp3/bar-foo", DIRLOG_STATUS_NEW, now - 900, 3, 2048000, 4242),
            record(site + "/mp3/Foo.Bar-nuked", DIRLOG_STATUS_NUKED, now - 800),
            record(site + "/tv/foo-show", DIRLOG_STATUS_UNNUKED, now - 700),
            record(site + "/tv/deleted-bar-foo", DIRLOG_STATUS_DELETED, now - 600),
            record(dir + "/site2/foo-bar", DIRLOG_STATUS_NEW, now - 500),
            record(site + "/private/bar-foo", DIRLOG_STATUS_NEW, now - 400),
            record(site + "/mp3/newest", DIRLOG_STATUS_NEW, now - 300, 1, 3ULL << 30),
        };
        // The directories are created after the database is written because a numbered CWD must
        // land in a directory that exists. The vanished-directory test shows what happens when one
        // is missing.
        write_dirlog_records(records);
        for (const auto& r : records)
            fs::create_directories(r.dirname);
    }

    void TearDown() override
    {
        sent_rows.clear();
        LockedSite::TearDown();
    }

    // The copy gives slocate a writable, NUL-terminated buffer that lives for the whole call,
    // since call.arg is a non-const pointer.
    int run_search(const char* text)
    {
        std::string copy = text;
        site_call call{};
        call.code = 200;
        call.arg = copy.data();
        call.word = "SEARCH";
        return slocate(call);
    }

    int32_t now = 0;
};

struct shortcut_case {
    const char* number;
    const char* lands_in;            // below the root; null: refused
};
// The numbers count visible records from newest to oldest. newest (now-300) is 1. The private,
// foreign site2, deleted and nuked records are passed over. foo-show (now-700) is 2 and bar-foo
// (now-900) is 3. That leaves nothing for 4.
const shortcut_case shortcut_cases[] = {
    {"1", "/mp3/newest"},
    {"2", "/tv/foo-show"},           // an unnuked one counts; nuked, deleted, foreign and private ones do not
    {"3", "/mp3/bar-foo"},
    {"4", nullptr},
};

TEST_F(Search, NumberedShortcutsCountTheVisibleDirectories)
{
    for (const auto& c : shortcut_cases) {
        SCOPED_TRACE(c.number);
        // Each case starts again from the root, because a successful cwd moves currentdir and the
        // next number would otherwise be resolved from there.
        ASSERT_EQ(chdir(site.c_str()), 0);
        qv_strcpy(pwddir, site.c_str(), sizeof(pwddir));
        qv_strcpy(currentdir, site.c_str(), sizeof(currentdir));
        int r = cwd(c.number);
        std::string out = received();
        if (c.lands_in) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(std::string(currentdir), site + c.lands_in);
            EXPECT_EQ(out, numbered_cont(250, str::cwd_numbered_match, c.lands_in) +
                               numbered(250, str::command_done, "CWD"));
        } else {
            EXPECT_EQ(r, 1);
            EXPECT_EQ(out, numbered(550, str::no_directory_numbered));
            EXPECT_EQ(std::string(currentdir), site);
        }
        // Whether the cd succeeds or fails, the numbered-change marker must be back at zero when
        // cwd returns.
        EXPECT_EQ(numchk, 0);
    }
}

TEST_F(Search, ShortcutToAVanishedDirectoryLeavesNoMark)
{
    // Replaces the whole database with one record whose directory was never created on disk.
    write_dirlog_records({record(site + "/vanished", DIRLOG_STATUS_NEW, now)});
    EXPECT_EQ(cwd("1"), 1);
    EXPECT_EQ(received(), numbered(550, str::cwd_refused, "/vanished"));
    EXPECT_EQ(numchk, 0);
    // The next plain change is not taken for a numbered one.
    EXPECT_EQ(cwd("mp3"), 0);
    EXPECT_EQ(received(), numbered(250, str::command_done, "CWD"));
}

std::string age_of(int32_t when)
{
    char age[32];
    // hms_format's text is copied into a 32-byte buffer and its surrounding spaces are trimmed,
    // because the search row shows the age without padding.
    snprintf(age, sizeof(age), "%s", hms_format(when));
    trim_inplace(age);
    return age;
}

TEST_F(Search, SearchFindsEveryWordInAnyCase)
{
    // The words must all appear in the name, in any case. bar-foo, Foo.Bar-nuked and
    // deleted-bar-foo match. site2 is outside the root, private/bar-foo is private and foo-show
    // lacks "bar", so the count is 3 with the plural ending. Unlike the shortcuts, nuked and
    // deleted records are listed here, with their markers instead of sizes.
    EXPECT_EQ(run_search("Foo BAR"), 0);
    std::string age = age_of(now - 900);
    EXPECT_EQ(received(), numbered_cont(200, str::search_head, "Foo BAR") +
                              numbered_cont(200, str::search_row, "/mp3/bar-foo",
                                            ("!C(!E3F!C/!E2.0M!C/!E" + age + "!C)").c_str()) +
                              numbered_cont(200, str::search_row, "/mp3/Foo.Bar-nuked", "!f*NUKED*") +
                              numbered_cont(200, str::search_row, "/tv/deleted-bar-foo", "!b=Empty=") +
                              numbered(200, str::search_end, 3, "ies"));
}

struct count_case {
    const char* text;
    int count;
    const char* ending;
};
// The empty text counts all five records under the root that are not private. site2 and
// private/bar-foo are the two left out. Both 0 and 1 take the singular ending.
const count_case count_cases[] = {
    {"newest", 1, "y"},
    {"no-such-name", 0, "y"},
    {"", 5, "ies"},                  // no words: every visible record in the root
};

TEST_F(Search, SearchCountsItsFinds)
{
    for (const auto& c : count_cases) {
        SCOPED_TRACE(c.text);
        run_search(c.text);
        std::string out = received();
        std::string end = numbered(200, str::search_end, c.count, c.ending);
        // Guards the substr below against output shorter than the expected last line.
        ASSERT_GE(out.size(), end.size());
        EXPECT_EQ(out.substr(out.size() - end.size()), end);
    }
}

TEST_F(Search, SearchWithoutDatabaseIsAnswered)
{
    fs::remove(dirlog);
    EXPECT_EQ(run_search("x"), 1);
    EXPECT_EQ(received(), numbered(550, str::dirlog_unavailable));
    // alice is the session's user; the failure is logged under her name as well as answered.
    EXPECT_NE(slurp(dir + "/logs/error.log").find("Error opening dirlog database for user alice."),
              std::string::npos);
}

TEST_F(Search, NewListsTheNewestUnderAPath)
{
    // A null path with "10" lists the same three records the shortcuts count, newest first. The
    // size field shows files and size: 3ULL<<30 bytes becomes 3.000G and 2048000 bytes becomes
    // 2.0M. Uploader 0 resolves to root, while 4242 has no passwd entry and appears as its number
    // padded to 8 columns.
    show_newx(200, nullptr, "10", capture_row);
    ASSERT_EQ(sent_rows.size(), 3u);
    EXPECT_EQ(sent_rows[0].row, 1);
    EXPECT_EQ(sent_rows[0].fields[0], site + "/mp3/newest");
    EXPECT_EQ(sent_rows[0].fields[1], "newest");
    EXPECT_EQ(sent_rows[0].fields[2], "  1F 3.000G");
    EXPECT_EQ(sent_rows[0].fields[3], "root");
    EXPECT_EQ(sent_rows[1].fields[0], site + "/tv/foo-show");
    EXPECT_EQ(sent_rows[1].fields[2], "   =Empty= ");
    EXPECT_EQ(sent_rows[2].row, 3);
    EXPECT_EQ(sent_rows[2].fields[2], "  3F   2.0M");
    EXPECT_EQ(sent_rows[2].fields[3], "4242    ");   // no passwd entry
    EXPECT_EQ(sent_rows[2].fields[4], hms_format(now - 900));

    // Under the current directory, the count from the text.
    sent_rows.clear();
    // The stored path is compared without regard to case, so "MP3" still selects the mp3 records.
    qv_strcpy(currentdir, (site + "/MP3").c_str(), sizeof(currentdir));   // case is ignored
    show_newx(200, ".", "1", capture_row);
    ASSERT_EQ(sent_rows.size(), 1u);
    EXPECT_EQ(sent_rows[0].fields[0], site + "/mp3/newest");
    sent_rows.clear();
    // A count below 1 falls back to ten. Under mp3 only newest and bar-foo qualify, which gives 2.
    show_newx(200, ".", "0", capture_row);   // below 1: ten
    EXPECT_EQ(sent_rows.size(), 2u);
}

TEST_F(Search, NewWithoutDatabaseSendsNothing)
{
    fs::remove(dirlog);
    show_newx(200, nullptr, "10", capture_row);
    EXPECT_TRUE(sent_rows.empty());
    EXPECT_EQ(received(), "");
}

class Update : public LockedSite {
protected:
    void SetUp() override
    {
        LockedSite::SetUp();
        if (HasFatalFailure())
            return;
        fs::create_directories(site + "/mp3");
        // Update works on the names in the current directory, so each test runs from site/mp3.
        ASSERT_EQ(chdir((site + "/mp3").c_str()), 0);
    }

    bool has_line(const std::string& out, const std::string& line) { return out.find(line) != std::string::npos; }
};

TEST_F(Update, RecordsReadableDirectoriesAndCountsWithoutFollowingLinks)
{
    std::string mp3 = site + "/mp3";
    fs::create_directories(mp3 + "/Album/cd1/deeper");
    write_file("site/mp3/Album/a.mp3", std::string(1000, 'a'));
    write_file("site/mp3/Album/cd1/b.mp3", std::string(500, 'b'));
    write_file("site/mp3/Album/cd1/deeper/c.mp3", std::string(25, 'c'));
    write_file("site/mp3/Album/.message", "not counted");
    write_file("outside/huge", std::string(100000, 'h'));
    ASSERT_EQ(symlink((dir + "/outside").c_str(), (mp3 + "/Album/elsewhere").c_str()), 0);
    ASSERT_EQ(symlink((dir + "/outside/huge").c_str(), (mp3 + "/Album/huge").c_str()), 0);
    fs::create_directories(mp3 + "/Locked");
    ASSERT_EQ(chmod((mp3 + "/Locked").c_str(), 0555), 0);
    write_file("site/mp3/file.txt", "x");

    // An old record of Album is refreshed in place; others stay.
    write_dirlog_records({record(site + "/other", DIRLOG_STATUS_NEW, 5),
                          record(mp3 + "/Album", DIRLOG_STATUS_NUKED, 10, 1, 1)});
    // With the second argument 1, skipped non-directories such as file.txt are not named in the
    // output. The verbose call with 0 at the end of this test names them.
    update("*", 1);
    std::string out = received();
    EXPECT_TRUE(has_line(out, numbered_cont(200, str::update_stored, "Album")));
    EXPECT_TRUE(has_line(out, numbered_cont(200, str::update_skipped_no_access, "Locked")));
    EXPECT_FALSE(has_line(out, "file.txt"));
    EXPECT_TRUE(out.size() >= numbered(200, str::done).size() &&
                out.substr(out.size() - numbered(200, str::done).size()) == numbered(200, str::done))
        << out;

    auto records = dirlog_records();
    // Still two records: the old NUKED Album entry keeps its index 1 but becomes NEW, with the
    // fresh counts and the directory's mtime as its time.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_STREQ(records[0].dirname, (site + "/other").c_str());
    EXPECT_STREQ(records[1].dirname, (mp3 + "/Album").c_str());
    EXPECT_EQ(records[1].status, DIRLOG_STATUS_NEW);
    EXPECT_EQ(records[1].files, 3);
    EXPECT_EQ(records[1].bytes, 1525u);
    struct stat st;
    ASSERT_EQ(stat((mp3 + "/Album").c_str(), &st), 0);
    EXPECT_EQ(records[1].time, static_cast<int32_t>(st.st_mtime));

    // Verbose: what is left out is named too.
    update("*", 0);
    EXPECT_TRUE(has_line(received(), numbered_cont(200, str::update_skipped_not_directory, "file.txt")));
}

TEST_F(Update, PatternChoosesTheNamesAndNewRecordsGoInTimeOrder)
{
    std::string mp3 = site + "/mp3";
    fs::create_directories(mp3 + "/one");
    fs::create_directories(mp3 + "/two");
    struct utimbuf t = {1000, 1000};
    ASSERT_EQ(utime((mp3 + "/one").c_str(), &t), 0);
    write_dirlog_records({record(site + "/old", DIRLOG_STATUS_NEW, 500), record(site + "/new", DIRLOG_STATUS_NEW, 2000)});
    // "O*" selects "one" despite the case difference and leaves "two" alone. Its mtime of 1000
    // places the new record between old (500) and new (2000), at index 1.
    update("O*", 1);
    std::string out = received();
    EXPECT_TRUE(has_line(out, numbered_cont(200, str::update_stored, "one")));
    EXPECT_FALSE(has_line(out, "two"));
    auto records = dirlog_records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_STREQ(records[1].dirname, (mp3 + "/one").c_str());
}

TEST_F(Update, WithoutDatabaseItFails)
{
    fs::create_directories(site + "/mp3/one");
    update("*", 1);
    std::string out = received();
    EXPECT_EQ(out.substr(out.size() - numbered(200, str::update_failed).size()), numbered(200, str::update_failed));
    // A failed update creates neither the database nor its lock file.
    EXPECT_FALSE(fs::exists(dirlog));
    EXPECT_FALSE(fs::exists(dirlog + ".lock"));
}

TEST_F(Update, TheSharedCacheSeesTheRewrite)
{
    // Looked up and remembered as missing, then added by the rebuild.
    write_dirlog_records({record(site + "/old", DIRLOG_STATUS_NEW, 500)});
    fs::create_directories(site + "/mp3/fresh");
    dirlog_record r;
    // This miss is looked up and remembered before the rebuild, so the later hits show that the
    // shared cache sees the rewritten file.
    EXPECT_FALSE(find(site + "/mp3/fresh", &r));
    update("fresh", 1);
    // Drains the update's reply so it does not mix with later output.
    received();
    ASSERT_TRUE(find(site + "/mp3/fresh", &r));
    EXPECT_EQ(r.status, DIRLOG_STATUS_NEW);
    EXPECT_TRUE(find(site + "/old", &r));
}

} // namespace
