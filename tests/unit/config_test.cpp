// The configuration reader as an operator's file meets it: the escapes of
// blanks and hashes in arguments, in any mix and at any length.
#include "base/config.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qvconfig.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        cleanup_acl();
    }

    void TearDown() override
    {
        cleanup_acl();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    std::string write(const std::string& text)
    {
        std::string path = dir + "/qorvex.conf";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    std::string dir;
};

// Each marker replaced where it stands, from the left, the text after a
// replacement searched again from there: "[:space:]" first over the whole
// word, then "[:hash:]".
std::string unescaped_reference(std::string s)
{
    for (auto [marker, c] : {std::pair<std::string, char>{"[:space:]", ' '}, {"[:hash:]", '#'}}) {
        for (size_t at = s.find(marker); at != std::string::npos; at = s.find(marker, at + 1))
            s.replace(at, marker.size(), 1, c);
    }
    return s;
}

TEST_F(ConfigFile, EscapesMatchTheReferenceForEveryShortMix)
{
    // Whole markers, their pieces, and what borders them.
    const std::vector<std::string> pieces = {"[:space:]", "[:hash:]", "[:", "space:]", "hash:]", "[", ":]", "a"};
    std::vector<std::string> words;
    for (size_t n = 1; n <= 4; ++n) {
        std::vector<size_t> pick(n, 0);
        for (;;) {
            std::string w;
            for (size_t i : pick)
                w += pieces[i];
            words.push_back(w);
            size_t k = 0;
            while (k < n && ++pick[k] == pieces.size())
                pick[k++] = 0;
            if (k == n)
                break;
        }
    }
    std::string text;
    for (const auto& w : words)
        text += "word " + w + "\n";
    ASSERT_EQ(readacl(write(text).c_str()), 1);

    config_entry* cursor = nullptr;
    for (const auto& w : words) {
        SCOPED_TRACE(w);
        config_entry* e = getaclentry("word", &cursor);
        ASSERT_NE(e, nullptr);
        ASSERT_NE(e->args[0], nullptr);
        EXPECT_EQ(e->args[0], unescaped_reference(w));
    }
    EXPECT_EQ(getaclentry("word", &cursor), nullptr);
}

TEST_F(ConfigFile, LongRunOfEscapesIsReadInOnePass)
{
    // 16 MiB of markers: a reader that moves the rest of the word after each
    // replacement needs minutes for it, one pass a fraction of a second. The
    // alarm only ends a reader that never would.
    const size_t count = 2 * 1024 * 1024;
    std::string line = "word ";
    line.reserve(5 + count * 8 + 1);
    for (size_t i = 0; i < count; ++i)
        line += "[:hash:]";
    std::string path = write(line + "\n");
    EXPECT_EXIT(
        {
            signal(SIGALRM, SIG_DFL);
            alarm(60);
            config_entry* cursor = nullptr;
            config_entry* e = readacl(path.c_str()) ? getaclentry("word", &cursor) : nullptr;
            _exit(e && e->args[0] && strspn(e->args[0], "#") == count && e->args[0][count] == '\0' ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ConfigFile, FifoIsRefusedWithoutWaitingForAWriter)
{
    std::string fifo = dir + "/fifo.conf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::string path = write("include " + fifo + "\nword after\n");
    EXPECT_EXIT(
        {
            signal(SIGALRM, SIG_DFL);
            alarm(30);
            _exit(readacl(fifo.c_str()) == 0 && readacl(path.c_str()) == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
