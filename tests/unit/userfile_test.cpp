// User files as the daemon's processes and the site's operator meet them:
// their text, their lock and their rewrite.
#include "accounts/userfile.h"

#include "account_files.h"
#include "accounts/password.h"
#include "child_process.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Adds nothing to AccountFiles; the cases below use its helpers (sections, write_file, read_file,
// error_log, exists, dir) under this name.
class UserFiles : public AccountFiles {};

// Every field set apart from its default, the masks and group slots among them.
void fill_record(userfile* u, int sections)
{
    // Cleared before anything is set, so every field left alone and every padding byte match what
    // the reader's record holds; the byte comparison in record_bytes depends on this.
    clear_user_struct(u);
    strcpy(u->name, "joe");
    u->allotment_section = 2;
    u->wkly_allotment = 5000000000ULL;
    u->idle_time = 900;
    u->max_dlspeed = 3000000000ULL;
    u->max_ulspeed = 250000;
    u->timeframe[0] = 22;
    u->timeframe[1] = 6;
    strcpy(u->flags, "13A");
    strcpy(u->tagline, "a tag line");
    strcpy(u->startup_dir, "/site/incoming");
    u->added_time = 1700000000;
    u->expires = 1900000000;
    strcpy(u->added_by, "admin");
    u->num_logins[0] = 3;
    u->num_logins[1] = 2;
    for (int s = 0; s < sections; ++s) {
        section_stats& x = u->sections[s];
        // k is 1000, 2000 and 3000 for sections 0 to 2, so every section's numbers differ. Credits
        // become 10,000,000,000 (past 32 bits), then -2000, then 30,000,000,000. Ratios become 0,
        // 1 and -1.
        int64_t k = (s + 1) * 1000;
        x.credits = s == 1 ? -k : k * 10000000;
        x.ratio = static_cast<int16_t>(s == 2 ? -1 : s);
        // All eight transfer blocks of a section, in the order the writer emits its ALLUP to
        // MONTHDN lines. Adding b keeps each block distinct: for section 0, block 7 gets 1007
        // files, 5,000,000,007 bytes and 7007 seconds.
        xfer_stats* blocks[] = {&x.allup, &x.alldn, &x.wkup, &x.wkdn, &x.dayup, &x.daydn, &x.monthup, &x.monthdn};
        for (int b = 0; b < 8; ++b) {
            blocks[b]->files = static_cast<uint32_t>(k + b);
            blocks[b]->amount = static_cast<uint64_t>(k) * 5000000 + b;
            blocks[b]->seconds = static_cast<uint64_t>(k) * 7 + b;
        }
        x.nuke_last = 1600000000 + k;
        x.nuke_count = static_cast<uint32_t>(k / 100);
        x.nuke_amount = static_cast<uint64_t>(k) * 3000000;
    }
    u->login_count = 77;
    u->last_login = time(nullptr) + zonecorr;   // today, so the time online is kept
    u->time_limit = 120;
    u->time_on_today = 3600;
    const char* groups[] = {"staff", "crew", "misc"};
    for (int i = 0; i < 3; ++i) {
        strcpy(u->groups[i], groups[i]);
        // Gives flags 1, 0, 1, so both values of the group-admin flag make a round trip.
        u->group_gadmin[i] = static_cast<int16_t>(i != 1);
    }
    strcpy(u->private_groups[0], "inner");
    strcpy(u->private_groups[1], "circle");
    strcpy(u->comment, "the comment");
    u->max_sim_down = 4;
    u->max_sim_up = 5;
    // tail always points at the link to fill next, so the masks stay in written order. calloc
    // leaves each new node's next null, which ends the list after the third mask.
    user_ip** tail = &u->ip_list;
    // An address mask, a host mask and an IPv6 address mask. The reader is expected to keep each
    // one, along with its kind.
    for (auto [text, kind] : {std::pair{"*@10.0.0.*", USER_IP_ADDRESS}, std::pair{"id@*.example.org", USER_IP_HOST},
                              std::pair{"*@::1", USER_IP_ADDRESS}}) {
        auto* ip = static_cast<user_ip*>(calloc(1, sizeof(user_ip)));
        strcpy(ip->text, text);
        ip->kind = kind;
        *tail = ip;
        tail = &ip->next;
    }
}

// The record's bytes with the list pointer left out: clear_user_struct zeroes
// padding too, so equal records compare equal.
std::string record_bytes(const userfile& u)
{
    userfile copy;
    memcpy(&copy, &u, sizeof(copy));
    // The loaded record's list sits at other addresses than the original's, so the pointer is
    // blanked. The masks themselves are compared through masks().
    copy.ip_list = nullptr;
    return std::string(reinterpret_cast<const char*>(&copy), sizeof(copy));
}

// Renders the list as one "kind:text" line per mask, in list order; an empty list gives "". In the
// reader cases, a DNS line shows kind 1 and an IP line kind 0.
std::string masks(const userfile& u)
{
    std::string out;
    for (const user_ip* ip = u.ip_list; ip; ip = ip->next)
        out += std::to_string(ip->kind) + ":" + ip->text + "\n";
    return out;
}

TEST_F(UserFiles, AFullRecordWithThreeSectionsReadsBackFieldForField)
{
    // Three sections are configured, so the writer emits three columns on each per-section line
    // and the reader takes all three back.
    sections(3);
    userfile rec{};
    fill_record(&rec, 3);
    ASSERT_EQ(update_user(&rec), 0);
    ASSERT_EQ(load_userfile("joe"), 0) << error_log();
    rec.stored_sections = 3;   // the reader notes the columns it found
    // Compared as a boolean, so a failure prints the file as written instead of the record's raw
    // bytes.
    EXPECT_TRUE(record_bytes(ug) == record_bytes(rec)) << read_file("users/joe");
    EXPECT_EQ(masks(ug), masks(rec));
    EXPECT_EQ(error_log(), "");
    // Releases what the record holds, including the three masks that fill_record allocated.
    clear_user_struct(&rec);
}

TEST_F(UserFiles, WritesItsLinesInOrderWithOneGroupPerSection)
{
    // Two sections: each per-section line ends in two columns.
    sections(2);
    userfile rec{};
    clear_user_struct(&rec);
    strcpy(rec.name, "ann");
    rec.allotment_section = 1;
    rec.wkly_allotment = 300;
    rec.sections[0].credits = -5;
    rec.sections[1].alldn = {2, 4096, 9};
    rec.sections[1].nuke_count = 1;
    strcpy(rec.groups[0], "staff");
    rec.group_gadmin[0] = 1;
    strcpy(rec.groups[2], "unseen");         // after an empty slot: not written
    strcpy(rec.private_groups[0], "inner");
    auto* ip = static_cast<user_ip*>(calloc(1, sizeof(user_ip)));
    strcpy(ip->text, "*@127.0.0.1");
    rec.ip_list = ip;
    ASSERT_EQ(update_user(&rec), 0);
    // Per-section lines give their values section after section. ALLDN carries files, amount and
    // seconds, so section 1's {2, 4096, 9} are its fourth to sixth numbers. NUKE carries last,
    // count and amount, so the count of 1 is its fifth number. GROUP's second word is the admin
    // flag.
    EXPECT_EQ(read_file("users/ann"),
              "USER ann\n"
              "GENERAL 1,300 -1 0 0\n"
              "LOGINS 1 0 -1 -1\n"
              "TIMEFRAME 0 0\n"
              "FLAGS \n"
              "TAGLINE No TagLine Set\n"
              "DIR /\n"
              "ADDED 0 \n"
              "EXPIRES 0\n"
              "CREDITS -5 0 \n"
              "RATIO 3 -1 \n"
              "ALLUP 0 0 0 0 0 0 \n"
              "ALLDN 0 0 0 2 4096 9 \n"
              "WKUP 0 0 0 0 0 0 \n"
              "WKDN 0 0 0 0 0 0 \n"
              "DAYUP 0 0 0 0 0 0 \n"
              "DAYDN 0 0 0 0 0 0 \n"
              "MONTHUP 0 0 0 0 0 0 \n"
              "MONTHDN 0 0 0 0 0 0 \n"
              "NUKE 0 0 0 0 1 0 \n"
              "TIME 0 0 0 0\n"
              "GROUP staff 1\n"
              "PRIVATE inner\n"
              "IP *@127.0.0.1\n");
    struct stat st;
    ASSERT_EQ(stat((dir + "/users/ann").c_str(), &st), 0);
    // A newly made user file gets mode 0644.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    clear_user_struct(&rec);
}

// One reader case: file text to write as users/joe, and checks to run on ug once it has loaded.
struct read_case {
    const char* what;
    std::string text;
    std::function<void(const userfile&)> check;
};

TEST_F(UserFiles, ReaderRules)
{
    sections(2);
    // Matches the day reckoning fill_record uses, including zonecorr. other_day lies three days
    // back, so TIME's last field must be dropped for it.
    const time_t today = time(nullptr) + zonecorr;
    const std::string today_text = std::to_string(today);
    const std::string other_day = std::to_string(today - 3 * 86400);
    const read_case cases[] = {
        {"allotment with a section", "GENERAL 5,0x10 60 010 7\n",
         [](const userfile& u) {
             EXPECT_EQ(u.allotment_section, 5);
             EXPECT_EQ(u.wkly_allotment, 16u);
             EXPECT_EQ(u.idle_time, 60);
             EXPECT_EQ(u.max_dlspeed, 8u);   // a leading 0 reads octal
             EXPECT_EQ(u.max_ulspeed, 7u);
         }},
        {"allotment alone", "GENERAL 0x20\n",
         [](const userfile& u) {
             EXPECT_EQ(u.allotment_section, 0);
             EXPECT_EQ(u.wkly_allotment, 32u);
             EXPECT_EQ(u.idle_time, -1);
         }},
        // Columns of sections the configuration does not name are kept
        // for the writer.
        {"more values than sections", "CREDITS 1 2 3 4\nRATIO 0 5 6\n",
         [](const userfile& u) {
             EXPECT_EQ(u.sections[0].credits, 1);
             EXPECT_EQ(u.sections[1].credits, 2);
             EXPECT_EQ(u.sections[2].credits, 3);
             EXPECT_EQ(u.sections[3].credits, 4);
             EXPECT_EQ(u.sections[1].ratio, 5);
             EXPECT_EQ(u.sections[2].ratio, 6);
             // RATIO gave only three values, so the fourth column keeps the -1 a missing ratio
             // gets. stored_sections still counts the four CREDITS columns, even though only two
             // sections are configured.
             EXPECT_EQ(u.sections[3].ratio, -1);
             EXPECT_EQ(u.stored_sections, 4);
         }},
        {"fewer values than sections", "ALLUP 4 100\nRATIO 1\n",
         [](const userfile& u) {
             EXPECT_EQ(u.sections[0].allup.files, 4u);
             EXPECT_EQ(u.sections[0].allup.amount, 100u);
             EXPECT_EQ(u.sections[0].allup.seconds, 0u);
             EXPECT_EQ(u.sections[1].allup.files, 0u);
             EXPECT_EQ(u.sections[0].ratio, 1);
             EXPECT_EQ(u.sections[1].ratio, -1);
         }},
        {"time online of today", "TIME 3 " + today_text + " 10 500\n",
         [](const userfile& u) {
             EXPECT_EQ(u.login_count, 3);
             EXPECT_EQ(u.time_limit, 10);
             EXPECT_EQ(u.time_on_today, 500);
         }},
        {"time online of another day", "TIME 3 " + other_day + " 10 500\n",
         [](const userfile& u) { EXPECT_EQ(u.time_on_today, 0); }},
        {"time online missing", "TIME 3 " + today_text + " 10\n",
         [](const userfile& u) { EXPECT_EQ(u.time_on_today, 0); }},
        {"an eleventh group", "GROUP g1 1\nGROUP g2\nGROUP g3\nGROUP g4\nGROUP g5\nGROUP g6\nGROUP g7\n"
                              "GROUP g8\nGROUP g9\nGROUP g10 1\nGROUP g11 1\nPRIVATE p1\n",
         [](const userfile& u) {
             EXPECT_STREQ(u.groups[0], "g1");
             EXPECT_EQ(u.group_gadmin[0], 1);
             EXPECT_EQ(u.group_gadmin[1], 0);
             EXPECT_STREQ(u.groups[9], "g10");
             EXPECT_EQ(u.group_gadmin[9], 1);
             EXPECT_STREQ(u.private_groups[0], "p1");
         }},
        {"texts take the rest of the line", "USER  an   old\tcomment  # not this\nTAGLINE\tsay  hi\n",
         [](const userfile& u) {
             EXPECT_STREQ(u.comment, "an old comment");
             EXPECT_STREQ(u.tagline, "say hi");
         }},
        {"values are words", "  FLAGS 1A extra\nDIR /x y\nADDED 5\nEXPIRES 9z\n",
         [](const userfile& u) {
             EXPECT_STREQ(u.flags, "1A");
             EXPECT_STREQ(u.startup_dir, "/x");
             EXPECT_EQ(u.added_time, 5);
             EXPECT_STREQ(u.added_by, "");
             EXPECT_EQ(u.expires, 9);
         }},
        {"masks in file order", "DNS x@host\nIP @bad\nIP nobody\nIP *@1.2.3.4\n",
         [](const userfile& u) { EXPECT_EQ(masks(u), "1:x@host\n0:*@1.2.3.4\n"); }},
        // A first address mask "!<path>" names a mask file and needs no "@".
        {"a mask file first", "IP !/etc/masks\nIP *@1.2.3.4\n",
         [](const userfile& u) { EXPECT_EQ(masks(u), "0:!/etc/masks\n0:*@1.2.3.4\n"); }},
        {"a mask file elsewhere", "IP *@1.2.3.4\nIP !/etc/later\n",
         [](const userfile& u) { EXPECT_EQ(masks(u), "0:*@1.2.3.4\n"); }},
        {"a mask file as host mask or without a path", "DNS !/etc/hosts\nIP !\nIP !/etc/masks\n",
         [](const userfile& u) { EXPECT_EQ(masks(u), "0:!/etc/masks\n"); }},
        {"unknown and empty keywords", "FOO 1\nLOGINS\nLOGINS 4 1\n#GROUP hidden\n",
         [](const userfile& u) {
             EXPECT_EQ(u.num_logins[0], 4);
             EXPECT_EQ(u.num_logins[1], 1);
             EXPECT_EQ(u.max_sim_down, -1);
             EXPECT_STREQ(u.groups[0], "");
         }},
    };
    // Each case writes its own file and reloads, so nothing carries over from the case before.
    // ug.name comes from the name asked for, since no case has a name line.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file("users/joe", c.text);
        ASSERT_EQ(load_userfile("joe"), 0);
        EXPECT_STREQ(ug.name, "joe");
        c.check(ug);
    }
    // The error log accumulates across all cases, so both rejections from the mask case are still
    // in it at this point.
    EXPECT_NE(error_log().find("Found an invalid IP or DNS entry while loading userfile for joe: @bad"),
              std::string::npos);
    EXPECT_NE(error_log().find("Found an invalid IP or DNS entry while loading userfile for joe: nobody"),
              std::string::npos);
}

// The writer puts the user's name into an empty comment, so after the reload the comment is "joe".
TEST_F(UserFiles, AnEmptyCommentIsWrittenAsTheName)
{
    userfile rec{};
    clear_user_struct(&rec);
    strcpy(rec.name, "joe");
    ASSERT_EQ(update_user(&rec), 0);
    ASSERT_EQ(load_userfile("joe"), 0);
    EXPECT_STREQ(ug.comment, "joe");
}

// A file another tool wrote with values beyond the record's fields: each is
// cut or skipped with an error-log line, and the rest still loads.
TEST_F(UserFiles, OverlongValuesAreCutOrSkipped)
{
    // 100 characters overflow every text field here. The IP mask is 302 characters and the keyword
    // 40, and both are skipped.
    std::string long_text(100, 't');
    write_file("users/joe", "TAGLINE " + long_text + "\nUSER " + long_text + "\nFLAGS " + long_text +
                                "\nDIR /" + long_text + "\nADDED 1 " + long_text + "\nGROUP " + long_text +
                                " 1\nGROUP staff\nPRIVATE " + long_text + "\nIP *@" + std::string(300, '1') +
                                "\n" + std::string(40, 'K') + " 1\nEXPIRES 7\n");
    ASSERT_EQ(load_userfile("joe"), 0);
    // Worked limits: the tagline keeps 63 characters and the comment and flags 49 each. The
    // directory keeps 64 ("/" plus 63 t's) and added_by 23.
    EXPECT_EQ(std::string(ug.tagline), long_text.substr(0, 63));
    EXPECT_EQ(std::string(ug.comment), long_text.substr(0, 49));
    EXPECT_EQ(std::string(ug.flags), long_text.substr(0, 49));
    EXPECT_EQ(strlen(ug.startup_dir), 64u);
    EXPECT_EQ(strlen(ug.added_by), 23u);
    EXPECT_STREQ(ug.groups[0], "staff");      // a cut name would be another group
    // The overlong GROUP line was skipped together with its flag, so staff takes slot 0 with flag
    // 0.
    EXPECT_EQ(ug.group_gadmin[0], 0);
    EXPECT_STREQ(ug.private_groups[0], "");
    EXPECT_EQ(ug.ip_list, nullptr);
    // The line after the overlong keyword is still read.
    EXPECT_EQ(ug.expires, 7);
    std::string log = error_log();
    for (const char* what : {"TAGLINE value cut", "USER value cut", "FLAGS value cut", "DIR value cut",
                             "ADDED value cut", "overlong GROUP name skipped", "overlong PRIVATE name skipped",
                             "overlong IP or DNS entry skipped", "overlong keyword skipped"}) {
        SCOPED_TRACE(what);
        EXPECT_NE(log.find(what), std::string::npos);
    }

    // A name that does not fit the record is refused: a cut one would be written back as another user.
    std::string long_name(30, 'n');
    write_file("users/" + long_name, "FLAGS 1\n");
    // A 30-character name is refused outright, and the load returns 1.
    EXPECT_EQ(load_userfile(long_name.c_str()), 1);
}

TEST_F(UserFiles, FilesThatCannotBeLoaded)
{
    // Each case gives whether users/joe exists, its exact bytes, and the error-log text expected
    // for it.
    const struct {
        bool present;
        std::string text;
        const char* logged;
    } cases[] = {
        {false, "", "Err: Userfile for joe could not be opened."},
        {true, "", "Err: Userfile for joe is null size."},
        {true, std::string("\0FLAGS 1\n", 9), "Err: Userfile for joe has zero pointer to buff"},
        {true, "FLAGS 18\n", "Err : tried to load userfile for \"joe\" with both anonymous and siteop"},
        {true, "FLAGS 82\n", "Err : tried to load userfile for \"joe\" with both anonymous and siteop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        // Removing the file and the log first means each case sees only its own file and its own
        // log line.
        std::filesystem::remove(dir + "/users/joe");
        std::filesystem::remove(dir + "/logs/error.log");
        if (c.present) {
            // Written by byte count, so the empty text and the leading NUL byte reach the file
            // exactly.
            FILE* f = fopen((dir + "/users/joe").c_str(), "w");
            ASSERT_NE(f, nullptr);
            fwrite(c.text.data(), 1, c.text.size(), f);
            fclose(f);
        }
        EXPECT_EQ(load_userfile("joe"), 1);
        EXPECT_NE(error_log().find(c.logged), std::string::npos) << error_log();
    }
}

TEST_F(UserFiles, RewriteKeepsOwnerAndAtLeastMode644)
{
    const struct {
        mode_t before;
        mode_t after;
        bool logged;
    } cases[] = {
        {0600, 0644, true},
        {0755, 0755, false},
        {0644, 0644, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        std::string path = write_file("users/joe", "FLAGS 3\n");
        std::filesystem::remove(dir + "/logs/error.log");
        ASSERT_EQ(chmod(path.c_str(), c.before), 0);
        // The owner and group are odd ids. The rewrite must keep them, even when the file is
        // replaced.
        ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
        ASSERT_EQ(load_userfile("joe"), 0);
        ASSERT_EQ(update_user(&ug), 0);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.after);
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
        char line[256];
        // The logged mode is printed in octal, for example "were 600".
        snprintf(line, sizeof(line), "Permissions on userfile %s were %o instead of 644 or better", path.c_str(),
                 static_cast<unsigned>(c.before));
        EXPECT_EQ(error_log().find(line) != std::string::npos, c.logged) << error_log();
    }
}

// The old file stays whole and the lock is released whatever step fails:
// the new file cannot be made, or the disk takes less than the whole text.
TEST_F(UserFiles, AFailedRewriteLeavesTheOldFileWhole)
{
    const std::string old_text = "USER old\nFLAGS 3\nTAGLINE kept as it was\n";
    const struct {
        const char* what;
        // A child runs each failing rewrite, so signal and setrlimit change only that child, and
        // its exit status carries update_user's result.
        std::function<int()> rewrite;     // runs in a child of its own; update_user's result
        const char* logged;               // null: not looked for
    } cases[] = {
        {"a directory where the new file goes",
         [this] {
             // getpid runs in the child here, so the directory takes the name joe.<pid> that the
             // rewrite uses for its new file. The directory stays afterwards, which is why the
             // loop below lets directories pass.
             std::filesystem::create_directory(dir + "/users/joe." + std::to_string(getpid()));
             return update_user(&ug);
         },
         "Unable to create userfile"},
        {"a file-size limit below the text",
         [] {
             // With SIGXFSZ ignored, a write past the 16-byte limit fails with an error and does
             // not kill the child. The old text is 40 bytes.
             signal(SIGXFSZ, SIG_IGN);
             struct rlimit small = {16, 16};
             setrlimit(RLIMIT_FSIZE, &small);
             return update_user(&ug);
         },
         nullptr},                        // the error log is under the same limit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = write_file("users/joe", old_text);
        ASSERT_EQ(lockload_userfile("joe"), 0);
        // A changed tagline makes the new text differ, so a partial write would show up in the
        // file.
        qv_strcpy(ug.tagline, "never written", sizeof(ug.tagline));
        child_result r = run_in_child([&c] { _exit(c.rewrite()); }, 60);
        EXPECT_EQ(exit_status(r), 1);
        EXPECT_EQ(read_file("users/joe"), old_text);
        EXPECT_FALSE(exists("users/joe.lock"));
        // Only joe and directories may remain: no half-written joe.<pid> is left behind.
        for (const auto& e : std::filesystem::directory_iterator(dir + "/users"))
            EXPECT_TRUE(e.is_directory() || e.path().filename() == "joe") << e.path();
        if (c.logged) {
            EXPECT_NE(error_log().find(c.logged), std::string::npos) << error_log();
        }
    }
}

// A record written back under the lock it was loaded under, in a text of
// the same length, changes the file's own bytes; the file is replaced whole
// as before when its mode is to be mended, or when it no longer holds the
// text loaded (a hand edit takes no lock), whose record then wins whole.
TEST_F(UserFiles, ARewriteThatKeepsTheLengthChangesTheFileItself)
{
    const struct {
        const char* what;
        mode_t mode;
        bool hand_edit;               // FLAGS 3 made FLAGS 4 on disk after the load
        bool same_file;
        bool logged;
    } cases[] = {
        {"as loaded", 0644, false, true, false},
        {"a mode below 644", 0600, false, false, true},
        {"edited by hand since the load", 0644, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = write_file("users/joe", "FLAGS 3\nTAGLINE first\n");
        ASSERT_EQ(lockload_userfile("joe"), 0);
        ASSERT_EQ(update_user(&ug), 0);   // now in the writer's own form
        // Cleared only after the first rewrite, so just the second rewrite's permission line is
        // counted.
        std::filesystem::remove(dir + "/logs/error.log");
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        ASSERT_EQ(lockload_userfile("joe"), 0);
        if (c.hand_edit) {
            std::string text = read_file("users/joe");
            size_t at = text.find("FLAGS 3");
            ASSERT_NE(at, std::string::npos) << text;
            int fd = open(path.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            // Overwrites the same seven bytes in place, so the length stays but the text on disk
            // no longer matches what was loaded.
            ASSERT_EQ(pwrite(fd, "FLAGS 4", 7, static_cast<off_t>(at)), 7);
            close(fd);
        }
        struct stat before, after;
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        qv_strcpy(ug.tagline, "again", sizeof(ug.tagline));
        ASSERT_EQ(update_user(&ug), 0);
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        // The inode shows whether the file was changed in place or replaced by a new one.
        EXPECT_EQ(after.st_ino == before.st_ino, c.same_file);
        EXPECT_EQ(after.st_mode & 07777, 0644u);
        EXPECT_FALSE(exists("users/joe.lock"));
        ASSERT_EQ(load_userfile("joe"), 0);
        EXPECT_STREQ(ug.tagline, "again");
        // Even after the hand edit the flags read 3: the record held in memory replaced the file
        // whole.
        EXPECT_STREQ(ug.flags, "3");
        EXPECT_EQ(error_log().find("Permissions on userfile") != std::string::npos, c.logged) << error_log();
    }
}

TEST_F(UserFiles, APathThatIsNoRegularFileIsNotReplaced)
{
    std::filesystem::create_directory(dir + "/users/joe");
    clear_user_struct(&ug);
    strcpy(ug.name, "joe");
    // Takes the lock directly, because a directory cannot be locked through lock_userfile, as the
    // last case shows.
    ASSERT_EQ(take_pid_lock((dir + "/users/joe.lock").c_str(), "", "joe"), 0);
    // The rewrite refuses the directory, returns 1 and still releases the lock.
    EXPECT_EQ(update_user(&ug), 1);
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/users/joe"));
    EXPECT_FALSE(exists("users/joe.lock"));
    EXPECT_NE(error_log().find("Error: userfile " + dir + "/users/joe is not a regular file"), std::string::npos);
}

TEST_F(UserFiles, AMaskFileLineIsWrittenBack)
{
    write_file("users/joe", "IP !/etc/masks\nIP *@1.2.3.4\n");
    ASSERT_EQ(lockload_userfile("joe"), 0);
    ASSERT_EQ(update_user(&ug), 0);
    std::string text = read_file("users/joe");
    // Only the mask lines are looked for; the other lines come out in the writer's form.
    EXPECT_NE(text.find("IP !/etc/masks\nIP *@1.2.3.4\n"), std::string::npos) << text;
}

TEST_F(UserFiles, TheLoggedInUsersRecordFollowsHisFile)
{
    write_file("users/joe", "TAGLINE first\n");
    // uf holds the logged-in user's record. Its name decides which loads and rewrites of ug are
    // copied into it.
    strcpy(uf.name, "joe");
    ASSERT_EQ(lockload_userfile("joe"), 0);
    EXPECT_STREQ(uf.tagline, "first");
    strcpy(ug.tagline, "second");
    ASSERT_EQ(update_user(&ug), 0);
    EXPECT_STREQ(uf.tagline, "second");

    // Another user's record leaves uf alone.
    write_file("users/bob", "TAGLINE bob's\n");
    ASSERT_EQ(load_userfile("bob"), 0);
    // Loading bob's file into ug leaves uf unchanged.
    EXPECT_STREQ(uf.tagline, "second");
}

TEST_F(UserFiles, TheAnonymousAccountsFileIsNeverWritten)
{
    write_file("users/guest", "FLAGS 8\n");
    strcpy(uf.name, "guest");
    ASSERT_EQ(lockload_userfile("guest"), 0);
    // Flag 8 marks the anonymous account.
    EXPECT_STREQ(uf.flags, "8");
    strcpy(ug.tagline, "changed");
    // The rewrite reports success but writes nothing, and still releases the lock the load took.
    EXPECT_EQ(update_user(&ug), 0);
    EXPECT_EQ(read_file("users/guest"), "FLAGS 8\n");
    EXPECT_FALSE(exists("users/guest.lock"));
}

// A name, the walk argument passed to invaliduser, and the code it must return.
struct invalid_case {
    const char* name;
    int walk;
    int want;
};

TEST_F(UserFiles, InvalidUserNames)
{
    // The files and directories that give the cases something to find: the valid names, reserved
    // names that exist anyway, a directory, and two files with special owners.
    write_file("users/joe", "");
    write_file("users/joe.0", "");
    write_file("users/name.lock", "");
    write_file("users/Default.user", "");
    write_file("users/joe.12", "");
    std::filesystem::create_directory(dir + "/users/dir");
    std::string hidden = write_file("users/hidden", "");
    // hidden has both uid and gid set to HIDDEN_USERFILE_ID; half has only the uid.
    ASSERT_EQ(chown(hidden.c_str(), HIDDEN_USERFILE_ID, HIDDEN_USERFILE_ID), 0);
    std::string half = write_file("users/half", "");
    ASSERT_EQ(chown(half.c_str(), HIDDEN_USERFILE_ID, 0), 0);
    const invalid_case cases[] = {
        {"joe", 0, 0},           {"joe.0", 0, 0},         {"name.lock", 0, 2},      {"NAME.LOCK", 0, 2},
        {"Default.user", 0, 2},  {"default.staff", 0, 2}, {"joe.12", 0, 2},         {".", 0, 2},
        {"..", 0, 2},            {"a/b", 0, 1},           {"../users/joe", 0, 1},   {"x:y", 0, 1},
        {"x!y", 0, 1},           {"nobody", 0, 4},        {"nobody.0", 0, 4},       {"dir", 0, 5},
        {"hidden", 1, 3},        {"hidden", 0, 0},        {"half", 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " walk " + std::to_string(c.walk));
        EXPECT_EQ(invaliduser(c.name, c.walk), c.want);
    }
}

TEST_F(UserFiles, TemplatesSetTheHomeOfTheNextAccount)
{
    const struct {
        const char* line;
        const char* want;
    } cases[] = {
        {"HOMEDIR /site/$qvuser/incoming\n", "/site/bob/incoming"},
        {"HOMEDIR /home/$qvuserx\n", "/home/bob"},
        {"HOMEDIR /home/$qvuserx/y/z\n", "/home/bob/y/z"},
        {"HOMEDIR /plain\n", "/plain"},
        {"FLAGS 3\n", ""},                // an earlier template's home does not stay
    };
    // The templates fill in this name.
    strcpy(newusername, "bob");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        write_file("users/default.user", c.line);
        ASSERT_EQ(load_userfile("default.user"), 0);
        // defhomedir follows the template's HOMEDIR line, with both $qvuser and $qvuserx replaced
        // by bob.
        EXPECT_STREQ(defhomedir, c.want);
    }
    // These are globals; they are reset so that later cases do not see them.
    newusername[0] = '\0';
    defhomedir[0] = '\0';
}

// Eight processes add one credit each, 200 times, under the lock: no update
// may be lost, and no live lock may be broken.
TEST_F(UserFiles, LockedUpdatesFromManyProcessesAreNeverLost)
{
    sections(1);
    write_file("users/joe", "CREDITS 0 \n");
    // Expect 8 × 200 = 1600 credits at the end.
    constexpr int processes = 8, rounds = 200;
    std::vector<child_process> children;
    for (int p = 0; p < processes; ++p) {
        children.push_back(start_child([] {
            for (int i = 0; i < rounds; ++i) {
                // Each round takes the lock before loading, so no other process can rewrite
                // between this load and the update. Exit codes 2 and 3 tell a lock or load failure
                // apart from a failed write.
                if (lock_userfile("joe") != 0 || load_userfile("joe") != 0)
                    _exit(2);
                ++ug.sections[0].credits;
                if (update_user(&ug) != 0)
                    _exit(3);
            }
            _exit(0);
        }));
    }
    for (const auto& c : children)
        EXPECT_EQ(exit_status(wait_child(c, 300)), 0);
    ASSERT_EQ(load_userfile("joe"), 0);
    EXPECT_EQ(ug.sections[0].credits, processes * rounds);
    EXPECT_FALSE(exists("users/joe.lock"));
    // Any forced unlock would mean a live holder's lock had been broken.
    EXPECT_EQ(error_log().find("Forcing unlock"), std::string::npos) << error_log();
}

// A lock whose holder died without releasing it is broken by the next
// locker at once, and the rewrite file the holder left goes with it.
TEST_F(UserFiles, TheLockOfADeadProcessIsBroken)
{
    write_file("users/joe", "FLAGS 3\n");
    // The child is reaped right away, so the pid written into the lock file belongs to no running
    // process.
    pid_t gone = start_child([] {}).pid;
    int status;
    ASSERT_EQ(waitpid(gone, &status, 0), gone);
    write_file("users/joe.lock", std::to_string(gone));
    // The rewrite file a holder leaves behind is named after its pid; the lock breaker removes it.
    write_file("users/joe." + std::to_string(gone), "USER half");

    EXPECT_EQ(lock_userfile("joe"), 0);
    // The lock file now holds the new holder's pid as text.
    EXPECT_EQ(read_file("users/joe.lock"), std::to_string(getpid()));
    EXPECT_FALSE(exists("users/joe." + std::to_string(gone)));
    EXPECT_NE(error_log().find(" --> WARNING: Forcing unlock for joe! <--- "), std::string::npos) << error_log();
    // Taken again by its holder, it is still his.
    EXPECT_EQ(lock_userfile("joe"), 0);
    unlock_userfile("joe");
    EXPECT_FALSE(exists("users/joe.lock"));
}

// Releasing is for the holder only: a lock another process took stays.
TEST_F(UserFiles, AnotherProcesssLockIsNotReleased)
{
    write_file("users/joe", "FLAGS 3\n");
    // Pid 1 always belongs to a live process other than this one, so the lock is not ours and is
    // not stale.
    write_file("users/joe.lock", "1");
    unlock_userfile("joe");
    EXPECT_EQ(read_file("users/joe.lock"), "1");
}

TEST_F(UserFiles, NoLockForANameThatIsNoUserFile)
{
    std::filesystem::create_directory(dir + "/users/dir");
    // A missing user, a directory, a path, a lock file's own name and ".." are all refused with 1,
    // and so is the lock-and-load call.
    for (const char* name : {"nobody", "dir", "a/b", "joe.lock", ".."}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(lock_userfile(name), 1);
        EXPECT_EQ(lockload_userfile(name), 1);
    }
}

} // namespace
