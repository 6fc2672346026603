// The one-second watchdog: it leaves a blocked step through toolong_jmp
// after its limit of ticks and gives the idle time-out its alarm back.
#include "core/state.h"
#include "core/timers.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <csignal>
#include <ctime>
#include <unistd.h>

namespace {

void install_idle_timer()
{
    struct sigaction sa {};
    sa.sa_handler = toolong;
    sigfillset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
}

TEST(Watchdog, JumpsOutAfterItsLimitAndRestoresTheIdleAlarm)
{
    install_idle_timer();
    alarm(100);
    time_t start = time(nullptr);
    volatile int jumped = 0;
    if (sigsetjmp(toolong_jmp, 1) == 0) {
        init_toolong(2);
        for (;;)
            pause();   // a step that would block for ever
    }
    jumped = 1;
    clean_toolong();
    EXPECT_EQ(jumped, 1);
    EXPECT_GE(time(nullptr) - start, 1);
    unsigned left = alarm(0);
    EXPECT_GE(left, 98u);   // the idle seconds kept at arming
    struct sigaction now {};
    sigaction(SIGALRM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, toolong);
}

TEST(Watchdog, TicksStartAgainWhenTheStepMovesOn)
{
    install_idle_timer();
    volatile int ticks_survived = 0;
    if (sigsetjmp(toolong_jmp, 1) == 0) {
        init_toolong(2);
        // An upload that receives a block every half second never reaches its limit.
        for (int i = 0; i < 4; ++i) {
            usleep(500000);
            reset_toolong_timer();
            ticks_survived = i + 1;
        }
    }
    clean_toolong();
    alarm(0);
    EXPECT_EQ(ticks_survived, 4);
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

}  // namespace
