// A logged-in session with a small site of accounts for the group commands:
// passwd and group files, user files, group files and the sysop log in a
// temporary directory, and helpers that read back what the commands wrote.
#pragma once

#include "control_session.h"
#include "resets.h"

#include "accounts/pwdb.h"
#include "accounts/rights.h"
#include "base/sitecall.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

class GroupSite : public ControlSession {
protected:
    static constexpr const char* passwd_text = "alice:$1:100:300:01-01-20:/site:/bin/false\n"
                                               "bob:$1:101:300:01-01-20:/site:/bin/false\n"
                                               "carl:$1:102:100:01-01-20:/site:/bin/false\n";
    static constexpr const char* group_text = "staff:The staff:300:0\n"
                                              "crew:The crew:400:0\n"
                                              "full:No room:500:0\n";

    static constexpr const char* site_config = "stat_section S0 /* no\n"
                                               "privgroup vip Very important\n"
                                               "-chgrp-priv *\n";

    void SetUp() override
    {
        ControlSession::SetUp();
        if (HasFatalFailure())
            return;
        for (const char* sub : {"groups", "logs", "etc"})
            std::filesystem::create_directories(dir + "/" + sub);
        logging_initialized = 1;
        qv_strcpy(pwd_path, write_file("etc/passwd", passwd_text).c_str(), sizeof(pwd_path));
        qv_strcpy(grp_path, write_file("etc/group", group_text).c_str(), sizeof(grp_path));
        write_file("groups/staff", group_file("staff", 3));
        write_file("groups/crew", group_file("crew", -1));
        write_file("groups/full", group_file("full", 0));
        config(site_config);
        // alice, the caller, is a siteop in staff; bob a plain member of staff.
        user("alice", "1", {"GROUP staff 0"});
        user("bob", "3", {"GROUP staff 0"});
        user("carl", "3", {});
        qv_strcpy(uf.flags, "1", sizeof(uf.flags));
        load_groups();
    }

    void TearDown() override
    {
        reset_group_database();
        reset_passwd_database();
        logging_initialized = 0;
        ControlSession::TearDown();
    }

    static std::string group_file(const std::string& comment, int slots)
    {
        return "GROUP " + comment + "\nSLOTS " + std::to_string(slots) + " 2 2 1000\nGROUPNFO desc\nSIMULT 0\n";
    }

    void user(const std::string& name, const std::string& flags, const std::vector<std::string>& lines)
    {
        std::string text = "USER " + name + "\nFLAGS " + flags + "\nTAGLINE tag of " + name + "\n";
        for (const auto& l : lines)
            text += l + "\n";
        write_file("users/" + name, text);
    }

    std::string read(const std::string& rel)
    {
        std::ifstream in(dir + "/" + rel);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    bool exists(const std::string& rel) { return std::filesystem::exists(dir + "/" + rel); }

    // The lines of a file that begin with one of the keys, in file order.
    std::string lines_of(const std::string& rel, std::initializer_list<const char*> keys)
    {
        std::istringstream in(read(rel));
        std::string line, out;
        while (std::getline(in, line))
            for (const char* k : keys)
                if (line.rfind(std::string(k) + " ", 0) == 0)
                    out += line + "\n";
        return out;
    }

    // A user file's group lines and flags.
    std::string groups_of(const std::string& name) { return lines_of("users/" + name, {"FLAGS", "GROUP", "PRIVATE"}); }

    // The texts of the sysop log lines, without their date and process id.
    std::vector<std::string> sysop()
    {
        std::istringstream in(read("logs/sysop.log"));
        std::vector<std::string> out;
        std::string line;
        while (std::getline(in, line)) {
            size_t at = line.find("] ");
            out.push_back(at == std::string::npos ? line : line.substr(at + 2));
        }
        return out;
    }

    // A snapshot of every file the commands may write, for the refusals.
    std::string all_files()
    {
        std::string out;
        for (const char* rel : {"etc/passwd", "etc/group", "groups/staff", "groups/crew", "groups/full",
                                "users/alice", "users/bob", "users/carl", "logs/sysop.log"})
            out += std::string(rel) + ":\n" + read(rel);
        for (const auto& e : std::filesystem::directory_iterator(dir + "/groups"))
            out += e.path().filename().string() + "\n";
        for (const auto& e : std::filesystem::directory_iterator(dir + "/users"))
            out += e.path().filename().string() + "\n";
        return out;
    }

    int run(site_handler handler, const char* arg)
    {
        std::vector<char> text(arg, arg + strlen(arg) + 1);
        site_call call{200, text.data(), "X", 0, nullptr};
        return handler(call);
    }
};
