// A test whose code under test ends the process (a logout, a fatal error)
// would otherwise leave through exit(0) and count as passed: the test
// binary prints no summary but its status is 0. This listener marks the
// time a test runs; an exit of the test process during it fails loudly.
// Children forked by tests exit on purpose and are left alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace {

pid_t running_in = 0;   // the test process while a test body runs, else 0
const char* running_name = "";

void exit_during_test()
{
    if (running_in != 0 && running_in == getpid()) {
        fprintf(stderr, "\n[  FAILED  ] %s: the process exited while the test ran\n", running_name);
        fflush(stderr);
        _exit(1);
    }
}

class ExitGuard : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo& info) override
    {
        running_name = info.name();
        running_in = getpid();
    }
    void OnTestEnd(const ::testing::TestInfo&) override { running_in = 0; }
};

const bool installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ExitGuard);
    atexit(exit_during_test);
    return true;
}();

} // namespace

TEST(ExitGuard, ProcessEndingInsideATestIsAFailure)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child is a copy of a running test: its exit is deliberate.
        exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(installed);
}
