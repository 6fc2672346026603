// The daemon's signal handlers: the ones that may wait record what arrived
// and return to the interrupted code, and the record ends the connection
// when ordinary code acts on it; the faults end the process in the handler,
// with a whole error-log line. Each case runs in a child, with the handlers
// as main() installs them, a control connection and logs in a directory of
// its own.
#include "child_process.h"
#include "control_session.h"

#include "base/state.h"
#include "core/timers.h"
#include "protocol/signals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Root, as before login, skips the logout: status 33 and a second line.
// Otherwise the end is that of a lost connection.
int ending_status()
{
    return geteuid() == 0 ? 33 : 255;
}

std::vector<std::string> ending_lines(const std::string& first, int sig)
{
    if (geteuid() != 0)
        return {first};
    return {first, "ERROR : signal " + std::to_string(sig) +
                       " was received while we were blocking signals or while we were uid 0 -> skipping "
                       "logout procedures and stopping qorvex"};
}

std::string received_signal(int sig)
{
    return "WARNING : qorvex received signal " + std::to_string(sig);
}

// One case: a directory for its logs, the control connection's two ends and
// a pipe the child reports on; all gone with the case.
struct daemon_case {
    daemon_case()
    {
        char tmpl[] = "/tmp/qvsignals.XXXXXX";
        EXPECT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::filesystem::create_directories(dir + "/logs");
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        EXPECT_EQ(pipe(report), 0);
    }

    ~daemon_case()
    {
        for (int fd : {sv[0], sv[1], report[0], report[1]})
            if (fd >= 0)
                close(fd);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // In the child: the daemon's state after start-up, up to the handlers;
    // the pid goes to the parent.
    void start_daemon()
    {
        close(sv[1]);
        close(report[0]);
        attach_control_connection(sv[0], sv[0]);
        if (load_strings(QV_STRINGS_BIN) != 0)
            _exit(99);
        qv_strcpy(datapath, dir.c_str(), sizeof(datapath));
        logging_initialized = 1;
        install_signal_handlers();
        install_toolong();
        pid_t self = getpid();
        if (write(report[1], &self, sizeof(self)) != sizeof(self))
            _exit(97);
    }

    // In the parent, once the child has ended: its pid and what it reported after.
    std::string reported(pid_t* pid)
    {
        close(report[1]);
        report[1] = -1;
        char buf[64];
        ssize_t n = read(report[0], pid, sizeof(*pid));
        EXPECT_EQ(n, static_cast<ssize_t>(sizeof(*pid)));
        n = read(report[0], buf, sizeof(buf));
        return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
    }

    std::string client_received()
    {
        close(sv[0]);
        sv[0] = -1;
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(sv[1], buf, sizeof(buf))) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }

    // The messages of error.log, each line checked against the log writer's
    // form: 24 characters of time, the pid left-aligned in 8 columns, the
    // message.
    std::vector<std::string> error_log(pid_t pid)
    {
        std::vector<std::string> messages;
        std::ifstream in(dir + "/logs/error.log");
        char pid_field[16];
        snprintf(pid_field, sizeof(pid_field), " [%-8d] ", static_cast<int>(pid));
        for (std::string line; std::getline(in, line);) {
            bool formed = line.size() > 24 + strlen(pid_field) && line.compare(24, strlen(pid_field), pid_field) == 0;
            EXPECT_TRUE(formed) << line;
            messages.push_back(formed ? line.substr(24 + strlen(pid_field)) : line);
        }
        return messages;
    }

    std::string dir;
    int sv[2] = {-1, -1};
    int report[2] = {-1, -1};
};

struct recorded_case {
    const char* name;
    int sig;
    int status;                          // once the record is acted on
    std::vector<std::string> messages;   // of error.log
    const char* reply;                   // the start of what the client gets last
};

// Before, each handler did its work inside the signal: logged, replied,
// exited, on top of whatever buffer the interrupted code was using.
TEST(Signals, RecordedThenActedOnOutsideTheHandler)
{
    const recorded_case cases[] = {
        {"SIGTERM", SIGTERM, ending_status(),
         ending_lines("WARNING : qorvex was terminated from outside by other process", SIGTERM), ""},
        {"SIGINT", SIGINT, ending_status(), ending_lines(received_signal(SIGINT), SIGINT), ""},
        {"SIGUSR1", SIGUSR1, ending_status(), ending_lines(received_signal(SIGUSR1), SIGUSR1), ""},
        {"SIGPIPE", SIGPIPE, 255, {}, ""},                  // a lost connection
        {"SIGALRM", SIGALRM, 1, {}, "421 "},                // the idle time-out
        {"SIGHUP", SIGHUP, 42, {}, ""},                     // the reload waits for the command reader
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        daemon_case d;
        child_result r = run_in_child(
            [&d, &c] {
                d.start_daemon();
                raise(c.sig);
                if (write(d.report[1], "returned", 8) != 8)
                    _exit(97);
                act_on_recorded_signals();
                _exit(42);
            },
            10);
        pid_t pid = -1;
        EXPECT_EQ(d.reported(&pid), "returned");
        EXPECT_EQ(exit_status(r), c.status);
        std::string received = d.client_received();
        EXPECT_EQ(received.substr(0, strlen(c.reply)), c.reply) << received;
        EXPECT_EQ(d.error_log(pid), c.messages);
    }
}

struct fault_case {
    const char* name;
    int sig;
    int status;
    std::vector<std::string> messages;
};

// A fault cannot be deferred: the handler writes its lines with
// async-signal-safe calls and ends the process. The lines must be whole
// lines of the log, in the writer's form, with this process's id.
TEST(Signals, FaultEndsInTheHandlerWithWholeLogLines)
{
    const fault_case cases[] = {
        {"SIGSEGV", SIGSEGV, ending_status(), ending_lines("ERROR : qorvex crashed while initializing", SIGSEGV)},
        {"SIGBUS", SIGBUS, ending_status(), ending_lines(received_signal(SIGBUS), SIGBUS)},
        {"SIGABRT", SIGABRT, 6, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        daemon_case d;
        time_t before = time(nullptr);
        child_result r = run_in_child(
            [&d, &c] {
                d.start_daemon();
                raise(c.sig);
                _exit(42);
            },
            10);
        time_t after = time(nullptr);
        pid_t pid = -1;
        EXPECT_EQ(d.reported(&pid), "");
        EXPECT_EQ(exit_status(r), c.status);
        EXPECT_EQ(d.error_log(pid), c.messages);

        // The time of each line is the log writer's: local, from ctime.
        std::ifstream in(d.dir + "/logs/error.log");
        for (std::string line; std::getline(in, line);) {
            bool in_range = false;
            for (time_t t = before; t <= after && !in_range; ++t) {
                char text[32];
                ctime_r(&t, text);
                in_range = line.compare(0, 24, text, 24) == 0;
            }
            EXPECT_TRUE(in_range) << line;
        }
    }
}

}  // namespace
