// Edits of one passwd entry by the commands: the home directory and the
// primary gid, what the client is told and what the file holds afterwards.
#include "control_session.h"

#include "accounts/password.h"
#include "accounts/pwdb.h"
#include "base/state.h"
#include "base/strutil.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

const char passwd_text[] = "root:*:0:0:01-01-20:/:/bin/false\n"
                           "joe:$1:100:300:01-02-20:/site/joe:/bin/false\n"
                           "ann:$2:101:300:01-03-20:/site/ann:/bin/false\n";

class PasswdEdit : public ControlSession {
protected:
    void SetUp() override
    {
        ControlSession::SetUp();
        if (HasFatalFailure())
            return;
        passwd = write_file("etc/passwd", passwd_text);
        qv_strcpy(pwd_path, passwd.c_str(), sizeof(pwd_path));
        config("min_homedir /site\n");
    }

    void TearDown() override
    {
        (void) pw_unlock();
        pw_free_all();
        qv_strcpy(pwd_path, "/etc/passwd", sizeof(pwd_path));
        ControlSession::TearDown();
    }

    std::string file()
    {
        std::ifstream in(passwd);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string with_joe(const std::string& joe)
    {
        std::string text = passwd_text;
        size_t at = text.find("joe:");
        return text.replace(at, text.find('\n', at) - at, joe);
    }

    std::string passwd;
};

TEST_F(PasswdEdit, HomeDirectoryChanged)
{
    EXPECT_EQ(homedir(200, 0, "joe", "/site/new/"), 1);
    EXPECT_EQ(received(), "");               // the caller reports
    EXPECT_EQ(file(), with_joe("joe:$1:100:300:01-02-20:/site/new/:/bin/false"));
    EXPECT_NE(access((passwd + ".lock").c_str(), F_OK), 0);
}

struct refused_home_case {
    const char* label;
    const char* config;
    const char* user;
    const char* dir;
    str::id answer;
};
const refused_home_case refused_home_cases[] = {
    {"no base", "tagline x\n", "joe", "/site/x", str::homedir_base_not_set},
    {"base without a directory", "min_homedir\n", "joe", "/site/x", str::homedir_base_not_set},
    {"outside the base", "min_homedir /site\n", "joe", "/other", str::homedir_outside_base},
    {"no such user", "min_homedir /site\n", "nobody", "/site/x", str::passwd_entry_missing},
};

TEST_F(PasswdEdit, HomeDirectoryRefused)
{
    for (const auto& c : refused_home_cases) {
        SCOPED_TRACE(c.label);
        config(c.config);
        EXPECT_EQ(homedir(200, 0, c.user, c.dir), 0);
        EXPECT_EQ(received(), numbered(200, c.answer));
        EXPECT_EQ(homedir(200, 1, c.user, c.dir), 0);
        EXPECT_EQ(received(), "");           // quiet
        EXPECT_EQ(file(), passwd_text);
    }
}

TEST_F(PasswdEdit, EmptyHomeDirectoryOnlyShowsIt)
{
    EXPECT_EQ(homedir(200, 0, "joe", ""), 0);
    EXPECT_EQ(received(), numbered(200, str::home_directory_shown, "joe", "/site/joe"));
    EXPECT_EQ(file(), passwd_text);
}

TEST_F(PasswdEdit, HomeDirectoryWhileAnotherHoldsTheLock)
{
    write_file("etc/passwd.lock", std::to_string(getppid()) + std::string(1, '\0'));
    EXPECT_EQ(homedir(200, 0, "joe", "/site/x"), 0);
    EXPECT_EQ(received(), numbered(200, str::passwd_lock_failed));
    EXPECT_EQ(file(), passwd_text);
}

TEST_F(PasswdEdit, PrimaryGidChanged)
{
    EXPECT_EQ(ch_usergrp(200, 400, "joe"), 0);
    EXPECT_EQ(received(), "");
    EXPECT_EQ(file(), with_joe("joe:$1:100:400:01-02-20:/site/joe:/bin/false"));
}

TEST_F(PasswdEdit, PrimaryGidRefused)
{
    // 65536 would be stored as 0, root's group.
    EXPECT_EQ(ch_usergrp(200, 65536, "joe"), 1);
    EXPECT_EQ(received(), numbered_cont(200, str::gid_does_not_fit, 65536ULL));
    EXPECT_EQ(ch_usergrp(200, 400, "nobody"), 1);
    EXPECT_EQ(received(), numbered_cont(200, str::passwd_entry_missing));
    EXPECT_EQ(file(), passwd_text);
}

}  // namespace
