// The dupe file, the dupe log and the SITE commands over them, on real files
// in a temporary site, read as the client reads the replies. The checks run
// in child processes: the in-memory copy of the dupe file lives for the
// process, as it lives for one connection.
#include "child_process.h"
#include "control_session.h"

#include "base/sitecall.h"
#include "base/state.h"
#include "files/dupe.h"
#include "files/state.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Tests the dupe code by writing raw dupefile_record structs into the dupe file, calling the dupe
// functions and SITE handlers directly, and comparing what received() returns against replies
// built with numbered and numbered_cont. The fixture sets the file path and resets the global
// send_xdupe around each test, so a mode one test sets cannot reach the next. Each test calls
// config() before the code under test, because the dupe_check window, the case-folding switch and
// the ignore_type and xdupe patterns all come from it. Records are read back byte for byte, so the
// tests also see deleted records, in-place marks and torn tails.
constexpr time_t DAY = 86400;

// Reads the whole file as bytes; if the file cannot be opened, the string comes back empty.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Splits reply text on CRLF; a final piece without CRLF is still a line, and a trailing CRLF adds
// no empty line: "a\r\nb" gives {"a","b"}, "a\r\n" gives {"a"}.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find("\r\n", at);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return out;
}

class Dupe : public ControlSession {
protected:
    void SetUp() override
    {
        ControlSession::SetUp();
        // Stops if the base setup failed, so no logs directory is made under a site that is not
        // there.
        if (HasFatalFailure())
            return;
        std::filesystem::create_directories(dir + "/logs");
        dupefile = dir + "/logs/dupefile";
        send_xdupe = 0;
    }

    void TearDown() override
    {
        // Reset before the base teardown, because set_xdupemode and the xdupe tests change this
        // global for the whole process.
        send_xdupe = 0;
        ControlSession::TearDown();
    }

    // Appends one zeroed record in the same binary layout the dupe code reads; append mode creates
    // the file on first use. A negative age stores timeup 0, the mark these tests use for a
    // deleted record; otherwise the record is age seconds older than now.
    void add_record(const char* name, time_t age, const char* uploader = "bob")
    {
        dupefile_record r{};
        snprintf(r.filename, sizeof(r.filename), "%s", name);
        r.timeup = age < 0 ? 0 : static_cast<int32_t>(now - age);
        snprintf(r.uploader, sizeof(r.uploader), "%s", uploader);
        std::ofstream(dupefile, std::ios::binary | std::ios::app).write(reinterpret_cast<const char*>(&r), sizeof(r));
    }

    // Reads the file back as whole records; integer division drops a torn tail, so three records
    // plus four stray bytes give three. The copy is skipped when the vector is empty, because its
    // data pointer may then be null.
    std::vector<dupefile_record> records()
    {
        std::string bytes = slurp(dupefile);
        std::vector<dupefile_record> out(bytes.size() / sizeof(dupefile_record));
        if (!out.empty())
            memcpy(out.data(), bytes.data(), out.size() * sizeof(dupefile_record));
        return out;
    }

    // The body's result, from a child of its own.
    int in_child(const std::function<int()>& body)
    {
        // _exit hands the body's int to the parent as the exit status, so only small results such
        // as 0, 1 and 10 come through unchanged.
        return exit_status(run_in_child([&] { _exit(body()); }, 30));
    }

    int run_site(int (*handler)(const site_call&), const char* arg)
    {
        // The call points into this writable copy, so the copy must outlive the handler call.
        std::string text = arg;
        site_call call{200, text.data(), "SITE", 0, nullptr};
        return handler(call);
    }

    // The stored time of now, the same for every record a test writes.
    const time_t now = time(nullptr) + zonecorr;
    std::string dupefile;
};

// Formats a stored time as month, day and two-digit year in local time, which is how the date
// column of the dupe log and the fdupe output is written.
std::string date_text(time_t stored)
{
    struct tm tm;
    localtime_r(&stored, &tm);
    char date[16];
    strftime(date, sizeof(date), "%m%d%y", &tm);
    return date;
}

TEST_F(Dupe, RecentNameIsRefusedWithItsUploaderAndAge)
{
    add_record("old.zip", 8 * DAY);
    add_record("a.zip", 3 * DAY, "carol");
    add_record("gone.zip", -1);   // deleted
    // The defaults describe a.zip, so only the old.zip case has to name its own uploader and age.
    struct check_case { const char* conf; const char* path; int want; const char* by = "carol"; const char* age = " 3d  0h"; };
    const check_case cases[] = {
        {"dupe_check 7\n", "/site/x/a.zip", 1},
        {"dupe_check 7\n", "/site/x/A.ZIP", 0},
        {"dupe_check 7 yes\n", "/site/x/A.ZIP", 1},
        {"dupe_check 7 YES\n", "/site/x/A.ZIP", 0},   // "yes" exactly
        {"dupe_check 7\n", "/site/x/old.zip", 0},
        {"dupe_check 9\n", "/site/x/old.zip", 1, "bob", " 8d  0h"},
        {"dupe_check 7\n", "/site/x/gone.zip", 0},
        {"dupe_check 0\n", "/site/x/a.zip", 0},
        {"# none\n", "/site/x/a.zip", 0},
        {"dupe_check 7\nignore_type *.nfo *.zip\n", "/site/x/a.zip", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.conf) + c.path);
        config(c.conf);
        // A fresh child for each case makes check_dupe load the file again under the new config,
        // rather than reuse an earlier copy.
        EXPECT_EQ(in_child([&] { return check_dupe(c.path); }), c.want);
        std::string got = received();
        if (c.want) {
            // The 553 reply names only the last path component, the same name that is stored in
            // the record.
            const char* name = strrchr(c.path, '/') + 1;
            EXPECT_EQ(got, numbered_cont(553, str::file_exists, name) +
                               numbered(553, str::file_exists_owner_age, c.by, c.age));
        } else {
            EXPECT_EQ(got, "");
        }
    }
}

TEST_F(Dupe, CopyInMemoryIsReloadedAfterADeletion)
{
    config("dupe_check 7\n");
    add_record("a.zip", DAY);
    int hits = in_child([&] {
        int first = check_dupe("/site/a.zip");   // fills the copy
        delete_dupe("/site/a.zip", 0);
        int second = check_dupe("/site/a.zip");
        // A result of 10 means the first check found a.zip and the second did not, so the deletion
        // reached the copy in memory.
        return first * 10 + second;
    });
    EXPECT_EQ(hits, 10);
}

TEST_F(Dupe, RecordNamesTheUploadAndItsUploader)
{
    config("dupe_check 7\nignore_type *.nfo\n");
    // The stored time is sampled before and after the add, so the check holds even if the clock
    // ticks during the call.
    time_t before = time(nullptr) + zonecorr;
    EXPECT_EQ(add_dupe("/site/dir/a.zip"), 1);
    EXPECT_EQ(add_dupe("/site/dir/info.nfo"), 0);
    EXPECT_EQ(add_dupe("/site/dir/.hidden"), 1);   // "*.nfo" does not begin with "."
    std::string long_name(300, 'n');
    // A 300-character name is cut to DUPE_NAME_MAX characters and still terminated, as the strlen
    // check below shows.
    EXPECT_EQ(add_dupe(("/site/" + long_name).c_str()), 1);
    auto recs = records();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_STREQ(recs[0].filename, "a.zip");
    EXPECT_STREQ(recs[0].uploader, "alice");
    EXPECT_GE(recs[0].timeup, before);
    EXPECT_LE(recs[0].timeup, time(nullptr) + zonecorr);
    EXPECT_STREQ(recs[1].filename, ".hidden");
    EXPECT_EQ(strlen(recs[2].filename), DUPE_NAME_MAX);
    dupefile_record zero{};
    // The padding bytes are zeroed, so a record's bytes are fully set.
    EXPECT_EQ(memcmp(recs[0].pad, zero.pad, sizeof(zero.pad)), 0);

    config("# no dupe_check\n");
    // With dupe_check off, add_dupe records nothing and returns 0, and SITE PREDUPE reports the
    // failure under 200.
    EXPECT_EQ(add_dupe("/site/dir/b.zip"), 0);
    EXPECT_EQ(run_site(sitecmd_predupe, "b.zip"), 0);
    EXPECT_EQ(received(), numbered(200, str::predupe_failed, "b.zip"));
}

TEST_F(Dupe, UndupeMarksRecentMatchesInFileOrder)
{
    config("dupe_check 7\n");
    // a.old is outside the 7-day window, b.zip does not match "a.*", and .a.x is kept out by the
    // leading dot; only a.zip and a.r00 are marked.
    add_record("a.old", 8 * DAY);
    add_record("a.zip", 3 * DAY);
    add_record("b.zip", 2 * DAY);
    add_record("a.r00", DAY);
    add_record(".a.x", DAY);   // "a.*" does not match a leading dot
    EXPECT_EQ(run_site(sitecmd_undupe, "a.*"), 0);
    EXPECT_EQ(received(), numbered_cont(200, str::dupe_removed, "a.zip") +
                              numbered_cont(200, str::dupe_removed, "a.r00") +
                              numbered_cont(200, str::dupes_removed_count, 2) + numbered(200, str::done));
    auto recs = records();
    // Undupe marks records in place by setting timeup to 0, so the file still holds all five
    // records.
    ASSERT_EQ(recs.size(), 5u);
    EXPECT_NE(recs[0].timeup, 0);
    EXPECT_EQ(recs[1].timeup, 0);
    EXPECT_NE(recs[2].timeup, 0);
    EXPECT_EQ(recs[3].timeup, 0);
    EXPECT_NE(recs[4].timeup, 0);
    EXPECT_EQ(in_child([] { return check_dupe("/site/a.zip"); }), 0);
}

TEST_F(Dupe, XdupeLinesNameTheDirectorysMatchingFiles)
{
    config("dupe_check 7\n");
    add_record("a.zip", DAY);
    // The directory holds two non-empty files that match, c.txt outside the default patterns, an
    // empty .zip and a directory named like an archive; only a.zip and b.r00 may be listed.
    std::filesystem::create_directories(site + "/rel");
    for (const char* f : {"a.zip", "b.r00", "c.txt"})
        std::ofstream(site + "/rel/" + f) << "data";
    std::ofstream(site + "/rel/empty.zip");
    std::filesystem::create_directories(site + "/rel/sub.zip");

    struct mode_case { int mode; size_t lines; };
    // Modes 1 and 4 pack both names into one X-DUPE line; modes 2 and 3 write one line per name.
    const mode_case cases[] = {{1, 1}, {2, 2}, {3, 2}, {4, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        send_xdupe = c.mode;
        dolreplies = 0;   // X-DUPE lines go out all the same
        EXPECT_EQ(in_child([&] { return check_dupe((site + "/rel/a.zip").c_str()); }), 1);
        dolreplies = 1;
        std::set<std::string> names;
        size_t xlines = 0;
        std::string got = received();
        SCOPED_TRACE(got);
        for (const auto& l : lines_of(got)) {
            // Only the "553- X-DUPE:" continuation lines are counted; the usual file-exists reply
            // lines are skipped.
            if (l.rfind("553- X-DUPE:", 0) != 0)
                continue;
            ++xlines;
            std::istringstream words(l.substr(strlen("553- X-DUPE:")));
            for (std::string w; words >> w;)
                names.insert(w);
        }
        EXPECT_EQ(xlines, c.lines);
        EXPECT_EQ(names, (std::set<std::string>{"a.zip", "b.r00"}));
    }

    // An xdupe pattern in the config adds c.txt to the names listed.
    config("dupe_check 7\nxdupe *.txt\n");
    send_xdupe = 2;
    EXPECT_EQ(in_child([&] { return check_dupe((site + "/rel/a.zip").c_str()); }), 1);
    EXPECT_NE(received().find("553- X-DUPE: c.txt\r\n"), std::string::npos);
}

TEST_F(Dupe, XdupeModeOneFillsLinesUpToTheirLimit)
{
    std::filesystem::create_directories(site + "/many");
    std::set<std::string> want;
    for (int i = 0; i < 30; ++i) {
        std::string name = "file-number-" + std::to_string(i) + ".zip";
        std::ofstream(site + "/many/" + name) << "x";
        want.insert(name);
    }
    // A 94-character name cannot fit within the limit, so it must appear on a line of its own.
    std::string long_name = std::string(90, 'L') + ".zip";
    std::ofstream(site + "/many/" + long_name) << "x";
    want.insert(long_name);

    send_xdupe = 1;
    show_xdupe((site + "/many/new.zip").c_str(), 553);
    std::set<std::string> got;
    for (const auto& l : lines_of(received())) {
        ASSERT_EQ(l.rfind("553- X-DUPE:", 0), 0u) << l;
        // Drops the "553- " prefix; the measured text starts at "X-DUPE:".
        std::string text = l.substr(5);
        std::istringstream words(text.substr(strlen("X-DUPE:")));
        std::vector<std::string> in_line;
        for (std::string w; words >> w;)
            in_line.push_back(w);
        ASSERT_FALSE(in_line.empty());
        if (in_line.size() > 1 || in_line[0] != long_name) {
            // A packed line may hold at most 75 characters; only a line with the long name alone
            // may be longer.
            EXPECT_LE(text.size(), 75u) << text;
        }
        got.insert(in_line.begin(), in_line.end());
    }
    EXPECT_EQ(got, want);
}

TEST_F(Dupe, XdupeModeIsSetAndShown)
{
    struct mode_case { const char* arg; int mode; };
    // Out-of-range numbers such as 7 and -1 become 3, while "0" and a non-number turn X-DUPE off.
    const mode_case cases[] = {{"2", 2}, {"7", 3}, {"-1", 3}, {"0", 0}, {"x", 0}, {"4", 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        EXPECT_EQ(run_site(set_xdupemode, c.arg), 0);
        EXPECT_EQ(send_xdupe, c.mode);
        EXPECT_EQ(received(), c.mode ? numbered(200, str::xdupe_mode_set, c.mode) : numbered(200, str::xdupe_turned_off));
    }
}

TEST_F(Dupe, DupeLogLinesCarryTheDateAndTheLastComponent)
{
    // Dates on both sides of the call bracket the date the log line may carry.
    std::string before = date_text(time(nullptr) + zonecorr);
    dupelog("/site/mp3/Some.Release-GRP");
    std::string after = date_text(time(nullptr) + zonecorr);
    std::string got = slurp(dir + "/logs/dupelog");
    // Midnight may pass during the call.
    EXPECT_TRUE(got == before + " Some.Release-GRP\n" || got == after + " Some.Release-GRP\n") << got;
}

TEST_F(Dupe, SiteDupeSearchesTheLog)
{
    // Only "bad" and the line with no newline go uncounted, which is why five lines are scanned
    // out of seven.
    write_file("logs/dupelog",
               "010199 Foo.Old-A\n"
               "063024 foo.bar-B\n"
               "bad\n"
               "123124 FOO.Baz-C\n"
               "133124 foo.bad.date-D\n"
               "010225 foo.new-E\n"
               "020225 foo.unterminated");
    auto summary = [](int shown, int matched, int scanned) {
        return numbered_cont(200, str::dupe_summary, shown, matched, scanned) + numbered(200, str::done);
    };
    struct dupe_case { const char* arg; std::string want; };
    // Matching ignores case and needs every word ("FOO BAZ" hits one line). -max keeps the last
    // matches in log order. The range is compared as dates, not text: 010199 would fall inside the
    // range as text but is left out, and the month-13 line appears only without a range.
    const dupe_case cases[] = {
        {"foo", "200- 010199 Foo.Old-A\r\n200- 063024 foo.bar-B\r\n200- 123124 FOO.Baz-C\r\n200- 133124 foo.bad.date-D\r\n200- 010225 foo.new-E\r\n" +
                    summary(5, 5, 5)},
        {"-max 2 foo", "200- 133124 foo.bad.date-D\r\n200- 010225 foo.new-E\r\n" + summary(2, 5, 5)},
        {"FOO BAZ", "200- 123124 FOO.Baz-C\r\n" + summary(1, 1, 5)},
        {"-from 010124 -to 123124 foo", "200- 063024 foo.bar-B\r\n200- 123124 FOO.Baz-C\r\n" + summary(2, 2, 5)},
        {"-max 99999999999999999999 foo.new", "200- 010225 foo.new-E\r\n" + summary(1, 1, 5)},
        {"nothing", summary(0, 0, 5)},
        {"-from 130124 foo", numbered_cont(200, str::dupe_option_needs_date, "-from") + numbered(200, str::done)},
        {"-to 0101 foo", numbered_cont(200, str::dupe_option_needs_date, "-to") + numbered(200, str::done)},
        {"foo -to", numbered_cont(200, str::dupe_option_needs_value, "-to") + numbered(200, str::done)},
        {"-max 2x foo", numbered_cont(200, str::dupe_max_not_number) + numbered(200, str::done)},
        {"-max 0 foo", numbered_cont(200, str::dupe_max_too_small) + numbered(200, str::done)},
        {"-max 3", numbered_cont(200, str::dupe_no_search_word) + numbered(200, str::done)},
        {"   ", numbered_cont(200, str::dupe_no_search_word) + numbered(200, str::done)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        EXPECT_EQ(run_site(sitecmd_dupe, c.arg), 0);
        EXPECT_EQ(received(), c.want);
    }

    std::filesystem::remove(dir + "/logs/dupelog");
    // Once the log is removed, the search replies with the open failure and done.
    run_site(sitecmd_dupe, "foo");
    EXPECT_EQ(received(), numbered_cont(200, str::dupelog_open_failed) + numbered(200, str::done));
}

TEST_F(Dupe, SiteFdupeSearchesTheDupeFile)
{
    add_record("Foo.zip", DAY);
    add_record("foo.gone", -1);
    add_record("bar.zip", DAY);
    // An age of 0 stores now itself, which is not 0, so this record counts as live; foo.gone is
    // read but never shown.
    add_record("xfoo.r00", 0);
    auto date_of = [this](time_t age) { return date_text(now - age); };
    auto summary = [](int shown, int matched, int read) {
        return numbered_cont(200, str::dupe_summary, shown, matched, read) + numbered(200, str::done);
    };
    struct fdupe_case { const char* arg; std::string want; };
    // Matching is a case-insensitive substring test, so FOO also finds xfoo.r00. A leading number
    // caps the lines shown (1 of 2 matched). With no match, or with a number and no word, only
    // done is sent and no summary.
    const fdupe_case cases[] = {
        {"FOO", "200- " + date_of(DAY) + " Foo.zip\r\n200- " + date_of(0) + " xfoo.r00\r\n" + summary(2, 2, 4)},
        {"1 foo", "200- " + date_of(DAY) + " Foo.zip\r\n" + summary(1, 2, 4)},
        {"nomatch", numbered(200, str::done)},
        {"5", numbered(200, str::done)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        EXPECT_EQ(run_site(sitecmd_fdupe, c.arg), 0);
        EXPECT_EQ(received(), c.want);
    }
}

// A prune copies the records it keeps to a new file; one that would keep
// them all (none old, none deleted, no torn tail) leaves the file alone.
TEST_F(Dupe, PruningCopiesOnlyWhenItDropsARecord)
{
    struct Case {
        const char* name;
        time_t age;                  // of the second record; -1 deleted
        // Adds four bytes, less than one record, after the last whole record.
        bool torn;
        bool replaced;
    } cases[] = {
        {"all-recent", 2 * DAY, false, false},
        {"one-old", 8 * DAY, false, true},
        {"one-deleted", -1, false, true},
        {"torn-tail", 2 * DAY, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are removed so that an earlier case's file or its .old copy cannot decide
        // this case.
        std::filesystem::remove(dupefile);
        std::filesystem::remove(dupefile + ".old");
        config("dupe_check 7\n");
        add_record("a.zip", 1 * DAY);
        add_record("b.zip", c.age);
        add_record("c.zip", 1 * DAY);
        if (c.torn)
            std::ofstream(dupefile, std::ios::binary | std::ios::app) << "tail";
        struct stat before;
        ASSERT_EQ(stat(dupefile.c_str(), &before), 0);
        // Records older than 7 days in stored time are dropped, along with deleted records.
        prune_dupefile(time(nullptr) + zonecorr - 7 * DAY);
        struct stat after;
        ASSERT_EQ(stat(dupefile.c_str(), &after), 0);
        // A changed inode shows that the file was replaced by a new copy rather than rewritten in
        // place.
        EXPECT_EQ(after.st_ino != before.st_ino, c.replaced);
        EXPECT_EQ(std::filesystem::exists(dupefile + ".old"), c.replaced);
        // All three records stay only when the second one is 2 days old; a torn tail is never
        // copied, so the new size is an exact number of records.
        size_t kept = c.age == 2 * DAY ? 3u : 2u;
        EXPECT_EQ(records().size(), kept);
        EXPECT_EQ(after.st_size, static_cast<off_t>(kept * sizeof(dupefile_record)));
    }
}

TEST_F(Dupe, PruningWhileOthersWriteLosesNoRecord)
{
    config("dupe_check 7\n");
    add_record("ancient", 30 * DAY);
    // Four writers each add 150 distinct names while one child prunes 60 times, so adds and
    // renames overlap.
    constexpr int WRITERS = 4;
    constexpr int EACH = 150;
    std::vector<child_process> children;
    for (int w = 0; w < WRITERS; ++w) {
        children.push_back(start_child([w] {
            for (int i = 0; i < EACH; ++i) {
                std::string name = "/site/w" + std::to_string(w) + "-" + std::to_string(i);
                // A refused add makes the writer exit with 1, which the wait below reports as a
                // failure.
                if (!add_dupe(name.c_str()))
                    _exit(1);
            }
        }));
    }
    children.push_back(start_child([] {
        for (int i = 0; i < 60; ++i)
            prune_dupefile(time(nullptr) + zonecorr - 7 * DAY);
    }));
    for (const auto& c : children)
        EXPECT_EQ(exit_status(wait_child(c, 60)), 0);

    std::set<std::string> names;
    for (const auto& r : records()) {
        EXPECT_NE(r.timeup, 0);
        names.insert(r.filename);
    }
    // Exactly 600 distinct live names means no add was lost to a prune, and the 30-day record is
    // gone, so at least one prune replaced the file, as the .old copy confirms.
    EXPECT_EQ(names.size(), static_cast<size_t>(WRITERS * EACH));
    EXPECT_EQ(names.count("ancient"), 0u);
    EXPECT_TRUE(std::filesystem::exists(dupefile + ".old"));
}

}  // namespace
