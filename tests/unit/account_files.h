// A data path in a temporary directory with the folders the account files
// live in, a configuration, and the error log written there, for the tests
// of user and group files. The user and group records are cleared around
// each test.
#pragma once

#include "resets.h"

#include "accounts/state.h"
#include "base/config.h"
#include "base/state.h"
#include "base/strutil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

class AccountFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qvaccounts.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        for (const char* sub : {"users", "groups", "logs"})
            std::filesystem::create_directories(dir + "/" + sub);
        qv_strcpy(datapath, dir.c_str(), sizeof(datapath));
        logging_initialized = 1;
        cleanup_acl();
        clear_user_records();
    }

    void TearDown() override
    {
        logging_initialized = 0;
        cleanup_acl();
        clear_user_records();
        datapath[0] = '\0';
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Writes a file below the data path; returns its path.
    std::string write_file(const std::string& rel, const std::string& text)
    {
        std::string path = dir + "/" + rel;
        FILE* f = fopen(path.c_str(), "w");
        EXPECT_NE(f, nullptr) << path;
        if (f) {
            fwrite(text.data(), 1, text.size(), f);
            fclose(f);
        }
        return path;
    }

    // The file's text; empty when it cannot be read.
    std::string read_file(const std::string& rel)
    {
        std::string text;
        if (FILE* f = fopen((dir + "/" + rel).c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
                text.append(buf, n);
            fclose(f);
        }
        return text;
    }

    bool exists(const std::string& rel) { return std::filesystem::exists(dir + "/" + rel); }

    std::string error_log() { return read_file("logs/error.log"); }

    // Replaces the configuration with the text.
    void config(const std::string& text)
    {
        cleanup_acl();
        ASSERT_EQ(readacl(write_file("qorvex.conf", text).c_str()), 1);
    }

    // n statistics sections.
    void sections(int n)
    {
        std::string text;
        for (int i = 0; i < n; ++i)
            text += "stat_section S" + std::to_string(i) + " /s" + std::to_string(i) + "/* no\n";
        config(text);
    }

    std::string dir;
};
