// The log writers as another process of the site meets them: a line goes out
// even while some other process keeps the file's lock and never lets go.
#include "base/log.h"
#include "base/state.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

class LogFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qvlog.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::filesystem::create_directories(dir + "/logs");
        snprintf(datapath, sizeof(datapath), "%s", dir.c_str());
        logging_initialized = 1;
    }

    void TearDown() override
    {
        logging_initialized = 0;
        datapath[0] = '\0';
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    std::string log(const char* name)
    {
        std::ifstream f(dir + "/logs/" + name);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    std::string dir;
};

// The lock the writers take: fcntl, a write lock over the whole file. Held by
// this process, it stops the death-test child that writes.
int hold_lock(const std::string& path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return -1;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &fl) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST_F(LogFiles, LineIsWrittenWhenTheLockIsNeverFreed)
{
    int fd = hold_lock(dir + "/logs/error.log");
    ASSERT_GE(fd, 0);
    // A writer that waited for the lock without end would still wait when
    // the alarm ends it: the child must leave on its own long before.
    EXPECT_EXIT(
        {
            signal(SIGALRM, SIG_DFL);
            alarm(30);
            errorlog("written past a stuck lock");
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    close(fd);
    EXPECT_NE(log("error.log").find(" written past a stuck lock\n"), std::string::npos) << log("error.log");
}

} // namespace
