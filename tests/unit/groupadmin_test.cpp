// SITE GRPADD, GRPDEL, GRPNFO, GRPREN and GRPCHANGE: what the client is told,
// and the group database, its backup, group files, user files and sysop log
// lines they leave behind.
#include "group_site.h"

#include "site/groupadmin.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class GroupAdmin : public GroupSite {
protected:
    // Each test starts from the same three groups, their group files and the template, so no test
    // depends on another's changes.
    void SetUp() override
    {
        GroupSite::SetUp();
        // If the base setup failed, the session directory may be missing, and writing the template
        // would only add noise.
        if (HasFatalFailure())
            return;
        // The slot numbers here differ from every group_file() line, so a copied SLOTS line shows
        // that it came from the template.
        write_file("groups/default.group", "GROUP template\nSLOTS 5 1 1 2048\nGROUPNFO none\nSIMULT 2\n");
    }

    // The writer leaves a fourth field of 0 empty in the lines it rewrites.
    std::string group_db() { return read("etc/group"); }

    // Returns group_text with the first occurrence of from replaced by to, or with to appended
    // when from is absent. For example, with_line("staff:The staff:300:0", "staff:New words:300:")
    // gives the three-line database with only the first line rewritten; crew and full keep their
    // ":0".
    std::string with_line(const std::string& from, const std::string& to)
    {
        std::string text = group_text;
        size_t at = text.find(from);
        return at == std::string::npos ? text + to : text.replace(at, from.size(), to);
    }
};

// The argument "new:x  Some: description" yields the name "newx" and the description " Some
// description", with each colon dropped and the leading blank kept. The group file shows that
// blank as a second space after GROUPNFO. The existing gids are 300, 400 and 500; the test expects
// 600 here and 700 for the next group.
TEST_F(GroupAdmin, GrpaddFiltersTheNameAndWritesBothPlaces)
{
    EXPECT_EQ(run(groupadd, "new:x  Some: description"), 0);
    EXPECT_EQ(received(), numbered(200, str::group_added, "newx"));
    EXPECT_EQ(group_db(), std::string(group_text) + "newx: Some description:600:\n");
    // etc/group- holds the database exactly as it was before this command, the original
    // group_text.
    EXPECT_EQ(read("etc/group-"), group_text);
    EXPECT_EQ(read("groups/newx"), "GROUP Added by alice\nSLOTS 5 1 1 2048\nGROUPNFO  Some description\nSIMULT 2\n");
    EXPECT_EQ(sysop(), std::vector<std::string>{"'alice' added group (newx)"});
    // The lock on the database must be gone once a successful add returns.
    EXPECT_FALSE(exists("etc/group.lock"));

    // Without a description the name is the description.
    EXPECT_EQ(run(groupadd, "solo"), 0);
    // The reply is read but not compared; only the database line matters for the second add.
    received();
    EXPECT_NE(group_db().find("solo:solo:700:\n"), std::string::npos);
}

// One GRPADD refusal: the argument and a function that builds the expected reply when the case
// runs. The lambdas capture nothing, so they convert to plain function pointers.
struct grpadd_refusal {
    const char* arg;
    std::string (*answer)();
};
// The cases cover a 15-character name (too long), a name that is empty once the colons are
// dropped, a slash or "..", the reserved forms "default.", ".lock" and a dot followed by digits,
// an existing group matched without regard to case (the reply gives the stored "staff"), the "vip"
// privgroup from site_config, and a "#" in either the name or the description.
const grpadd_refusal grpadd_refusals[] = {
    {"abcdefghijklmno", [] { return numbered(200, str::group_name_length); }},
    {": only colons", [] { return numbered(200, str::group_name_length); }},
    {"a/b", [] { return numbered(200, str::group_name_bad_character, "a/b"); }},
    {"..", [] { return numbered(200, str::group_name_bad_character, ".."); }},
    {"default.x", [] { return numbered(200, str::group_name_bad_character, "default.x"); }},
    {"x.lock", [] { return numbered(200, str::group_name_bad_character, "x.lock"); }},
    {"x.123", [] { return numbered(200, str::group_name_bad_character, "x.123"); }},
    {"STAFF", [] { return numbered(200, str::group_exists, "staff"); }},
    {"vip", [] { return numbered(200, str::group_exists, "vip"); }},
    {"x a # b", [] { return numbered(200, str::text_has_hash); }},
    {"x#", [] { return numbered(200, str::text_has_hash); }},
};

// A refusal must leave no trace at all: no file is changed, no lock is left behind and no backup
// etc/group- is created.
TEST_F(GroupAdmin, GrpaddRefusalsWriteNothing)
{
    // One snapshot is enough because no refusal writes anything; each case is compared against the
    // same text.
    std::string before = all_files();
    for (const auto& c : grpadd_refusals) {
        SCOPED_TRACE(c.arg);
        EXPECT_EQ(run(groupadd, c.arg), 1);
        EXPECT_EQ(received(), c.answer());
        EXPECT_EQ(all_files(), before);
        EXPECT_FALSE(exists("etc/group.lock"));
        EXPECT_FALSE(exists("etc/group-"));
    }
    // Without the template, a name that passes every check is still refused, and the reply names
    // the file that could not be loaded.
    std::filesystem::remove(dir + "/groups/default.group");
    before = all_files();
    EXPECT_EQ(run(groupadd, "newg"), 1);
    EXPECT_EQ(received(), numbered(200, str::template_load_failed, "default.group"));
    EXPECT_EQ(all_files(), before);
}

// Every gid from 100 to 60000 in steps of 100 is taken, 600 lines in all, and the test expects
// GRPADD to find no gid left. The database must still read byte for byte as written, ":0" fields
// included, because nothing is rewritten.
TEST_F(GroupAdmin, GrpaddRefusesWhenNoGidIsLeft)
{
    std::string text;
    for (int gid = 100; gid <= 60000; gid += 100)
        text += "g" + std::to_string(gid) + "::" + std::to_string(gid) + ":0\n";
    write_file("etc/group", text);
    EXPECT_EQ(run(groupadd, "newg"), 1);
    EXPECT_EQ(received(), numbered(200, str::no_free_gid));
    EXPECT_EQ(group_db(), text);
    EXPECT_FALSE(exists("groups/newg"));
}

// dora holds crew as a marked slot, plus a group "a" with no file and a PRIVATE crew line. The
// name "CREW" is matched without regard to case. The reply has a continuation line for each member
// removed, then the final line. Her other GROUP lines and the PRIVATE line stay unchanged.
TEST_F(GroupAdmin, GrpdelRemovesTheGroupAndItsMembers)
{
    user("dora", "3", {"GROUP staff 0", "GROUP crew 1", "GROUP a 0", "PRIVATE crew"});
    EXPECT_EQ(run(groupdel, "CREW"), 0);
    EXPECT_EQ(received(),
              numbered_cont(200, str::chgrp_removed, "dora", "crew") + numbered(200, str::group_deleted, "crew"));
    // Only the crew line goes; the lines kept are not rewritten, so their ":0" remains.
    EXPECT_EQ(group_db(), "staff:The staff:300:0\nfull:No room:500:0\n");
    EXPECT_EQ(read("etc/group-"), group_text);
    EXPECT_FALSE(exists("groups/crew"));
    // The mark went with the slot; the gadmin flag it gave is gone too.
    EXPECT_EQ(groups_of("dora"), "FLAGS 3\nGROUP staff 0\nGROUP a 0\nPRIVATE crew\n");
    EXPECT_EQ(sysop(), std::vector<std::string>{"'alice' deleted group (crew)"});
}

// Each refusal is checked against the snapshot taken before the first one, since none of them
// writes.
TEST_F(GroupAdmin, GrpdelRefusals)
{
    std::string before = all_files();
    // Alice's and bob's passwd gid is 300, the gid of staff, so deleting it is refused before
    // anything is touched.
    EXPECT_EQ(run(groupdel, "staff"), 1);   // alice's and bob's primary group
    EXPECT_EQ(received(), numbered(200, str::group_is_primary, "staff"));
    EXPECT_EQ(run(groupdel, "nosuch"), 1);
    EXPECT_EQ(received(), numbered(200, str::no_such_group, "nosuch"));
    // A name that would point outside groups/ is rejected for its characters before any lookup.
    EXPECT_EQ(run(groupdel, "../users/bob"), 1);
    EXPECT_EQ(received(), numbered(200, str::group_name_bad_character, "../users/bob"));
    EXPECT_EQ(all_files(), before);
    EXPECT_FALSE(exists("etc/group.lock"));
}

// With the group file already gone, GRPDEL still removes the database entry and returns 0. The
// failed removal is reported as a continuation line before the success line.
TEST_F(GroupAdmin, GrpdelReportsAGroupFileThatCannotBeRemoved)
{
    std::filesystem::remove(dir + "/groups/full");
    EXPECT_EQ(run(groupdel, "full"), 0);
    EXPECT_EQ(received(), numbered_cont(200, str::group_file_remove_failed, "full") +
                              numbered(200, str::group_deleted, "full"));
    EXPECT_EQ(group_db(), "staff:The staff:300:0\ncrew:The crew:400:0\n");
}

// "STAFF" is found without regard to case, and the colon in the description is dropped. The
// rewritten database line loses its fourth field of 0, while the others keep theirs.
TEST_F(GroupAdmin, GrpnfoChangesBothPlaces)
{
    EXPECT_EQ(run(groupdesc, "STAFF New: words"), 0);
    EXPECT_EQ(received(), numbered(200, str::group_description_changed, "staff"));
    EXPECT_EQ(group_db(), with_line("staff:The staff:300:0", "staff:New words:300:"));
    EXPECT_EQ(lines_of("groups/staff", {"GROUPNFO"}), "GROUPNFO New words\n");
    EXPECT_EQ(sysop(), std::vector<std::string>{"'alice' changed groupnfo of (staff) to (New words)"});
}

// A description made only of colons is empty after filtering and is refused like a missing one.
TEST_F(GroupAdmin, GrpnfoRefusals)
{
    std::string before = all_files();
    EXPECT_EQ(run(groupdesc, "staff"), 1);
    EXPECT_EQ(received(), numbered(200, str::grpnfo_no_description));
    EXPECT_EQ(run(groupdesc, "staff :::"), 1);
    EXPECT_EQ(received(), numbered(200, str::grpnfo_no_description));
    EXPECT_EQ(run(groupdesc, "staff a#b"), 1);
    EXPECT_EQ(received(), numbered(200, str::text_has_hash));
    EXPECT_EQ(run(groupdesc, "nosuch words"), 1);
    EXPECT_EQ(received(), numbered(200, str::no_such_group, "nosuch"));

    // A group administrator describes only a group he administers.
    qv_strcpy(uf.flags, "2", sizeof(uf.flags));
    qv_strcpy(uf.groups[0], "staff", sizeof(uf.groups[0]));
    qv_strcpy(uf.groups[1], "crew", sizeof(uf.groups[1]));
    uf.group_gadmin[1] = 1;
    EXPECT_EQ(run(groupdesc, "staff words"), 1);
    EXPECT_EQ(received(), numbered(200, str::grpnfo_own_group_only));
    // The snapshot is compared before the crew change, which does write.
    EXPECT_EQ(all_files(), before);
    EXPECT_EQ(run(groupdesc, "crew words"), 0);
    EXPECT_EQ(received(), numbered(200, str::group_description_changed, "crew"));
}

// Renaming crew moves groups/crew to groups/team without changing its text (its GROUP comment
// stays "crew"). It also rewrites the GROUP lines of members and the GROUP line of the
// users/default.crew template, which moves to default.team with its other lines kept. dora's
// PRIVATE line is left as it was, and bob, who is not in crew, is untouched.
TEST_F(GroupAdmin, GrprenRenamesEverywhere)
{
    user("dora", "3", {"GROUP staff 0", "GROUP crew 1", "PRIVATE crew"});
    write_file("users/default.crew", "HOMEDIR /site/$qvuser\n# kept\nGROUP crew 0\nFLAGS 3\n");
    EXPECT_EQ(run(group_rename, "CREW team"), 0);
    EXPECT_EQ(received(), numbered(200, str::group_renamed, "crew", "team"));
    EXPECT_EQ(group_db(), with_line("crew:The crew:400:0", "team:The crew:400:"));
    EXPECT_FALSE(exists("groups/crew"));
    EXPECT_EQ(read("groups/team"), group_file("crew", -1));
    EXPECT_EQ(groups_of("dora"), "FLAGS 3\nGROUP staff 0\nGROUP team 1\nPRIVATE crew\n");
    EXPECT_EQ(groups_of("bob"), "FLAGS 3\nGROUP staff 0\n");
    EXPECT_FALSE(exists("users/default.crew"));
    EXPECT_EQ(read("users/default.team"), "HOMEDIR /site/$qvuser\n# kept\nGROUP team 0\nFLAGS 3\n");
    EXPECT_EQ(sysop(), std::vector<std::string>{"'alice' changed group name of (crew) to (team)"});

    // Letter case only.
    EXPECT_EQ(run(group_rename, "staff Staff"), 0);
    EXPECT_EQ(received(), numbered(200, str::group_renamed, "staff", "Staff"));
    // A change of letter case alone is accepted, even though "Staff" matches staff without regard
    // to case, and members' files follow the new spelling.
    EXPECT_NE(group_db().find("Staff:The staff:300:\n"), std::string::npos);
    EXPECT_EQ(groups_of("bob"), "FLAGS 3\nGROUP Staff 0\n");
}

// The cases cover a missing new name, an overlong or ill-formed new name, an unknown old group,
// and a new name that matches another group or a privgroup. The reply echoes "CREW" as typed. No
// lock may remain on the database or on staff's file.
TEST_F(GroupAdmin, GrprenRefusals)
{
    std::string before = all_files();
    struct {
        const char* arg;
        std::string answer;
    } cases[] = {
        {"staff", numbered(200, str::grpren_usage)},
        {"staff abcdefghijklmno", numbered(200, str::group_name_length)},
        {"staff ../x", numbered(200, str::group_name_bad_character, "../x")},
        {"nosuch other", numbered(200, str::no_such_group, "nosuch")},
        {"staff CREW", numbered(200, str::group_exists, "CREW")},
        {"staff vip", numbered(200, str::group_exists, "vip")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        EXPECT_EQ(run(group_rename, c.arg), 1);
        EXPECT_EQ(received(), c.answer);
        EXPECT_EQ(all_files(), before);
        EXPECT_FALSE(exists("etc/group.lock"));
        EXPECT_FALSE(exists("groups/staff.lock"));
    }
}

// The lock file holds a live process id, so all four writing commands refuse with the same reply.
// The lock's content is left unchanged, and no crew file lock is taken.
TEST_F(GroupAdmin, GroupDatabaseHeldByAnotherProcessIsRefusedUntouched)
{
    // The test runner's parent is alive: its lock is not stale.
    std::string lock = std::to_string(getppid());
    write_file("etc/group.lock", lock);
    std::string before = all_files();
    const struct {
        site_handler handler;
        const char* arg;
    } cases[] = {{groupadd, "newg"}, {groupdel, "crew"}, {groupdesc, "crew words"}, {group_rename, "crew team"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        EXPECT_EQ(run(c.handler, c.arg), 1);
        EXPECT_EQ(received(), numbered(200, str::group_database_open_failed));
        EXPECT_EQ(all_files(), before);
        EXPECT_EQ(read("etc/group.lock"), lock);
        EXPECT_FALSE(exists("groups/crew.lock"));
    }
}

// One GRPCHANGE case: the argument, the SLOTS line expected afterwards, and a function building
// the reply.
struct grpchange_case {
    const char* arg;
    const char* slots_line;      // the group file's line afterwards
    std::string (*answer)();
};
// Numbers are read with a base prefix: "0x10" gives 16 and "010" gives 8. Trailing letters, 32768
// and -32769 are refused, so only values inside int16_t pass. A size takes a unit suffix: "2G"
// gives 2 × 1024 × 1024 = 2097152. A missing value gives a reply that names the field and its help
// text.
const grpchange_case grpchange_cases[] = {
    {"staff slots 0x10", "SLOTS 16 2 2 1000", [] { return numbered(200, str::done); }},
    {"STAFF leech_slots -2", "SLOTS 3 -2 2 1000", [] { return numbered(200, str::done); }},
    {"staff allot_slots 010", "SLOTS 3 2 8 1000", [] { return numbered(200, str::done); }},
    {"staff slots 12abc", "SLOTS 3 2 2 1000", [] { return numbered(200, str::invalid_value); }},
    {"staff slots 32768", "SLOTS 3 2 2 1000", [] { return numbered(200, str::invalid_value); }},
    {"staff slots -32769", "SLOTS 3 2 2 1000", [] { return numbered(200, str::invalid_value); }},
    {"staff slots", "SLOTS 3 2 2 1000",
     [] { return numbered(200, str::field_needs_value, "slots", "[Num] Group's max slots"); }},
    {"nosuch slots 3", "SLOTS 3 2 2 1000", [] { return numbered(200, str::no_such_group, "nosuch"); }},
    {"staff max_allot_size 2G", "SLOTS 3 2 2 2097152", [] { return numbered(200, str::done); }},
    {"staff max_allot_size 3x", "SLOTS 3 2 2 1000", [] { return numbered(200, str::invalid_value); }},
};

// staff's file is rewritten before each case so that every change starts from SLOTS 3 2 2 1000. A
// case must return 0 exactly when its reply is the plain "done".
TEST_F(GroupAdmin, GrpchangeCounters)
{
    for (const auto& c : grpchange_cases) {
        SCOPED_TRACE(c.arg);
        write_file("groups/staff", group_file("staff", 3));
        EXPECT_EQ(gfchange(200, c.arg, 0), c.answer() == numbered(200, str::done) ? 0 : 1);
        EXPECT_EQ(received(), c.answer());
        EXPECT_EQ(lines_of("groups/staff", {"SLOTS"}), std::string(c.slots_line) + "\n");
        EXPECT_FALSE(exists("groups/staff.lock"));
    }
    // Only the four accepted changes are logged, each with its old and new value.
    EXPECT_EQ(sysop(), (std::vector<std::string>{"'alice' changed group slots for 'staff' from '3' to '16'",
                                                 "'alice' changed group leech_slots for 'staff' from '2' to '-2'",
                                                 "'alice' changed group allot_slots for 'staff' from '2' to '8'",
                                                 "'alice' changed group max_allot_size for 'staff' from '1000' to "
                                                 "'2097152'"}));
}

// An 80-character comment is cut to 63 characters. max_logins is written as the SIMULT line.
TEST_F(GroupAdmin, GrpchangeComment)
{
    std::string long_text(80, 'c');
    EXPECT_EQ(gfchange(200, ("staff comment " + long_text).c_str(), 0), 0);
    EXPECT_EQ(received(), numbered(200, str::done));
    EXPECT_EQ(lines_of("groups/staff", {"GROUP"}), "GROUP " + long_text.substr(0, 63) + "\n");
    EXPECT_EQ(gfchange(200, "staff max_logins 3", 0), 0);
    received();
    EXPECT_EQ(lines_of("groups/staff", {"SIMULT"}), "SIMULT 3\n");

    std::string before = all_files();
    EXPECT_EQ(gfchange(200, "staff comment a # b", 0), 1);
    EXPECT_EQ(received(), numbered(200, str::text_has_hash));
    EXPECT_EQ(gfchange(200, "staff colour red", 0), 1);
    std::string out = received();
    // Only the first line of the unknown-field reply is compared; the field table that follows
    // must contain the comment row with its help text.
    EXPECT_EQ(out.substr(0, numbered_cont(200, str::unknown_field).size()), numbered_cont(200, str::unknown_field));
    EXPECT_NE(out.find(numbered_cont(200, str::field_row, "comment", "[String] The groups comment")),
              std::string::npos);
    EXPECT_EQ(gfchange(200, "staff", 0), 1);
    // With no field at all, the reply starts with the field list header; all three refusals leave
    // every file unchanged.
    EXPECT_EQ(received().substr(0, numbered_cont(200, str::fields_head).size()), numbered_cont(200, str::fields_head));
    EXPECT_EQ(all_files(), before);
}

TEST_F(GroupAdmin, GrpchangeAllAndListForms)
{
    write_file("groups/default.other", group_file("x", 9));
    EXPECT_EQ(run(sitecmd_grpchange, "* max_logins 3"), 0);
    EXPECT_EQ(received(), numbered(200, str::groups_changed, 3));
    for (const char* g : {"staff", "crew", "full"})
        EXPECT_EQ(lines_of(std::string("groups/") + g, {"SIMULT"}), "SIMULT 3\n") << g;
    EXPECT_EQ(lines_of("groups/default.group", {"SIMULT"}), "SIMULT 2\n");

    // In the list form, unknown names are reported and skipped. The replies come in sorted order
    // (crew, nosuch, staff), not in the order given.
    EXPECT_EQ(run(sitecmd_grpchange, "{ staff nosuch crew } slots 5"), 0);
    EXPECT_EQ(received(), numbered_cont(200, str::target_changed, "crew") +
                              numbered_cont(200, str::target_not_changed, "nosuch") +
                              numbered_cont(200, str::target_changed, "staff") + numbered(200, str::name_list_done));
    EXPECT_EQ(lines_of("groups/crew", {"SLOTS"}), "SLOTS 5 2 2 1000\n");

    std::string before = all_files();
    // A list without its closing brace is refused with 530 before any group is touched.
    EXPECT_EQ(run(sitecmd_grpchange, "{ staff crew slots 5"), 1);
    EXPECT_EQ(received(), numbered(530, str::grpchange_list_bad));
    EXPECT_EQ(all_files(), before);
}

} // namespace
