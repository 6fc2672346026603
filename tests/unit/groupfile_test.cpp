// Group files as the group commands and the operator meet them: their text,
// the names they may have, their lock; and the group rules that read them,
// the login limit of a group and who administers whom.
#include "accounts/groupfile.h"

#include "account_files.h"
#include "accounts/rights.h"
#include "accounts/state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

class GroupFiles : public AccountFiles {};

// The reader fills the fields of gf that the file names and leaves the rest at their defaults
// (slots -1, the others 0). A SLOTS line with fewer numbers fills from the left, and extra numbers
// are ignored. A keyword with no value, or an unknown key, changes nothing. Leading white space is
// skipped, runs of blanks and tabs become one blank, and "#" starts a remark.
TEST_F(GroupFiles, ReaderRules)
{
    const struct {
        const char* text;
        int16_t slots, leech, allot;
        uint64_t max_allot;
        int16_t max_logins;
        const char* comment;
        const char* description;
    } cases[] = {
        {"GROUP The Staff\n", -1, 0, 0, 0, 0, "The Staff", ""},
        {"SLOTS 5 2\n", 5, 2, 0, 0, 0, "", ""},
        {"SLOTS -1 -2 -2 3000000000 9 9 9\nSIMULT 4\n", -1, -2, -2, 3000000000ULL, 4, "", ""},
        {"SLOTS\nSIMULT\nFOO 1\n", -1, 0, 0, 0, 0, "", ""},
        {"  GROUPNFO  two   words # remark\n\tGROUP\tx  y\n", -1, 0, 0, 0, 0, "x y", "two words"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_file("groups/staff", c.text);
        // ASSERT stops the case on a failed load, so the checks below never read fields left from
        // the previous case.
        ASSERT_EQ(load_groupfile("staff"), 0);
        // The name comes from the argument, not from the file's text.
        EXPECT_STREQ(gf.name, "staff");
        EXPECT_EQ(gf.slots, c.slots);
        EXPECT_EQ(gf.leech_slots, c.leech);
        EXPECT_EQ(gf.allot_slots, c.allot);
        EXPECT_EQ(gf.max_allot_size, c.max_allot);
        EXPECT_EQ(gf.max_logins, c.max_logins);
        EXPECT_STREQ(gf.comment, c.comment);
        EXPECT_STREQ(gf.description, c.description);
    }
}

// A missing file, an empty file and a file whose first byte is NUL all return 1. Each still resets
// the fields (slots goes from 7 back to -1) and keeps the requested name. The std::string length
// of 9 keeps the leading NUL in the written text.
TEST_F(GroupFiles, FilesThatCannotBeLoadedLeaveTheDefaultsAndTheName)
{
    write_file("groups/empty", "");
    write_file("groups/nul", std::string("\0SLOTS 5\n", 9));
    for (const char* name : {"missing", "empty", "nul"}) {
        SCOPED_TRACE(name);
        gf.slots = 7;
        EXPECT_EQ(load_groupfile(name), 1);
        EXPECT_STREQ(gf.name, name);
        EXPECT_EQ(gf.slots, -1);
    }
    EXPECT_NE(error_log().find("Err: Groupfile for missing could not be opened."), std::string::npos);
}

// lockload_groupfile takes the lock, and update_groupfile writes the four lines in a fixed order
// and then releases it. 4294967296 is 2^32, so its round trip shows that max_allot_size keeps more
// than 32 bits. The file is left with mode 0644.
TEST_F(GroupFiles, WritesItsFourLinesAndReadsThemBack)
{
    write_file("groups/staff", "GROUP old\n");
    ASSERT_EQ(lockload_groupfile("staff"), 0);
    EXPECT_TRUE(exists("groups/staff.lock"));
    groupfile g = gf;
    g.comment[0] = '\0';                       // written as the group's name
    g.slots = 3;
    g.leech_slots = -2;
    g.allot_slots = 1;
    g.max_allot_size = 4294967296ULL;          // above 2^31 KiB
    strcpy(g.description, "the staff");
    g.max_logins = 2;
    ASSERT_EQ(update_groupfile(g), 0);
    EXPECT_FALSE(exists("groups/staff.lock"));
    EXPECT_EQ(read_file("groups/staff"), "GROUP staff\nSLOTS 3 -2 1 4294967296\nGROUPNFO the staff\nSIMULT 2\n");
    ASSERT_EQ(load_groupfile("staff"), 0);
    EXPECT_STREQ(gf.comment, "staff");
    EXPECT_EQ(gf.max_allot_size, 4294967296ULL);
    EXPECT_EQ(gf.leech_slots, -2);
    EXPECT_STREQ(gf.description, "the staff");

    struct stat st;
    ASSERT_EQ(stat((dir + "/groups/staff").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Both texts are cut to 63 characters, and each cut is logged; the SIMULT line after them is still
// read. A 24-character group name makes the load fail with 1.
TEST_F(GroupFiles, OverlongTextsAreCut)
{
    std::string long_text(100, 'd');
    write_file("groups/staff", "GROUP " + long_text + "\nGROUPNFO " + long_text + "\nSIMULT 3\n");
    ASSERT_EQ(load_groupfile("staff"), 0);
    EXPECT_EQ(std::string(gf.comment), long_text.substr(0, 63));
    EXPECT_EQ(std::string(gf.description), long_text.substr(0, 63));
    EXPECT_EQ(gf.max_logins, 3);
    EXPECT_NE(error_log().find("GROUP value cut"), std::string::npos);
    EXPECT_NE(error_log().find("GROUPNFO value cut"), std::string::npos);
    EXPECT_EQ(load_groupfile(std::string(24, 'g').c_str()), 1);
}

// isgroupfile accepts only an existing regular file under groups/ whose name is not reserved.
// "g.0" passes, but "g.12", a ".lock" suffix in either case, "default.", a colon, path parts, an
// empty name, a missing file and a directory do not. For each rejected name, lock_groupfile must
// fail without creating a lock.
TEST_F(GroupFiles, GroupFileNames)
{
    for (const char* name : {"staff", "g.0", "staff.lock", "default.group", "g.12", "a:b"})
        write_file(std::string("groups/") + name, "SIMULT 1\n");
    std::filesystem::create_directory(dir + "/groups/dir");
    const struct {
        const char* name;
        int want;
    } cases[] = {
        {"staff", 1},   {"g.0", 1},  {"staff.lock", 0}, {"STAFF.LOCK", 0}, {"default.group", 0},
        {"g.12", 0},    {"a:b", 0},  {"a/b", 0},        {"../groups/staff", 0},
        {".", 0},       {"..", 0},   {"", 0},           {"missing", 0},    {"dir", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isgroupfile(c.name), c.want);
        if (!c.want) {
            EXPECT_EQ(lock_groupfile(c.name), 1);   // fails at once, for a missing file too
        }
    }
    EXPECT_FALSE(exists("groups/missing.lock"));
}

// The name becomes a path: a record whose name cannot be a group file is
// not written anywhere.
TEST_F(GroupFiles, TheWriterRefusesNamesThatCannotBeGroupFiles)
{
    // Each name is refused before any path is built from it. The checks after the loop confirm
    // that nothing appeared outside groups/ or under a reserved name.
    for (const char* name : {"../users/joe", "..", "default.group", "x.lock", "g.42", "a:b", ""}) {
        SCOPED_TRACE(name);
        groupfile g{};
        strcpy(g.name, name);
        EXPECT_EQ(update_groupfile(g), 1);
    }
    EXPECT_FALSE(exists("users/joe"));
    EXPECT_FALSE(exists("groups/default.group"));
    EXPECT_FALSE(exists("groups/x.lock"));
}

// A directory at groups/staff.<this process id> makes the rewrite fail. The old text must survive,
// the lock must still be released, and the failure must be logged.
TEST_F(GroupFiles, AFailedRewriteLeavesTheOldFile)
{
    write_file("groups/staff", "SIMULT 1\n");
    ASSERT_EQ(lockload_groupfile("staff"), 0);
    std::filesystem::create_directory(dir + "/groups/staff." + std::to_string(getpid()));
    groupfile g = gf;
    g.max_logins = 9;
    EXPECT_EQ(update_groupfile(g), 1);
    EXPECT_EQ(read_file("groups/staff"), "SIMULT 1\n");
    EXPECT_FALSE(exists("groups/staff.lock"));
    EXPECT_NE(error_log().find("Unable to create groupfile"), std::string::npos);
}

class GroupRules : public GroupFiles {};

// With SIMULT 2, three logins online give 2 and two give 0. SIMULT 0 and a missing group file give
// 0 whatever the count.
TEST_F(GroupRules, MaxInGroup)
{
    write_file("groups/two", "SIMULT 2\n");
    write_file("groups/none", "SIMULT 0\n");
    const struct {
        const char* group;
        int online;
        int want;
    } cases[] = {
        {"two", 3, 2}, {"two", 2, 0}, {"none", 50, 0}, {"missing", 50, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.group) + " " + std::to_string(c.online));
        EXPECT_EQ(maxingroup(c.group, c.online), c.want);
    }
}

// Clears the record, sets its flags, and fills the group slots from index 0 in the given order,
// each with its gadmin mark.
void set_groups(userfile* u, const char* flags, std::initializer_list<std::pair<const char*, int>> groups)
{
    clear_user_struct(u);
    strcpy(u->flags, flags);
    int i = 0;
    for (auto [name, gadmin] : groups) {
        strcpy(u->groups[i], name);
        u->group_gadmin[i] = static_cast<int16_t>(gadmin);
        ++i;
    }
}

// The cases give: -1 without flag "2"; in mode 0, 1 when any shared group is one the admin marks,
// else 0. Mode 1 also locks and loads that group, or gives 2 when it has no file. Mode 2 looks
// only at the user's first group. With flag "1", mode 2 locks that group, or gives 3 when its file
// is missing. Empty slot names never match.
TEST_F(GroupRules, IsGadminOf)
{
    write_file("groups/staff", "SIMULT 5\n");
    write_file("groups/crew", "SIMULT 6\n");
    userfile admin{}, user{};
    const struct {
        const char* what;
        const char* admin_flags;
        std::initializer_list<std::pair<const char*, int>> admin_groups;
        std::initializer_list<std::pair<const char*, int>> user_groups;
        int mode;
        int want;
        const char* locked;           // the group left locked and loaded, or null
    } cases[] = {
        {"no gadmin flag", "3", {{"staff", 1}}, {{"staff", 0}}, 0, -1, nullptr},
        {"administers a later group", "2", {{"crew", 0}, {"staff", 1}}, {{"misc", 0}, {"staff", 0}}, 0, 1, nullptr},
        {"member without the mark", "2", {{"staff", 0}}, {{"staff", 0}}, 0, 0, nullptr},
        {"locks the shared group", "2", {{"crew", 1}}, {{"staff", 0}, {"crew", 0}}, 1, 1, "crew"},
        {"shared group without a file", "2", {{"misc", 1}}, {{"misc", 0}}, 1, 2, nullptr},
        {"primary group", "2", {{"crew", 1}, {"staff", 1}}, {{"staff", 0}, {"crew", 0}}, 2, 1, "staff"},
        {"not his primary group", "2", {{"crew", 1}}, {{"staff", 0}, {"crew", 0}}, 2, 0, nullptr},
        {"no flag: primary group locked", "1", {}, {{"crew", 0}}, 2, 1, "crew"},
        {"no flag: primary group missing", "1", {}, {{"misc", 0}}, 2, 3, nullptr},
        {"empty slots are no group", "2", {{"", 1}}, {}, 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        set_groups(&admin, c.admin_flags, c.admin_groups);
        set_groups(&user, "3", c.user_groups);
        // Resetting max_logins lets the check at 781 prove that the locked group's file, with its
        // SIMULT of 5 or 6, was really loaded.
        gf.max_logins = 0;
        EXPECT_EQ(is_gadmin_of(&admin, &user, c.mode), c.want);
        for (const char* g : {"staff", "crew", "misc"}) {
            bool held = c.locked && strcmp(g, c.locked) == 0;
            EXPECT_EQ(exists(std::string("groups/") + g + ".lock"), held) << g;
        }
        if (c.locked) {
            EXPECT_STREQ(gf.name, c.locked);
            EXPECT_EQ(gf.max_logins, strcmp(c.locked, "staff") == 0 ? 5 : 6);
            // The lock is released so the next case starts with no lock files.
            unlock_groupfile(c.locked);
        }
    }
}

} // namespace
