// Directory totals per owner, SITE WIPE over files, links and private
// subtrees, and the custom SITE commands in their text and program forms.
#include "control_session.h"

#include "accounts/pwdb.h"
#include "base/log.h"
#include "core/online.h"
#include "core/state.h"
#include "files/dirlog.h"
#include "files/state.h"
#include "files/cwd.h"
#include "protocol/site.h"
#include "site/cookies.h"
#include "site/messages.h"
#include "site/state.h"
#include "site/wipe.h"
#include "resets.h"
#include "site_segments.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <random>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Fixture for the wipe, totals and custom-command tests. SetUp gives each test its own IPC key,
// shared segments and directory-database cache. TearDown returns every process-wide global that
// SetUp or the tests change, so one test does not see another's state.
class Wipe : public ControlSession {
protected:
    void SetUp() override
    {
        ControlSession::SetUp();
        // A fatal failure in the base SetUp ends this one too, so nothing below runs on a
        // half-built session.
        if (HasFatalFailure())
            return;
        (void) gr_unlock();   // a group list another test left open
        // Tests chdir into the site, and TearDown goes back to this directory.
        ASSERT_NE(getcwd(saved_cwd, sizeof(saved_cwd)), nullptr);
        fs::create_directories(dir + "/logs");
        // The tagline shows up in the WIPE log line that TreesWithAndWithoutRecursion expects.
        qv_strcpy(uf.tagline, "a tag", sizeof(uf.tagline));
        // The site's shared objects under a key of this test's own, for the
        // directory database that WIPE keeps in step.
        key = free_site_key();
        // The key is chosen first because config writes it into the ipc_key line. The empty text
        // gives a configuration holding only that line.
        config("");
        logging_initialized = 1;
        init_shm();
        attach_dirlog_cache();
        // Points the bot script at a path inside the test directory that is never created.
        // TearDown puts back /bin/botscript.
        snprintf(botscript_path, sizeof(botscript_path), "%s/no-botscript", dir.c_str());
    }

    // The configuration with this test's key.
    void config(const std::string& text)
    {
        // "ipc_key " plus at most eight hex digits and a newline fits in 64 bytes: a key of 0x1234
        // gives "ipc_key 1234\n".
        char line[64];
        snprintf(line, sizeof(line), "ipc_key %x\n", static_cast<unsigned>(key));
        // Each call puts the key line before the given text, so a test that reconfigures keeps the
        // key its segments were made under.
        ControlSession::config(line + text);
    }

    // Undoes, in turn, the working directory, pwddir, this key's site segments, the bot script
    // path, the logging flags, both account databases and cc, with the base TearDown last,
    // mirroring SetUp.
    void TearDown() override
    {
        EXPECT_EQ(chdir(saved_cwd), 0);
        qv_strcpy(pwddir, "/", sizeof(pwddir));
        release_site_segments(key);
        snprintf(botscript_path, sizeof(botscript_path), "/bin/botscript");
        logging = 0;
        logging_initialized = 0;
        reset_passwd_database();
        reset_group_database();
        memset(&cc, 0, sizeof(cc));
        ControlSession::TearDown();
    }

    int run_site(const char* word, const char* arg = nullptr)
    {
        // site_command takes a writable char*, so the argument is copied with its terminating NUL.
        // A null arg stays null, as for a command given without argument.
        std::vector<char> text;
        if (arg)
            text.assign(arg, arg + strlen(arg) + 1);
        return site_command(word, arg ? text.data() : nullptr);
    }

    // A file of the size below the site, owned by uid and gid.
    void file(const std::string& rel, size_t size, uid_t uid = 0, gid_t gid = 0)
    {
        std::string path = site + "/" + rel;
        fs::create_directories(fs::path(path).parent_path());
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr) << path;
        std::string text(size, 'x');
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        // Giving a file to another uid needs root. An ASSERT here returns from this helper only,
        // and the calling test goes on.
        ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
    }

    // symlink_status does not follow links, so a link counts as present even when it dangles or
    // points outside the site.
    bool present(const std::string& rel) { return fs::symlink_status(site + "/" + rel).type() != fs::file_type::not_found; }

    // The rules most tests use are the wipe line and one delete line over everything under the
    // site, with any extra lines after them.
    std::string wipe_rules(const std::string& more = "") { return "-wipe *\ndelete " + site + "/* *\n" + more; }

    // Runs the command while a reader drains the client's end, for outputs
    // larger than the socket holds; everything up to the final line.
    template <class F>
    std::string received_while(F command)
    {
        std::string out;
        // The command runs on this thread while the reader takes the client's bytes; a reply
        // bigger than the socket buffer would otherwise block the sender.
        std::thread reader([&] {
            char buf[65536];
            for (;;) {
                ssize_t n = recv(peer, buf, sizeof(buf), 0);
                // A closed or failed socket ends the reading with what has arrived so far.
                if (n <= 0)
                    return;
                out.append(buf, static_cast<size_t>(n));
                // Searching from three bytes before the end skips the CRLF that closes the buffer,
                // so start lands on the last line. For "200- x\r\n200 ok\r\n" (16 bytes) the
                // search from 13 finds the CRLF at 6, and start is 8.
                size_t start = out.rfind("\r\n", out.size() >= 3 ? out.size() - 3 : 0);
                start = start == std::string::npos ? 0 : start + 2;
                // A complete last line whose fourth character is a blank, as in "200 ok", ends the
                // read. "200- x" is a continued line, so reading goes on.
                if (out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0 && out.size() - start > 4 &&
                    out[start + 3] == ' ')
                    return;
            }
        });
        command();
        // join waits until the reader has seen the final line, so out is complete when returned.
        reader.join();
        return out;
    }

    char saved_cwd[PATH_MAX] = "";
    key_t key = 0;
};

TEST(OwnerTotals, OrderOfRows)
{
    struct order_case {
        uint64_t a_bytes;
        int32_t a_files;
        uint64_t b_bytes;
        int32_t b_files;
        int want;
    };
    // compare_owner_totals orders rows by bytes, then by files, both descending. It returns -1 to
    // put a first, and 1 for a tie, never 0.
    const order_case cases[] = {
        {10, 1, 5, 9, -1},     // more bytes first, whatever the files
        {5, 9, 10, 1, 1},
        {10, 3, 10, 2, -1},    // equal bytes: more files first
        {10, 2, 10, 3, 1},
        {10, 2, 10, 2, 1},     // alike: b counts as the larger, never 0
    };
    for (const auto& c : cases) {
        owner_total a{}, b{};
        a.bytes = c.a_bytes;
        a.files = c.a_files;
        b.bytes = c.b_bytes;
        b.files = c.b_files;
        EXPECT_EQ(compare_owner_totals(&a, &b), c.want) << c.a_bytes << "/" << c.a_files << " " << c.b_bytes << "/"
                                                        << c.b_files;
    }
}

// Three owners and two rows: the two with most bytes are shown; the third's
// bytes count in the directory sum but not in the tallied total.
TEST_F(Wipe, TotalsShowTheLargestOwners)
{
    // Four users in group 300. ghost gets no file under users/ below.
    qv_strcpy(pwd_path, write_file("passwd", "bob:x:1001:300::/:/bin/false\n"
                                             "carol:x:1002:300::/:/bin/false\n"
                                             "dave:x:1003:300::/:/bin/false\n"
                                             "ghost:x:1004:300::/:/bin/false\n")
                            .c_str(),
              sizeof(pwd_path));
    qv_strcpy(grp_path, write_file("group", "staff:x:300:0\ncrew:x:400:0\n").c_str(), sizeof(grp_path));
    for (const char* n : {"bob", "carol", "dave"})
        write_file(std::string("users/") + n, "FLAGS 3\n");
    config("ignore_type *.nfo\n");
    // Bob has 1000 + 2000 = 3000 bytes in 2 files, carol 2500 in 1, dave 500 in 1 and ghost 700.
    // The sum of 6700 over 5 files counts ghost. The shown rows hold 5500, which is 82.1% of it:
    // bob 44.8%, carol 37.3%. The link, the .nfo file and the file in sub add nothing.
    file("d/a", 1000, 1001, 305);            // group 305 counts as 300
    file("d/b", 2000, 1001, 300);
    // Carol's row names crew although her account is in 300. The expected row follows this file's
    // gid 412, shown as the group at 400.
    file("d/c", 2500, 1002, 412);
    file("d/e", 500, 1003, 300);
    file("d/g", 700, 1004, 300);             // no user file: counted, not tallied
    file("d/x.nfo", 9000, 1001, 300);        // ignored
    file("d/sub/y", 9000, 1001, 300);        // not in this directory
    fs::create_symlink("a", site + "/d/link");
    ASSERT_EQ(chdir((site + "/d").c_str()), 0);

    // Templates for the head, one body row per shown owner and the foot. The expected output shows
    // which code gives which value, e.g. Zp for the row's percentage and ZP for that of all shown
    // rows.
    write_file("text/show_totals.body", "%[%s]Zu %[%s]Zg %[%s]Zb %[%s]Zf %[%.1f]Zp\n");
    write_file("text/show_totals.head", "%[%s]ZB in %[%s]ZF files, %[%.1f]ZP shown\n");
    write_file("text/show_totals.foot", "end\n");
    cookie_line* cursor = nullptr;
    // show_bytes needs the body template in the cookie cache. If an earlier test has not loaded
    // it, the first call sends nothing and readcookies loads it.
    if (!getacookie("show_totals.body", &cursor)) {
        // Without the cached body nothing is sent.
        EXPECT_EQ(show_bytes(250, 2), 0);
        EXPECT_EQ(received(), "");
        ASSERT_EQ(readcookies("show_totals.body"), 1);
    }
    // 250 is the reply code of every line, and 2 is the number of owner rows.
    EXPECT_EQ(show_bytes(250, 2), 0);
    EXPECT_EQ(received(), "250- 6,700 in 5 files, 82.1 shown\r\n"
                          "250- bob staff 3,000 2 44.8\r\n"
                          "250- carol crew 2,500 1 37.3\r\n"
                          "250- end\r\n");
    // The change-directory reply shows them for the directories it names.
    config("ignore_type *.nfo\nshow_totals 1 /nowhere/ " + site + "/d/\n");
    ASSERT_EQ(chdir(site.c_str()), 0);
    // Both the process directory and pwddir are set to the site, so "d" names site/d, one of the
    // directories in the show_totals line.
    qv_strcpy(pwddir, site.c_str(), sizeof(pwddir));
    ASSERT_EQ(cwd("d"), 0);
    std::string out = received();
    // The reply for d holds bob's row followed by end, and no row for carol.
    EXPECT_NE(out.find("250- bob staff 3,000 2 44.8\r\n250- end\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("carol"), std::string::npos) << out;
}

TEST_F(Wipe, RefusesTheRootAndWhatLiesOutside)
{
    config(wipe_rules());
    fs::create_directories(site + "/x");
    std::string outside = dir + "/outside";
    fs::create_directories(outside);
    file("../outside/keep", 10);
    fs::create_directory_symlink(outside, site + "/out");
    // self points at the site root, and out at a directory outside it.
    fs::create_directory_symlink(site, site + "/self");
    struct refusal_case {
        const char* arg;
        std::string want;
    };
    // Each refusal returns 1 with a 200 reply. "x/.." resolves to the root itself, "-r " leaves an
    // empty target, "nothing" does not exist, and "out/keep" is reached through a link leading
    // outside the site.
    const refusal_case cases[] = {
        {"/", numbered(200, str::wipe_root_refused)},
        {"-r /", numbered(200, str::wipe_root_refused)},
        {"-r x/..", numbered(200, str::wipe_root_refused)},
        {"-r ", numbered(200, str::wipe_bad_target, "")},
        {"nothing", numbered(200, str::wipe_bad_target, "nothing")},
        {"-r out/keep", numbered(200, str::wipe_bad_target, "out/keep")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        EXPECT_EQ(run_site("WIPE", c.arg), 1);
        EXPECT_EQ(received(), c.want);
    }
    EXPECT_TRUE(fs::exists(outside + "/keep"));
    EXPECT_TRUE(present("x"));
    // A link named with a final "/." is the link itself.
    for (const char* arg : {"-r self/.", "-r out/."}) {
        SCOPED_TRACE(arg);
        EXPECT_EQ(run_site("WIPE", arg), 0);
        EXPECT_EQ(received(), numbered(200, str::wipe_file_done, arg + 3));
    }
    EXPECT_FALSE(present("self"));
    EXPECT_FALSE(present("out"));
    EXPECT_TRUE(fs::exists(outside + "/keep"));
    EXPECT_TRUE(present("x"));

    // The only delete rule here matches x but allows just =nobody, so the wipe is refused and
    // nothing is removed.
    config("-wipe *\ndelete " + site + "/x* =nobody\n");
    EXPECT_EQ(run_site("WIPE", "x"), 1);
    EXPECT_EQ(received(), numbered(200, str::wipe_not_allowed));
    // The parent must carry the owner's write bit.
    config(wipe_rules());
    file("ro/f", 1);
    // The delete right still holds, but the parent directory loses its write bits, so the file
    // stays.
    chmod((site + "/ro").c_str(), 0555);
    EXPECT_EQ(run_site("WIPE", "ro/f"), 1);
    EXPECT_EQ(received(), numbered(200, str::wipe_parent_not_writable));
    EXPECT_TRUE(present("ro/f"));
}

// A link is removed itself, never what it points to.
TEST_F(Wipe, FilesAndLinks)
{
    config(wipe_rules());
    std::string outside = dir + "/outside";
    fs::create_directories(outside);
    file("../outside/keep", 10);
    fs::create_directory_symlink(outside, site + "/out");
    file("f", 10);
    EXPECT_EQ(run_site("WIPE", "f"), 0);
    EXPECT_EQ(received(), numbered(200, str::wipe_file_done, "f"));
    EXPECT_FALSE(present("f"));
    // WIPE without -r treats out, a link to a directory, as a file: the link goes, and the
    // directory it names and keep stay.
    EXPECT_EQ(run_site("WIPE", "out"), 0);
    EXPECT_EQ(received(), numbered(200, str::wipe_file_done, "out"));
    EXPECT_FALSE(present("out"));
    EXPECT_TRUE(fs::exists(outside + "/keep"));
}

TEST_F(Wipe, TreesWithAndWithoutRecursion)
{
    config(wipe_rules());
    // Logging is turned on so that WIPE writes the line read back below.
    logging_initialized = 1;
    logging = 1;
    fs::create_directories(site + "/only/sub");
    // Without -r, a directory holding a subdirectory is refused and WIPE returns 1.
    EXPECT_EQ(run_site("WIPE", "only"), 1);
    EXPECT_EQ(received(), numbered(200, str::wipe_has_subdirs));
    EXPECT_TRUE(present("only/sub"));

    std::string outside = dir + "/outside";
    fs::create_directories(outside);
    file("../outside/keep", 10);
    file("tree/a", 5);
    file("tree/s1/b", 5);
    file("tree/s1/s2/c", 5);
    // A link inside the tree leads to the outside directory. Recursion removes the link and leaves
    // keep.
    fs::create_directory_symlink(outside, site + "/tree/s1/out");
    for (const char* d : {"/tree", "/tree/s1", "/other"}) {
        fs::create_directories(site + d);
        // logdir records each directory as new in the directory database. other lies outside the
        // wiped tree.
        logdir((site + d).c_str());
    }
    // Upper-case -R and the extra blanks are accepted.
    EXPECT_EQ(run_site("WIPE", "-R   tree"), 0);
    EXPECT_EQ(received(), numbered(200, str::wipe_dir_done));
    EXPECT_FALSE(present("tree"));
    EXPECT_TRUE(fs::exists(outside + "/keep"));
    std::string log;
    // Only the first 4096 bytes of the log are read, enough for this test's lines.
    if (FILE* f = fopen((dir + "/logs/qorvex.log").c_str(), "r")) {
        char buf[4096];
        size_t n = fread(buf, 1, sizeof(buf), f);
        log.assign(buf, n);
        fclose(f);
    }
    // The WIPE line quotes the full path, the user, the group and the tagline set in SetUp.
    EXPECT_NE(log.find("WIPE-r: \"" + site + "/tree\" \"alice\" \"staff\" \"a tag\"\n"), std::string::npos) << log;
    // The directory and its subdirectories are marked in the directory database.
    std::vector<std::pair<std::string, int>> marks;
    // The directory database is read back as raw dirlog_record structs, in the order written.
    if (FILE* f = fopen((dir + "/logs/dirlog").c_str(), "r")) {
        dirlog_record r;
        while (fread(&r, sizeof(r), 1, f) == 1)
            marks.emplace_back(r.dirname, r.status);
        fclose(f);
    }
    // tree and s1 turn to deleted in place. other, outside the tree, keeps its new status.
    EXPECT_EQ(marks, (std::vector<std::pair<std::string, int>>{{site + "/tree", DIRLOG_STATUS_DELETED},
                                                               {site + "/tree/s1", DIRLOG_STATUS_DELETED},
                                                               {site + "/other", DIRLOG_STATUS_NEW}}));
}

// With -r, subtrees the delete right denies or the private-path rule hides
// stay, and so does every directory above them.
TEST_F(Wipe, RecursionKeepsDeniedAndPrivateSubtrees)
{
    struct kept_case {
        std::string rules;
        std::string want;
        std::vector<const char*> left;
        std::vector<const char*> gone;
    };
    // In the first case the private rule hides t/priv, so everything else goes but rmdir of t
    // fails with ENOTEMPTY. In the second case the earlier delete line denies t/mid/keep, so mid/m
    // goes, mid keeps keep, and the reply names mid.
    const kept_case cases[] = {
        {wipe_rules("privpath " + site + "/t/priv =admins\n"), numbered(200, str::wipe_rmdir_failed, "t", ENOTEMPTY),
         {"t/priv/p"}, {"t/a", "t/open", "t/mid"}},
        {"-wipe *\ndelete " + site + "/t/mid/keep* =nobody\ndelete " + site + "/* *\n",
         numbered(200, str::wipe_subdir_failed, "mid"), {"t/mid/keep/k"}, {"t/mid/m"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rules);
        config(c.rules);
        // Each case starts from a fresh tree, since the previous case removed part of it.
        fs::remove_all(site + "/t");
        file("t/a", 1);
        file("t/open/o", 1);
        file("t/priv/p", 1);
        file("t/mid/m", 1);
        file("t/mid/keep/k", 1);
        // A partial wipe still returns 1.
        EXPECT_EQ(run_site("WIPE", "-r t"), 1);
        EXPECT_EQ(received(), c.want);
        for (const char* p : c.left)
            EXPECT_TRUE(present(p)) << p;
        for (const char* p : c.gone)
            EXPECT_FALSE(present(p)) << p;
    }
}

TEST_F(Wipe, CustomTextCommand)
{
    write_file("hello.txt", "hello %[%s]Iu\n");
    // The text kind shows the named file, and custom-hello * allows it for everyone.
    config("site_cmd HELLO text " + dir + "/hello.txt\ncustom-hello *\n");
    config_entry* cursor = nullptr;
    // A null cursor starts at the first site_cmd entry.
    config_entry* e = getaclentry("site_cmd", &cursor);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(custom_cmd(200, nullptr, e), 0);
    // %[%s]Iu gives the user name, alice in this session.
    EXPECT_EQ(received(), "200- hello alice\r\n" + numbered(200, str::done));
    // After the call, the entry's first argument reads "hello" in lower case, although the
    // configuration wrote HELLO.
    EXPECT_STREQ(e->args[0], "hello");
    // A denial is answered once, by the access check.
    config("site_cmd HELLO TEXT " + dir + "/hello.txt\ncustom-hello =nobody\n");
    cursor = nullptr;
    e = getaclentry("site_cmd", &cursor);
    EXPECT_EQ(custom_cmd(200, nullptr, e), 1);
    EXPECT_EQ(received(), numbered(200, str::permission_denied));
    // Without a third argument, or of another kind, nothing is sent.
    for (const char* line : {"site_cmd HELLO TEXT\ncustom-hello *\n", "site_cmd HELLO SHOW /x\ncustom-hello *\n"}) {
        config(line);
        cursor = nullptr;
        e = getaclentry("site_cmd", &cursor);
        EXPECT_EQ(custom_cmd(200, nullptr, e), 1);
        EXPECT_EQ(received(), "");
    }
}

TEST_F(Wipe, CustomProgramCommand)
{
    std::string script = write_file("prog.sh", "#!/bin/sh\n"
                                               "case \"$1\" in\n"
                                               "  args) for a; do echo \"[$a]\"; done ;;\n"
                                               "  many) i=0; while [ $i -lt 10001 ]; do echo $i; i=$((i+1)); done ;;\n"
                                               "  quiet) exit 1 ;;\n"
                                               "  fail) echo no; exit 2 ;;\n"
                                               "esac\n");
    // The script must be executable for EXEC to start it.
    chmod(script.c_str(), 0755);
    struct program_case {
        const char* fixed;
        const char* arg;
        std::string want;
        int result;
    };
    // quiet exits 1 without output, and the reply is a bare 530 failure. fail prints a line first,
    // so that line goes out and the failure keeps code 200.
    const program_case cases[] = {
        // The user's words come after "--", so "-x" cannot be an option.
        {"args", "  -x  two\r\n",
         "200- [args]\r\n200- [--]\r\n200- [-x]\r\n200- [two]\r\n" + numbered(200, str::done), 0},
        {"args", nullptr, "200- [args]\r\n200- [--]\r\n" + numbered(200, str::done), 0},
        {"quiet", nullptr, numbered(530, str::command_failed), 1},
        {"fail", nullptr, "200- no\r\n" + numbered(200, str::command_failed), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixed);
        config("site_cmd RUN EXEC " + script + " " + c.fixed + "\ncustom-run *\n");
        config_entry* cursor = nullptr;
        config_entry* e = getaclentry("site_cmd", &cursor);
        std::vector<char> arg;
        if (c.arg)
            arg.assign(c.arg, c.arg + strlen(c.arg) + 1);
        // custom_cmd takes a writable argument, so it is copied with its NUL.
        EXPECT_EQ(custom_cmd(200, c.arg ? arg.data() : nullptr, e), c.result);
        EXPECT_EQ(received(), c.want);
    }

    // 10001 lines: 9999 are sent, then the notice of the limit.
    for (const std::string& setting : {std::string(""), std::string("max_sitecmd_lines 3\n")}) {
        SCOPED_TRACE(setting);
        config(setting + "site_cmd RUN EXEC " + script + " many\ncustom-run *\n");
        config_entry* cursor = nullptr;
        config_entry* e = getaclentry("site_cmd", &cursor);
        // This output is larger than the socket buffer, so a reader drains it while custom_cmd
        // runs. Its return value is not checked here.
        std::string out = received_while([e] { custom_cmd(200, nullptr, e); });
        int limit = setting.empty() ? 9999 : 3;
        std::string want_tail = "200- " + std::to_string(limit - 1) + "\r\n" + numbered_cont(200, str::output_line_limit);
        EXPECT_NE(out.find(want_tail), std::string::npos);
        EXPECT_EQ(out.find("200- " + std::to_string(limit) + "\r\n"), std::string::npos);
    }

    config("site_cmd RUN EXEC /nonexistent/prog\ncustom-run *\n");
    config_entry* cursor = nullptr;
    config_entry* e = getaclentry("site_cmd", &cursor);
    EXPECT_EQ(custom_cmd(200, nullptr, e), 1);
    // The runner starts it; the missing program ends with nothing printed.
    EXPECT_EQ(received(), numbered(530, str::command_failed));
}

}   // namespace
