// The listing engine as a client reads it: a fixture tree with a hidden file,
// a private directory, links that work and one that does not, an old file
// and a sparse file over 4 GiB, listed under a fixed time zone.
#include "control_session.h"
#include "resets.h"

#include "accounts/pwdb.h"
#include "files/listcmd.h"
#include "files/listing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Each case pairs an st_mode with the ten letters expected: 's' or 't' in place of 'x' when the
// execute bit is also set, 'S' or 'T' when it is not, and '?' for a mode with no type bits.
struct mode_case { mode_t mode; const char* want; };
const mode_case mode_cases[] = {
    {S_IFREG | 0644, "-rw-r--r--"},  {S_IFDIR | 0755, "drwxr-xr-x"},
    {S_IFLNK | 0777, "lrwxrwxrwx"},  {S_IFIFO | 0600, "prw-------"},
    {S_IFCHR | 0620, "crw--w----"},  {S_IFBLK | 0660, "brw-rw----"},
    {S_IFSOCK | 0755, "srwxr-xr-x"}, {0644, "?rw-r--r--"},
    {S_IFREG | 04755, "-rwsr-xr-x"}, {S_IFREG | 04644, "-rwSr--r--"},
    {S_IFREG | 02755, "-rwxr-sr-x"}, {S_IFREG | 02644, "-rw-r-Sr--"},
    {S_IFDIR | 01777, "drwxrwxrwt"}, {S_IFDIR | 01770, "drwxrwx--T"},
    {S_IFREG | 07777, "-rwsrwsrwt"}, {S_IFREG | 07000, "---S--S--T"},
};

TEST(ModeString, TypeAndPermissionLetters)
{
    for (const auto& c : mode_cases) {
        SCOPED_TRACE(c.want);
        // Room for exactly ten letters and the terminating NUL that EXPECT_STREQ needs, so
        // mode_string must write no more than that.
        char out[11];
        mode_string(c.mode, out);
        EXPECT_STREQ(out, c.want);
    }
}

// Builds an entry in which only the name, the size and the three times are set and everything else
// is zeroed. The cast lets a literal fill the char* field. The trailing underscore keeps the
// parameter from shadowing ctime() of <ctime>.
listing_entry entry(const char* name, time_t mtime, off_t size, time_t ctime_ = 0, time_t atime = 0)
{
    listing_entry e{};
    e.name = const_cast<char*>(name);
    e.st.st_mtim.tv_sec = mtime;
    e.st.st_ctim.tv_sec = ctime_;
    e.st.st_atim.tv_sec = atime;
    e.st.st_size = size;
    return e;
}

// 2^30 bytes. 5 * GIB is 5368709120, beyond 32 bits, so a comparator that cut sizes to 32 bits
// would see 4 * GIB + 1 as 1 and put it after 2.
constexpr off_t GIB = 1LL << 30;

// One comparison: the sort key, which time field a time sort reads, whether the order is reversed,
// two entries, and the expected sign.
struct compare_case {
    listing_sort sort;
    listing_time time;
    int reverse;
    listing_entry a, b;
    int want;                    // sign of the comparison: a before b is -1
};
// Name order is by bytes: "B" comes before "a", and byte 0xe9 comes after 'a'. The extension
// decides first and the name breaks ties; "a.b.c" has extension "c" and sorts before "a.c" on the
// name. Time and size sort the newer or larger entry first. The accessed-time cases give a the
// later mtime but the earlier atime, so only an atime sort yields 1.
const compare_case compare_cases[] = {
    {LISTING_SORT_NAME, LISTING_TIME_MODIFIED, 0, entry("a", 0, 0), entry("b", 0, 0), -1},
    {LISTING_SORT_NAME, LISTING_TIME_MODIFIED, 1, entry("a", 0, 0), entry("b", 0, 0), 1},
    {LISTING_SORT_NAME, LISTING_TIME_MODIFIED, 0, entry("B", 0, 0), entry("a", 0, 0), -1},
    {LISTING_SORT_NAME, LISTING_TIME_MODIFIED, 0, entry("a", 0, 0), entry("\xe9", 0, 0), -1},
    {LISTING_SORT_EXTENSION, LISTING_TIME_MODIFIED, 0, entry("x.c", 0, 0), entry("a.h", 0, 0), -1},
    {LISTING_SORT_EXTENSION, LISTING_TIME_MODIFIED, 0, entry("zz", 0, 0), entry("a.c", 0, 0), -1},
    {LISTING_SORT_EXTENSION, LISTING_TIME_MODIFIED, 0, entry("b.c", 0, 0), entry("a.c", 0, 0), 1},
    {LISTING_SORT_EXTENSION, LISTING_TIME_MODIFIED, 0, entry("a.b.c", 0, 0), entry("a.c", 0, 0), -1},
    {LISTING_SORT_EXTENSION, LISTING_TIME_MODIFIED, 1, entry("x.c", 0, 0), entry("a.h", 0, 0), 1},
    {LISTING_SORT_EXTENSION, LISTING_TIME_MODIFIED, 1, entry("zz", 0, 0), entry("a.c", 0, 0), 1},
    {LISTING_SORT_TIME, LISTING_TIME_MODIFIED, 0, entry("a", 200, 0), entry("b", 100, 0), -1},
    {LISTING_SORT_TIME, LISTING_TIME_MODIFIED, 1, entry("a", 200, 0), entry("b", 100, 0), 1},
    {LISTING_SORT_TIME, LISTING_TIME_MODIFIED, 0, entry("a", 100, 0), entry("b", 100, 0), 0},
    // Far apart: a difference that does not fit an int must still sort.
    {LISTING_SORT_TIME, LISTING_TIME_MODIFIED, 0, entry("a", 0x7fffffffLL * 4, 0), entry("b", 1, 0), -1},
    {LISTING_SORT_TIME, LISTING_TIME_CHANGED, 0, entry("a", 100, 0, 100), entry("b", 200, 0, 300), 1},
    {LISTING_SORT_TIME, LISTING_TIME_CHANGED, 1, entry("a", 100, 0, 100), entry("b", 200, 0, 300), -1},
    {LISTING_SORT_TIME, LISTING_TIME_ACCESSED, 0, entry("a", 300, 0, 0, 100), entry("b", 0, 0, 0, 200), 1},
    {LISTING_SORT_TIME, LISTING_TIME_ACCESSED, 1, entry("a", 300, 0, 0, 100), entry("b", 0, 0, 0, 200), -1},
    {LISTING_SORT_SIZE, LISTING_TIME_MODIFIED, 0, entry("a", 0, 5 * GIB), entry("b", 0, 1), -1},
    {LISTING_SORT_SIZE, LISTING_TIME_MODIFIED, 0, entry("a", 0, 4 * GIB + 1), entry("b", 0, 2), -1},
    {LISTING_SORT_SIZE, LISTING_TIME_MODIFIED, 0, entry("a", 0, 2), entry("b", 0, 4 * GIB + 1), 1},
    {LISTING_SORT_SIZE, LISTING_TIME_MODIFIED, 1, entry("a", 0, 5 * GIB), entry("b", 0, 1), 1},
    {LISTING_SORT_SIZE, LISTING_TIME_MODIFIED, 0, entry("a", 0, 7), entry("b", 0, 7), 0},
};

// Comparators may return any magnitude, so results are reduced to -1, 0 or 1 before matching the
// table.
int sign(int v)
{
    return v < 0 ? -1 : v > 0 ? 1 : 0;
}

TEST(ListingComparators, OrderOfTwoEntries)
{
    for (const auto& c : compare_cases) {
        SCOPED_TRACE(std::string(c.a.name) + " vs " + c.b.name + " sort " + std::to_string(c.sort) +
                     " time " + std::to_string(c.time) + (c.reverse ? " reversed" : ""));
        // Every sort key except LISTING_SORT_NONE must give a comparator. NONE gives nullptr,
        // meaning the entries keep the order they were read in.
        listing_compare cmp = listing_comparator(c.sort, c.time, c.reverse);
        ASSERT_NE(cmp, nullptr);
        EXPECT_EQ(sign(cmp(&c.a, &c.b)), c.want);
    }
    EXPECT_EQ(listing_comparator(LISTING_SORT_NONE, LISTING_TIME_MODIFIED, 0), nullptr);
}

// A path is inside home only when it matches whole components. "/site2" and "/sit" share
// characters with "/site" but are outside, a trailing slash on home changes nothing, and "/"
// contains every path.
struct home_case { const char* home; const char* path; int inside; };
const home_case home_cases[] = {
    {"/site", "/site", 1},   {"/site", "/site/x", 1}, {"/site", "/site2", 0},
    {"/site", "/sit", 0},    {"/site", "/", 0},       {"/site/", "/site/x", 1},
    {"/site/", "/site2/x", 0}, {"/", "/anything", 1},
};

TEST(PathInHome, WholeComponents)
{
    // home is shared global state, so it is saved here and put back after the loop for the tests
    // that follow.
    char saved[4096];
    qv_strcpy(saved, home, sizeof(saved));
    for (const auto& c : home_cases) {
        SCOPED_TRACE(std::string(c.home) + " " + c.path);
        qv_strcpy(home, c.home, sizeof(home));
        EXPECT_EQ(path_in_home(c.path), c.inside);
    }
    qv_strcpy(home, saved, sizeof(home));
}

// The tree, listed over a buffered connection of its own as a data
// connection would carry it.
class Listing : public ControlSession {
protected:
    // Times are set only after a directory's contents exist, because adding an entry updates the
    // directory's own mtime. For the same reason big's time is set again after truncate.
    void SetUp() override
    {
        ControlSession::SetUp();
        if (HasFatalFailure())
            return;
        // UTC here matches date_of, which formats with gmtime_r, so expected dates agree with the
        // listing.
        zone.set("UTC");
        // A fixed umask makes the created modes predictable, as the "-rw-r--r--" and "drwxr-xr-x"
        // expectations require.
        saved_umask = umask(022);

        // Read once, so every fixture time and every expected date derives from the same instant.
        now = time(nullptr);
        make_file("a", "hello", now - 3600);
        make_file(".hidden", "h", now - 100);
        make_file("old", "abc", OLD_TIME);
        make_file("big", "", now - 7200);
        ASSERT_EQ(truncate(at("big").c_str(), 5 * GIB), 0);
        set_time("big", now - 7200);
        make_dir("private");
        make_file("private/secret", "s", now);
        make_dir("c");
        make_file("c/inner", "i", now - 50);
        make_dir("c/d");
        make_file("c/d/deep", "d", now - 50);
        make_dir("c/e");
        // A link back to the site root, present so recursion can be checked for not entering it.
        ASSERT_EQ(symlink("..", at("c/up").c_str()), 0);
        make_dir("z");
        ASSERT_EQ(symlink("a", at("link").c_str()), 0);
        ASSERT_EQ(symlink("missing", at("broken").c_str()), 0);
        set_time("c/d", now - 40);
        set_time("c", now - 60);
        set_time("z", now - 30);
        // AT_SYMLINK_NOFOLLOW in set_time gives the link itself this time, not its target; broken
        // has no target at all.
        set_time("link", now - 10000);
        set_time("broken", now - 20000);

        // The private directory is left out of every listing in these tests.
        config("privpath " + site + "/private =admins\n");

        int sv[2];
        // One end becomes the data connection with buffering on; list() reads what arrives at the
        // other end.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        data = connection{};
        data.rsock = data.wsock = sv[0];
        qv_activate_buffer(&data, 1);
        data_peer = sv[1];
        // Colour and the download counter are globals that some tests change. They are reset here
        // and again in TearDown.
        usecolor = 0;
        color_mode = 0;
        file_dl_count = 1;
    }

    void TearDown() override
    {
        // Buffering is turned off before the socket under it is closed.
        if (data.buffering)
            qv_activate_buffer(&data, 0);
        if (data.rsock >= 0)
            close(data.rsock);
        if (data_peer >= 0)
            close(data_peer);
        umask(saved_umask);
        zone.restore();
        usecolor = 0;
        color_mode = 0;
        file_dl_count = 1;
        ControlSession::TearDown();
    }

    std::string at(const std::string& rel) { return site + "/" + rel; }

    void set_time(const std::string& rel, time_t when)
    {
        // Access and modification times are both set to when.
        struct timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, at(rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << rel;
    }

    void make_file(const std::string& rel, const std::string& text, time_t when)
    {
        write_file("site/" + rel, text);
        set_time(rel, when);
    }

    void make_dir(const std::string& rel) { ASSERT_EQ(mkdir(at(rel).c_str(), 0755), 0) << rel; }

    // The listing as the client of the data connection receives it.
    std::string list(const char* arg, int names_only = 0, int* trouble = nullptr)
    {
        // ls writes into data's buffer and returns its trouble flag; the flush must then push
        // bytes into the socket. MSG_DONTWAIT stops at the first empty read instead of waiting for
        // a close that never comes while this end stays open.
        int t = ls(&data, arg, names_only);
        if (trouble)
            *trouble = t;
        EXPECT_GT(qv_flush(&data), 0);
        std::string out;
        char buf[65536];
        for (;;) {
            ssize_t n = recv(data_peer, buf, sizeof(buf), MSG_DONTWAIT);
            if (n <= 0)
                break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }

    static std::vector<std::string> lines_of(const std::string& text)
    {
        std::vector<std::string> lines;
        size_t start = 0;
        // Splits on CRLF and keeps the empty lines that precede recursion headers. Any text after
        // the last CRLF is dropped.
        for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
            lines.push_back(text.substr(start, end - start));
        return lines;
    }

    // The names of a one-per-line listing, in order, that are among want.
    static std::vector<std::string> order_of(const std::string& text, const std::vector<std::string>& want)
    {
        // Lines are kept in listing order, so entries outside want do not disturb the comparison.
        // A name listed twice would be kept twice.
        std::vector<std::string> seen;
        for (const auto& line : lines_of(text))
            for (const auto& w : want)
                if (line == w)
                    seen.push_back(line);
        return seen;
    }

    std::string date_of(time_t when, const char* fmt)
    {
        char buf[64];
        struct tm tm;
        gmtime_r(&when, &tm);
        // %e pads single-digit days with a blank, as in "Jan  2", matching the listing's date
        // column.
        strftime(buf, sizeof(buf), fmt, &tm);
        return buf;
    }

    static constexpr time_t OLD_TIME = 1577966400;   // 2020-01-02 12:00 UTC
    connection data{};
    int data_peer = -1;
    time_t now = 0;
    test_timezone zone;
    mode_t saved_umask = 022;
};

TEST_F(Listing, LongFormatLeavesOutHiddenAndPrivate)
{
    // -n shows numeric ids. The first line is the total, so eight lines mean seven entries.
    auto lines = lines_of(list("-n"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("total ", 0), 0u) << lines[0];
    std::string text;
    for (const auto& l : lines)
        text += l + "\n";
    EXPECT_NE(text.find(" a\n"), std::string::npos) << text;
    EXPECT_EQ(text.find(".hidden"), std::string::npos) << text;
    EXPECT_EQ(text.find("private"), std::string::npos) << text;
    EXPECT_EQ(text.find(" ."), std::string::npos) << text;
    // Seven entries: a, big, broken, c, link, old, z.
    EXPECT_EQ(lines.size(), 8u) << text;
}

TEST_F(Listing, LongLinesColumnByColumn)
{
    std::string text = list("-n");
    std::string recent = date_of(now - 3600, "%b %e %H:%M");
    EXPECT_NE(text.find("-rw-r--r--   1 0        0               5 " + recent + " a\r\n"), std::string::npos)
        << text;
    // Over 180 days old: the year in place of the time.
    EXPECT_NE(text.find("-rw-r--r--   1 0        0               3 Jan  2  2020 old\r\n"), std::string::npos)
        << text;
    // A sparse file over 4 GiB shows its whole size.
    EXPECT_NE(text.find(" 5368709120 " + date_of(now - 7200, "%b %e %H:%M") + " big\r\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("lrwxrwxrwx   1 0        0               1 " + date_of(now - 10000, "%b %e %H:%M") +
                        " link -> a\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" broken -> missing\r\n"), std::string::npos) << text;
}

// Half an hour ahead still shows the time. Two days ahead shows the year instead, with two blanks
// before it so the column keeps its width.
TEST_F(Listing, FileInTheFutureShowsTheYear)
{
    make_file("soon", "x", now + 1800);
    make_file("later", "x", now + 2 * 86400);
    std::string text = list("-n");
    EXPECT_NE(text.find(date_of(now + 1800, "%b %e %H:%M") + " soon\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find(date_of(now + 2 * 86400, "%b %e  %Y") + " later\r\n"), std::string::npos) << text;
}

TEST_F(Listing, AllShowsDotsAndHidden)
{
    // -a adds "." and ".." and hidden names; private stays out even so. -A keeps hidden names but
    // drops the dots.
    std::string text = list("-1a");
    auto names = order_of(text, {".", "..", ".hidden", "a", "private"});
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", ".hidden", "a"})) << text;
    text = list("-1A");
    names = order_of(text, {".", "..", ".hidden", "a"});
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "a"})) << text;
}

struct order_case { const char* arg; std::vector<std::string> want; };

TEST_F(Listing, SortOrders)
{
    const std::vector<std::string> files = {"a", "big", "broken", "c", "link", "old", "z"};
    // -t goes newest first: z (now-30), c (now-60), a (now-3600), big (now-7200), link
    // (now-10000), broken (now-20000), then old. -U only has to list all seven, in whatever order.
    const order_case cases[] = {
        {"-1", {"a", "big", "broken", "c", "link", "old", "z"}},
        {"-1r", {"z", "old", "link", "c", "broken", "big", "a"}},
        {"-1t", {"z", "c", "a", "big", "link", "broken", "old"}},
        {"-1tr", {"old", "broken", "link", "big", "a", "c", "z"}},
        {"-1U", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        auto seen = order_of(list(c.arg), files);
        if (c.want.empty())
            EXPECT_EQ(seen.size(), files.size());
        else
            EXPECT_EQ(seen, c.want);
    }
    // Directory sizes depend on the file system; the files' do not.
    auto by_size = order_of(list("-1S"), {"a", "big", "broken", "link", "old"});
    // A link's size is the length of its target path: broken ("missing") is 7 and link ("a") is 1.
    // That places them among big (5 GiB), a (5) and old (3).
    EXPECT_EQ(by_size, (std::vector<std::string>{"big", "broken", "a", "old", "link"}));
    auto smallest = order_of(list("-1Sr"), {"a", "big", "broken", "link", "old"});
    EXPECT_EQ(smallest, (std::vector<std::string>{"link", "old", "a", "broken", "big"}));
}

TEST_F(Listing, DirectoryAsItself)
{
    // -d lists c itself rather than its contents, named by its path from the site root.
    auto lines = lines_of(list("-dn c"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("drwxr-xr-x", 0), 0u) << lines[0];
    EXPECT_EQ(lines[0].substr(lines[0].size() - 3), " /c") << lines[0];
}

TEST_F(Listing, TypeIndicators)
{
    ASSERT_EQ(chmod(at("old").c_str(), 0755), 0);
    // old is made executable to get '*'. Both the working and the broken link get '@', and
    // directories get '/'.
    auto names = order_of(list("-1F"), {"a", "broken@", "c/", "link@", "old*", "z/"});
    EXPECT_EQ(names, (std::vector<std::string>{"a", "broken@", "c/", "link@", "old*", "z/"}));
}

TEST_F(Listing, RecursionIsDepthFirstWithHeaders)
{
    std::string text = list("-1R");
    // Each subdirectory gets an empty line and then a "/path:" header. /c/d and /c/e come before
    // /z, so the order is depth-first. c/up appears as a name only, and the empty directories
    // still get their headers.
    EXPECT_EQ(text,
              "a\r\nbig\r\nbroken\r\nc\r\nlink\r\nold\r\nz\r\n"
              "\r\n/c:\r\nd\r\ne\r\ninner\r\nup\r\n"
              "\r\n/c/d:\r\ndeep\r\n"
              "\r\n/c/e:\r\n"
              "\r\n/z:\r\n");
}

TEST_F(Listing, RecursionIgnoredWhenTheSiteSaysSo)
{
    // Reset right after the listing so the flag cannot reach later tests.
    ignore_recursive_dirlist = 1;
    std::string text = list("-1R");
    ignore_recursive_dirlist = 0;
    EXPECT_EQ(text.find("/c:"), std::string::npos) << text;
}

TEST_F(Listing, RecursionNeverEntersLinks)
{
    // c/up leads back to the top: followed links are listed, not entered.
    ASSERT_EQ(symlink((dir + "/outside").c_str(), at("c/out").c_str()), 0);
    std::filesystem::create_directories(dir + "/outside/x");
    int trouble = -1;
    // -L follows links for display. The link out leads outside the site, yet its target must
    // neither be entered nor named.
    std::string text = list("-1RL", 0, &trouble);
    EXPECT_NE(text.find("\r\nup\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\nout\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("/c/up:"), std::string::npos) << text;
    EXPECT_EQ(text.find("/c/out:"), std::string::npos) << text;
    EXPECT_EQ(text.find("outside"), std::string::npos) << text;
}

TEST_F(Listing, ListingOutsideHomeListsHome)
{
    // A path climbing above home lists home instead: a and c appear. The same holds for a link
    // whose target lies outside the site, whose contents (x) must not show.
    std::string text = list("-1 ../..");
    EXPECT_EQ(order_of(text, {"a", "c"}), (std::vector<std::string>{"a", "c"})) << text;
    ASSERT_EQ(symlink((dir + "/outside").c_str(), at("out").c_str()), 0);
    std::filesystem::create_directories(dir + "/outside/x");
    text = list("-1 out");
    EXPECT_EQ(order_of(text, {"a", "c", "x"}), (std::vector<std::string>{"a", "c"})) << text;
}

TEST_F(Listing, GroupColumnAndDownloadCounter)
{
    ASSERT_EQ(chown(at("a").c_str(), 0, 1003), 0);
    struct case_ {
        int dl_count, color;
        const char* want;
    };
    // With the counter on, gid 1003 shows as 1000 in the group column. With colour also on, the 3
    // appears as "Dl:3" in the links column. With the counter off, the real gid shows.
    const case_ cases[] = {
        {1, 0, "-rw-r--r--   1 0        1000            5 "},
        {0, 0, "-rw-r--r--   1 0        1003            5 "},
        {1, 1, "-rw-r--r-- Dl:3 0        1000            5 "},
        {0, 1, "-rw-r--r--   1 0        1003            5 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.dl_count) + " " + std::to_string(c.color));
        file_dl_count = c.dl_count;
        color_mode = usecolor = c.color;
        std::string text = list("-n a");
        EXPECT_NE(text.find(c.want), std::string::npos) << text;
    }
}

// Owners and groups by name from the site's files, as lftp and the like
// parse them: names cut at eight characters, an id without a name as its
// number in the name's field, the group of a file that counts downloads as
// its hundred.
TEST_F(Listing, OwnerAndGroupNames)
{
    // Owners: "longername" is cut to "longerna"; uid 1009 and 12345678 have no name and show as
    // numbers. Groups: gid 1103 shows staff, its hundred being 1100; gid 4000 matches no group and
    // shows as the number.
    write_file("etc/passwd", "alice:!:1001:1100:0:/site:/bin/false\n"
                             "longername:!:1002:1100:0:/site:/bin/false\n");
    write_file("etc/group", "staff:Staff:1100:0\n");
    ASSERT_EQ(pw_open(0), 1);
    ASSERT_EQ(chown(at("a").c_str(), 1001, 1103), 0);
    ASSERT_EQ(chown(at("old").c_str(), 1002, 4000), 0);
    ASSERT_EQ(chown(at("z").c_str(), 1009, 1100), 0);
    ASSERT_EQ(chown(at("big").c_str(), 12345678, 1100), 0);
    struct case_ {
        const char* name;
        const char* want;
    };
    const case_ cases[] = {
        {"a", "-rw-r--r--   1 alice    staff           5 "},
        {"old", "-rw-r--r--   1 longerna 4000            3 Jan  2  2020 old\r\n"},
        {"z", "drwxr-xr-x   2 1009     staff    "},
        // An id as wide as the field keeps the blank that parts it from the group.
        {"big", "-rw-r--r--   1 12345678 staff    "},
    };
    std::string text = list("-l");
    // The listing has already been taken, so the loaded accounts are freed before the checks.
    pw_free_all();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(text.find(c.want), std::string::npos) << text;
    }
}

TEST_F(Listing, OwnersHiddenInsideTheConfiguredPaths)
{
    // Both the configured path and the globals are set; the globals are put back right after
    // listing.
    config("hide_user_or_group 77 88 " + site + "/c\n");
    hide_user = 77;
    hide_group = 88;
    std::string inside = list("-n c");
    std::string top = list("-n");
    hide_user = hide_group = -1;
    // Inside c every owner and group shows as 77 and 88, and the real 0 and 0 must not appear.
    EXPECT_NE(inside.find(" 77       88       "), std::string::npos) << inside;
    EXPECT_EQ(inside.find(" 0        0        "), std::string::npos) << inside;
    // Outside the configured path the real owners show.
    EXPECT_EQ(top.find(" 77 "), std::string::npos) << top;
}

TEST_F(Listing, ColoursByKind)
{
    color_mode = usecolor = 1;
    std::string text = list("-1");
    // The output opens with an ANSI reset. Then bold red marks the broken link, bold cyan the
    // working link, bold blue a directory, and a plain file gets only resets.
    EXPECT_EQ(text.rfind("\033[0m", 0), 0u);
    EXPECT_NE(text.find("\033[01;31mbroken\033[0m"), std::string::npos) << text;
    EXPECT_NE(text.find("\033[01;36mlink\033[0m"), std::string::npos) << text;
    EXPECT_NE(text.find("\033[01;34mc\033[0m"), std::string::npos) << text;
    EXPECT_NE(text.find("\033[0ma\033[0m"), std::string::npos) << text;
    // Names-only listings never carry colour.
    EXPECT_EQ(list("-1", 1).find('\033'), std::string::npos);
}

TEST_F(Listing, SummedDirectorySizes)
{
    make_dir("s");
    make_dir("s/m");
    make_file("s/m/three", "", now);
    // 3 << 20 is 3145728 bytes, with no data written.
    ASSERT_EQ(truncate(at("s/m/three").c_str(), 3 << 20), 0);
    make_file("s/m/small", std::string(100, 'x'), now);
    make_dir("s/k");
    make_file("s/k/small", std::string(100, 'x'), now);
    make_dir("s/empty");
    config("use_dir_size M " + site + "/s\n");
    use_dir_size = 3;
    std::string text = list("-n s");
    use_dir_size = 0;
    struct want_case { const char* name; const char* size; };
    // Expected summed sizes in the M unit: m holds 3 MiB plus 100 bytes and shows 3, k holds 100
    // bytes and shows 1, and an empty directory shows 0.
    const want_case wants[] = {{"m", "       3 "}, {"k", "       1 "}, {"empty", "       0 "}};
    auto lines = lines_of(text);
    for (const auto& w : wants) {
        SCOPED_TRACE(w.name);
        std::string suffix = std::string(" ") + w.name;
        int found = 0;
        for (const auto& l : lines)
            if (l.size() > suffix.size() && l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0) {
                ++found;
                EXPECT_NE(l.find(std::string(" 0        ") + w.size), std::string::npos) << l;
            }
        EXPECT_EQ(found, 1) << text;
    }
}

TEST_F(Listing, ColumnsFillDownThenAcross)
{
    make_dir("cols");
    for (const char* n : {"n1", "n2", "n3", "n4", "n5"})
        make_file(std::string("cols/") + n, "", now);
    // Width 4 per column: 20 columns fit, so one row. A tab is used where it
    // reaches the next column without passing it.
    std::string text = list("-C cols");
    // With tab stops every 8: after "n1" (column 2) two blanks reach column 4, and after "n2"
    // (column 6) a tab lands exactly on column 8.
    EXPECT_EQ(text, "n1  n2\tn3  n4\tn5\r\n");
    make_file("cols/" + std::string(30, 'w'), "", now);
    text = list("-C cols");
    // 32 wide: two columns, three rows, filled down first.
    EXPECT_EQ(text, "n1\t\t\t\tn4\r\nn2\t\t\t\tn5\r\nn3\t\t\t\t" + std::string(30, 'w') + "\r\n");
}

TEST_F(Listing, TroubleWhenAnEntryCannotBeRead)
{
    int trouble = -1;
    // A path that does not exist sets the trouble flag; a plain listing of the site leaves it 0.
    list("-1 nothing-here", 0, &trouble);
    EXPECT_EQ(trouble, 1);
    list("-1", 0, &trouble);
    EXPECT_EQ(trouble, 0);
}

// STAT of a path: a name that looks like a reply code must not end the reply.
TEST_F(Listing, StatLinesStartWithABlank)
{
    // A name that begins like a final reply line.
    make_file("213 x", "x", now);
    // Numeric owners: the group lookup keeps the first group file it opens
    // for the whole process, and other tests bring their own.
    statfilecmd("-n /");
    std::string text = received();
    auto lines = lines_of(text);
    ASSERT_GE(lines.size(), 3u) << text;
    EXPECT_EQ(lines.front(), "213- status of -n /:");
    EXPECT_EQ(lines.back() + "\r\n", numbered(213, str::path_status_end));
    // Every line between the first and the last begins with a blank, so " 213 x" cannot be taken
    // for the line that ends the reply.
    for (size_t i = 1; i + 1 < lines.size(); ++i)
        EXPECT_EQ(lines[i][0], ' ') << lines[i];
    EXPECT_NE(text.find(" 213 x\r\n"), std::string::npos) << text;
}

TEST_F(Listing, StatHasNoColourEvenForColourUsers)
{
    color_mode = usecolor = 1;
    statfilecmd("-n /");
    EXPECT_EQ(received().find('\033'), std::string::npos);
    // The user's colour setting is still on after STAT, even though the reply carried none.
    EXPECT_EQ(usecolor, 1);
}

} // namespace
