// A logged-in session in a temporary site that has its own site lock, online
// table and directory-database cache, as a connection has them after
// start-up, for the commands that change the directory database. The
// configuration always carries the site's ipc_key.
#pragma once

#include "control_session.h"

#include "accounts/pwdb.h"
#include "base/state.h"
#include "core/online.h"
#include "core/state.h"
#include "files/dirlog.h"
#include "files/state.h"
#include "resets.h"
#include "site_segments.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>
#include <vector>

class LockedSite : public ControlSession {
protected:
    void SetUp() override
    {
        ControlSession::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_NE(getcwd(saved_cwd, sizeof(saved_cwd)), nullptr);
        for (const char* sub : {"logs", "text", "etc"})
            std::filesystem::create_directories(dir + "/" + sub);
        key = free_site_key();
        site_config("");
        logging_initialized = 1;
        init_shm();
        attach_dirlog_cache();
        botscript_all_characters = 0;
        snprintf(botscript_path, sizeof(botscript_path), "%s/no-botscript", dir.c_str());
        passwd = write_file("etc/passwd", "root:x:0:0::/:/bin/false\n");
        qv_strcpy(pwd_path, passwd.c_str(), sizeof(pwd_path));
        dirlog = dir + "/logs/dirlog";
        ASSERT_EQ(chdir(site.c_str()), 0);
        qv_strcpy(pwddir, site.c_str(), sizeof(pwddir));
        numchk = 0;
    }

    void TearDown() override
    {
        EXPECT_EQ(chdir(saved_cwd), 0);
        qv_strcpy(pwddir, "/", sizeof(pwddir));
        numchk = 0;
        logging = 0;
        reset_passwd_database();
        release_site_segments(key);
        logging_initialized = 0;
        userid = groupid = 0;
        snprintf(botscript_path, sizeof(botscript_path), "/bin/botscript");
        ControlSession::TearDown();
    }

    // The configuration: the site's ipc_key, then the text.
    void site_config(const std::string& more)
    {
        char line[64];
        snprintf(line, sizeof(line), "ipc_key %x\n", static_cast<unsigned>(key));
        config(line + more);
    }

    // The passwd-style file, in place of the one with root alone.
    void passwd_lines(const std::string& text)
    {
        pw_free_all();
        write_file("etc/passwd", text);
    }

    static std::string slurp(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::vector<dirlog_record> dirlog_records() const
    {
        std::string bytes = slurp(dirlog);
        std::vector<dirlog_record> out(bytes.size() / sizeof(dirlog_record));
        if (!out.empty())
            memcpy(out.data(), bytes.data(), out.size() * sizeof(dirlog_record));
        return out;
    }

    void write_dirlog_records(const std::vector<dirlog_record>& records)
    {
        std::ofstream out(dirlog, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(records.data()),
                  static_cast<std::streamsize>(records.size() * sizeof(dirlog_record)));
    }

    // find_in_dirlog under the lock, as the changes call it.
    bool find(const std::string& path, dirlog_record* r)
    {
        off_t at;
        qorvex_lock();
        int fd = find_in_dirlog(r, path.c_str(), &at);
        qorvex_unlock();
        if (fd < 0)
            return false;
        close(fd);
        return true;
    }

    char saved_cwd[PATH_MAX] = "";
    key_t key = 0;
    std::string passwd;
    std::string dirlog;
};
