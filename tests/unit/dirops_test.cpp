// MKD, RMD, DELE and RNFR/RNTO over a logged-in session in a temporary site:
// name mapping, rights, private paths and links out of the root, the check
// programs, the directory database, the take-back of a deleted upload, and
// the move of a whole tree that RNTO uses across file systems.
#include "locked_site.h"

#include "accounts/userfile.h"
#include "base/privsec.h"
#include "files/dirops.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <utime.h>

namespace fs = std::filesystem;

namespace {

class Dirops : public LockedSite {
protected:
    void SetUp() override
    {
        LockedSite::SetUp();
        if (HasFatalFailure())
            return;
        // "out" inside the site links to a directory outside it, for the cases that must not reach
        // beyond the root.
        fs::create_directories(dir + "/outside");
        ASSERT_EQ(symlink((dir + "/outside").c_str(), (site + "/out").c_str()), 0);
        saved_min_freespace = min_freespace;
        // No free-space minimum, so the space check never refuses here; the saved value is
        // restored in TearDown.
        min_freespace = 0;
    }

    void TearDown() override
    {
        min_freespace = saved_min_freespace;
        LockedSite::TearDown();
    }

    bool exists(const std::string& rel) const
    {
        // lstat does not follow links, so a link counts as existing even when its target is
        // missing.
        struct stat st;
        return lstat((site + rel).c_str(), &st) == 0;
    }

    std::string make_script(const std::string& name, const std::string& body)
    {
        std::string path = write_file(name, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
        return path;
    }

    int saved_min_freespace = 0;
};

// Grants these five rights on every path to everyone.
const char* const all_rights = "makedir * *\ndelete * *\nrename * *\nfilemove * *\ndirlog * *\n";

TEST_F(Dirops, MkdMapsTheNameAndFindsTheMappedParent)
{
    // The lower mapping turns "NewDir" into "newdir", and the reply names the mapped path.
    site_config(std::string(all_rights) + "dir_names 0 lower\n");
    logging = LOGGING_DIRS;
    EXPECT_EQ(makedir("NewDir"), 0);
    EXPECT_EQ(received(), numbered(257, str::directory_created, "/newdir"));
    EXPECT_TRUE(exists("/newdir"));

    // Only the mapped parent exists: the new directory goes into it.
    fs::create_directories(site + "/parent");
    // "PARENT" is mapped to "parent", which exists, so the new directory "child" goes into it.
    EXPECT_EQ(makedir("PARENT/Child"), 0);
    EXPECT_EQ(received(), numbered(257, str::directory_created, "/parent/child"));
    EXPECT_TRUE(exists("/parent/child"));

    auto records = dirlog_records();
    ASSERT_EQ(records.size(), 2u);
    // The records store the full path, including the site directory.
    EXPECT_STREQ(records[0].dirname, (site + "/newdir").c_str());
    EXPECT_STREQ(records[1].dirname, (site + "/parent/child").c_str());
    EXPECT_EQ(records[1].status, DIRLOG_STATUS_NEW);
    std::string log = slurp(dir + "/logs/qorvex.log");
    EXPECT_NE(log.find("NEWDIR: \"" + site + "/parent/child\" \"alice\" \"staff\""), std::string::npos) << log;
    EXPECT_NE(slurp(dir + "/logs/dupelog").find("child"), std::string::npos);
}

// What one refused MKD must answer. The path that must not exist is relative to the temporary
// directory.
struct refusal_case {
    const char* what;
    const char* config;
    const char* arg;
    int code;
    str::id number;
    const char* must_not_exist;      // below the temporary directory
};

// A parent reached through the link out of the root and a private parent get the same answer as a
// missing parent.
const refusal_case mkd_refusals[] = {
    {"no makedir right", "makedir /nowhere/* *\n", "x", 550, str::mkdir_not_allowed, "site/x"},
    {"parent missing", "makedir * *\n", "nope/x", 550, str::mkdir_parent_not_directory, "site/nope"},
    {"parent through a link out of the root", "makedir * *\n", "out/x", 550, str::mkdir_parent_missing,
     "outside/x"},
    {"private parent", "makedir * *\nprivpath [site]/private =nobody\n", "private/x", 550,
     str::mkdir_parent_missing, "site/private/x"},
    {"refused by its check program", "makedir * *\npre_dir_check [dir]/no.sh\n", "x", 550, str::mkdir_refused,
     "site/x"},
};

std::string expand_markers(std::string text, const std::string& site, const std::string& dir)
{
    // Replaces every marker; 6 and 5 are the lengths of "[site]" and "[dir]".
    for (std::string::size_type at; (at = text.find("[site]")) != std::string::npos;)
        text.replace(at, 6, site);
    for (std::string::size_type at; (at = text.find("[dir]")) != std::string::npos;)
        text.replace(at, 5, dir);
    return text;
}

TEST_F(Dirops, MkdRefusalsCreateNothing)
{
    fs::create_directories(site + "/private");
    make_script("no.sh", "exit 1\n");
    for (const auto& c : mkd_refusals) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh config, so no right or check carries over from one case to the
        // next.
        site_config(expand_markers(c.config, site, dir));
        EXPECT_EQ(makedir(c.arg), 1);
        EXPECT_EQ(received(), numbered(c.code, c.number));
        EXPECT_FALSE(fs::exists(dir + "/" + c.must_not_exist));
    }
    // No refused MKD may leave a record.
    EXPECT_TRUE(dirlog_records().empty());
}

TEST_F(Dirops, MkdWantsFreeSpace)
{
    site_config("makedir * *\n");
    // No file system can have INT_MAX free, so the space check always refuses.
    min_freespace = INT_MAX;
    EXPECT_EQ(makedir("x"), 1);
    EXPECT_EQ(received(), numbered(553, str::disk_space_low));
    EXPECT_FALSE(exists("/x"));
}

TEST_F(Dirops, MkdOfAnExistingNameGivesTheSystemText)
{
    site_config("makedir * *\n");
    fs::create_directories(site + "/there");
    EXPECT_EQ(makedir("there"), 1);
    // The reply carries the system's error text for the mapped path.
    EXPECT_EQ(received(), "550 System Error- /there: File exists.\r\n");
}

// A check program prints a "#0" line and another, then exits with a status.
struct check_case {
    int status;
    int mkd_result;
    str::id mkd_refusal;             // when refused
    str::id del_refusal;
};
const check_case check_cases[] = {
    {0, 0, str::done, str::done},
    {1, 1, str::mkdir_refused, str::delete_refused},
    {2, 1, str::mkdir_check_refused, str::delete_check_refused},
};

TEST_F(Dirops, CheckProgramsRelayTheirLinesAndDecide)
{
    for (const auto& c : check_cases) {
        SCOPED_TRACE(c.status);
        // $1 is the new name and $2 the directory it lies in. The test expects the "#0" line
        // relayed without its marker as a "257-" line, and the other line as a "550-" line.
        std::string script = make_script("check.sh", "echo \"#0name=$1\"\necho \"in $2\"\nexit " +
                                                          std::to_string(c.status) + "\n");
        site_config(std::string(all_rights) + "pre_dir_check " + script + " " + site + "/*\npre_del_check " +
                    script + "\n");
        // Removes any "d" left by the previous status before MKD is tried again.
        fs::remove_all(site + "/d");
        std::string lines = "257- name=d\r\n550- in " + site + "\r\n";
        EXPECT_EQ(makedir("d"), c.mkd_result);
        EXPECT_EQ(received(), lines + (c.status == 0 ? numbered(257, str::directory_created, "/d")
                                                      : numbered(550, c.mkd_refusal)));
        fs::create_directories(site + "/d");
        // RMD runs the delete check with the same lines, and succeeds or fails as MKD did.
        EXPECT_EQ(removedir("d"), c.mkd_result);
        std::string removed = received();
        EXPECT_EQ(removed.substr(0, lines.size()), lines);
        if (c.status == 0)
            EXPECT_FALSE(exists("/d"));
        else
            EXPECT_EQ(removed.substr(lines.size()), numbered(550, c.del_refusal));
    }
}

TEST_F(Dirops, CheckProgramWhosePatternMissesIsNotRun)
{
    std::string script = make_script("check.sh", "exit 2\n");
    // One check's pattern misses the path, and the other names a program that does not exist;
    // neither refuses the MKD.
    site_config(std::string(all_rights) + "pre_dir_check " + script + " /elsewhere/*\npre_dir_check " + dir +
                "/missing.sh\n");
    EXPECT_EQ(makedir("d"), 0);
    EXPECT_EQ(received(), numbered(257, str::directory_created, "/d"));
}

TEST_F(Dirops, RmdRecordsTheDeletionAndRefusesWhatIsNotHis)
{
    site_config(std::string(all_rights) + "privpath " + site + "/private =nobody\n");
    logging = LOGGING_DIRS;
    ASSERT_EQ(makedir("gone"), 0);
    // Discards the MKD reply so that the next check sees only the RMD reply.
    received();
    fs::create_directories(site + "/full/inner");
    fs::create_directories(site + "/private/x");
    fs::create_directories(dir + "/outside/x");

    EXPECT_EQ(removedir("gone"), 0);
    EXPECT_EQ(received(), numbered(250, str::command_done, "RMD"));
    EXPECT_FALSE(exists("/gone"));
    dirlog_record r;
    // The record stays in the database, marked deleted.
    ASSERT_TRUE(find(site + "/gone", &r));
    EXPECT_EQ(r.status, DIRLOG_STATUS_DELETED);
    EXPECT_NE(slurp(dir + "/logs/qorvex.log").find("DELDIR: \"" + site + "/gone\" \"alice\""), std::string::npos);

    EXPECT_EQ(removedir("full"), 1);
    // A directory that is not empty gets the system's text.
    EXPECT_EQ(received(), "550 full: Directory not empty.\r\n");
    // Private and outside the root: refused before any right is asked, and kept.
    for (const char* arg : {"private/x", "out/x"}) {
        SCOPED_TRACE(arg);
        EXPECT_EQ(removedir(arg), 1);
        // Both are answered as if missing, so the reply does not show that they exist.
        EXPECT_EQ(received(), numbered(550, str::no_such_file, arg));
    }
    EXPECT_TRUE(exists("/private/x"));
    EXPECT_TRUE(fs::exists(dir + "/outside/x"));
    EXPECT_EQ(removedir("missing"), 1);
    EXPECT_EQ(received(), "550 missing: No such file or directory.\r\n");
}

TEST_F(Dirops, OwnersDeleteWithDeleteown)
{
    site_config("deleteown * *\n");
    write_file("site/mine", "x");
    write_file("site/theirs", "x");
    // Owned by another user, so deleteown does not cover it.
    ASSERT_EQ(chown((site + "/theirs").c_str(), 4242, 4242), 0);
    EXPECT_EQ(delcmd("theirs"), 1);
    EXPECT_EQ(received(), numbered(550, str::delete_not_allowed));
    EXPECT_TRUE(exists("/theirs"));
    // The file is root's, and so is the process.
    EXPECT_EQ(delcmd("mine"), 0);
    EXPECT_EQ(received(), numbered(250, str::command_done, "DELE"));
    EXPECT_FALSE(exists("/mine"));
}

TEST_F(Dirops, DeleOfADirectoryOrALink)
{
    site_config(all_rights);
    fs::create_directories(site + "/empty");
    ASSERT_EQ(symlink("empty", (site + "/lnk").c_str()), 0);
    // DELE of a link removes the link and leaves the directory it points to.
    EXPECT_EQ(delcmd("lnk"), 0);
    EXPECT_EQ(received(), numbered(250, str::command_done, "DELE"));
    EXPECT_FALSE(exists("/lnk"));
    EXPECT_TRUE(exists("/empty"));
    EXPECT_EQ(delcmd("empty"), 0);
    EXPECT_EQ(received(), numbered(250, str::command_done, "DELE"));
    EXPECT_FALSE(exists("/empty"));
}

// The uploader's record after DELE of a 10 KiB file he uploaded.
struct takeback_case {
    const char* what;
    const char* flags;
    int ratio;
    time_t age;                      // of the file, seconds
    bool taken;                      // the counters fall
    bool week_too;
};

const takeback_case takeback_cases[] = {
    {"this week, ratio 3", "", 3, 0, true, true},
    {"leech", "", 0, 0, true, true},
    {"last year", "", 3, 400 * 86400, true, false},
    {"anonymous uploader", "8", 3, 0, false, false},
};

TEST_F(Dirops, DeleTakesTheUploadBack)
{
    // Gives bob the id 4242, through which the file's owner is traced to his userfile.
    passwd_lines("root:x:0:0::/:/bin/false\nbob:x:4242:100::/:/bin/false\n");
    // The upload lies in the second section, which keeps its own credits.
    site_config("delete * *\nstat_section DEFAULT * no\nstat_section MP3 " + site + "/mp3/* yes\n");
    fs::create_directories(site + "/mp3");
    for (const auto& c : takeback_cases) {
        SCOPED_TRACE(c.what);
        // Each section line holds files, amount and seconds. The fixture is written again for
        // every case, so each case starts from the same counts.
        write_file("users/bob", std::string("USER bob\nFLAGS ") + c.flags + "\nRATIO 1 " + std::to_string(c.ratio) +
                                    "\nCREDITS 1000 1000\nALLUP 2 100 50 2 100 50\nWKUP 2 100 50 2 100 50\n"
                                    "DAYUP 2 100 50 2 100 50\nMONTHUP 2 100 50 2 100 50\n");
        std::string file = write_file("site/mp3/upload", std::string(10240, 'x'));
        ASSERT_EQ(chown(file.c_str(), 4242, 100), 0);
        if (c.age) {
            // Sets both the access and the modification time back by the case's age.
            struct utimbuf t = {time(nullptr) - c.age, time(nullptr) - c.age};
            ASSERT_EQ(utime(file.c_str(), &t), 0);
        }
        EXPECT_EQ(delcmd("mp3/upload"), 0);
        // 10 KiB at ratio 3 is 30 KiB of credits, shown as 30,720 bytes. A leech, with ratio 0,
        // loses the upload counts but no credits and gets the plain reply.
        if (c.taken && c.ratio)
            EXPECT_EQ(received(), numbered(250, str::deleted_credits_taken_back, "30,720", "bob"));
        else
            EXPECT_EQ(received(), numbered(250, str::command_done, "DELE"));
        EXPECT_FALSE(exists("/mp3/upload"));

        ASSERT_EQ(load_userfile("bob"), 0);
        // The first section is untouched; only the section holding the path is changed.
        EXPECT_EQ(ug.sections[0].allup.files, 2u);
        EXPECT_EQ(ug.sections[0].credits, 1000);
        const section_stats& s = ug.sections[1];
        // Removing one of two files takes 10 from the amount (100 to 90) and half the seconds (50
        // to 25), the seconds per file.
        xfer_stats before{2, 100, 50}, after{1, 90, 25};
        auto expect = [](const xfer_stats& got, const xfer_stats& want) {
            EXPECT_EQ(got.files, want.files);
            EXPECT_EQ(got.amount, want.amount);
            EXPECT_EQ(got.seconds, want.seconds);
        };
        expect(s.allup, c.taken ? after : before);
        expect(s.wkup, c.week_too ? after : before);
        expect(s.dayup, c.week_too ? after : before);
        expect(s.monthup, c.week_too ? after : before);
        EXPECT_EQ(s.credits, c.taken && c.ratio ? 1000 - 30 : 1000);
        // The userfile lock must be released after the take-back.
        EXPECT_FALSE(fs::exists(dir + "/users/bob.lock"));
    }
}

TEST_F(Dirops, DeleOfAFileWithoutKnownOwnerSkipsTheTakeBack)
{
    site_config("delete * *\n");
    std::string file = write_file("site/orphan", "x");
    // Id 4343 has no passwd line, so there is no user to take the upload back from, and the file
    // is still removed.
    ASSERT_EQ(chown(file.c_str(), 4343, 4343), 0);
    EXPECT_EQ(delcmd("orphan"), 0);
    EXPECT_EQ(received(), numbered(250, str::command_done, "DELE"));
    EXPECT_FALSE(exists("/orphan"));
}

TEST_F(Dirops, DeleLowersTheDirectoryRecords)
{
    site_config(all_rights);
    ASSERT_EQ(makedir("rel"), 0);
    received();
    write_file("site/rel/a", std::string(5000, 'a'));
    write_file("site/rel/b", std::string(3000, 'b'));
    auto records = dirlog_records();
    ASSERT_EQ(records.size(), 1u);
    // Writing files directly does not update the record, so the counts are set by hand: 2 files,
    // 8000 bytes.
    records[0].files = 2;
    records[0].bytes = 8000;
    write_dirlog_records(records);
    EXPECT_EQ(delcmd("rel/a"), 0);
    received();
    dirlog_record r;
    ASSERT_TRUE(find(site + "/rel", &r));
    // Removing the 5000-byte file leaves 1 file and 3000 bytes.
    EXPECT_EQ(r.files, 1);
    EXPECT_EQ(r.bytes, 3000u);
}

TEST_F(Dirops, RnfrAsksForTheRenameRight)
{
    site_config("rename " + site + "/ok/* *\nprivpath " + site + "/private =nobody\n");
    write_file("site/ok/f", "x");
    write_file("site/no/f", "x");
    write_file("site/private/f", "x");
    // On success the argument is returned in memory the caller must free; on refusal the result is
    // null and only the reply is sent.
    char* kept = renamefrom("ok/f");
    ASSERT_NE(kept, nullptr);
    EXPECT_STREQ(kept, "ok/f");
    free(kept);
    EXPECT_EQ(received(), numbered(350, str::rnfr_accepted, "ok/f"));
    EXPECT_EQ(renamefrom("no/f"), nullptr);
    EXPECT_EQ(received(), numbered(550, str::rename_not_allowed, "no/f"));
    EXPECT_EQ(renamefrom("private/f"), nullptr);
    // A private path is answered as if it did not exist; a path that really does not exist gets
    // the system's text.
    EXPECT_EQ(received(), numbered(550, str::no_such_file, "private/f"));
    EXPECT_EQ(renamefrom("ok/none"), nullptr);
    EXPECT_EQ(received(), "550 ok/none: No such file or directory.\r\n");
}

// Which moves need the "filemove" right: the parents compared as a whole.
struct move_case {
    const char* from;
    const char* to;
    bool needs_filemove;
};
const move_case move_cases[] = {
    {"a/f", "a/g", false},
    {"a/f", "ab/f", true},
    {"ab/f", "a/f", true},
    {"a/f", "f", true},
};

TEST_F(Dirops, RntoOutsideItsDirectoryNeedsFilemove)
{
    site_config("rename * *\n");
    for (const auto& c : move_cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        // Rebuilt for each case so that no earlier move changes the next one.
        fs::remove_all(site);
        fs::create_directories(site + "/a");
        fs::create_directories(site + "/ab");
        write_file(std::string("site/") + c.from, "x");
        int r = renamecmd(c.from, c.to);
        if (c.needs_filemove) {
            EXPECT_EQ(r, 1);
            EXPECT_EQ(received(), numbered(550, str::move_not_allowed, c.from, c.to));
            EXPECT_TRUE(exists(std::string("/") + c.from));
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(received(), numbered(250, str::command_done, "RNTO"));
            EXPECT_TRUE(exists(std::string("/") + c.to));
        }
    }
}

TEST_F(Dirops, RntoRefusesAnExistingTargetAndOneOutsideTheRoot)
{
    site_config(all_rights + std::string("file_names 0 lower\n"));
    write_file("site/a", "a");
    write_file("site/b", "b");
    EXPECT_EQ(renamecmd("a", "b"), 1);
    EXPECT_EQ(received(), numbered(550, str::rnto_target_exists, "b"));
    EXPECT_EQ(slurp(site + "/b"), "b");
    // The new name is mapped to "b" before the check, but the reply shows it as typed.
    EXPECT_EQ(renamecmd("a", "B"), 1);   // mapped onto the existing name
    EXPECT_EQ(received(), numbered(550, str::rnto_target_exists, "B"));
    // A target reached through the link out of the root is answered as if missing.
    EXPECT_EQ(renamecmd("a", "out/a"), 1);
    EXPECT_EQ(received(), numbered(550, str::no_such_file, "out/a"));
    EXPECT_TRUE(exists("/a"));
    EXPECT_FALSE(fs::exists(dir + "/outside/a"));
    EXPECT_EQ(renamecmd("a", "C"), 0);
    EXPECT_EQ(received(), numbered(250, str::command_done, "RNTO"));
    // "C" is mapped to "c", and the content shows that the file moved there.
    EXPECT_EQ(slurp(site + "/c"), "a");
}

TEST_F(Dirops, RntoOfADirectoryRenamesItsRecord)
{
    site_config(all_rights);
    ASSERT_EQ(makedir("old"), 0);
    received();
    EXPECT_EQ(renamecmd("old", "new"), 0);
    EXPECT_EQ(received(), numbered(250, str::command_done, "RNTO"));
    dirlog_record r;
    EXPECT_TRUE(find(site + "/new", &r));
    EXPECT_FALSE(find(site + "/old", &r));
}

// A tree of every kind the move keeps: files with their modes and owners, a
// directory with its own, and links that stay links.
class Move : public Dirops {
protected:
    void build_tree(const std::string& top)
    {
        fs::create_directories(top + "/sub");
        // write_file takes paths relative to the temporary directory, so the top of the tree must
        // lie below it.
        write_file(top.substr(dir.size() + 1) + "/big", std::string(300000, 'z'));
        write_file(top.substr(dir.size() + 1) + "/sub/small", "small");
        ASSERT_EQ(chmod((top + "/big").c_str(), 0640), 0);
        ASSERT_EQ(chown((top + "/big").c_str(), 4242, 100), 0);
        ASSERT_EQ(chmod((top + "/sub").c_str(), 0750), 0);
        ASSERT_EQ(chown((top + "/sub").c_str(), 4243, 101), 0);
        // One relative link inside the tree and one absolute link leading out of it.
        ASSERT_EQ(symlink("../big", (top + "/sub/up").c_str()), 0);
        ASSERT_EQ(symlink((dir + "/outside").c_str(), (top + "/away").c_str()), 0);
    }
};

TEST_F(Move, WholeTreeKeepsModesOwnersAndLinks)
{
    write_file("outside/keep", "keep");
    build_tree(site + "/src");
    // A successful move returns 1 and sends no reply itself.
    ASSERT_EQ(qvrename((site + "/src").c_str(), (site + "/dst").c_str()), 1);
    EXPECT_EQ(received(), "");
    EXPECT_FALSE(exists("/src"));
    EXPECT_EQ(slurp(site + "/dst/big"), std::string(300000, 'z'));
    EXPECT_EQ(slurp(site + "/dst/sub/small"), "small");
    struct stat st;
    ASSERT_EQ(stat((site + "/dst/big").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 4242u);
    ASSERT_EQ(stat((site + "/dst/sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_uid, 4243u);
    EXPECT_EQ(st.st_gid, 101u);
    EXPECT_EQ(fs::read_symlink(site + "/dst/sub/up"), "../big");
    EXPECT_EQ(fs::read_symlink(site + "/dst/away"), dir + "/outside");
    // The link's target was neither copied into the move nor removed with the source.
    EXPECT_EQ(slurp(dir + "/outside/keep"), "keep");
}

TEST_F(Move, FailureLeavesTheSourceWholeAndNoTarget)
{
    build_tree(site + "/src");
    // A FIFO is a kind the move does not copy, so the move must fail before anything is removed.
    ASSERT_EQ(mkfifo((site + "/src/sub/fifo").c_str(), 0644), 0);
    EXPECT_EQ(qvrename((site + "/src").c_str(), (site + "/dst").c_str()), 0);
    // The failure names the step, the path below the site and the system error.
    EXPECT_EQ(received(), numbered(550, str::move_step_failed, "stat", "/src/sub/fifo", strerror(EOPNOTSUPP)));
    EXPECT_FALSE(exists("/dst"));
    EXPECT_EQ(slurp(site + "/src/big"), std::string(300000, 'z'));
    EXPECT_TRUE(exists("/src/sub/fifo"));
    EXPECT_TRUE(exists("/src/sub/up"));
}

TEST_F(Move, SourceIsRemovedWithTheUsersOwnPermissions)
{
    // The user 4242 must be able to pass through the temporary directory and write in the site.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(site.c_str(), 0777), 0);
    // "rootdir" and its file stay root's, so user 4242 cannot remove the file from that directory.
    fs::create_directories(site + "/src/rootdir");
    write_file("site/src/mine", "mine");
    write_file("site/src/rootdir/rootfile", "root's");
    ASSERT_EQ(chown((site + "/src").c_str(), 4242, 4242), 0);
    ASSERT_EQ(chown((site + "/src/mine").c_str(), 4242, 4242), 0);
    userid = 4242;
    ASSERT_EQ(set_effective_uid(4242), 0);
    int moved = qvrename((site + "/src").c_str(), (site + "/dst").c_str());
    ASSERT_EQ(set_effective_uid(0), 0);
    userid = 0;
    // The copy is whole; what the user could not remove stays, and that is told.
    EXPECT_EQ(moved, 0);
    // The copy finished but the removal of the source did not, so the result is 0 and the step
    // that failed is reported.
    EXPECT_EQ(received(), numbered(550, str::move_step_failed, "unlink", "/src/rootdir/rootfile",
                                   strerror(EACCES)));
    EXPECT_EQ(slurp(site + "/dst/mine"), "mine");
    EXPECT_EQ(slurp(site + "/dst/rootdir/rootfile"), "root's");
    EXPECT_EQ(slurp(site + "/src/rootdir/rootfile"), "root's");
    struct stat st;
    ASSERT_EQ(stat((site + "/dst/rootdir").c_str(), &st), 0);
    // The copied directory keeps its owner even though the user ran the move.
    EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(Move, OneFile)
{
    write_file("site/f", "data");
    ASSERT_EQ(qvrename((site + "/f").c_str(), (site + "/g").c_str()), 1);
    EXPECT_FALSE(exists("/f"));
    EXPECT_EQ(slurp(site + "/g"), "data");
}

TEST_F(Move, CopyWithoutRemoval)
{
    build_tree(site + "/src");
    // The copy sends no reply and leaves the source as it was.
    qvcopy((site + "/src").c_str(), (site + "/copy").c_str());
    EXPECT_EQ(received(), "");
    EXPECT_EQ(slurp(site + "/copy/big"), std::string(300000, 'z'));
    EXPECT_EQ(slurp(site + "/src/big"), std::string(300000, 'z'));
}

} // namespace
