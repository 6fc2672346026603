// SITE NUKE and UNNUKE over a real tree in a temporary site: the directory
// afterwards, the nuke log and directory database records, the uploaders'
// user files, the bot script's arguments and the replies.
#include "control_session.h"

#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/sitecall.h"
#include "base/state.h"
#include "core/online.h"
#include "core/state.h"
#include "files/dirlog.h"
#include "files/state.h"
#include "site/nuke.h"
#include "site/nukelog.h"
#include "site/state.h"
#include "site_segments.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <vector>

namespace {

// Reads the whole file as bytes. A missing file gives an empty string, so snapshot and records_of
// treat an absent log or user file like an empty one.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Views a log as an array of fixed-size records. Integer division drops a trailing partial record:
// 2.5 records' worth of bytes gives two. The memcpy is skipped when nothing fits, so it never gets
// the null pointer an empty vector may return.
template <class R>
std::vector<R> records_of(const std::string& path)
{
    std::string bytes = slurp(path);
    std::vector<R> out(bytes.size() / sizeof(R));
    if (!out.empty())
        memcpy(out.data(), bytes.data(), out.size() * sizeof(R));
    return out;
}

// The uids match the bob and carol lines of the passwd file written in SetUp, and site_file gives
// files these owners, so the tests can check each uploader's charges by name.
constexpr unsigned BOB = 1002;
constexpr unsigned CAROL = 1003;

// A logged-in session as alice with the site's shared objects under a key
// of its own, a passwd file naming the uploaders and a bot script that
// records its arguments.
class NukeSite : public ControlSession {
protected:
    void SetUp() override
    {
        ControlSession::SetUp();
        if (HasFatalFailure())
            return;
        for (const char* sub : {"logs", "text", "users"})
            std::filesystem::create_directories(dir + "/" + sub);
        // The key is taken before site_config because the config text embeds it. init_shm and
        // attach_dirlog_cache run after that config, and TearDown releases the segments under the
        // same key.
        key = free_site_key();
        site_config("");
        logging_initialized = 1;
        init_shm();
        attach_dirlog_cache();
        // Maps the uids 1001 to 1003 to alice, bob and carol. pwd_path points at this file and is
        // cleared again in TearDown.
        write_file("passwd", "alice:x:1001:100::/site:/bin/false\n"
                             "bob:x:1002:100::/site:/bin/false\n"
                             "carol:x:1003:100::/site:/bin/false\n");
        qv_strcpy(pwd_path, (dir + "/passwd").c_str(), sizeof(pwd_path));
        botscript_all_characters = 0;
        bot_out = dir + "/bot.out";
        // The bot script appends each argument in brackets on a line of its own and then a "--"
        // line. Two calls leave "[NUKE]\n[path]\n--\n[UNNUKE]\n[path]\n--\n", which is how the
        // tests count calls and check their arguments.
        std::string script = write_file("bot.sh", "#!/bin/sh\nfor a; do printf '[%s]\\n' \"$a\"; done >> " +
                                                      bot_out + "\necho -- >> " + bot_out + "\n");
        chmod(script.c_str(), 0755);
        // Uses "%s" so a % in the temporary path is copied as text and not read as a format.
        snprintf(botscript_path, sizeof(botscript_path), "%s", script.c_str());
        nukelog = dir + "/logs/nukelog";
    }

    // Undoes every global SetUp or a test changed before the base teardown runs, so the next test
    // does not inherit the segments, the passwd path, queued nukes or the test bot script.
    void TearDown() override
    {
        release_site_segments(key);
        logging_initialized = 0;
        pwd_path[0] = '\0';
        free_nuke_queue();
        snprintf(botscript_path, sizeof(botscript_path), "/bin/botscript");
        ControlSession::TearDown();
    }

    // The rights of alice on the site and the nuke settings.
    void site_config(const std::string& more)
    {
        // The key goes in as hex. Whatever the test passes in more is appended after these lines,
        // and the result is loaded with config.
        char line[96];
        snprintf(line, sizeof(line), "ipc_key %x\nstat_section S0 /* no\n", static_cast<unsigned>(key));
        config(line + more);
    }

    // Grants nuke and unnuke on everything below the site. The refusal cases leave it out to test
    // the not-allowed replies.
    std::string rights() { return "nuke " + site + "/* *\nunnuke " + site + "/* *\n"; }

    // A user file with the upload ratio and credits of section 0.
    void write_user(const char* name, int ratio, int64_t credits, xfer_stats allup, xfer_stats dayup)
    {
        userfile rec{};
        clear_user_struct(&rec);
        qv_strcpy(rec.name, name, sizeof(rec.name));
        rec.sections[0].ratio = static_cast<int16_t>(ratio);
        rec.sections[0].credits = credits;
        rec.sections[0].allup = allup;
        rec.sections[0].dayup = dayup;
        // A failed save aborts the test, since every later check reads this user file back.
        ASSERT_EQ(update_user(&rec), 0);
        clear_user_struct(&rec);
    }

    // load_userfile fills the global ug, and the test keeps a copy of it. The copy's ip_list is
    // nulled so nothing the test holds points at what ug still owns.
    userfile user(const char* name)
    {
        EXPECT_EQ(load_userfile(name), 0) << name;
        userfile copy = ug;
        copy.ip_list = nullptr;
        return copy;
    }

    // A file of size bytes below the site, owned by uid.
    void site_file(const std::string& rel, size_t size, unsigned uid)
    {
        std::string path = site + "/" + rel;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << std::string(size, 'x');
        // The file must belong to the uploader's uid for the nuke to charge that user, so a chown
        // that fails, for example without privilege, stops the test.
        ASSERT_EQ(chown(path.c_str(), uid, 100), 0);
    }

    // The argument is copied into a writable string because site_call takes a non-const char
    // pointer that the command may change.
    int run(int (*command)(const site_call&), const char* arg)
    {
        std::string text = arg;
        site_call call{200, text.data(), "NUKE", 0, nullptr};
        return command(call);
    }

    // Everything a nuke may change, to show that a refusal changed none of it.
    std::string snapshot()
    {
        // Lists every path below the site, then the bytes of both user files, both logs and the
        // bot output. Missing files show up as empty contents.
        std::string all;
        for (const auto& e : std::filesystem::recursive_directory_iterator(site))
            all += e.path().string() + "\n";
        for (const char* f : {"users/bob", "users/carol", "logs/nukelog", "logs/dirlog", "bot.out"})
            all += std::string(f) + ":" + slurp(dir + "/" + f) + "\n";
        return all;
    }

    // The release of the tests: bob uploaded 2 MiB, carol 1 MiB; a link
    // and an ignored name are not counted.
    void two_uploaders()
    {
        // 2 << 20 is 2,097,152 bytes, 2048 KiB, for bob. 1 << 20 is 1024 KiB for carol. The .nfo
        // is only left out where ignore_type *.nfo is configured, and the link points at a.bin.
        site_file("rel/a.bin", 2 << 20, BOB);
        site_file("rel/sub/b.bin", 1 << 20, CAROL);
        site_file("rel/x.nfo", 5000, BOB);
        std::filesystem::create_symlink(site + "/rel/a.bin", site + "/rel/link");
        // Uses the xfer_stats order files, amount, seconds, which the checks below rely on: bob
        // has 5 files of 10240 taken 50 seconds. carol's ratio of 0 makes her the leech who pays
        // no credits.
        write_user("bob", 3, 100000, {5, 10240, 50}, {3, 3000, 30});
        write_user("carol", 0, 500, {1, 1024, 8}, {0, 0, 0});
    }

    key_t key = 0;
    std::string bot_out;
    std::string nukelog;
};

TEST_F(NukeSite, NukeAndUnnukeOfTwoUploaders)
{
    // Style 2 renames the directory and marks it. ignore_type keeps x.nfo out of the totals.
    site_config(rights() + "nukedir_style NUKED-%N 2 1000\nignore_type *.nfo\n");
    two_uploaders();
    std::string rel = site + "/rel";
    // Creates the single directory database record whose status the nuke and unnuke then change.
    logdir(rel.c_str());
    std::filesystem::remove(bot_out);

    time_t before = time(nullptr) + zonecorr;
    // The reason "bad/stuff;x" comes back as "bad_stuff_x" in the marker name and the log records,
    // so the slash and semicolon each become an underscore.
    EXPECT_EQ(run(nuke, "rel 2 bad/stuff;x"), 0);
    std::string replies = received();

    // The directory: renamed, read-only, marked; the files stay.
    std::string nuked = site + "/NUKED-rel";
    EXPECT_FALSE(std::filesystem::exists(rel));
    struct stat st;
    ASSERT_EQ(stat(nuked.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0555u);
    EXPECT_TRUE(std::filesystem::is_directory(nuked + "/NUKED 2x by alice - bad_stuff_x"));
    EXPECT_TRUE(std::filesystem::exists(nuked + "/a.bin"));
    EXPECT_TRUE(std::filesystem::exists(nuked + "/sub/b.bin"));

    // The nuke log: one record per uploader, in the order the walk met them.
    auto recs = records_of<nukelog_record>(nukelog);
    ASSERT_EQ(recs.size(), 2u);
    std::vector<std::string> nukees;
    for (const auto& r : recs) {
        EXPECT_EQ(r.status, NUKELOG_STATUS_NUKED);
        EXPECT_GE(r.time, before);
        EXPECT_STREQ(r.nuker, "alice");
        EXPECT_STREQ(r.unnuker, "");
        EXPECT_EQ(r.multiplier, 2);
        EXPECT_STREQ(r.reason, "bad_stuff_x");
        EXPECT_STREQ(r.dirname, rel.c_str());
        nukees.push_back(r.nukee);
        // Amounts are in MiB: bob's 2,097,152 bytes give 2.0 and carol's 1,048,576 give 1.0.
        EXPECT_EQ(r.amount, std::string(r.nukee) == "bob" ? 2.0f : 1.0f);
    }
    EXPECT_EQ((std::set<std::string>(nukees.begin(), nukees.end())), (std::set<std::string>{"bob", "carol"}));

    auto dl = records_of<dirlog_record>(dir + "/logs/dirlog");
    ASSERT_EQ(dl.size(), 1u);
    EXPECT_EQ(dl[0].status, DIRLOG_STATUS_NUKED);

    // bob pays 2048 KiB x (2 + 3 - 1) and loses the upload; carol, a
    // leech, pays nothing, but both have the nuke counted.
    userfile bob = user("bob");
    // bob's charge is 2048 KiB × (multiplier 2 + ratio 3 − 1) = 8192, so his credits drop from
    // 100000 to 91808. The upload comes off his stats: allup goes to 4 files and 8192, dayup to 2
    // files and 952.
    EXPECT_EQ(bob.sections[0].credits, 100000 - 2048 * 4);
    EXPECT_EQ(bob.sections[0].nuke_count, 1u);
    EXPECT_EQ(bob.sections[0].nuke_amount, 2u);
    EXPECT_GT(bob.sections[0].nuke_last, 0);
    EXPECT_EQ(bob.sections[0].allup.files, 4u);
    EXPECT_EQ(bob.sections[0].allup.amount, 10240u - 2048);
    EXPECT_EQ(bob.sections[0].allup.seconds, 40u);
    EXPECT_EQ(bob.sections[0].dayup.files, 2u);
    EXPECT_EQ(bob.sections[0].dayup.amount, 3000u - 2048);
    EXPECT_EQ(bob.sections[0].dayup.seconds, 20u);
    userfile carol = user("carol");
    EXPECT_EQ(carol.sections[0].credits, 500);
    EXPECT_EQ(carol.sections[0].nuke_count, 1u);
    EXPECT_EQ(carol.sections[0].nuke_amount, 1u);

    EXPECT_EQ(slurp(bot_out), "[NUKE]\n[" + rel + "]\n--\n");
    // 3,145,728 is bob's and carol's bytes together, with x.nfo not counted. The rows show the MiB
    // nuked and the MiB charged: bob 2.0 and 8.0, carol 1.0 and 0.0.
    EXPECT_NE(replies.find(numbered_cont(200, str::nuke_totals, 2, 2, "3,145,728")), std::string::npos) << replies;
    EXPECT_NE(replies.find(numbered_cont(200, str::nuke_row, "bob", 2.0, 8.0)), std::string::npos) << replies;
    EXPECT_NE(replies.find(numbered_cont(200, str::nuke_row, "carol", 1.0, 0.0)), std::string::npos) << replies;
    EXPECT_TRUE(replies.ends_with(numbered(200, str::done))) << replies;

    // The unnuke puts all of it back.
    before = time(nullptr) + zonecorr;
    // The unnuke restores the original name and mode 0755, removes the marker and refunds bob's
    // credits and stats in full.
    EXPECT_EQ(run(unnuke, "rel fixed now"), 0);
    replies = received();
    ASSERT_EQ(stat(rel.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_FALSE(std::filesystem::exists(nuked));
    EXPECT_FALSE(std::filesystem::exists(rel + "/NUKED 2x by alice - bad_stuff_x"));
    EXPECT_TRUE(std::filesystem::exists(rel + "/a.bin"));

    recs = records_of<nukelog_record>(nukelog);
    ASSERT_EQ(recs.size(), 2u);
    for (const auto& r : recs) {
        EXPECT_EQ(r.status, NUKELOG_STATUS_UNNUKED);
        EXPECT_GE(r.time, before);
        EXPECT_STREQ(r.nuker, "alice");
        EXPECT_STREQ(r.unnuker, "alice");
        EXPECT_STREQ(r.reason, "fixed now");
    }
    dl = records_of<dirlog_record>(dir + "/logs/dirlog");
    ASSERT_EQ(dl.size(), 1u);
    EXPECT_EQ(dl[0].status, DIRLOG_STATUS_UNNUKED);

    bob = user("bob");
    EXPECT_EQ(bob.sections[0].credits, 100000);
    EXPECT_EQ(bob.sections[0].nuke_count, 0u);
    EXPECT_EQ(bob.sections[0].nuke_amount, 0u);
    EXPECT_EQ(bob.sections[0].allup.files, 5u);
    EXPECT_EQ(bob.sections[0].allup.amount, 10240u);
    EXPECT_EQ(bob.sections[0].allup.seconds, 50u);
    carol = user("carol");
    EXPECT_EQ(carol.sections[0].credits, 500);
    EXPECT_EQ(carol.sections[0].nuke_count, 0u);
    EXPECT_EQ(carol.sections[0].nuke_amount, 0u);

    EXPECT_EQ(slurp(bot_out), "[NUKE]\n[" + rel + "]\n--\n[UNNUKE]\n[" + rel + "]\n--\n");
    EXPECT_NE(replies.find(numbered_cont(200, str::unnuke_row, "bob", 2.0, 8.0)), std::string::npos) << replies;
    EXPECT_TRUE(replies.ends_with(numbered(200, str::done))) << replies;
    EXPECT_EQ(connection_nuked, 1);

    // Nothing is nuked any more: a second unnuke refunds nothing.
    std::string before_again = snapshot();
    // Failing, the unnuke returns 1 and leaves the snapshot identical.
    EXPECT_EQ(run(unnuke, "rel again"), 1);
    EXPECT_EQ(received(), numbered(200, str::unnuke_failed, "rel"));
    EXPECT_EQ(snapshot(), before_again);
}

// settings is appended to rights() unless no_rights is set, in which case it stands alone.
struct refusal_case {
    int (*command)(const site_call&);
    const char* settings;            // after the rights, unless no_rights
    bool no_rights;
    std::string arg;
    std::string reply;
};

TEST_F(NukeSite, RefusalsChangeNothing)
{
    two_uploaders();
    site_file("file.txt", 10, BOB);
    std::filesystem::create_symlink(site + "/rel", site + "/link");
    const std::string long_reason(129, 'r');
    // The unnuke cases run on a directory that was never nuked. The style checks reply before that
    // is found, and the last case reaches unnuke_failed.
    const refusal_case cases[] = {
        {nuke, "", false, "{} 3 bad", numbered(200, str::nuke_no_directory)},
        {nuke, "", false, "rel", numbered(200, str::nuke_no_multiplier)},
        {nuke, "", false, "rel 3x bad", numbered(200, str::nuke_multiplier_not_number)},
        {nuke, "", false, "rel 65536 bad", numbered(200, str::nuke_multiplier_too_large)},
        {nuke, "multiplier_max 4\n", false, "rel 5 bad", numbered(200, str::nuke_multiplier_too_large)},
        {nuke, "", false, "rel 3", numbered(200, str::nuke_no_reason)},
        {nuke, "", false, "rel 3 " + long_reason, numbered(200, str::nuke_reason_too_long)},
        {nuke, "", false, "link 3 bad", numbered(200, str::nuke_symlink_refused)},
        {nuke, "", true, "rel 3 bad", numbered(200, str::nuke_not_allowed, "rel")},
        {nuke, "", false, "missing 3 bad", numbered(200, str::nuke_stat_failed)},
        {nuke, "", false, "file.txt 3 bad", numbered(200, str::nuke_not_readable_directory, "file.txt")},
        {nuke, "nukedir_style NUKED-%N 7 0\n", false, "rel 3 bad", numbered(200, str::nuke_unknown_style, 7)},
        {unnuke, "", false, "{}", numbered(200, str::nuke_no_directory)},
        {unnuke, "", false, "rel " + long_reason, numbered(200, str::unnuke_reason_too_long)},
        {unnuke, "nukedir_style NUKED-%N 1 0\n", false, "rel", numbered(200, str::unnuke_files_gone)},
        {unnuke, "nukedir_style NUKED-%N 9 0\n", false, "rel", numbered(200, str::nuke_unknown_style, 9)},
        {unnuke, "", true, "rel", numbered(200, str::unnuke_not_allowed, "rel")},
        {unnuke, "", false, "rel", numbered(200, str::unnuke_failed, "rel")},
    };
    // A single snapshot serves every case, so one case that changed something also fails each
    // comparison after it.
    std::string before = snapshot();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        site_config((c.no_rights ? std::string() : rights()) + c.settings);
        EXPECT_EQ(run(c.command, c.arg.c_str()), 1);
        EXPECT_EQ(received(), c.reply);
        EXPECT_EQ(snapshot(), before);
    }
}

TEST_F(NukeSite, SmallDirectoryChargesOnlyItsOwner)
{
    // With empty_nuke set, a directory small enough is charged to the directory's owner alone, bob
    // here through the chown below, even though carol owns a.bin.
    site_config(rights() + "empty_nuke 2048\n");
    site_file("small/a.bin", 30000, CAROL);
    site_file("small/b.bin", 10000, BOB);
    ASSERT_EQ(chown((site + "/small").c_str(), BOB, 100), 0);
    two_uploaders();

    // Before this nuke runs, two_uploaders also creates rel and the user records, which the checks
    // below read.
    EXPECT_EQ(run(nuke, "small 3 tiny"), 0);
    std::string replies = received();
    EXPECT_FALSE(std::filesystem::exists(site + "/small"));

    userfile bob = user("bob");
    // The charge is empty_nuke × multiplier, 2048 × 3 = 6144, and bob's ratio of 3 plays no part.
    // His upload count stays at 5, and the row reads 2.0 MiB and 6.0 charged.
    EXPECT_EQ(bob.sections[0].credits, 100000 - 2048 * 3);
    EXPECT_EQ(bob.sections[0].nuke_count, 1u);
    EXPECT_EQ(bob.sections[0].nuke_amount, 2u);
    EXPECT_EQ(bob.sections[0].allup.files, 5u);
    userfile carol = user("carol");
    EXPECT_EQ(carol.sections[0].credits, 500);
    EXPECT_EQ(carol.sections[0].nuke_count, 0u);

    auto recs = records_of<nukelog_record>(nukelog);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_STREQ(recs[0].nukee, "bob");
    EXPECT_EQ(recs[0].amount, 2.0f);
    EXPECT_EQ(recs[0].multiplier, 3);
    EXPECT_EQ(slurp(bot_out), "[NUKE]\n[" + site + "/small]\n--\n");
    EXPECT_NE(replies.find(numbered_cont(200, str::nuke_small_row, "bob", 2.0, 6.0)), std::string::npos) << replies;
}

struct style_case {
    const char* settings;
    const char* arg;
    std::vector<const char*> present;    // below the site afterwards
    std::vector<const char*> absent;
    // The number of nuke log records the nuke leaves.
    int charged;                         // the nuke log records written
};

TEST_F(NukeSite, StylesLeaveTheirDirectories)
{
    // Style 0 deletes the directory and style 1 keeps only the marker. Style 2 keeps the files,
    // and the braces allow a name and a reason with spaces. The last case has a style name without
    // %N, so it collides with the existing taken directory and moves to taken.2.
    const style_case cases[] = {
        {"nukedir_style NUKED-%N 0 1000\n", "rel 1 gone", {}, {"rel", "NUKED-rel"}, 2},
        {"nukedir_style NUKED-%N 1 1000\n", "rel 1 gone", {"NUKED-rel/NUKED 1x by alice - gone"},
         {"rel", "NUKED-rel/a.bin", "NUKED-rel/sub"}, 2},
        {"nukedir_style NUKED-%N 2 1000\n", "{my rel} 1 two words", {"NUKED-my rel/a.bin"}, {"my rel"}, 2},
        // Below the threshold style 3 keeps and marks the directory, the
        // others delete it.
        {"nukedir_style NUKED-%N 3 90000000\n", "rel 1 small", {"NUKED-rel/a.bin", "NUKED-rel/NUKED 1x by alice - small"},
         {"rel"}, 1},
        {"nukedir_style NUKED-%N 2 90000000\n", "rel 1 small", {}, {"rel", "NUKED-rel"}, 1},
        // A taken name moves the nuked one to the first free number.
        {"nukedir_style taken 2 1000\n", "rel 1 gone", {"taken.2/a.bin", "taken/keep"}, {"rel"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg + std::string(" with ") + c.settings);
        // Each case starts from an empty site and no nuke log. taken/keep stands ready for the
        // collision case.
        std::filesystem::remove_all(site);
        std::filesystem::remove(nukelog);
        std::filesystem::create_directories(site + "/taken/keep");
        std::string rel = std::string(c.arg).starts_with("{") ? "my rel" : "rel";
        two_uploaders();
        // A link makes removal fail, as FailedDirectoryWorkChargesNobody shows, so it goes before
        // the styles that delete the directory.
        std::filesystem::remove(site + "/rel/link");
        std::filesystem::rename(site + "/rel", site + "/" + rel);
        site_config(rights() + c.settings);
        EXPECT_EQ(run(nuke, c.arg), 0);
        EXPECT_TRUE(received().ends_with(numbered(200, str::done)));
        for (const char* p : c.present)
            EXPECT_TRUE(std::filesystem::exists(site + "/" + p)) << p;
        for (const char* p : c.absent)
            EXPECT_FALSE(std::filesystem::exists(site + "/" + p)) << p;
        auto recs = records_of<nukelog_record>(nukelog);
        EXPECT_EQ(recs.size(), static_cast<size_t>(c.charged));
        for (const auto& r : recs)
            EXPECT_EQ(std::string(r.dirname), site + "/" + rel);
    }
}

// The emptying leaves links alone, so a directory holding one cannot be
// removed: the nuke stops before anything is booked.
TEST_F(NukeSite, FailedDirectoryWorkChargesNobody)
{
    // Style 0 must remove the directory, which the link in rel prevents.
    site_config(rights() + "nukedir_style NUKED-%N 0 1000\n");
    two_uploaders();
    // The user files are kept as bytes to show the failed nuke charged nobody.
    std::string users = slurp(dir + "/users/bob") + slurp(dir + "/users/carol");
    EXPECT_EQ(run(nuke, "rel 2 bad"), 0);
    // The command still returns 0 and ends with done, after a remove_failed line.
    EXPECT_EQ(received(), numbered_cont(200, str::nuke_remove_failed) + numbered(200, str::done));
    EXPECT_EQ(slurp(dir + "/users/bob") + slurp(dir + "/users/carol"), users);
    EXPECT_FALSE(std::filesystem::exists(nukelog));
    EXPECT_FALSE(std::filesystem::exists(bot_out));
    EXPECT_TRUE(std::filesystem::is_symlink(site + "/rel/link"));
}

TEST_F(NukeSite, UnnukeBesideANewDirectoryOfTheNameTakesTheNextNumber)
{
    site_config(rights() + "nukedir_style NUKED-%N 2 1000\n");
    two_uploaders();
    std::string rel = site + "/rel";
    logdir(rel.c_str());
    ASSERT_EQ(run(nuke, "rel 3 bad"), 0);
    // A new directory takes the original name while the nuked one sits at NUKED-rel.
    std::filesystem::create_directories(rel + "/new");
    received();

    EXPECT_EQ(run(unnuke, "rel back"), 0);
    EXPECT_TRUE(received().ends_with(numbered(200, str::done)));
    EXPECT_TRUE(std::filesystem::exists(rel + "/new"));
    // The restored directory goes to rel.2, and the new rel keeps its contents.
    EXPECT_TRUE(std::filesystem::exists(rel + ".2/a.bin"));
    EXPECT_FALSE(std::filesystem::exists(site + "/NUKED-rel"));
    // The records of the nuke are those of the old name.
    for (const auto& r : records_of<nukelog_record>(nukelog)) {
        EXPECT_EQ(r.status, NUKELOG_STATUS_UNNUKED);
        EXPECT_EQ(std::string(r.dirname), rel);
    }
    auto dl = records_of<dirlog_record>(dir + "/logs/dirlog");
    ASSERT_EQ(dl.size(), 1u);
    EXPECT_EQ(dl[0].status, DIRLOG_STATUS_UNNUKED);
    // The directory database follows the new name, while the nuke log records keep the old one.
    EXPECT_EQ(std::string(dl[0].dirname), rel + ".2");
    // The marker gave the multiplier back: bob's credits are whole again.
    EXPECT_EQ(user("bob").sections[0].credits, 100000);
}

TEST_F(NukeSite, LinksOnTheWayAreResolvedBeforeTheRightsAreChecked)
{
    // The right covers the site; a link inside it leads out of it.
    std::string outside = dir + "/outside";
    std::filesystem::create_directories(outside + "/rel");
    std::ofstream(outside + "/rel/f") << std::string(100000, 'x');
    // lnk sits inside the site, where the nuke right applies, but it resolves to outside, where it
    // does not.
    std::filesystem::create_directory_symlink(outside, site + "/lnk");
    site_config(rights());
    std::string before = snapshot();
    EXPECT_EQ(run(nuke, "lnk/rel 1 bad"), 1);
    // The reply names the argument as typed, while the refusal rests on the resolved path.
    EXPECT_EQ(received(), numbered(200, str::nuke_not_allowed, "lnk/rel"));
    EXPECT_TRUE(std::filesystem::exists(outside + "/rel/f"));
    EXPECT_EQ(snapshot(), before);
}

TEST_F(NukeSite, EventLinesNameEveryNukee)
{
    site_config(rights() + "nukedir_style NUKED-%N 2 1000\nignore_type *.nfo\n");
    two_uploaders();
    // Event lines are written only while logging is set, and they go to the site log read below.
    logging = 1;
    EXPECT_EQ(run(nuke, "rel 2 bad"), 0);
    EXPECT_EQ(run(unnuke, "rel fine"), 0);
    logging = 0;
    std::string log = slurp(dir + "/logs/qorvex.log");
    std::string rel = site + "/rel";
    // Each nukee appears with the KiB nuked. The UNNUKE line repeats the multiplier of the nuke,
    // 2, next to the new reason.
    for (const std::string& line :
         {"NUKE: \"" + rel + "\" \"alice\" \"2\" \"bad\"", "UNNUKE: \"" + rel + "\" \"alice\" \"2\" \"fine\"",
          std::string(" \"bob 2048.0\""), std::string(" \"carol 1024.0\"")})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

} // namespace
