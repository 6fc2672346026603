// The one-second watchdog: after its limit of ticks it records the end of
// the step, whose blocked call it interrupts, and gives the idle time-out
// its alarm back. The
// idle time-out: its handler only records, and a write to a client that has
// stopped reading ends at the idle limit.
#include "child_process.h"
#include "control_session.h"

#include "base/ending.h"
#include "base/reply.h"
#include "base/state.h"
#include "core/state.h"
#include "core/timers.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void install_idle_timer()
{
    struct sigaction sa {};
    sa.sa_handler = toolong;
    sigfillset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
}

TEST(Watchdog, RecordsItsLimitAndRestoresTheIdleAlarm)
{
    install_idle_timer();
    alarm(100);
    time_t start = time(nullptr);
    init_toolong(2);
    int ticks = 0;
    while (!watchdog_expired) {
        pause();   // a step that would block for ever, interrupted by every tick
        ++ticks;
    }
    EXPECT_EQ(ticks, 2);
    EXPECT_EQ(clean_toolong(), 1);
    EXPECT_EQ(watchdog_expired, 0);
    EXPECT_GE(time(nullptr) - start, 1);
    unsigned left = alarm(0);
    EXPECT_GE(left, 98u);   // the idle seconds kept at arming
    struct sigaction now {};
    sigaction(SIGALRM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, toolong);
    // Disarmed, the alarm is the idle time-out's again, and no tick of the
    // watchdog's.
    idle_expired = 0;
    (void) watchdog_tick_taken();   // the first tick's, left by the loop above
    raise(SIGALRM);
    alarm(0);
    EXPECT_EQ(idle_expired, 1);
    EXPECT_EQ(watchdog_expired, 0);
    EXPECT_EQ(watchdog_tick_taken(), 0);
    idle_expired = 0;
}

TEST(Watchdog, TicksStartAgainWhenTheStepMovesOn)
{
    install_idle_timer();
    init_toolong(2);
    // An upload that receives a block every half second never reaches its limit.
    for (int i = 0; i < 4; ++i) {
        usleep(500000);
        reset_toolong_timer();
    }
    EXPECT_EQ(clean_toolong(), 0);
    alarm(0);
}

TEST(Watchdog, ArmingTwiceIsAnAssertion)
{
    install_idle_timer();
    EXPECT_EXIT(
        {
            init_toolong(5);
            init_toolong(5);
        },
        ::testing::ExitedWithCode(0), "");
    alarm(0);
}

// The poll of the control connection is I/O: a tick only asks for it, and the
// guarded step makes it, once however many ticks came since its last look.
TEST(Watchdog, TicksAskForThePollOutsideTheHandler)
{
    install_idle_timer();
    init_toolong(10);
    for (int ticks = 0; ticks < 2; ++ticks)
        pause();   // returns after each tick
    int first = watchdog_tick_taken();
    int second = watchdog_tick_taken();   // no tick since the last call
    clean_toolong();
    alarm(0);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
}

// Run in a child: the handler's record would end the next test that a
// signal interrupts.
TEST(IdleTimeOut, AlarmIsOnlyRecorded)
{
    child_result r = run_in_child(
        [] {
            install_toolong();
            idle_expired = 0;
            raise(SIGALRM);
            _exit(idle_expired == 1 ? 42 : 43);
        },
        10);
    EXPECT_EQ(exit_status(r), 42);
}

const std::string reply_text(1000, 'x');

// Replies until the connection ends.
void reply_forever()
{
    for (;;)
        reply(200, "%s", reply_text.c_str());
}

// Fills the socket, queues a last reply and logs out: the logout's flush is
// the write that waits.
void queue_then_log_out()
{
    while (send(ctrl_conn.wsock, reply_text.data(), reply_text.size(), MSG_DONTWAIT) > 0)
        ;
    reply_noflush(221, "bye");
    dologout(0);
}

struct stall_case {
    const char* name;
    void (*stall)();
    int status;
};

const stall_case stall_cases[] = {
    {"reply", reply_forever, 1},             // the idle time-out's status
    {"logout", queue_then_log_out, 0},      // the logout goes on, without the queue
};

// The client has stopped reading and its side of the connection is full;
// the idle limit is one second. Before, the time-out waited on the same
// full connection to send its 421, and the process lived on.
TEST(IdleTimeOut, StalledWriteEndsAtTheIdleLimit)
{
    for (const auto& c : stall_cases) {
        SCOPED_TRACE(c.name);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        int small = 4096;
        ASSERT_EQ(setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
        child_result r = run_in_child(
            [&c, &sv] {
                close(sv[1]);
                attach_control_connection(sv[0], sv[0]);
                if (load_strings(QV_STRINGS_BIN) != 0)
                    _exit(99);
                install_toolong();
                idle_timeout = 1;
                alarm(1);
                c.stall();
                _exit(98);
            },
            10);
        close(sv[0]);
        close(sv[1]);
        // Ending at all is what counts: a stalled process is the one that
        // outlives the child's 10-second limit. An upper bound on the
        // seconds would only measure the machine's load.
        EXPECT_FALSE(r.hung);
        EXPECT_EQ(exit_status(r), c.status);
        EXPECT_GE(r.seconds, 0.9);
    }
}

}  // namespace
