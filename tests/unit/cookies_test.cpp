// Cookie expansion as a template's reader sees it: every family against a
// record the test fills, in each display unit, the conditional, the bracket
// formats the engine refuses, the template cache and the statistics line.
#include "control_session.h"

#include "accounts/pwdb.h"
#include "accounts/state.h"
#include "base/settings.h"
#include "core/state.h"
#include "files/state.h"
#include "site/cookies.h"
#include "site/state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>

namespace {

// Fixture for the cookie tests: a logged-in session whose record fill_alice() fills. TearDown puts
// back every global a test here may change (display units, sections, free space, per-connection
// counters, host name, remote record, listing context) before the session's own teardown runs, so
// no test sees another's settings.
class Cookies : public ControlSession {
protected:
    void SetUp() override
    {
        ControlSession::SetUp();
        // A failed session setup (no strings table, no temporary directory) leaves nothing to
        // fill, so the record is not touched.
        if (HasFatalFailure())
            return;
        fill_alice();
    }

    void TearDown() override
    {
        // sizeindex 1 and speedindex 0 are the units most expectations are written in: sizes in
        // MiB and speeds in KiB/s, as the second row of unit_cases shows.
        sizeindex = 1;
        speedindex = 0;
        SECTION = CSECTION = 0;
        free_space = free_space_gib = 0;
        ul_this_call = dl_this_call = 0;
        ulbytes_this_call = dlbytes_this_call = 0;
        hostname[0] = '\0';
        reset_remote_record();
        // Listing-context fields are written directly by the context tests; zeroing cc keeps their
        // strings out of later tests.
        memset(&cc, 0, sizeof(cc));
        ControlSession::TearDown();
    }

    // Gives almost every counter of section 0 its own small number, so a code that reads the wrong
    // field shows up as a wrong digit. Group 1 is a gadmin group, which the Iy output marks with
    // "*", and the negative limits stand for "Unlimited" or "Disabled" in the expected texts.
    static void fill_alice()
    {
        qv_strcpy(uf.tagline, "hi there", sizeof(uf.tagline));
        qv_strcpy(uf.flags, "1A", sizeof(uf.flags));
        qv_strcpy(uf.comment, "a note", sizeof(uf.comment));
        qv_strcpy(uf.added_by, "root", sizeof(uf.added_by));
        qv_strcpy(uf.groups[1], "web", sizeof(uf.groups[1]));
        uf.group_gadmin[1] = 1;
        qv_strcpy(uf.private_groups[0], "secret", sizeof(uf.private_groups[0]));
        uf.num_logins[0] = 3;
        uf.num_logins[1] = 0;
        uf.max_sim_down = -1;
        uf.max_sim_up = 2;
        uf.idle_time = -1;
        uf.timeframe[0] = 8;
        uf.timeframe[1] = 17;
        uf.login_count = 42;
        uf.time_limit = 60;
        uf.expires = 0;
        uf.max_ulspeed = 50;                 // bytes per second: shows as 0.1
        uf.max_dlspeed = 3 * 1024 * 1024;
        uf.wkly_allotment = 2 * 1024 * 1024;
        section_stats& s = uf.sections[0];
        // Credits 2048 and all-time upload 1572864 divide to 2.0 and 1536.0 at sizeindex 1, the
        // figures that BuiltInStatisticsLineByRatio expects.
        s.credits = 2048;
        s.ratio = 3;
        s.allup = {5, 1572864, 100};
        s.alldn = {7, 2048, 0};
        s.dayup = {1, 10, 1};
        s.daydn = {2, 20, 2};
        s.wkup = {3, 30, 3};
        s.wkdn = {4, 40, 4};
        s.monthup = {6, 60, 6};
        s.monthdn = {8, 80, 8};
        s.nuke_count = 2;
        s.nuke_amount = 3;                   // MiB
        s.nuke_last = 0;
    }

    // Expands the line with reply code 200 into a 1024-byte buffer, of which cookiefmt may use
    // only size bytes. size must stay at most 1024; a smaller size tests truncation. Without a
    // stat, file-date codes read "n/a".
    static std::string expand(const std::string& line, const struct stat* st = nullptr, size_t size = 1024)
    {
        char out[1024];
        cookiefmt(200, line.c_str(), out, size, st);
        return out;
    }
};

struct expand_case {
    const char* line;
    const char* want;
};

// Runs every case through fn with no stat and the full buffer. SCOPED_TRACE names the template in
// a failure, since the tables hold many cases.
void expect_all(const expand_case* begin, const expand_case* end,
                std::string (*fn)(const std::string&, const struct stat*, size_t))
{
    for (const expand_case* c = begin; c != end; ++c) {
        SCOPED_TRACE(c->line);
        EXPECT_EQ(fn(c->line, nullptr, 1024), c->want);
    }
}

// The scanner itself: percent signs, unknown codes, the conditional.
const expand_case scan_cases[] = {
    {"100%% sure", "100% sure"},
    {"a%xb", "ab"},                          // "%" and any other character: nothing
    {"%[%s]J", "%?"},                        // no such code
    {"%[%s]Iu%[%s]I;", "alice%?"},           // a second letter the family lacks
    {"%?1:yes:no:? after", "yes after"},
    {"%?7:yes:no:? after", "no after"},
    {"%?=staff,3:a:b:?", "a"},
    {"%?=web:a:b:?", "a"},
    {"%?=nobody,9:a:b:?", "b"},
    {"%?1:%[%s]Iu:no:?!", "alice!"},         // the chosen text is expanded too
    {"%?9::empty:?.", "empty."},
    {"[%[%s]fA][%[%s]fZ]", "[*][ ]"},
};

// Expands each template in scan_cases and compares it with the text shown beside it.
TEST_F(Cookies, ScannerAndConditional)
{
    expect_all(std::begin(scan_cases), std::end(scan_cases), &Cookies::expand);
}

// A bracket format reaches the formatter only with flags "-+ #0", a width
// and precision, and one conversion of the code's kind; anything else is
// "%?", and a template cut short ends the expansion.
const expand_case format_cases[] = {
    {"<%[%-7s]Iu>", "<alice  >"},
    {"%[%05d]IL", "00042"},
    {"%[%+.1f]IG", "+1536.0"},
    {"%[100%% %s]Iu", "100% alice"},
    {"%[%d]Iu", "%?"},
    {"%[%s]IL", "%?"},
    {"%[%f]IL", "%?"},
    {"%[%d]IG", "%?"},
    {"%[%n]IL", "%?"},
    {"%[%*d]IL", "%?"},
    {"%[%ld]IL", "%?"},
    {"%[%'d]IL", "%?"},
    {"%[%p]Iu", "%?"},
    {"%[%s%s]Iu", "%?"},
    {"%[no conversion]Iu", "%?"},
    {"%[%999999999s]Iu", "%?"},
    {"%[%.99999999f]IG", "%?"},
    {"%[%256.1f]IG", "%?"},
    {"%[%256s]Iu", "%?"},
    {"%[%.256s]Iu", "%?"},
    {"%[%-0000256d]IL", "%?"},
    {"%[%.3s]Iu", "ali"},
    {"%[%.255s]Iu", "alice"},
    {"cut %[%s", "cut "},
    {"cut %[%s]", "cut "},
    {"cut %[%s]I", "cut "},
    {"cut %", "cut "},
    {"cut %?1", "cut "},
    {"cut %?9:then", "cut "},
};

TEST_F(Cookies, BracketFormatsAreCheckedBeforeFormatting)
{
    expect_all(std::begin(format_cases), std::end(format_cases), &Cookies::expand);
}

TEST_F(Cookies, ResultIsCutToTheBuffer)
{
    // A size of 6 leaves room for 5 characters and the terminator: "hi there and more" is cut to
    // "hi th".
    EXPECT_EQ(expand("%[%s]It and more", nullptr, 6), "hi th");
    // The padding to 255 is cut as well: "alice" plus four spaces fill the 9 characters a size of
    // 10 allows.
    EXPECT_EQ(expand("%[%-255s]Iu", nullptr, 10), "alice    ");
    // With a size of 4, only "abc" fits; the "%%" would be the fourth character, so it is dropped
    // with the rest.
    EXPECT_EQ(expand("abc%%def", nullptr, 4), "abc");
}

// The user family in the units the site sets: sizes, speeds, units.
struct unit_case {
    // Value written to sizeindex before the expansion; the expected text follows from it.
    int size_index;
    int speed_index;
    const char* want;
};

// Columns follow the codes of the template in UserValuesInEachUnit. For example, IG reads all-time
// upload 1572864 as stored at index 0, divided once by 1024 at index 1 (1536.0) and twice at index
// 2 (1.5).
const unit_case unit_cases[] = {
    {0, 0, "1572864.0|2048.0|KiB|KiB/s|3072.0|0.1|15728.64|3072.0|2097152.0"},
    {1, 0, "1536.0|2.0|MiB|KiB/s|3072.0|0.1|15728.64|3.0|2048.0"},
    {2, 1, "1.5|0.0|GiB|MiB/s|3.0|0.1|15.36|0.0|2.0"},
};

TEST_F(Cookies, UserValuesInEachUnit)
{
    const char* line = "%[%.1f]IG|%[%.1f]Ic|%[%s]Y|%[%s]V|%[%.1f]Iz|%[%.1f]I&|%[%.2f]IU|%[%.1f]Ix|%[%.1f]IW";
    // Both unit globals are set on every pass, so no row depends on the one before; TearDown
    // restores them afterwards.
    for (const auto& c : unit_cases) {
        SCOPED_TRACE(std::to_string(c.size_index) + "/" + std::to_string(c.speed_index));
        sizeindex = c.size_index;
        speedindex = c.speed_index;
        EXPECT_EQ(expand(line), c.want);
    }
}

// Every other code of the user family, against the record fill_alice() writes.
const expand_case user_cases[] = {
    {"%[%s]I!", "Never"},
    {"%[%s]I#|%[%s]IM", "Unlimited|3"},
    {"%[%s]I$|%[%s]I-|%[%s]It|%[%s]Iu|%[%s]IZ", "a note|root|hi there|alice|1A"},
    {"%[%s]I*|%[%s]I^|%[%s]I@", "Unlimited|2|Disabled"},
    {"%[%d]IA %[%d]IN %[%d]II %[%d]Ig %[%d]If %[%d]Ii %[%d]Ia %[%d]In", "1 2 4 3 5 7 6 8"},
    {"%[%.0f]IB %[%.0f]IP %[%.0f]Ik %[%.0f]Ih %[%.0f]Ib %[%.0f]Ip", "0 0 0 0 0 0"},
    {"%[%.1f]Is %[%.1f]IS %[%.1f]IV %[%.1f]Iq %[%.1f]ID %[%.1f]IQ %[%.1f]Iv", "10.0 10.0 10.0 10.0 0.0 10.0 10.0"},
    {"%[%.2f]IR", "15749.12"},
    {"%[%s]IE", "08:00-17:00"},
    {"%[%d]IL|%[%d]IO|%[%d]Iw", "42|2|60"},
    {"%[%s]Il", "---"},
    {"%[%s]Iy|%[%s]IY", " staff *web| secret"},
    {"%[%d]IF %[%d]Ij %[%.1f]IH %[%.1f]IK", "0 0 0.0 0.0"},
    {"%[%s]I\"%[%s]I%%[%s]I/", "%?%?%?"},
};

TEST_F(Cookies, UserFamily)
{
    expect_all(std::begin(user_cases), std::end(user_cases), &Cookies::expand);
}

TEST_F(Cookies, UserFamilyPerSectionAndThisConnection)
{
    // Counters come from the section of the current directory, credits from
    // its credit section.
    uf.sections[2].allup = {9, 4096, 2};
    uf.sections[1].credits = 5120;
    // SECTION picks the counters: section 2 holds 9 files and 4096, which at sizeindex 1 read 4.0.
    // CSECTION picks the credits: section 1 holds 5120, which reads 5.0.
    SECTION = 2;
    CSECTION = 1;
    // Counters of this connection alone: IF and Ij give the counts 4 and 1, and IH and IK the
    // bytes, 3 MiB and 512 KiB read as 3.0 and 0.5.
    ul_this_call = 4;
    dl_this_call = 1;
    ulbytes_this_call = 3 * 1024 * 1024;
    dlbytes_this_call = 512 * 1024;
    EXPECT_EQ(expand("%[%d]If %[%.1f]IG %[%.1f]Ic %[%.1f]IU"), "9 4.0 5.0 2048.0");
    EXPECT_EQ(expand("%[%d]IF %[%d]Ij %[%.1f]IH %[%.1f]IK"), "4 1 3.0 0.5");
}

TEST_F(Cookies, RatiosAndCreditsFollowTheStatisticsSections)
{
    // Five stat_section lines, some with a trailing yes/no and one without a path. Both I= and IX
    // answer with three columns, and the third reads "-" in every check below.
    config("stat_section DEFAULT /*\n"
           "stat_section MP3 /mp3/* yes\n"
           "stat_section ISO /iso/* no\n"
           "stat_section NOPATH\n"
           "stat_section LATE /late/*\n");
    // Section 1 ratio 0 shows "Unlimited" beside section 0's "1:3"; credits 2048 and 1024 read
    // 2.0MiB and 1.0MiB.
    uf.sections[1].ratio = 0;
    uf.sections[2].ratio = -1;
    uf.sections[1].credits = 1024;
    EXPECT_EQ(expand("%[%s]I="), "1:3 Unlimited -");
    EXPECT_EQ(expand("%[%s]IX"), "2.0MiB 1.0MiB -");
    // A ratio of 0 for section 0 turns its column to "Unlimited" too.
    uf.sections[0].ratio = 0;
    EXPECT_EQ(expand("%[%s]I="), "Unlimited Unlimited -");
}

TEST_F(Cookies, ExpiryIsALocalDate)
{
    // Local noon, with tm_isdst -1 so mktime works out daylight saving itself; noon keeps the date
    // clear of midnight when the expiry is converted back to a local date.
    struct tm tm{};
    tm.tm_year = 2031 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = 31;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    uf.expires = mktime(&tm);
    EXPECT_EQ(expand("%[%s]I!"), "2031-01-31");
}

// Masks by number: a host-name mask carries "(DNS)", a number past the last
// mask is empty, and the digits of a longer number are taken with it.
TEST_F(Cookies, AddressMasksByNumber)
{
    // Allocates a zeroed mask, so next is null, and links it at the given place. The list built
    // holds a host mask, then an address mask.
    auto add_mask = [](user_ip** at, const char* text, user_ip_kind kind) {
        auto* ip = static_cast<user_ip*>(calloc(1, sizeof(user_ip)));
        ASSERT_NE(ip, nullptr);
        qv_strcpy(ip->text, text, sizeof(ip->text));
        ip->kind = kind;
        *at = ip;
    };
    add_mask(&uf.ip_list, "*@home.example", USER_IP_HOST);
    add_mask(&uf.ip_list->next, "joe@10.0.0.1", USER_IP_ADDRESS);
    // "I12" takes both digits as number 12, beyond the two masks, so it gives nothing; the "x"
    // after the code is still copied.
    const expand_case cases[] = {
        {"[%[%s]I0]", "[(DNS)*@home.example]"},
        {"[%[%s]I1]", "[joe@10.0.0.1]"},
        {"[%[%s]I2]", "[]"},
        {"[%[%s]I01]x", "[joe@10.0.0.1]x"},
        {"[%[%s]I12]x", "[]x"},
    };
    expect_all(std::begin(cases), std::end(cases), &Cookies::expand);
}

// Id: whether the user's mailbox holds new messages.
TEST_F(Cookies, WaitingMessagesMark)
{
    // The mailbox is the user's file under the data path's msgs directory: "N" before it exists,
    // "Y" once it holds a message.
    EXPECT_EQ(expand("%[%s]Id"), "N");
    write_file("msgs/alice", "hello\n");
    EXPECT_EQ(expand("%[%s]Id"), "Y");
}

// The description of the passwd entry, and the ratios of the directory the
// user stands in, by its credit section.
TEST_F(Cookies, PasswdDescriptionAndDirectoryRatios)
{
    // The fifth passwd field is the description; a user name missing from the file reads
    // "UNKNOWN".
    std::string passwd = write_file("passwd", "alice:x:100:300:added 2026:/site:/bin/false\n");
    qv_strcpy(pwd_path, passwd.c_str(), sizeof(pwd_path));
    EXPECT_EQ(expand("%[%s]IC"), "added 2026");
    qv_strcpy(uf.name, "nobody", sizeof(uf.name));
    EXPECT_EQ(expand("%[%s]IC"), "UNKNOWN");
    pw_free_all();
    qv_strcpy(pwd_path, "/etc/passwd", sizeof(pwd_path));

    // Configuration text, ratio of section 0, and the Ir text expected from them.
    struct ratio_case {
        const char* config;
        int ratio;
        const char* want;
    };
    // Traces: creditloss 1 with ratio 3 gives 1:3 up and 1:1 down. A creditcheck of 0 makes upload
    // Unlimited. A creditloss of 0 makes download Unlimited, and with ratio 0 as well both sides
    // share one "Unlimited". A creditcheck of 5 overrides ratio 0 for upload.
    const ratio_case cases[] = {
        {"creditloss 1 no /* *\n", 3, "UL: 1:3 | DL: 1:1"},
        {"creditcheck /* 0\n" "creditloss 2 no /* *\n", 3, "UL: Unlimited | DL: 1:2"},
        {"creditloss 0 no /* *\n", 3, "UL: 1:3 | DL: Unlimited"},
        {"creditloss 0 no /* *\n", 0, "UL&DL: Unlimited"},
        {"creditcheck /* 5\n", 0, "UL: 1:5 | DL: Unlimited"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        // config() drops the previous configuration first, so the settings of one case never carry
        // into the next.
        config(c.config);
        uf.sections[0].ratio = static_cast<int16_t>(c.ratio);
        EXPECT_EQ(expand("%[%s]Ir"), c.want);
    }
    // The credit section of the directory decides.
    config("sitename_short x\n");
    uf.sections[0].ratio = 3;
    uf.sections[1].ratio = 4;
    CSECTION = 1;
    EXPECT_EQ(expand("%[%s]Ir"), "UL: 1:4 | DL: 1:1");
}

// The group family reads the group record loaded last.
TEST_F(Cookies, GroupFamily)
{
    qv_strcpy(gf.name, "staff", sizeof(gf.name));
    qv_strcpy(gf.comment, "the staff", sizeof(gf.comment));
    qv_strcpy(gf.description, "keeps it running", sizeof(gf.description));
    // -1 reads "Unlimited" and -2 reads "Disabled". The allotment size 1536 shows as 1.500000 at
    // sizeindex 1, with %s and the number's own fixed form.
    gf.slots = -1;
    gf.leech_slots = -2;
    gf.allot_slots = 4;
    gf.max_logins = 0;
    gf.max_allot_size = 1536;
    EXPECT_EQ(expand("%[%s]Cg|%[%s]Cc|%[%s]Ci"), "staff|the staff|keeps it running");
    EXPECT_EQ(expand("%[%s]CS|%[%s]Cl|%[%s]Ca|%[%s]Cs|%[%s]Cw"), "Unlimited|Disabled|4|Unlimited|1.500000");
    gf.slots = 2;
    gf.leech_slots = -1;
    gf.allot_slots = -2;
    gf.max_logins = 5;
    gf.max_allot_size = 0;
    EXPECT_EQ(expand("%[%s]CS|%[%s]Cl|%[%s]Ca|%[%s]Cs|%[%s]Cw"), "2|Unlimited|Disabled|5|Unlimited");
    EXPECT_EQ(expand("%[%s]Cx"), "%?");
    // gf is not reset by TearDown, so the test empties it itself.
    gf = groupfile{};
}

// First-level codes over the connection, the configuration and the context.
TEST_F(Cookies, ConnectionAndSiteCodes)
{
    // max_users is given as two numbers, and M shows their sum, 7. d shows only the last component
    // of the current directory.
    config("sitename_long The_Long_Site\n"
           "sitename_short tls\n"
           "email ops@example.org\n"
           "max_users 5 2\n");
    qv_strcpy(hostname, "ftp.example.org", sizeof(hostname));
    qv_strcpy(remote.host, "client.example.net", sizeof(remote.host));
    qv_sprintf(currentdir, sizeof(currentdir), "%s/incoming/stuff", site.c_str());
    cc.count = 3;
    free_space = 1234.5f;
    free_space_gib = 1.25f;
    EXPECT_EQ(expand("%[%s]S|%[%s]s|%[%s]E|%[%d]M|%[%s]H|%[%s]R|%[%s]d|%[%d]c"),
              "The_Long_Site|tls|ops@example.org|7|ftp.example.org|client.example.net|stuff|3");
    EXPECT_EQ(expand("%[%.1f]F|%[%.2f]X|%[%s]P|%[%d]Bx|%[%.2f]A|%[%s]a|%[%s]b"),
              "1234.5|1.25|none|0|0.00|DEFAULT|DEFAULT");

    // Without the settings: the defaults, and the table's own slot count.
    config("# nothing\n");
    int slots = max_users;
    max_users = 12;
    EXPECT_EQ(expand("[%[%s]E]%[%s]S|%[%s]s|%[%d]M"), "[]SITE|SITE|12");
    max_users = slots;
}

TEST_F(Cookies, FileDateAndClock)
{
    // A year after the epoch; the expected text is built by ctime_r in local time, as the cookie
    // formats it.
    struct stat st{};
    st.st_mtime = 86400 * 365;
    char when[32];
    time_t t = st.st_mtime;
    ctime_r(&t, when);
    trim_inplace(when);   // "Jan  1" becomes "Jan 1", as the cookie trims it
    EXPECT_EQ(expand("%[%s]D", &st), when);
    EXPECT_EQ(expand("%[%s]D"), "n/a");
    // The clock in the same form, the year last.
    std::string now = expand("%[%s]T");
    char year[8];
    time_t t2 = time(nullptr);
    struct tm tm;
    localtime_r(&t2, &tm);
    strftime(year, sizeof(year), " %Y", &tm);
    EXPECT_EQ(now.substr(now.size() - 5), year) << now;
}

// The context families read the fields a listing filled.
const expand_case context_text_cases[] = {
    {"%[%s]Wd%[%s]Wa%[%s]Wh%[%s]Wt%[%s]Wu%[%s]Wp%[%s]Wg%[%s]Wx%[%s]Wy%[%s]Ws", "0123456789"},
    {"%[%s]ou%[%s]og%[%s]ot%[%s]oD%[%s]oM%[%s]oY%[%s]om", "0123456"},
    {"%[%s]Kd%[%s]KD%[%s]Ks%[%s]Kn%[%s]Kr%[%s]Ka%[%s]KN", "0123456"},
    {"%[%s]Lu%[%s]Lg%[%s]Lt%[%s]Li%[%s]Lo%[%s]Ls", "012347"},
    {"%[%s]ND%[%s]Nd%[%s]Ns%[%s]Nm%[%s]Na", "01234"},
    {"%[%s]ZB%[%s]ZF%[%s]Zu%[%s]Zb%[%s]Zf%[%s]Zg", "013567"},
    {"%[%s]Gf%[%s]Gd%[%s]Gt%[%s]Gm%[%s]Gu%[%s]Gg%[%s]GN%[%s]Gb%[%s]Gn%[%s]Gs%[%s]Gp", "02233455667"},
    {"%[%s]gu%[%s]ga%[%s]gt", "056"},
    {"%[%s]Wq%[%s]oq%[%s]Kq%[%s]Lq%[%s]Nq%[%s]Zq%[%s]Gq%[%s]gq", "%?%?%?%?%?%?%?%?"},
};

TEST_F(Cookies, ContextFamiliesReadTheirFields)
{
    // Each field holds its own index, so every digit of the output names the field its code read;
    // for example, Ls reads field 7.
    for (int i = 0; i < 10; ++i)
        snprintf(cc.field[i], sizeof(cc.field[i]), "%d", i);
    expect_all(std::begin(context_text_cases), std::end(context_text_cases), &Cookies::expand);
}

TEST_F(Cookies, ContextNumbersAndSpecialWords)
{
    // Negative fields test the special words: -1 reads "Unlimited" and -2 reads "Disabled", while
    // numeric codes print them as numbers.
    const char* fields[10] = {"10", "20", "30", "-1", "40", "50", "-2", "-1", "-2", "7"};
    for (int i = 0; i < 10; ++i)
        qv_strcpy(cc.field[i], fields[i], sizeof(cc.field[i]));
    EXPECT_EQ(expand("%[%.1f]gm %[%.1f]gn %[%.1f]gb %[%.1f]gc %[%.1f]gW"), "10.0 20.0 30.0 40.0 -1.0");
    EXPECT_EQ(expand("%[%d]gf %[%d]gg %[%d]gy %[%d]gk %[%d]gl %[%d]gx"), "20 -1 -1 40 50 30");
    EXPECT_EQ(expand("%[%s]gh %[%s]gi %[%s]gj"), "Unlimited Disabled 7");
    qv_strcpy(cc.field[8], "-1", sizeof(cc.field[8]));
    EXPECT_EQ(expand("%[%s]gi"), "Unlimited");
    // Percentages of field 4.
    qv_strcpy(cc.field[2], "10", sizeof(cc.field[2]));
    qv_strcpy(cc.field[8], "30", sizeof(cc.field[8]));
    // Field 2 (10) and field 8 (30) as percentages of field 4 (40): 25.0 and 75.0.
    EXPECT_EQ(expand("%[%.1f]Zp %[%.1f]ZP"), "25.0 75.0");
    // Sizes of the last-online list, written back into their fields.
    qv_strcpy(cc.field[5], "7864320", sizeof(cc.field[5]));
    qv_strcpy(cc.field[6], "10240", sizeof(cc.field[6]));
    // LU rewrites field 5 with its readable size, as the next check shows; LD leaves 10240 in
    // bytes.
    EXPECT_EQ(expand("%[%s]LU %[%s]LD"), "7.0MiB 10240.0B");
    EXPECT_STREQ(cc.field[5], "7.0MiB");
}

struct hrsize_case {
    const char* in;
    const char* want;
};

// Boundary pairs: 10240 stays in bytes while 10241 becomes KiB, and values one byte over 2 GiB and
// 2 TiB take the larger unit.
const hrsize_case hrsize_cases[] = {
    {"7864320", "7.0MiB"},       {"1572864", "1536.0KiB"}, {"10240", "10240.0B"},
    {"10241", "10.0KiB"},        {"5242880", "5120.0KiB"}, {"2147483649", "2.0GiB"},
    {"2199023255553", "2.0TiB"}, {"0", "0.0B"},
};

TEST(CookieFormatters, HumanSizes)
{
    for (const auto& c : hrsize_cases) {
        SCOPED_TRACE(c.in);
        char text[32];
        qv_strcpy(text, c.in, sizeof(text));
        // Called with 0 as the last argument, hrsize returns the readable text and leaves its
        // input as it was, as checked next.
        EXPECT_STREQ(hrsize(text, sizeof(text), 0), c.want);
        EXPECT_STREQ(text, c.in);
    }
}

// Each age with what it reads one second later: the clock may step between
// the test's reading and the formatter's.
struct age_case {
    // Seconds before now, then each formatter's text at that age and one second later. For
    // example, 59 seconds reads "0 minutes", but 60 reads "1 minute". pid_hms_format does not wrap
    // hours at 24, so 90061 seconds is "25:01:01".
    long long ago;
    const char* ll;
    const char* ll_later;
    const char* pid;
    const char* pid_later;
};

const age_case age_cases[] = {
    {90061, "1 day, 1 hour, 1 minute", "1 day, 1 hour, 1 minute", "25:01:01", "25:01:02"},
    {59, "0 minutes", "1 minute", "   00:59", "   01:00"},
    {3599, "59 minutes", "1 hour, 0 minutes", "   59:59", "01:00:00"},
    {2 * 86400 + 2 * 3600 + 120, "2 days, 2 hours, 2 minutes", "2 days, 2 hours, 2 minutes", "50:02:00",
     "50:02:01"},
};

TEST(CookieFormatters, AgesOfStoredTimes)
{
    // Stored times carry the correction, so it cancels out.
    zonecorr = 7200;
    for (const auto& c : age_cases) {
        SCOPED_TRACE(c.ll);
        time_t before = time(nullptr) + zonecorr;
        std::string ll = ll_hms_format(before - c.ago);
        std::string pid = pid_hms_format(before - c.ago);
        // Only when the clock moved during the calls is the one-second-later text accepted.
        bool stepped = time(nullptr) + zonecorr != before;
        EXPECT_TRUE(ll == c.ll || (stepped && ll == c.ll_later)) << ll;
        EXPECT_TRUE(pid == c.pid || (stepped && pid == c.pid_later)) << pid;
    }
    zonecorr = 0;
}

TEST(CookieFormatters, DisplayValues)
{
    EXPECT_FLOAT_EQ(calc_display_val(1572864, 0), 1572864.0f);
    EXPECT_FLOAT_EQ(calc_display_val(1572864, 1), 1536.0f);
    EXPECT_FLOAT_EQ(calc_display_val(1572864, 2), 1.5f);
    // (1572864+1023)/1024 drops the remainder, to 1536; then 1536/1024 gives 1.5.
    EXPECT_FLOAT_EQ(calc_display_val(1572864 + 1023, 2), 1.5f);   // whole steps drop the rest
    EXPECT_FLOAT_EQ(calc_display_val_signed(-1572864, 2), -1.5f);
    // -1048575 becomes -1023 in the first step, and that divided by 1024 is -0.9990234375.
    EXPECT_FLOAT_EQ(calc_display_val_signed(-1023 * 1024 - 1023, 2), -0.9990234375f);
}

TEST_F(Cookies, LogoutEndsTheConnectionAfterWhatCameBefore)
{
    char out[1024];
    // LOGOUT sends the text before it as a continued line and the goodbye string as the final one,
    // then ends the process with 0, so "never" is not sent.
    EXPECT_EXIT(cookiefmt(221, "Bye %[%s]Iu %LOGOUT never", out, sizeof(out), nullptr),
                ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(received(), "221- Bye alice \r\n" + numbered(221, str::goodbye));

    // The logout shut the socket down, so a fresh pair is needed for the second check.
    reconnect();
    EXPECT_EXIT(cookiefmt(221, "%LOGOUT", out, sizeof(out), nullptr), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(received(), numbered(221, str::goodbye));
}

TEST_F(Cookies, TemplatesAreCachedLineByLine)
{
    std::string longline(300, 'x');
    // Blank lines are dropped, the "\r" of a CRLF line is kept, a 300-character line is cut to
    // 254, and a last line without a newline still counts.
    write_file("text/cache.body", "first %[%s]Iu\n\n\nsecond\r\n" + longline + "\nlast");
    EXPECT_EQ(readcookies("cache.body"), 1);
    std::vector<std::string> lines;
    cookie_line* cursor = nullptr;
    while (cookie_line* l = getacookie("cache.body", &cursor))
        lines.push_back(l->text);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "first %[%s]Iu");
    EXPECT_EQ(lines[1], "second\r");
    EXPECT_EQ(lines[2], std::string(254, 'x'));
    EXPECT_EQ(lines[3], "last");

    // A file that is missing or empty becomes one line saying so.
    write_file("text/empty.body", "");
    for (const char* name : {"missing.body", "empty.body"}) {
        SCOPED_TRACE(name);
        // A missing or empty template still reports 1 and is cached as a single "Can't read" line.
        EXPECT_EQ(readcookies(name), 1);
        cursor = nullptr;
        cookie_line* l = getacookie(name, &cursor);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(std::string(l->text), std::string("Can't read ") + name);
        EXPECT_EQ(getacookie(name, &cursor), nullptr);
    }
}

TEST_F(Cookies, BuiltInStatisticsLineByRatio)
{
    // No "statline.txt" is cached in this process: the built-in line.
    free_space = 100;
    // Sizes at sizeindex 1: 1536.0 up, 2.0 down and 2.0 credits. A last argument of 0 ends the
    // reply with a final line.
    send_statline(226, 0);
    EXPECT_EQ(received(), "226 [>>1536.0MB][<<2.0MB][Credits:2.0MB][Speed:0.00K/s][Free:100MB]\r\n");
    uf.sections[0].ratio = 0;
    // Ratio 0 replaces the credits with "Unlimited", and a last argument of 1 makes the line a
    // continued one.
    send_statline(226, 1);
    EXPECT_EQ(received(), "226- [>>1536.0MB][<<2.0MB][Unlimited][Speed:0.00K/s][Free:100MB]\r\n");
}

} // namespace

namespace {

// With a "statline.txt" template each of its lines is one reply line, the
// last final. The cache lives as long as the process, so the template is
// loaded in a child of its own.
TEST_F(Cookies, StatisticsLineFromItsTemplate)
{
    // The blank line is dropped, so the template gives two reply lines.
    write_file("text/statline.txt", "up %[%.1f]IG%[%s]Y\n\nfor %[%s]Iu\n");
    EXPECT_EXIT(
        {
            readcookies("statline.txt");
            send_statline(226, 0);
            send_statline(226, 1);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // With 0 the last line is final ("226 for alice"); with 1 every line is continued. The child
    // wrote them on the shared connection, and the parent reads them from its end.
    EXPECT_EQ(received(), "226- up 1536.0MiB\r\n226 for alice\r\n226- up 1536.0MiB\r\n226- for alice\r\n");
}

} // namespace
