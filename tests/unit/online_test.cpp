// The online table as other processes and clients see it: speed limits held
// over a whole transfer (on an injected clock), the counts over the slots,
// who may see whom, the user listings, the ends of other connections, and the
// shared objects that start-up makes and the last logout removes.
#include "control_session.h"
#include "resets.h"
#include "strings_compiler.h"

#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/config.h"
#include "base/conn.h"
#include "base/ending.h"
#include "base/reply.h"
#include "base/state.h"
#include "core/online.h"
#include "core/state.h"
#include "files/dirlog.h"
#include "files/state.h"
#include "site/cookies.h"
#include "site/state.h"
#include "site/who.h"
#include "site_segments.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

int64_t real_now_usec()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// A site directory for the data path (users, texts, logs), a configuration
// read from text, and an online table of `slots` slots in this process's
// memory with slot 0 its own. Globals are put back afterwards.
class Online : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qvonline.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        for (const char* d : {"users", "text", "logs"})
            std::filesystem::create_directories(dir + "/" + d);
        snprintf(datapath, sizeof(datapath), "%s", dir.c_str());
        cleanup_acl();
        clear_user_records();
        set_table(4);
    }

    void TearDown() override
    {
        for (pid_t pid : others) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        detach_online_table();
        clock.restore();
        cleanup_acl();
        clear_user_records();
        datapath[0] = '\0';
        reset_remote_record();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    void set_table(int n)
    {
        table.assign(static_cast<size_t>(n), online_slot{});
        ext.assign(static_cast<size_t>(n), online_ext_slot{});
        memset(table.data(), 0, table.size() * sizeof(online_slot));
        online = table.data();
        online_ext = ext.data();
        max_users = n;
        own_slot = 0;
        table[0].procid = getpid();
    }

    void config(const std::string& text)
    {
        cleanup_acl();
        std::string path = write("qorvex.conf", "# online test\n" + text);
        ASSERT_EQ(readacl(path.c_str()), 1);
    }

    std::string write(const std::string& name, const std::string& text)
    {
        std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    void user_file(const std::string& name, const std::string& text) { write("users/" + name, text); }

    static void set_caller(const char* name, const char* flags)
    {
        clear_user_struct(&uf);
        snprintf(uf.name, sizeof(uf.name), "%s", name);
        snprintf(uf.flags, sizeof(uf.flags), "%s", flags);
    }

    static void fill(online_slot& s, pid_t pid, const char* user, const char* status, uint64_t bytes = 0)
    {
        memset(&s, 0, sizeof(s));
        s.procid = pid;
        snprintf(s.username, sizeof(s.username), "%s", user);
        snprintf(s.status, sizeof(s.status), "%s", status);
        s.bytes_xfer = bytes;
    }

    // A process that exists, standing for another connection's daemon:
    // slots of processes that are gone count nowhere.
    pid_t other_process()
    {
        pid_t pid = fork();
        if (pid == 0) {
            for (;;)
                pause();
        }
        others.push_back(pid);
        return pid;
    }

    // A process id that names no process: one that was and has been reaped.
    static pid_t gone_process()
    {
        pid_t pid = fork();
        if (pid == 0)
            _exit(0);
        waitpid(pid, nullptr, 0);
        return pid;
    }

    void use_fake_clock()
    {
        clock.set();
    }

    std::string dir;
    std::vector<pid_t> others;
    std::vector<online_slot> table;
    std::vector<online_ext_slot> ext;
    test_rate_clock clock;
};

// --- speed limits ---

// Moves `total` bytes through the own slot in blocks, each taking link_usec
// on the fake clock (a fast link), calling check_rate after every block as the
// pumps do. The rate the transfer kept, in bytes per second.
double pump(uint64_t total, uint64_t block, int64_t link_usec, const char* path, uint64_t user_limit, int download)
{
    int64_t start = fake_now;
    online_start_rate_window();
    online_set_bytes(0);
    uint64_t moved = 0;
    while (moved < total) {
        fake_now += link_usec;
        online_add_bytes(block);
        moved += block;
        check_rate(path, user_limit, download);
    }
    return static_cast<double>(moved) / (static_cast<double>(fake_now - start) / 1000000);
}

struct rate_case {
    const char* name;
    const char* config;
    const char* status;        // the own slot's command
    uint64_t user_limit;
    int download;
    double want;               // bytes per second
};

const rate_case rate_cases[] = {
    {"user limit alone", "", "RETR f", 100000, 1, 100000},
    {"site limit alone", "speed_limit /site/* 250000 250000\n", "RETR f", 0, 1, 250000},
    {"user limit below the site limit", "speed_limit /site/* 250000 250000\n", "RETR f", 100000, 1, 100000},
    {"site limit below the user limit", "speed_limit /site/* 100000 100000\n", "RETR f", 250000, 1, 100000},
    {"upload limit is the third argument", "speed_limit /site/* 0 300000\n", "STOR f", 0, 0, 300000},
    {"download side 0 leaves the user limit", "speed_limit /site/* 0 300000\n", "RETR f", 150000, 1, 150000},
    {"line for another path passed over", "speed_limit /other/* 1000 1000\nspeed_limit /site/* 200000 200000\n",
     "RETR f", 0, 1, 200000},
    {"line for other users passed over", "speed_limit * 5000 5000 -bob\nspeed_limit * 200000 200000\n", "RETR f", 0,
     1, 200000},
    {"line for this user taken", "speed_limit * 80000 80000 -alice\nspeed_limit * 200000 200000\n", "RETR f", 0, 1,
     80000},
    {"pattern matched ignoring case", "speed_limit /SITE/* 120000 120000\n", "RETR f", 0, 1, 120000},
};

TEST_F(Online, CheckRateHoldsLimitOverATransfer)
{
    use_fake_clock();
    for (const auto& c : rate_cases) {
        SCOPED_TRACE(c.name);
        config(c.config);
        set_caller("alice", "");
        set_table(4);
        fill(table[0], getpid(), "alice", c.status);
        snprintf(table[0].currentdir, sizeof(table[0].currentdir), "/site/dir/f");
        // 32 MiB in 64 KiB blocks over a link 50 times faster than any limit.
        double rate = pump(32u << 20, 64u << 10, 100, "/site/dir/f", c.user_limit, c.download);
        EXPECT_NEAR(rate, c.want, c.want * 0.03);
    }
}

TEST_F(Online, CheckRateWithoutLimitNeverSleeps)
{
    use_fake_clock();
    config("speed_limit /other/* 1000 1000\n");
    fill(table[0], getpid(), "alice", "RETR f");
    pump(4u << 20, 64u << 10, 100, "/site/f", 0, 1);
    EXPECT_EQ(fake_slept, 0);
}

TEST_F(Online, CheckRateSharesSiteLimitAmongTransfers)
{
    // Two transfers of this process under one line, taking turns block by
    // block; each is held to its share once the line is used up.
    use_fake_clock();
    config("speed_limit /site/* 200000 200000\n");
    set_table(3);
    for (int i : {0, 1}) {
        fill(table[static_cast<size_t>(i)], getpid(), "alice", "RETR f");
        snprintf(table[static_cast<size_t>(i)].currentdir, 256, "/site/f%d", i);
    }
    int64_t start = fake_now;
    for (int i : {0, 1}) {
        own_slot = i;
        online_start_rate_window();
    }
    uint64_t moved[2] = {0, 0};
    for (int block = 0; block < 2000; ++block) {
        own_slot = block % 2;
        fake_now += 100;
        online_add_bytes(16u << 10);
        moved[own_slot] += 16u << 10;
        check_rate("/site/f", 0, 1);
    }
    double seconds = static_cast<double>(fake_now - start) / 1000000;
    double total = static_cast<double>(moved[0] + moved[1]) / seconds;
    // Each slot's window is measured on its own, so the pair overshoots the
    // line by a few percent; never by the whole second share.
    EXPECT_NEAR(total, 200000, 200000 * 0.1);
    EXPECT_NEAR(moved[0], moved[1], 16u << 10);
}

TEST_F(Online, CheckRateWindowEdges)
{
    // Twice the limit 1.5 s into the window: half a second of sleep and a new
    // window. After exactly 1 s: a whole second, and the window stays.
    use_fake_clock();
    struct edge {
        int64_t into_window;
        int64_t want_sleep;
        bool new_window;
    };
    for (const edge& e : {edge{1500000, 500000, true}, edge{1000000, 1000000, false}}) {
        SCOPED_TRACE(e.into_window);
        config("");
        fill(table[0], getpid(), "alice", "RETR f");
        int64_t window = fake_now;
        table[0].txfer_sec = static_cast<int32_t>(window / 1000000);
        table[0].txfer_usec = static_cast<int32_t>(window % 1000000);
        table[0].bytes_txfer = 2000;
        fake_now = window + e.into_window;
        fake_slept = 0;
        check_rate("/site/f", 1000, 1);
        EXPECT_EQ(fake_slept, e.want_sleep);
        int64_t start = static_cast<int64_t>(table[0].txfer_sec) * 1000000 + table[0].txfer_usec;
        if (e.new_window) {
            EXPECT_EQ(start, fake_now);
            EXPECT_EQ(uint64_t{table[0].bytes_txfer}, 0u);
        } else {
            EXPECT_EQ(start, window);
            EXPECT_EQ(uint64_t{table[0].bytes_txfer}, 2000u);
        }
    }
}

TEST_F(Online, GlobalRateOfAPath)
{
    set_caller("alice", "");
    config("speed_limit /a/* 100 200\nspeed_limit /b/* 300\nspeed_limit * 5 6 -bob\n");
    EXPECT_EQ(get_global_rate("/a/x", 1), 100);
    EXPECT_EQ(get_global_rate("/a/x", 0), 200);
    EXPECT_EQ(get_global_rate("/b/x", 0), 0);
    EXPECT_EQ(get_global_rate("/c/x", 1), 0);   // the last line is not alice's
}

// --- counts over the slots ---

TEST_F(Online, CountsOverTheSlots)
{
    set_table(8);
    snprintf(remote.host, sizeof(remote.host), "10.0.0.1");
    // Slot 0 is ours; the others stand for processes of other connections.
    fill(table[0], getpid(), "bob", "STOR own", 100);
    snprintf(table[0].host, 256, "*@10.0.0.1");
    fill(table[1], other_process(), "bob", "stor up", 5);
    snprintf(table[1].host, 256, "id@10.0.0.1");
    fill(table[2], other_process(), "bob", "APPE up", 0);      // nothing moved yet
    snprintf(table[2].host, 256, "*@10.0.0.2");
    fill(table[3], other_process(), "alice", "RETR down", 7);
    snprintf(table[3].host, 256, "x@y@10.0.0.1");   // the host is after the last "@"
    fill(table[4], other_process(), "alice", "retr down", 9);
    fill(table[5], 0, "bob", "RETR stale", 9);      // free slot: counts nowhere
    // A slot whose process was killed outright: it counts nowhere either.
    fill(table[6], gone_process(), "bob", "RETR dead", 9);
    snprintf(table[6].host, 256, "*@10.0.0.1");
    table[1].groupid = table[3].groupid = table[6].groupid = 300;

    EXPECT_EQ(howmanytimes("bob"), 3);
    EXPECT_EQ(howmanytimes("alice"), 2);
    EXPECT_EQ(howmanytimes("carol"), 0);
    EXPECT_EQ(howmanygrp(300), 2);
    EXPECT_EQ(users_online(0), 5);

    struct simul_case {
        const char* name;
        int limit;
        int want;
    };
    for (const auto& c : {simul_case{"bob", 2, 1}, simul_case{"bob", 3, 0}, simul_case{"alice", 1, 1},
                          simul_case{"alice", 2, 0}}) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.limit));
        EXPECT_EQ(check_simul(c.name, c.limit), c.want);
    }

    struct xfer_case {
        const char* name;   // null: any user
        int limit;
        int direction;
        int want;
    };
    const xfer_case xfers[] = {
        {"bob", 1, 1, 1},      // slot 1 uploads; our own slot never counts
        {"bob", 2, 1, 0},      // slot 2 has moved nothing
        {"bob", 1, 2, 0},      // no download of bob's but the free slot
        {"alice", 2, 2, 1},    // RETR in either case
        {nullptr, 3, 2, 0},
        {nullptr, 1, 1, 1},
        {"carol", 0, 1, 1},    // limit 0: reached without counting
    };
    for (const auto& c : xfers) {
        SCOPED_TRACE(std::string(c.name ? c.name : "(any)") + " " + std::to_string(c.limit) + " " +
                     std::to_string(c.direction));
        EXPECT_EQ(check_simul_xfers(c.name, c.limit, c.direction), c.want);
    }
}

// The login's counts: slots of processes killed outright count for nothing,
// whichever count asks first, and a slot probed for one count keeps its
// answer for the next.
TEST_F(Online, LoginCensusCountsLiveSlotsOnly)
{
    set_table(8);
    snprintf(remote.host, sizeof(remote.host), "10.0.0.1");
    fill(table[0], getpid(), "-NEW-", "PASS");               // ours, not logged in yet
    fill(table[1], other_process(), "bob", "NOOP");
    snprintf(table[1].host, 256, "id@10.0.0.1");
    fill(table[2], gone_process(), "bob", "NOOP");           // killed: counts nowhere
    snprintf(table[2].host, 256, "*@10.0.0.1");
    fill(table[3], other_process(), "bob", "NOOP");
    snprintf(table[3].host, 256, "*@10.0.0.2");
    fill(table[4], gone_process(), "alice", "NOOP");
    fill(table[5], other_process(), "alice", "NOOP");
    fill(table[6], 0, "bob", "NOOP");                        // free
    snprintf(table[6].host, 256, "*@10.0.0.1");
    table[1].groupid = table[2].groupid = table[4].groupid = table[6].groupid = 300;
    table[5].groupid = 300;
    // Live: site 0 1 3 5 (4), bob 1 3 (2), bob from 10.0.0.1 1 (1), group 300 1 5 (2).

    struct census_case {
        login_census::kind kind;
        long long limit;
        int want;
    };
    const census_case cases[] = {
        {login_census::SITE, 4, 1},      {login_census::SITE, 5, 0},      {login_census::SITE, 6, 0},
        {login_census::ACCOUNT, 2, 1},   {login_census::ACCOUNT, 3, 0},   {login_census::ADDRESS, 1, 1},
        {login_census::ADDRESS, 2, 0},   {login_census::GROUP, 2, 1},     {login_census::GROUP, 3, 0},
        {login_census::ACCOUNT, 0, 1},   {login_census::ACCOUNT, -1, 1},  {login_census::GROUP, 9, 0},
    };
    // Each case on a census of its own, then all of them in turn on one.
    login_census shared("bob", 300);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + " " + std::to_string(c.limit));
        EXPECT_EQ(login_census("bob", 300).reaches(c.kind, c.limit), c.want);
        EXPECT_EQ(shared.reaches(c.kind, c.limit), c.want);
    }
    EXPECT_EQ(login_census("carol", 7).reaches(login_census::ACCOUNT, 1), 0);
}

// --- who may see whom ---

TEST_F(Online, VisibilityRules)
{
    config("hideinwho /site/private/* *\n"
           "hideuser =hidden\n"
           "-showhiddenusers 1\n");
    user_file("ghosty", "FLAGS 3\nGROUP hidden 0\n");
    user_file("plain", "FLAGS 3\nGROUP users 0\n");
    set_table(5);
    fill(table[0], getpid(), "viewer", "NOOP");
    snprintf(table[0].currentdir, 256, "/site/private/mine");   // own: always shown
    fill(table[1], other_process(), "plain", "NOOP");
    snprintf(table[1].currentdir, 256, "/site/private/x");
    fill(table[2], other_process(), "ghosty", "NOOP");
    snprintf(table[2].currentdir, 256, "/site/pub");
    fill(table[3], other_process(), "plain", "NOOP");
    snprintf(table[3].currentdir, 256, "/site/pub");
    fill(table[4], other_process(), "-NEW-", "Connecting...");               // no user file

    struct view_case {
        const char* flags;
        std::vector<int> shown;
    };
    for (const auto& c : {view_case{"", {1, 0, 0, 1, 1}}, view_case{"1", {1, 1, 1, 1, 1}}}) {
        SCOPED_TRACE(std::string("caller flags '") + c.flags + "'");
        set_caller("viewer", c.flags);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(online_visible(i), c.shown[static_cast<size_t>(i)]) << "slot " << i;
        int visible = 0;
        for (int s : c.shown)
            visible += s;
        EXPECT_EQ(users_online(1), visible);
        EXPECT_EQ(users_online(0), 5);
    }
}

// --- writes go only to the own slot ---

TEST_F(Online, OwnSlotWritersStopWhenTheSlotIsTaken)
{
    fill(table[0], getpid(), "alice", "NOOP");
    online_set_status("LIST -la");
    online_set_currentdir("/site/x");
    online_set_ssl(ONLINE_SSL_CTRL);
    online_add_bytes(10);
    EXPECT_STREQ(table[0].status, "LIST -la");
    EXPECT_STREQ(table[0].currentdir, "/site/x");
    EXPECT_EQ(table[0].ssl_flag, ONLINE_SSL_CTRL);
    EXPECT_EQ(uint64_t{table[0].bytes_xfer}, 10u);

    // KILL freed the slot and another connection claimed it.
    fill(table[0], getpid() + 1, "bob", "RETR theirs", 5);
    online_set_status("STOR mine");
    online_set_user("alice", "tag");
    online_add_bytes(10);
    online_set_ext(ONLINE_EXT_KIND_ACTIVE, "1.2.3.4");
    EXPECT_STREQ(table[0].status, "RETR theirs");
    EXPECT_STREQ(table[0].username, "bob");
    EXPECT_EQ(uint64_t{table[0].bytes_xfer}, 5u);
    EXPECT_EQ(ext[0].kind, ONLINE_EXT_KIND_NONE);
}

// --- replies on a control connection ---

// The strings the handlers send, with the site's default texts.
const std::pair<str::id, const char*> handler_strings[] = {
    {str::kill_ended, "Process %ld (%s) ended."},
    {str::kill_no_such_process, "No connection with process id %d."},
    {str::kick_siteop_refused, "Only a master may kick a site operator."},
    {str::kick_ended, "%d connection%s ended."},
    {str::kick_none_ended, "No connection ended."},
    {str::ghost_login_ended, "Ended a ghost login idle for %d seconds (%d other login%s)."},
    {str::no_ghost_login, "No ghost login found."},
    {str::account_load_failed, "Cannot load the account of %s."},
    {str::kick_no_user_name, "No user name given."},
};

// A control connection the test reads, the handlers' strings loaded, and
// log files written under the data path.
class OnlineReplies : public ControlConnection<Online> {
protected:
    void SetUp() override
    {
        ControlConnection::SetUp();
        if (HasFatalFailure())
            return;
        std::vector<strings_record> records;
        for (const auto& [id, text] : handler_strings)
            records.push_back({static_cast<uint32_t>(id), {text}, 0, 0});
        ASSERT_EQ(load_strings(write("qvstrings.bin", encode_strings(records))), 0);
        logging_initialized = 1;
    }

    void TearDown() override
    {
        for (pid_t pid : children) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        logging_initialized = 0;
        ControlConnection::TearDown();
    }

    std::string log(const char* name)
    {
        std::ifstream f(dir + "/logs/" + name);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    // A process of this program (a forked copy) waiting to be ended.
    pid_t daemon_child()
    {
        pid_t pid = fork();
        if (pid == 0) {
            for (;;)
                pause();
        }
        children.push_back(pid);
        return pid;
    }

    // A process that runs another program.
    pid_t foreign_child()
    {
        pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
            _exit(127);
        }
        children.push_back(pid);
        // Until exec has happened it would still look like one of ours.
        char self[4096] = {}, other[4096] = {};
        for (int i = 0; i < 500; ++i) {
            ssize_t a = readlink("/proc/self/exe", self, sizeof(self) - 1);
            ssize_t b = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), other, sizeof(other) - 1);
            if (a > 0 && b > 0 && std::string(self, static_cast<size_t>(a)) != std::string(other, static_cast<size_t>(b)))
                break;
            usleep(2000);
        }
        return pid;
    }

    // How the child ended: the signal, 0 when it is still running after
    // wait_ms (short where it is expected to live on).
    int ended_by(pid_t pid, int wait_ms = 1000)
    {
        int status = 0;
        for (int i = 0; i <= wait_ms / 2; ++i) {
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                std::erase(children, pid);
                return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
            }
            usleep(2000);
        }
        return 0;
    }

    std::vector<pid_t> children;
};

TEST_F(OnlineReplies, KillEndsOnlyDaemonsOfThisSite)
{
    set_caller("alice", "1");
    set_table(4);
    fill(table[0], getpid(), "alice", "SITE KILL");
    pid_t ours = daemon_child();
    pid_t other = foreign_child();
    fill(table[1], ours, "bob", "NOOP");
    fill(table[2], other, "carol", "NOOP");
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    waitpid(gone, nullptr, 0);
    fill(table[3], gone, "dave", "NOOP");

    EXPECT_EQ(dokill(200, std::to_string(ours).c_str()), 0);
    EXPECT_EQ(received(), "200 Process " + std::to_string(ours) + " (bob) ended.\r\n");
    EXPECT_EQ(ended_by(ours), SIGTERM);
    EXPECT_EQ(table[1].procid, 0);
    EXPECT_NE(log("sysop.log").find("'alice' killed PID " + std::to_string(ours) + " (bob)."), std::string::npos);

    // Another program behind the id: not signalled, its stale slot freed.
    for (pid_t stale : {other, gone}) {
        SCOPED_TRACE(stale);
        EXPECT_EQ(dokill(200, std::to_string(stale).c_str()), 1);
        EXPECT_EQ(received(), "200 No connection with process id " + std::to_string(stale) + ".\r\n");
    }
    EXPECT_EQ(ended_by(other, 50), 0);
    EXPECT_EQ(table[2].procid, 0);
    EXPECT_EQ(table[3].procid, 0);

    EXPECT_EQ(dokill(200, "424242"), 1);
    EXPECT_EQ(received(), "200 No connection with process id 424242.\r\n");
}

TEST_F(OnlineReplies, KillCheckWorksAfterChangeOfRoot)
{
    // The daemon runs inside the site root, where no /proc is mounted.
    set_table(2);
    pid_t ours = daemon_child();
    fill(table[1], ours, "bob", "NOOP");
    pid_t killer = fork();
    if (killer == 0) {
        if (chroot(dir.c_str()) != 0 || chdir("/") != 0)
            _exit(100);
        _exit(end_slot_process(1) + 10);
    }
    int status = 0;
    ASSERT_EQ(waitpid(killer, &status, 0), killer);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 11);
    EXPECT_EQ(ended_by(ours), SIGTERM);
}

struct kick_case {
    const char* name;
    const char* caller_flags;
    const char* config;
    const char* arg;
    std::vector<const char*> others;   // users of other connections, one daemon each
    const char* want_reply;
    int want_result;
    int want_ended;                     // of the other connections, in order: how many end
};

const kick_case kick_cases[] = {
    {"no word", "", "", "  ", {"bob"}, "200 No user name given.\r\n", 1, 0},
    {"no user file", "", "", "nobody", {"bob"}, "200 Cannot load the account of nobody.\r\n", 1, 0},
    {"bad name", "", "", "a/b", {}, "200 Cannot load the account of a/b.\r\n", 1, 0},
    {"plain user", "", "", "bob extra words", {"bob", "bob", "carol"}, "200 2 connections ended.\r\n", 0, 2},
    {"one connection", "", "", "bob", {"carol", "bob"}, "200 1 connection ended.\r\n", 0, 1},
    {"nobody online", "", "", "bob", {"carol"}, "200 No connection ended.\r\n", 1, 0},
    {"siteop without master line", "1", "", "boss", {"boss"}, "200 Only a master may kick a site operator.\r\n", 1,
     0},
    {"master without siteop flag", "", "master alice\n", "boss", {"boss"},
     "200 Only a master may kick a site operator.\r\n", 1, 0},
    {"other master", "1", "master someone\n", "boss", {"boss"}, "200 Only a master may kick a site operator.\r\n", 1,
     0},
    {"master and siteop", "1", "master someone alice\n", "boss", {"boss"}, "200 1 connection ended.\r\n", 0, 1},
    {"own name spares this connection", "1", "", "alice", {"alice"}, "200 1 connection ended.\r\n", 0, 1},
};

TEST_F(OnlineReplies, KickEndsTheUsersOtherConnections)
{
    user_file("bob", "FLAGS 3\n");
    user_file("boss", "FLAGS 13\n");
    user_file("alice", "FLAGS 1\n");
    for (const auto& c : kick_cases) {
        SCOPED_TRACE(c.name);
        config(c.config);
        set_caller("alice", c.caller_flags);
        set_table(5);
        fill(table[0], getpid(), "alice", "SITE KICK");
        std::vector<pid_t> pids;
        for (size_t i = 0; i < c.others.size(); ++i) {
            pids.push_back(daemon_child());
            fill(table[i + 1], pids.back(), c.others[i], "NOOP");
        }
        EXPECT_EQ(killuser(200, c.arg), c.want_result);
        EXPECT_EQ(received(), c.want_reply);
        int ended = 0;
        for (pid_t pid : pids)
            ended += ended_by(pid, ended < c.want_ended ? 1000 : 50) == SIGTERM;
        EXPECT_EQ(ended, c.want_ended);
        EXPECT_EQ(table[0].procid, getpid());
    }
}

TEST_F(OnlineReplies, GhostLoginEndsTheLongestIdle)
{
    set_table(5);
    time_t now = time(nullptr);
    fill(table[0], getpid(), "bob", "PASS");
    pid_t recent = daemon_child(), oldest = daemon_child();
    fill(table[1], recent, "bob", "NOOP");
    table[1].tstart_sec = static_cast<int32_t>(now - 50);
    fill(table[2], oldest, "bob", "NOOP");
    table[2].tstart_sec = static_cast<int32_t>(now - 100);
    fill(table[3], daemon_child(), "carol", "NOOP");
    table[3].tstart_sec = static_cast<int32_t>(now - 500);

    killghost(230, "bob");
    std::string got = received();
    EXPECT_TRUE(got == "230- Ended a ghost login idle for 100 seconds (2 other logins).\r\n" ||
                got == "230- Ended a ghost login idle for 101 seconds (2 other logins).\r\n")
        << got;
    EXPECT_EQ(ended_by(oldest), SIGTERM);
    EXPECT_EQ(ended_by(recent, 50), 0);
    EXPECT_NE(log("login.log").find("'bob' killed a ghost with PID " + std::to_string(oldest) + "."),
              std::string::npos);

    // A ghost whose process is gone is freed, and the next one is taken.
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    waitpid(gone, nullptr, 0);
    fill(table[2], gone, "bob", "NOOP");
    table[2].tstart_sec = static_cast<int32_t>(now - 300);
    killghost(230, "bob");
    EXPECT_EQ(ended_by(recent), SIGTERM);
    EXPECT_EQ(table[2].procid, 0);
    EXPECT_NE(received().find("(1 other login)"), std::string::npos);

    killghost(230, "bob");
    EXPECT_EQ(received(), "230- No ghost login found.\r\n");
}

// --- the user listings ---

TEST_F(OnlineReplies, WhoListsWhatEachModeShows)
{
    // getgroupid keeps the first stream it opens for the process: a repeated
    // run reads the first run's file, removed by then but open, same text.
    snprintf(grp_path, sizeof(grp_path), "%s", write("group", "staff:Staff:300:0\n").c_str());
    use_fake_clock();
    fake_now = real_now_usec();
    time_t now = time(nullptr);

    write("text/who.head", "HEAD\n");
    write("text/who.foot", "FOOT\n");
    write("text/swho.head", "SHEAD\n");
    write("text/swho.foot", "SFOOT\n");
    write("text/who.body", "%[%s]Wu|%[%s]Wg|%[%s]Wa|%[%s]Wh|%[%s]Ws\n\n%[%s]Wx %[%s]Wy\n");
    write("text/swho.body", "%[%s]Wp %[%-6s]Wu %[%s]Wa\n");
    cookie_head = cookie_tail = nullptr;   // earlier templates are leaked, not freed
    ASSERT_EQ(readcookies("who.body"), 1);
    ASSERT_EQ(readcookies("swho.body"), 1);
    config("hideuser -hidden\n");
    user_file("hidden", "FLAGS 3\n");
    set_caller("viewer", "");

    set_table(7);
    pid_t pid[6] = {getpid()};
    for (int i = 1; i < 6; ++i)
        pid[i] = other_process();
    auto shown = [&](int i) { return std::to_string(pid[i]); };
    auto started = [&](online_slot& s, int64_t ago_usec) {
        int64_t t = fake_now - ago_usec;
        s.tstart_sec = static_cast<int32_t>(t / 1000000);
        s.tstart_usec = static_cast<int32_t>(t % 1000000);
    };
    fill(table[0], getpid(), "viewer", "PORT 127,0,0,1,4,1");
    started(table[0], 0);
    snprintf(table[0].host, 256, "*@10.0.0.1");
    table[0].ssl_flag = ONLINE_SSL_CTRL_DATA;
    fill(table[1], pid[1], "up1", "STOR /site/dir/a_long_file_name.bin", 10u << 20);   // 1024 KiB/s
    started(table[1], 10000000);
    table[1].groupid = 300;
    table[1].ssl_flag = ONLINE_SSL_CTRL;
    fill(table[2], pid[2], "up2", "APPE b.bin", 5u << 20);                              // 512 KiB/s
    started(table[2], 10000000);
    table[2].groupid = 301;
    fill(table[3], pid[3], "down", "RETR c.iso", 2u << 20);                             // 2048 KiB/s
    started(table[3], 1000000);
    fill(table[4], pid[4], "idler", "NOOP");
    table[4].tstart_sec = static_cast<int32_t>(now - 3700);
    fill(table[5], pid[5], "hidden", "NOOP");
    fill(table[6], gone_process(), "killed", "NOOP");                                   // shown nowhere

    who(200, WHO_MODE_WHO);
    EXPECT_EQ(received(),
              "200- HEAD\r\n"
              "200- viewer|0|PORT|*@10.0.0.1|ctrl&data\r\n"
              "200- 0.0KiB/s 0.0KiB/s\r\n"
              "200- up1|staff|UL: a_long_file_ at 1024.0KiB/s||ctrl\r\n"
              "200- 1024.0KiB/s 0.0KiB/s\r\n"
              "200- up2|301|UL: b.bin        at 512.0KiB/s||none\r\n"
              "200- 1536.0KiB/s 0.0KiB/s\r\n"
              "200- down|0|DL: c.iso        at 2048.0KiB/s||none\r\n"
              "200- 1536.0KiB/s 2048.0KiB/s\r\n"
              "200- idler|0|IDLE for 1h 1m||none\r\n"
              "200- 1536.0KiB/s 2048.0KiB/s\r\n"
              "200- FOOT\r\n");

    who(200, WHO_MODE_SWHO);
    EXPECT_EQ(received(),
              "200- SHEAD\r\n"
              "200- " + std::to_string(getpid()) + " viewer PORT 127,0,0,1,4,\r\n"
              "200- " + shown(1) + " up1    UL: a_long_file_ at 1024.0KiB/s\r\n"
              "200- " + shown(2) + " up2    UL: b.bin        at 512.0KiB/s\r\n"
              "200- " + shown(3) + " down   DL: c.iso        at 2048.0KiB/s\r\n"
              "200- " + shown(4) + " idler  IDLE for 1h 1m\r\n"
              "200- SFOOT\r\n");

    // The body alone, for message files; speeds in the configured unit.
    speedindex = 1;
    who(200, WHO_MODE_ROWS);
    std::string body = received();
    speedindex = 0;
    EXPECT_EQ(body.find("HEAD"), std::string::npos);
    EXPECT_EQ(body.find("FOOT"), std::string::npos);
    EXPECT_NE(body.find("200- up1|staff|UL: a_long_file_ at 1.0MiB/s||ctrl\r\n"), std::string::npos) << body;
    EXPECT_NE(body.find("200- viewer|0|PORT 127,0,0,1,4,|"), std::string::npos) << body;   // "PORT" only in SITE WHO
}

// --- the shared objects themselves ---

// A private key for each test; whatever is left under it is removed.
class SharedTable : public Online {
protected:
    void SetUp() override
    {
        Online::SetUp();
        online = nullptr;
        online_ext = nullptr;
        own_slot = -1;
        key = free_site_key();
        snprintf(remote.authuser, sizeof(remote.authuser), "ident");
        snprintf(remote.host, sizeof(remote.host), "client.example");
    }

    void TearDown() override
    {
        if (online)
            shmdt(online);
        if (online_ext)
            shmdt(online_ext);
        if (shm_dirlog_cache)
            shmdt(shm_dirlog_cache);
        shm_dirlog_cache = nullptr;
        for (key_t k : {key, key + 1, key + 2}) {
            int id = shmget(k, 0, 0);
            if (id >= 0)
                shmctl(id, IPC_RMID, nullptr);
        }
        int sem = semget(key, 0, 0);
        if (sem >= 0)
            semctl(sem, 0, IPC_RMID);
        max_users = non_exempt = 1;
        Online::TearDown();
    }

    void site_config(const std::string& more = "")
    {
        char line[64];
        snprintf(line, sizeof(line), "ipc_key %x\n", static_cast<unsigned>(key));
        config(line + more);
    }

    key_t key = 0;
};

TEST_F(SharedTable, StartClaimsAndLastLogoutRemoves)
{
    site_config("max_users 5 2\n");
    // A semaphore an older process left above 1 is reset.
    int sem = semget(key, 1, IPC_CREAT | IPC_EXCL | 0644);
    ASSERT_GE(sem, 0);
    ASSERT_EQ(semctl(sem, 0, SETVAL, 3), 0);

    int64_t before = real_now_usec();
    init_shm();
    attach_dirlog_cache();
    int64_t after = real_now_usec();
    EXPECT_EQ(max_users, 7);
    EXPECT_EQ(non_exempt, 5);
    EXPECT_EQ(own_slot, 0);
    EXPECT_EQ(is_qorvex_locked(), 0);
    EXPECT_EQ(semctl(sem, 0, GETVAL), 1);

    const online_slot& s = online[0];
    EXPECT_STREQ(s.username, "-NEW-");
    EXPECT_STREQ(s.status, "Connecting...");
    EXPECT_STREQ(s.host, "ident@client.example");
    EXPECT_EQ(s.procid, getpid());
    int64_t start = static_cast<int64_t>(s.tstart_sec) * 1000000 + s.tstart_usec;
    EXPECT_GE(start, before);
    EXPECT_LE(start, after);
    EXPECT_EQ(s.txfer_sec, s.tstart_sec);
    EXPECT_EQ(s.txfer_usec, s.tstart_usec);
    EXPECT_NEAR(s.login_time, before / 1000000 + zonecorr, 1);
    EXPECT_EQ(online_ext[0].kind, ONLINE_EXT_KIND_NONE);

    struct shmid_ds ds;
    for (key_t k : {key, key + 2}) {
        ASSERT_EQ(shmctl(shmget(k, 0, 0), IPC_STAT, &ds), 0);
        EXPECT_EQ(ds.shm_perm.mode & 0777, 0644u);
        EXPECT_EQ(ds.shm_perm.uid, 0u);
    }
    EXPECT_EQ(ds.shm_segsz, 7 * sizeof(online_ext_slot));
    ASSERT_EQ(shmctl(online_shmid, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, 7 * sizeof(online_slot));
    for (int i = 0; i < 512; ++i)
        ASSERT_EQ(shm_dirlog_cache[i].filepos, -1);
    EXPECT_EQ(*last_dirlog_filesize, -1);   // no dirlog file yet

    clear_pid();
    EXPECT_EQ(own_slot, -1);
    EXPECT_EQ(online, nullptr);
    EXPECT_LT(shmget(key, 0, 0), 0);
    EXPECT_LT(shmget(key + 2, 0, 0), 0);
    EXPECT_LT(semget(key, 0, 0), 0);
    EXPECT_GE(shmget(key + 1, 0, 0), 0);   // the directory cache stays
}

TEST_F(SharedTable, LogoutKeepsTablesOthersUseAndSlotsOthersHold)
{
    site_config("max_users 3\n");
    // Another process of the site attached first, in slot 0.
    int sync[2];
    ASSERT_EQ(pipe(sync), 0);
    pid_t other = fork();
    if (other == 0) {
        init_shm();
        char c = 'x';
        (void) !::write(sync[1], &c, 1);
        for (;;)
            pause();
    }
    char c;
    ASSERT_EQ(read(sync[0], &c, 1), 1);
    close(sync[0]);
    close(sync[1]);

    init_shm();
    EXPECT_EQ(own_slot, 1);
    EXPECT_EQ(online[0].procid, other);
    // Our slot was taken from us and claimed again meanwhile.
    online[1].procid = other + 1000000;
    online_slot* table_seen = online;
    int shmid = online_shmid;
    clear_pid();
    EXPECT_GE(shmget(key, 0, 0), 0);   // still attached by the other process
    EXPECT_GE(semget(key, 0, 0), 0);
    auto* again = static_cast<online_slot*>(shmat(shmid, nullptr, SHM_RDONLY));
    ASSERT_NE(again, reinterpret_cast<online_slot*>(-1));
    EXPECT_EQ(again[1].procid, other + 1000000);
    shmdt(again);
    (void) table_seen;
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
}


// The shared objects' start-up as a client meets it: the replies and the
// error-log lines of a start-up that cannot go on, with the site's default
// strings. The login time-out, and with it the longest wait for the site
// lock, is one second.
class SharedTableReplies : public ControlConnection<SharedTable> {
protected:
    void SetUp() override
    {
        ControlConnection::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(load_strings(QV_STRINGS_BIN), 0);
        logging_initialized = 1;
        saved_logintimeout = logintimeout;
        logintimeout = 1;
    }

    void TearDown() override
    {
        logintimeout = saved_logintimeout;
        logging_initialized = 0;
        ControlConnection::TearDown();
    }

    std::string log(const char* name)
    {
        std::ifstream f(dir + "/logs/" + name);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    int saved_logintimeout = 60;
};

// The start-up steps that wait for the site lock before the greeting.
struct locked_step {
    const char* name;
    int slot_first;                  // the step runs after init_shm() succeeded
    void (*run)();
};
const locked_step locked_steps[] = {
    {"init_shm", 0, init_shm},
    {"attach_dirlog_cache", 1, attach_dirlog_cache},
};

TEST_F(SharedTableReplies, StartUpWaitsForAHeldSiteLockAtMostTheLoginTimeOut)
{
    site_config("max_users 3\n");
    for (const auto& step : locked_steps) {
        SCOPED_TRACE(step.name);
        int sem = semget(key, 1, IPC_CREAT | 0644);
        ASSERT_GE(sem, 0);
        ASSERT_EQ(semctl(sem, 0, SETVAL, 1), 0);
        if (step.slot_first && own_slot < 0)
            init_shm();
        // Another process of the site took the lock and never lets go.
        ASSERT_EQ(semctl(sem, 0, SETVAL, 0), 0);
        // A step that waited without end would still wait when the alarm
        // ends it. The base's own logout: the full one would wait for the
        // lock again to free the slot.
        EXPECT_EXIT(
            {
                set_logout_routine(nullptr);
                signal(SIGALRM, SIG_DFL);
                alarm(30);
                step.run();
                _exit(100);
            },
            ::testing::ExitedWithCode(0), "");
        EXPECT_EQ(received(), numbered(421, str::site_lock_timeout, 1));
        std::string errors = log("error.log");
        EXPECT_NE(errors.find(" site lock not free within 1 seconds, connection closed\n"), std::string::npos)
            << errors;
        reconnect();   // the child's logout shut the shared socket down
    }
}

// "ipc_key" spans three keys (the table, the directory cache by default, the
// extension table), "ipc_key_dirlog" one. want 0: refused.
struct key_case {
    const char* keyword;
    const char* value;
    int span;
    int want;
};
const key_case key_cases[] = {
    {"ipc_key", "1", 3, 1},
    {"ipc_key", "0xdead", 3, 0xdead},
    {"ipc_key", "7FFFFFFD", 3, 0x7ffffffd},
    {"ipc_key_dirlog", "7fffffff", 1, 0x7fffffff},
    // The next keys would overflow.
    {"ipc_key", "7ffffffe", 3, 0},
    {"ipc_key", "7fffffff", 3, 0},
    {"ipc_key", "ffffffff", 3, 0},
    {"ipc_key", "100000000", 3, 0},
    {"ipc_key_dirlog", "80000000", 1, 0},
    // Not a key: these parsed to 0, IPC_PRIVATE, a table per process.
    {"ipc_key", "zz", 3, 0},
    {"ipc_key", "0", 3, 0},
    {"ipc_key", "0x", 3, 0},
    {"ipc_key", "12g", 3, 0},
    {"ipc_key", "-1", 3, 0},
    {"ipc_key", "+5", 3, 0},
    {"ipc_key_dirlog", "zz", 1, 0},
};

TEST_F(SharedTableReplies, IpcKeysThatDoNotParseOrOverflowAreRefused)
{
    for (const auto& c : key_cases) {
        std::string line = std::string(c.keyword) + " " + c.value;
        SCOPED_TRACE(line);
        config(line + "\n");
        if (c.want != 0) {
            EXPECT_EQ(read_ipc_key(c.keyword, 0x1234, c.span), c.want);
            EXPECT_EQ(received(), "");
            continue;
        }
        EXPECT_EXIT(
            {
                set_logout_routine(nullptr);
                read_ipc_key(c.keyword, 0x1234, c.span);
                _exit(100);
            },
            ::testing::ExitedWithCode(0), "");
        EXPECT_EQ(received(), numbered(550, str::shm_unavailable));
        EXPECT_NE(log("error.log").find(" " + line + ": not a hexadecimal key from 1 to "), std::string::npos)
            << log("error.log");
        reconnect();   // the child's logout shut the shared socket down
    }
    config("");
    EXPECT_EQ(read_ipc_key("ipc_key", 0x1234, 3), 0x1234);   // no line: the default
}

} // namespace
