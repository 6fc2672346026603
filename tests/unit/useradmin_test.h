// A site for the account commands: passwd and group files, user files made
// from records, group files, and the logs, all in the session's temporary
// directory. The caller is alice, a siteop of group staff.
#pragma once

#include "control_session.h"
#include "resets.h"

#include "accounts/flags.h"
#include "accounts/groupfile.h"
#include "accounts/pwdb.h"
#include "base/log.h"
#include "base/sitecall.h"
#include "base/state.h"
#include "base/strutil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

class AccountSite : public ControlSession {
protected:
    void SetUp() override
    {
        ControlSession::SetUp();
        if (HasFatalFailure())
            return;
        for (const char* sub : {"groups", "logs", "byefiles", "msgs"})
            std::filesystem::create_directories(dir + "/" + sub);
        passwd = write_file("etc/passwd", passwd_start);
        group = write_file("etc/group", group_start);
        qv_strcpy(pwd_path, passwd.c_str(), sizeof(pwd_path));
        qv_strcpy(grp_path, group.c_str(), sizeof(grp_path));
        logging_initialized = 1;
        config_with("");
        qv_strcpy(uf.flags, "1", sizeof(uf.flags));
        make_user("alice", [](userfile& u) { qv_strcpy(u.flags, "1", sizeof(u.flags)); });
    }

    void TearDown() override
    {
        reset_passwd_database();
        reset_group_database();
        logging_initialized = 0;
        ControlSession::TearDown();
    }

    // The configuration: one statistics section, so that user files keep
    // their ratios, and the text.
    void config_with(const std::string& text) { config("stat_section DEFAULT /* no\n" + text); }

    // A user file written from a record: group staff, ratio 3, then edit.
    void make_user(const std::string& name, const std::function<void(userfile&)>& edit = nullptr)
    {
        userfile u;
        init_user(&u);
        clear_user_struct(&u);
        qv_strcpy(u.name, name.c_str(), sizeof(u.name));
        qv_strcpy(u.groups[0], "staff", sizeof(u.groups[0]));
        u.sections[0].ratio = 3;
        if (edit)
            edit(u);
        ASSERT_EQ(update_user(&u), 0) << name;
        clear_user_struct(&u);
    }

    // The caller becomes a group administrator of the group (and a member).
    void caller_gadmin_of(const char* grp)
    {
        qv_strcpy(uf.flags, "2", sizeof(uf.flags));
        qv_strcpy(uf.groups[0], grp, sizeof(uf.groups[0]));
        uf.group_gadmin[0] = 1;
        make_user("alice", [&](userfile& u) {
            qv_strcpy(u.flags, "2", sizeof(u.flags));
            qv_strcpy(u.groups[0], grp, sizeof(u.groups[0]));
            u.group_gadmin[0] = 1;
        });
    }

    void group_file(const std::string& name, const std::string& slots)
    {
        write_file("groups/" + name, "GROUP " + name + " group\nSLOTS " + slots + "\n");
    }

    groupfile group_record(const std::string& name)
    {
        EXPECT_EQ(load_groupfile(name.c_str()), 0) << name;
        return gf;
    }

    std::string file(const std::string& rel)
    {
        std::ifstream in(dir + "/" + rel);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    bool exists(const std::string& rel) { return std::filesystem::exists(dir + "/" + rel); }

    // Every file below the directory with its text: what "nothing written" compares.
    std::string snapshot()
    {
        std::string all;
        std::set<std::string> names;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
            if (e.is_regular_file())
                names.insert(e.path().string().substr(dir.size() + 1));
        for (const auto& n : names)
            // The refusal's log line, and the lock file the log writers
            // take turns through, which that line makes.
            if (n != "logs/error.log" && n != "logs/writers.lock")
                all += "== " + n + "\n" + file(n);
        return all;
    }

    // The user's record as the reader sees it, in ug.
    const userfile& record(const std::string& name)
    {
        EXPECT_EQ(load_userfile(name.c_str()), 0) << name;
        return ug;
    }

    std::string sysop_log() { return file("logs/sysop.log"); }

    static constexpr const char* passwd_start = "alice:$x:100:300:01-01-20:/site:/bin/false\n"
                                                "bob:$x:101:300:01-01-20:/site:/bin/false\n";
    static constexpr const char* group_start = "staff:The staff:300:0\n"
                                               "Admins:Site admins:200:0\n";
    std::string passwd;
    std::string group;
};

// The site call the dispatch makes with the argument text.
struct call_with {
    explicit call_with(const char* text)
    {
        qv_strcpy(buf, text, sizeof(buf));
        call.code = 200;
        call.arg = buf;
        call.word = "";
        call.kind = 0;
        call.file = nullptr;
    }
    char buf[4096];
    site_call call;
};
