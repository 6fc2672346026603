// Privileged sections as the process sees them: its ids and its signal mask
// inside and after a section, and a raise the system refuses.
#include "base/privsec.h"
#include "base/state.h"

#include "resets.h"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace {

constexpr uid_t NOBODY = 65534;

bool term_blocked()
{
    sigset_t now;
    sigprocmask(SIG_BLOCK, nullptr, &now);
    return sigismember(&now, SIGTERM) == 1;
}

// The test process is root; each case logs in as NOBODY the way the login
// does, and goes back to root at the end.
class PrivSection : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(geteuid(), 0u) << "sections raise to root: run as root";
        sigemptyset(&block_sigmask);
        sigaddset(&block_sigmask, SIGTERM);
    }
    void TearDown() override
    {
        EXPECT_EQ(restore_root_and_signals(), 0);
    }
    static void log_in()
    {
        userid = NOBODY;
        ASSERT_EQ(set_effective_uid(NOBODY), 0);
    }
};

TEST_F(PrivSection, RaisesAndDropsAroundItsScopeAfterLogin)
{
    log_in();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        {
            priv_section root;
            EXPECT_EQ(geteuid(), 0u);
            EXPECT_EQ(effective_uid(), 0u);
            EXPECT_TRUE(term_blocked());
            EXPECT_EQ(delaying, 1);
        }
        EXPECT_EQ(geteuid(), NOBODY);
        EXPECT_EQ(effective_uid(), NOBODY);
        EXPECT_FALSE(term_blocked());
        EXPECT_EQ(delaying, 0);
    }
}

TEST_F(PrivSection, WhenNeededInsideASectionOrBeforeLoginIsRootAlready)
{
    {
        priv_section root(priv_section::WHEN_NEEDED);   // before login
        EXPECT_TRUE(root.held());
        EXPECT_EQ(geteuid(), 0u);
        EXPECT_FALSE(term_blocked());
    }
    EXPECT_EQ(geteuid(), 0u);
    log_in();
    {
        priv_section outer;
        priv_section inner(priv_section::WHEN_NEEDED);
        EXPECT_TRUE(inner.held());
    }
    EXPECT_EQ(geteuid(), NOBODY);
    EXPECT_FALSE(term_blocked());
}

// With root out of reach the body never runs: the assertion report ends the
// process (status 0), where a body reached would end it with 7.
TEST_F(PrivSection, RefusedRaiseEndsInTheReportBeforeTheBody)
{
    EXPECT_EXIT(
        {
            userid = NOBODY;
            if (setresuid(NOBODY, static_cast<uid_t>(-1), NOBODY) != 0 || set_effective_uid(NOBODY) != 0)
                _exit(3);
            priv_section root;
            _exit(7);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(PrivSection, RefusedRaiseWhenNeededGoesOnWithoutRoot)
{
    EXPECT_EXIT(
        {
            userid = NOBODY;
            if (setresuid(NOBODY, static_cast<uid_t>(-1), NOBODY) != 0 || set_effective_uid(NOBODY) != 0)
                _exit(3);
            int status = 4;
            {
                priv_section root(priv_section::WHEN_NEEDED);
                if (!root.held() && geteuid() == NOBODY && effective_uid() == NOBODY && !delaying)
                    status = 5;
            }
            _exit(geteuid() == NOBODY && !term_blocked() ? status : 6);
        },
        ::testing::ExitedWithCode(5), "");
}

} // namespace
