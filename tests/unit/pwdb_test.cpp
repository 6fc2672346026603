// The passwd-style and group-style databases: line parsing, rewrites that
// keep what they did not change, the hard-link lock between real processes,
// failed rewrites, lookups, and the choice of a new group's name and gid.
#include "child_process.h"
#include "resets.h"

#include "accounts/pwdb.h"
#include "accounts/state.h"
#include "base/state.h"
#include "base/strutil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

namespace {

std::string slurp(const std::string& path)
{
    // The file is read whole and in binary, so trailing newlines and NUL bytes take part in
    // comparisons.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// std::getline splits at '\n'. An empty line inside the text gives "", and a final newline adds no
// empty element.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

bool exists(const std::string& path)
{
    struct stat st;
    // lstat does not follow a link. A directory or dangling link at the path also counts as
    // present, which matters for the "+" directory made below.
    return lstat(path.c_str(), &st) == 0;
}

mode_t mode_of(const std::string& path)
{
    struct stat st{};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    // Only the permission bits and special bits are compared; the file-type bits are masked off.
    return st.st_mode & 07777;
}

// A pid that no process has: a child that has already been reaped.
pid_t dead_pid()
{
    // The child exits at once, and waitpid reaps it. No zombie remains under that pid, so a lock
    // naming it points to no process.
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    int status;
    waitpid(pid, &status, 0);
    return pid;
}

// Both files in a temporary directory; whatever a test leaves open or locked
// is released after it.
class Pwdb : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp fills in the XXXXXX. pwd_path, grp_path and datapath point the library at this
        // directory, where the lock and backup files are also made.
        char tmpl[] = "/tmp/qvpwdb.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        passwd = dir + "/passwd";
        group = dir + "/group";
        qv_strcpy(pwd_path, passwd.c_str(), sizeof(pwd_path));
        qv_strcpy(grp_path, group.c_str(), sizeof(grp_path));
        qv_strcpy(datapath, dir.c_str(), sizeof(datapath));
    }

    void TearDown() override
    {
        reset_passwd_database();
        reset_group_database();
        (void) qv_endpwent();
        datapath[0] = '\0';
        std::error_code ec;
        // The error_code overload keeps a removal failure from throwing out of TearDown.
        std::filesystem::remove_all(dir, ec);
    }

    static void write(const std::string& path, const std::string& text, mode_t mode = 0644)
    {
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr) << path;
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        // fopen's creation mode goes through the umask and leaves an existing file's mode as it
        // was. The chmod sets the exact mode each case needs.
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }

    // The writer sequence of a home-directory change. pw_close's result.
    static int set_home(const char* user, const char* home_dir)
    {
        // Lock first, then open the list in mode 2, the mode in which pw_update is accepted. On
        // any early failure, what was taken is released in reverse.
        if (!pw_lock() || !pw_open(2))
            return 0;
        pw_entry* e = pw_locate(user);
        if (!e) {
            pw_close();
            pw_unlock();
            return 0;
        }
        free(e->pw_dir);
        // The old home string is freed and replaced by a heap copy, so the entry owns what
        // pw_update writes out.
        e->pw_dir = strdup(home_dir);
        int rc = pw_update(e);
        (void) qv_endpwent();
        // pw_close is called first in the &&, so it runs even when pw_update failed. The result is
        // 1 only if both succeeded.
        rc = pw_close() && rc;
        pw_unlock();
        return rc;
    }

    std::string dir, passwd, group;
};

// Three lines parse: root, joe and ann. The comment, the empty line, "short" (three fields) and
// "nouid" (empty uid) do not, but rewrites must copy them unchanged.
const char passwd_text[] =
    "root:*:0:0:01-01-20:/:/bin/false\n"
    "# a comment the parser does not take\n"
    "\n"
    "joe:$0badc0de$aaaa:100:300:01-02-20:/site/joe/:/bin/false\n"
    "short:line:1\n"
    "nouid:x::1:g:/:/bin/false\n"
    "ann:$1:101:300:01-03-20:/site/ann:/bin/false\n";

// ---------------------------------------------------------------------------
// Line parsers

struct pw_parse_case {
    const char* line;
    bool parses;
    unsigned uid, gid;
    const char* dir;
    const char* shell;
};
// Ids run from 0 to 65535. 65536, 131072, 20 digits and -1 are refused, not wrapped. Digits
// followed by other text are taken up to that text, except that a 0 must be the whole field. A
// trailing slash on the home is cut once ("/d//" gives "/d/"), but a lone "/" stays.
const pw_parse_case pw_parse_cases[] = {
    {"joe:h:100:300:g:/site/joe/:/bin/false", true, 100, 300, "/site/joe", "/bin/false"},
    {"joe:h:100:300:g:/:/bin/false", true, 100, 300, "/", "/bin/false"},
    {"joe:h:100:300:g:/d//:/s", true, 100, 300, "/d/", "/s"},          // one slash only
    {"joe:h:1:2:g:/d:/s:more", true, 1, 2, "/d", "/s"},                // ":" ends the shell
    {"joe:h:65535:65535:g:/d:/s", true, 65535, 65535, "/d", "/s"},
    {"joe:h:100x:300y:g:/d:/s", true, 100, 300, "/d", "/s"},           // text after a number
    {"joe:h:0:0:g:/d:/s", true, 0, 0, "/d", "/s"},
    {"joe:h:65536:1:g:/d:/s", false, 0, 0, "", ""},                    // never wrapped to 0
    {"joe:h:1:65536:g:/d:/s", false, 0, 0, "", ""},
    {"joe:h:131072:1:g:/d:/s", false, 0, 0, "", ""},
    {"joe:h:99999999999999999999999:1:g:/d:/s", false, 0, 0, "", ""},
    {"joe:h:-1:1:g:/d:/s", false, 0, 0, "", ""},                       // not 65535
    {"joe:h:0x:1:g:/d:/s", false, 0, 0, "", ""},                       // 0 must stand alone
    {"joe:h:abc:1:g:/d:/s", false, 0, 0, "", ""},                      // not root
    {"joe:h::1:g:/d:/s", false, 0, 0, "", ""},
    {"joe:h:1::g:/d:/s", false, 0, 0, "", ""},
    {"joe:h:1:2:g:/d", false, 0, 0, "", ""},                           // six fields
    {"", false, 0, 0, "", ""},
};

TEST(PwdbParse, PasswdLines)
{
    for (const auto& c : pw_parse_cases) {
        SCOPED_TRACE(c.line);
        pw_entry* e = qv_sgetpwent(c.line);
        ASSERT_EQ(e != nullptr, c.parses);
        if (!e)
            continue;
        EXPECT_STREQ(e->pw_name, "joe");
        EXPECT_EQ(e->pw_uid, c.uid);
        EXPECT_EQ(e->pw_gid, c.gid);
        EXPECT_STREQ(e->pw_dir, c.dir);
        EXPECT_STREQ(e->pw_shell, c.shell);
    }
}

struct gr_parse_case {
    const char* line;
    bool parses;
    uint32_t gid;
    int32_t extra;
};
// The group id is a full 32-bit value: 4294967295 parses and one more does not. An empty last
// field gives extra 0, and a fifth field is ignored. With only three fields, the line does not
// parse.
const gr_parse_case gr_parse_cases[] = {
    {"staff:The staff:300:5", true, 300, 5},
    {"staff:The staff:300:", true, 300, 0},
    {"staff:The staff:300:5:more", true, 300, 5},
    {"staff:The staff:4294967295:", true, 4294967295u, 0},
    {"staff:The staff:4294967296:", false, 0, 0},                     // never wrapped to 0
    {"staff:The staff:-1:", false, 0, 0},
    {"staff:The staff::", false, 0, 0},
    {"staff:The staff:300", false, 0, 0},
};

TEST(PwdbParse, GroupLines)
{
    for (const auto& c : gr_parse_cases) {
        SCOPED_TRACE(c.line);
        gr_entry* e = qv_sgetgrent(c.line);
        ASSERT_EQ(e != nullptr, c.parses);
        if (!e)
            continue;
        EXPECT_STREQ(e->gr_name, "staff");
        EXPECT_STREQ(e->gr_passwd, "The staff");
        EXPECT_EQ(e->gr_gid, c.gid);
        EXPECT_EQ(e->gr_extra, c.extra);
    }
}

// ---------------------------------------------------------------------------
// Rewrites

TEST_F(Pwdb, RewriteChangesOneLineAndKeepsTheRest)
{
    write(passwd, passwd_text);
    // The rewrite only sets joe's home. Trailing slash aside, every other byte of the file must
    // survive.
    ASSERT_EQ(set_home("joe", "/site/joe2"), 1);

    auto before = lines_of(passwd_text);
    auto after = lines_of(slurp(passwd));
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) {
        SCOPED_TRACE(before[i]);
        // rfind with position 0 tests only whether the line starts with "joe:".
        if (before[i].rfind("joe:", 0) == 0)
            EXPECT_EQ(after[i], "joe:$0badc0de$aaaa:100:300:01-02-20:/site/joe2:/bin/false");
        else
            EXPECT_EQ(after[i], before[i]);
    }
    // passwd- is the backup, holding the old text byte for byte. The temporary passwd+ and the
    // lock must both be gone when pw_close and pw_unlock have succeeded.
    EXPECT_EQ(slurp(passwd + "-"), passwd_text);
    EXPECT_FALSE(exists(passwd + "+"));
    EXPECT_FALSE(exists(passwd + ".lock"));
}

TEST_F(Pwdb, LinesThatDoNotParseAreNeverFound)
{
    write(passwd, passwd_text);
    // Neither unparsable lines nor the empty name match any entry. Each failed lookup sets errno
    // to ENOENT.
    for (const char* name : {"short", "nouid", "# a comment the parser does not take", ""}) {
        SCOPED_TRACE(name);
        errno = 0;
        EXPECT_EQ(pw_locate(name), nullptr);
        EXPECT_EQ(errno, ENOENT);
    }
    std::vector<std::string> walked;
    // pw_next walks only the parsed entries, in file order. total_users counts the same three.
    while (pw_entry* e = pw_next())
        walked.push_back(e->pw_name);
    EXPECT_EQ(walked, (std::vector<std::string>{"root", "joe", "ann"}));
    EXPECT_EQ(total_users(), 3);
}

TEST_F(Pwdb, RemovedAndAddedEntries)
{
    write(passwd, passwd_text);
    ASSERT_EQ(pw_lock(), 1);
    ASSERT_EQ(pw_open(2), 1);
    ASSERT_NE(pw_locate("joe"), nullptr);
    ASSERT_EQ(pw_remove("joe"), 1);
    // The cursor was joe: the walk goes on after the node before it.
    pw_entry* next = pw_next();
    ASSERT_NE(next, nullptr);
    EXPECT_STREQ(next->pw_name, "ann");
    errno = 0;
    EXPECT_EQ(pw_remove("joe"), 0);
    EXPECT_EQ(errno, ENOENT);
    // An entry whose name is not in the list is appended by pw_update, and pw_close writes it as
    // the last line.
    pw_entry add{const_cast<char*>("new"), const_cast<char*>("*"), 102, 300,
                 const_cast<char*>("12-14-26"), const_cast<char*>("/"), const_cast<char*>("/bin/false")};
    ASSERT_EQ(pw_update(&add), 1);
    ASSERT_EQ(pw_close(), 1);
    ASSERT_EQ(pw_unlock(), 1);

    std::string want = passwd_text;
    // Erasing from "joe:" to "short:" removes exactly joe's line and its newline.
    want.erase(want.find("joe:"), want.find("short:") - want.find("joe:"));
    want += "new:*:102:300:12-14-26:/:/bin/false\n";
    EXPECT_EQ(slurp(passwd), want);
}

TEST_F(Pwdb, ChangesNeedAListOpenForWriting)
{
    write(passwd, passwd_text);
    pw_entry* e = pw_locate("joe");   // opens for reading
    ASSERT_NE(e, nullptr);
    errno = 0;
    // pw_locate opened the list for reading only. Updates and removals are refused with EINVAL,
    // pw_open fails because a list is already open, and pw_rewind fails too. The file stays
    // untouched.
    EXPECT_EQ(pw_update(e), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(pw_remove("joe"), 0);
    EXPECT_EQ(pw_open(1), 0);
    EXPECT_EQ(pw_rewind(), 0);
    EXPECT_EQ(slurp(passwd), passwd_text);
}

// The passwd file holds password hashes: never readable by others after a
// rewrite, and a stricter mode the operator chose is kept. The group file
// keeps its mode.
struct mode_case {
    mode_t before, after;
};
// Each row's result equals the old mode & 0700. Group and other bits are cleared, while a mode
// that is already stricter, like 0400, stays.
const mode_case passwd_modes[] = {{0644, 0600}, {0640, 0600}, {0604, 0600}, {0600, 0600}, {0400, 0400}};

TEST_F(Pwdb, PasswdRewriteModes)
{
    for (const auto& c : passwd_modes) {
        SCOPED_TRACE(c.before);
        write(passwd, passwd_text, c.before);
        ASSERT_EQ(set_home("joe", "/site/x"), 1);
        EXPECT_EQ(mode_of(passwd), c.after);
        // The backup gets the same mode as the new file, so the old hashes are not left readable
        // either.
        EXPECT_EQ(mode_of(passwd + "-"), c.after);
    }
}

TEST_F(Pwdb, GroupRewriteKeepsModeAndOtherLines)
{
    const std::string text = "staff:The staff:300:\n"
                             "broken line\n"
                             "Admins:Site admins:200:7\n";
    write(group, text, 0644);
    // open_files and close_files report success as 0, unlike the pw_ and gr_ calls, which return
    // 1.
    ASSERT_EQ(open_files(), 0);
    // A writable array, because gr_locate overwrites the name with the stored spelling. Here
    // "admins" finds "Admins".
    char name[] = "admins";
    gr_entry* e = gr_locate(name);
    ASSERT_NE(e, nullptr);
    e->gr_gid = 201;
    ASSERT_EQ(gr_update(e), 1);
    ASSERT_EQ(close_files(), 0);

    // Only the gid field of Admins changes. The unparsable "broken line" and the stored capital A
    // are written back as they were.
    EXPECT_EQ(slurp(group), "staff:The staff:300:\nbroken line\nAdmins:Site admins:201:7\n");
    EXPECT_EQ(slurp(group + "-"), text);
    EXPECT_EQ(mode_of(group), 0644u);
    EXPECT_FALSE(exists(group + ".lock"));
}

// A group line far longer than one read buffer is broken into physical lines
// on writing, read back whole, and kept as it was by a later rewrite.
TEST_F(Pwdb, LongGroupLineSurvivesRewrites)
{
    write(group, "staff:The staff:300:\n");
    std::string description(20000, 'd');
    // Different first and last characters, so losing either end of the 20000-byte text would show.
    description[0] = 'D';
    description.back() = 'E';
    ASSERT_EQ(open_files(), 0);
    gr_entry big{const_cast<char*>("big"), description.data(), 400, 3};
    ASSERT_EQ(gr_update(&big), 1);
    ASSERT_EQ(close_files(), 0);

    const std::string written = slurp(group);
    for (const auto& l : lines_of(written))
        EXPECT_LT(l.size() + 1, 8192u);
    // getgroupid joins the physical lines back into the one 20000-character description.
    gr_entry* e = getgroupid(400);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->gr_name, "big");
    EXPECT_EQ(e->gr_passwd, description);
    EXPECT_EQ(e->gr_extra, 3);

    ASSERT_EQ(open_files(), 0);
    char name[] = "big";
    e = gr_locate(name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->gr_passwd, description);
    char staff[] = "staff";
    gr_entry* s = gr_locate(staff);
    ASSERT_NE(s, nullptr);
    s->gr_gid = 301;
    ASSERT_EQ(gr_update(s), 1);
    ASSERT_EQ(close_files(), 0);
    std::string want = written;
    // After the second rewrite, only staff's gid differs from the first rewrite's output. The
    // split lines of "big" are copied byte for byte.
    want.replace(0, strlen("staff:The staff:300:"), "staff:The staff:301:");
    EXPECT_EQ(slurp(group), want);
}

// A rewrite that cannot finish leaves the file as it was and says so.
TEST_F(Pwdb, RewriteWithNoRoomForTheNewFile)
{
    write(passwd, passwd_text);
    // A directory where the new file would be created makes that creation fail.
    ASSERT_EQ(mkdir((passwd + "+").c_str(), 0700), 0);   // the new file cannot be created
    EXPECT_EQ(set_home("joe", "/site/joe2"), 0);
    EXPECT_EQ(slurp(passwd), passwd_text);
    // set_home unlocks even after the failure, so no lock file is left.
    EXPECT_FALSE(exists(passwd + ".lock"));
}

TEST_F(Pwdb, RewriteOnAFullDisk)
{
    write(passwd, passwd_text);
    write(group, "staff:The staff:300:\n");
    // The changed entry makes each file longer than the size limit, which the
    // backup (a copy of the old file) still fits.
    std::string long_text(600, 'x');
    auto r = run_in_child(
        [&] {
            // With SIGXFSZ ignored, a write past the size limit returns an error instead of
            // killing the child. That lets the library see the failure. Each exit code 10 to 16
            // names the step that went wrong.
            signal(SIGXFSZ, SIG_IGN);
            // sizeof(passwd_text) counts the terminating NUL, one byte more than the file. The
            // copy to passwd- fits, while the new file with 600 more characters does not.
            rlimit lim{sizeof(passwd_text), sizeof(passwd_text)};
            if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
                _exit(10);
            if (set_home("joe", ("/site/" + long_text).c_str()) != 0)
                _exit(11);
            if (exists(passwd + "+"))
                _exit(12);
            if (open_files() != 0)
                _exit(13);
            gr_entry g{const_cast<char*>("other"), long_text.data(), 400, 0};
            if (!gr_update(&g))
                _exit(14);
            if (gr_close() != 0)
                _exit(15);
            _exit(exists(group + "+") ? 16 : 0);
        },
        30);
    EXPECT_EQ(exit_status(r), 0);
    // In the parent, both files still hold exactly their old text after the failed rewrites.
    EXPECT_EQ(slurp(passwd), passwd_text);
    EXPECT_EQ(slurp(group), "staff:The staff:300:\n");
}

// ---------------------------------------------------------------------------
// The lock between processes

struct lock_side {
    const char* name;
    int (*lock)();
    int (*unlock)();
};
const lock_side lock_sides[] = {
    {"passwd", pw_lock, pw_unlock},
    {"group", gr_lock, gr_unlock},
};

// While the first locker lives the second gets EEXIST; once it has died
// without unlocking, its lock is stale and the second takes it.
TEST_F(Pwdb, TwoLockersOneWins)
{
    for (const auto& side : lock_sides) {
        SCOPED_TRACE(side.name);
        int taken[2], release[2];
        ASSERT_EQ(pipe(taken), 0);
        ASSERT_EQ(pipe(release), 0);
        // The child takes the lock and reports '1' or '0' through taken. It then blocks until
        // release reaches end of file and exits holding the lock.
        child_process first = start_child([&] {
            close(release[1]);
            char c = side.lock() ? '1' : '0';
            (void) !::write(taken[1], &c, 1);
            (void) !read(release[0], &c, 1);
            _exit(0);   // without unlocking
        });
        close(release[0]);
        close(taken[1]);
        char c = 0;
        ASSERT_EQ(read(taken[0], &c, 1), 1);
        ASSERT_EQ(c, '1');

        errno = 0;
        // A live holder makes the second attempt fail with EEXIST.
        EXPECT_EQ(side.lock(), 0);
        EXPECT_EQ(errno, EEXIST);

        close(release[1]);
        // The holder is reaped first, so its pid names no process when the lock is tried again.
        EXPECT_EQ(exit_status(wait_child(first, 30)), 0);
        EXPECT_EQ(side.lock(), 1);
        std::string lock_path = dir + "/" + side.name + ".lock";
        // The lock file holds the locker's pid as decimal text. atoi reads it up to the first
        // non-digit.
        EXPECT_EQ(atoi(slurp(lock_path).c_str()), getpid());
        EXPECT_EQ(side.unlock(), 1);
        EXPECT_FALSE(exists(lock_path));
        close(taken[0]);
    }
}

TEST_F(Pwdb, LockFileWithoutAProcess)
{
    // None of these texts names a running process: the file is empty, holds "0" with its NUL, or
    // holds no number. pw_lock refuses each with EINVAL.
    for (const std::string& text : {std::string(), std::string("0\0", 2), std::string("junk")}) {
        SCOPED_TRACE(text);
        write(passwd + ".lock", text);
        errno = 0;
        EXPECT_EQ(pw_lock(), 0);
        EXPECT_EQ(errno, EINVAL);
        // No file named after this process's pid is left beside passwd after the refusal.
        EXPECT_FALSE(exists(passwd + "." + std::to_string(getpid())));
    }
}

// Sixteen processes find the same stale lock at once. Each that reports the
// lock taken keeps it, alive, until all have tried: at most one may.
TEST_F(Pwdb, StaleLockIsBrokenByOneOfManyAtMost)
{
    constexpr int lockers = 16;
    constexpr int rounds = 25;
    // A shared anonymous mapping, so children's increments after fork are seen by the parent.
    auto* winners = static_cast<int*>(mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE,
                                           MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(winners, MAP_FAILED);
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        std::string stale = std::to_string(dead_pid());
        // The stale pid is written as text with its terminating NUL, the same form the "0\0" row
        // uses.
        write(passwd + ".lock", std::string(stale.c_str(), stale.size() + 1));
        *winners = 0;
        int go[2], tried[2], release[2];
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(tried), 0);
        ASSERT_EQ(pipe(release), 0);
        std::vector<child_process> children;
        for (int i = 0; i < lockers; ++i) {
            children.push_back(start_child([&] {
                close(go[1]);
                close(release[1]);
                char c;
                (void) !read(go[0], &c, 1);   // all start when the parent closes go
                if (pw_lock())
                    __atomic_add_fetch(winners, 1, __ATOMIC_SEQ_CST);
                (void) !::write(tried[1], "x", 1);
                (void) !read(release[0], &c, 1);
                _exit(0);
            }));
        }
        close(go[0]);
        close(go[1]);
        close(release[0]);
        // One byte from each of the 16 children, so the count is read only after every attempt is
        // done.
        for (int i = 0; i < lockers; ++i) {
            char c;
            ASSERT_EQ(read(tried[0], &c, 1), 1);
        }
        // Exactly one: a stale lock that nobody took would also fail this check.
        EXPECT_EQ(__atomic_load_n(winners, __ATOMIC_SEQ_CST), 1);
        close(release[1]);
        close(tried[0]);
        close(tried[1]);
        for (auto& c : children)
            EXPECT_EQ(exit_status(wait_child(c, 30)), 0);
    }
    munmap(winners, sizeof(int));
}

// ---------------------------------------------------------------------------
// Lookups

TEST_F(Pwdb, NamesOfIdsAndTheirFallback)
{
    write(passwd, passwd_text);
    write(group, "staff:The staff:300:\n");
    EXPECT_STREQ(getuser(100), "joe");
    // An unknown id falls back to its decimal text padded with spaces to 8 characters: "4242" plus
    // 4 spaces, "7" plus 7.
    EXPECT_STREQ(getuser(4242), "4242    ");
    EXPECT_STREQ(getgroup(300), "staff");
    EXPECT_STREQ(getgroup(7), "7       ");
    EXPECT_STREQ(get_pw_uid(101)->pw_name, "ann");
    EXPECT_STREQ(qv_getpwnam("ann")->pw_dir, "/site/ann");
    EXPECT_STREQ(qv_getpwuid(100)->pw_name, "joe");
    // The unparsable "short" line is invisible to lookups by name as well.
    EXPECT_EQ(qv_getpwnam("short"), nullptr);
}

TEST_F(Pwdb, TotalUsersOfAMissingFile)
{
    // With no passwd file written, total_users gives 65535 rather than 0.
    EXPECT_EQ(total_users(), 65535);
}

TEST_F(Pwdb, GroupLocateIgnoresCaseAndGivesTheStoredSpelling)
{
    write(group, "Staff:The staff:300:\n");
    char name[] = "sTAFF";
    // gr_locate finds nothing until gr_open has loaded the list.
    EXPECT_EQ(gr_locate(name), nullptr);   // no list open
    ASSERT_EQ(gr_open(0), 1);
    EXPECT_EQ(gr_open(0), 0);              // already open
    gr_entry* e = gr_locate(name);
    ASSERT_NE(e, nullptr);
    // The caller's buffer now holds the stored spelling "Staff" in place of "sTAFF".
    EXPECT_STREQ(name, "Staff");
    EXPECT_EQ(gr_open(2), 0);
    // The list was opened with 0, so a second gr_open is refused in any mode and gr_update fails.
    EXPECT_EQ(gr_update(e), 0);            // open for reading only
}

TEST_F(Pwdb, GetGroupIdSeesAReplacedFile)
{
    write(group, "old:Old:300:\n");
    ASSERT_NE(getgroupid(300), nullptr);
    EXPECT_STREQ(getgroupid(300)->gr_name, "old");
    // rename swaps in a new file under the same name. getgroupid must read it again, not keep what
    // it read before.
    write(group + ".new", "new:New:300:\n");
    ASSERT_EQ(rename((group + ".new").c_str(), group.c_str()), 0);
    ASSERT_NE(getgroupid(300), nullptr);
    EXPECT_STREQ(getgroupid(300)->gr_name, "new");
}

// ---------------------------------------------------------------------------
// New groups

struct name_case {
    const char* name;
    int want;
};
// 0 accepts, 2 flags a bad length (empty or 15 characters; 14 passes), 1 flags a bad form. Refused
// forms: a space, tab, colon, slash or byte above 0x7f; a leading dot or "." / ".."; two dots
// together; a "default." prefix or ".lock" suffix in any case; a part after a dot made only of
// digits. "x.1a" shows digits followed by letters pass.
const name_case name_cases[] = {
    {"staff", 0},          {"a.b", 0},            {"x.1a", 0},           {"fourteen_chars", 0},
    {"", 2},               {"fifteen_chars__", 2},
    {"a b", 1},            {"a:b", 1},            {"a\tb", 1},           {"caf\xc3\xa9", 1},
    {"a/b", 1},            {".hidden", 1},        {".", 1},              {"..", 1},
    {"a..b", 1},           {"default.x", 1},      {"DEFAULT.user", 1},   {"x.lock", 1},
    {"x.LOCK", 1},         {"x.123", 1},          {"x.0", 1},
};

TEST(PwdbNewGroup, CheckNewName)
{
    for (const auto& c : name_cases) {
        SCOPED_TRACE(c.name);
        // new_group is reset for each row, so no field from the last name is left behind.
        new_group = new_group_entry{};
        bounded_copy(new_group.name, c.name, sizeof(new_group.name));
        EXPECT_EQ(check_new_name(), c.want);
    }
}

struct gid_case {
    const char* label;
    std::vector<unsigned> gids;      // in file order
    int want_rc;
    int want_gid;
};

// Every multiple of 100 from 100 to 60000: 600 gids.
std::vector<unsigned> every_step()
{
    std::vector<unsigned> v;
    for (unsigned g = 100; g <= 60000; g += 100)
        v.push_back(g);
    return v;
}

// The rows expect the highest gid plus 100 while that stays at or under 60000 ({150} gives 250,
// {300,100} gives 400). Past 60000, the search starts at 100 and steps by 100 past taken gids
// ({100,60000} gives 200). With all 600 steps taken, it returns 1.
const gid_case gid_cases[] = {
    {"empty", {}, 0, 100},
    {"one", {100}, 0, 200},
    {"in order", {100, 200, 300}, 0, 400},
    {"out of order", {300, 100}, 0, 400},
    {"between steps", {150}, 0, 250},
    {"above the range", {60001}, 0, 100},
    {"top taken", {60000}, 0, 100},
    {"top and bottom taken", {100, 60000}, 0, 200},
    {"walk ends on a gid seen earlier", {60050, 59950}, 0, 100},
    {"walk ends on a gid seen earlier, bottom taken", {100, 60050, 59950}, 0, 200},
    {"all taken", every_step(), 1, 0},
};

TEST_F(Pwdb, FindNewGid)
{
    for (const auto& c : gid_cases) {
        SCOPED_TRACE(c.label);
        // An unparsable first line, so the search must skip lines that do not parse.
        std::string text = "broken line\n";
        for (size_t i = 0; i < c.gids.size(); ++i)
            text += "g" + std::to_string(i) + ":d:" + std::to_string(c.gids[i]) + ":\n";
        write(group, text);
        ASSERT_EQ(gr_open(0), 1);
        new_group = new_group_entry{};
        strcpy(new_group.name, "newgrp");
        EXPECT_EQ(find_new_gid(), c.want_rc);
        if (c.want_rc == 0) {
            EXPECT_EQ(new_group.gid, c.want_gid);
            // Whatever the rule chose, the new gid never equals a gid already in the file.
            for (unsigned g : c.gids)
                EXPECT_NE(static_cast<unsigned>(new_group.gid), g);
        }
        ASSERT_EQ(gr_close(), 1);
    }
}

TEST_F(Pwdb, FindNewGidRefusesAnExistingName)
{
    write(group, "staff:d:100:\nnewgrp:d:200:\n");
    ASSERT_EQ(gr_open(0), 1);
    new_group = new_group_entry{};
    strcpy(new_group.name, "newgrp");
    // A name already present is refused with 1.
    EXPECT_EQ(find_new_gid(), 1);
    strcpy(new_group.name, "NEWGRP");   // exact comparison
    // Unlike gr_locate, the comparison here is exact, so the uppercase name is free.
    EXPECT_EQ(find_new_gid(), 0);
}

TEST_F(Pwdb, NewGroupIsAdded)
{
    write(group, "staff:The staff:100:\n");
    ASSERT_EQ(open_files(), 0);
    new_group = new_group_entry{};
    strcpy(new_group.name, "newgrp");
    strcpy(new_group.description, "A new group");
    ASSERT_EQ(check_new_name(), 0);
    ASSERT_EQ(find_new_gid(), 0);
    ASSERT_EQ(grp_update(), 0);
    ASSERT_EQ(close_files(), 0);
    // The new line goes at the end. Its gid is 200: the highest gid, 100, plus 100.
    EXPECT_EQ(slurp(group), "staff:The staff:100:\nnewgrp:A new group:200:\n");
}

}  // namespace
