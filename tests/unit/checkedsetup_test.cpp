// Records of checked set-ups: a record is found only as stored, and only in
// a folder and a file that nobody but root could have written; the folder
// stays bounded. The tests run as root, as the daemon's start-up does.
#include "base/checkedsetup.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class CheckedSetup : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(geteuid(), 0u) << "records are root's: run as root";
        char tmpl[] = "/tmp/qvchecked.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        dir = base + "/checked";
    }

    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(base, ec);
    }

    // A record of two files and a few settings, varied by n.
    checked_setup record(int n = 0)
    {
        checked_setup r;
        checked_setup_start(&r);
        struct stat st {};
        st.st_dev = 8;
        st.st_ino = 1000 + static_cast<ino_t>(n);
        st.st_size = 820;
        st.st_mode = S_IFREG | 0600;
        checked_add_file(&r, &st);
        checked_add_file(&r, nullptr);
        checked_add_text(&r, "HIGH:!aNULL");
        checked_add_text(&r, nullptr);
        checked_add_text(&r, "");
        return r;
    }

    std::string only_record()
    {
        std::string found;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            found = e.path().string();
        return found;
    }

    std::string base;
    std::string dir;
};

TEST_F(CheckedSetup, FoundOnlyAsStored)
{
    checked_setup r = record();
    EXPECT_EQ(setup_was_checked(dir.c_str(), &r), 0);   // no folder yet
    ASSERT_EQ(remember_checked_setup(dir.c_str(), &r), 0);
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(setup_was_checked(dir.c_str(), &r), 1);

    // Each part counts: a file's identity, a setting, unset against empty.
    checked_setup other = record(1);
    EXPECT_EQ(setup_was_checked(dir.c_str(), &other), 0);
    checked_setup unset_for_empty;
    checked_setup_start(&unset_for_empty);
    struct stat file {};
    file.st_dev = 8;
    file.st_ino = 1000;
    file.st_size = 820;
    file.st_mode = S_IFREG | 0600;
    checked_add_file(&unset_for_empty, &file);
    checked_add_file(&unset_for_empty, nullptr);
    checked_add_text(&unset_for_empty, "HIGH:!aNULL");
    checked_add_text(&unset_for_empty, "");
    checked_add_text(&unset_for_empty, nullptr);
    EXPECT_EQ(setup_was_checked(dir.c_str(), &unset_for_empty), 0);
    checked_setup more_text = record();
    checked_add_text(&more_text, "x");
    EXPECT_EQ(setup_was_checked(dir.c_str(), &more_text), 0);
}

// Whoever could have written the folder or the record could have vouched
// for a set-up never checked: such a record does not count.
struct tamper_case {
    const char* what;
    std::function<void(const std::string& dir, const std::string& file)> tamper;
};

TEST_F(CheckedSetup, IgnoredWhenAnyoneButRootCouldHaveWrittenIt)
{
    const tamper_case cases[] = {
        {"folder writable by its group", [](const std::string& d, const std::string&) { chmod(d.c_str(), 0770); }},
        {"folder writable by all", [](const std::string& d, const std::string&) { chmod(d.c_str(), 01777); }},
        {"folder of another user", [](const std::string& d, const std::string&) { ASSERT_EQ(chown(d.c_str(), 1, 0), 0); }},
        {"record of another user", [](const std::string&, const std::string& f) { ASSERT_EQ(chown(f.c_str(), 1, 0), 0); }},
        {"record writable by all", [](const std::string&, const std::string& f) { chmod(f.c_str(), 0666); }},
        {"record with more after it",
         [](const std::string&, const std::string& f) {
             FILE* out = fopen(f.c_str(), "a");
             ASSERT_NE(out, nullptr);
             fputc('x', out);
             fclose(out);
         }},
        {"record cut short", [](const std::string&, const std::string& f) { ASSERT_EQ(truncate(f.c_str(), 4095), 0); }},
        {"record a link to a record",
         [](const std::string&, const std::string& f) {
             std::string elsewhere = f + ".real";
             ASSERT_EQ(rename(f.c_str(), elsewhere.c_str()), 0);
             ASSERT_EQ(symlink(elsewhere.c_str(), f.c_str()), 0);
         }},
        {"folder a link to a folder",
         [](const std::string& d, const std::string&) {
             std::string elsewhere = d + ".real";
             ASSERT_EQ(rename(d.c_str(), elsewhere.c_str()), 0);
             ASSERT_EQ(symlink(elsewhere.c_str(), d.c_str()), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        std::filesystem::remove_all(dir + ".real", ec);
        checked_setup r = record();
        ASSERT_EQ(remember_checked_setup(dir.c_str(), &r), 0);
        ASSERT_EQ(setup_was_checked(dir.c_str(), &r), 1);
        c.tamper(dir, only_record());
        EXPECT_EQ(setup_was_checked(dir.c_str(), &r), 0);
    }
}

TEST_F(CheckedSetup, NothingStoredInAFolderOthersMayWrite)
{
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    checked_setup r = record();
    errno = 0;
    EXPECT_EQ(remember_checked_setup(dir.c_str(), &r), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_TRUE(std::filesystem::is_empty(dir));
}

// Settings too long for the record make one that is never stored nor found.
TEST_F(CheckedSetup, OverflowingRecordIsNeverKept)
{
    checked_setup r = record();
    std::string long_text(CHECKED_TEXT_LEN, 'A');
    checked_add_text(&r, long_text.c_str());
    EXPECT_EQ(r.text_len, CHECKED_TEXT_OVERFLOW);
    errno = 0;
    EXPECT_EQ(remember_checked_setup(dir.c_str(), &r), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(setup_was_checked(dir.c_str(), &r), 0);

    checked_setup files;
    checked_setup_start(&files);
    for (size_t i = 0; i <= CHECKED_FILES; ++i)
        checked_add_file(&files, nullptr);
    EXPECT_EQ(files.text_len, CHECKED_TEXT_OVERFLOW);
}

// Records of set-ups gone by are never looked up again; the folder starts
// afresh before it grows past a few dozen, and the newest record survives.
TEST_F(CheckedSetup, FolderStaysBounded)
{
    for (int i = 0; i < 200; ++i) {
        checked_setup r = record(i);
        ASSERT_EQ(remember_checked_setup(dir.c_str(), &r), 0) << i;
        EXPECT_EQ(setup_was_checked(dir.c_str(), &r), 1) << i;
    }
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir))
        ++files;
    EXPECT_LE(files, 64u);
    checked_setup first = record(0);
    EXPECT_EQ(setup_was_checked(dir.c_str(), &first), 0);
}

}  // namespace
