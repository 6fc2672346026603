// SITE GROUP, CHGRP, CHPGRP, CHGADMIN, GROUPS and GINFO: what the client is
// told, and the user files, group files, passwd entries and sysop log lines
// they leave behind.
#include "group_site.h"

#include "base/state.h"
#include "site/membership.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

namespace {

// Fixture on top of GroupSite: it puts the process group ids back after each test, lets a test act
// as a given user, and reads a user's group id from the passwd-style file.
class Membership : public GroupSite {
protected:
    // The ids are set back before GroupSite::TearDown, so the base teardown and the next test both
    // start at group 0. The results are dropped: a failing reset would not change what these tests
    // check.
    void TearDown() override
    {
        // SITE GROUP moves the process's group ids, as a logged-in daemon's.
        (void) setgid(0);
        (void) setegid(0);
        groupid = 0;
        GroupSite::TearDown();
    }

    // The caller becomes the named user, with his file as the login loads it.
    void login_as(const char* name)
    {
        // Any user-file reads a test does after this see this user's file. A failed ASSERT here
        // returns only from this helper, as gtest does for subroutines. The test itself goes on.
        ASSERT_EQ(load_userfile(name), 0);
        copy_user(&uf, &ug);
    }

    // Returns the fourth colon field of the line that starts with "name:", or "" when there is no
    // such line. The colon in the prefix keeps "carl" from matching a longer name. Example:
    // "carl:x:200:300:..." gives "300". The first find lands on the colon after "x", the second on
    // the one after "200", and the substring runs to the next colon.
    std::string passwd_gid(const std::string& name)
    {
        std::istringstream in(read("etc/passwd"));
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(name + ":", 0) == 0) {
                size_t a = line.find(':', name.size() + 1);
                a = line.find(':', a + 1);
                return line.substr(a + 1, line.find(':', a + 1) - a - 1);
            }
        return "";
    }
};

// SITE GROUP switches the caller's membership of one group. Joining writes the slot, the passwd
// gid, groupid and the effective gid. Leaving sets them back to 100. A user who is refused leaves
// every file and lock untouched.
TEST_F(Membership, GroupJoinsLeavesAndRefusesAnotherGroup)
{
    login_as("carl");
    // The padded argument still names staff, so the spaces around it are not part of the name.
    EXPECT_EQ(run(setgroup, " staff "), 0);
    EXPECT_EQ(received(), numbered(200, str::group_joined, "staff"));
    EXPECT_EQ(groups_of("carl"), "FLAGS 3\nGROUP staff 0\n");
    EXPECT_EQ(passwd_gid("carl"), "300");
    EXPECT_EQ(groupid, 300u);
    EXPECT_EQ(getegid(), 300u);

    // A different case still matches, and naming a group the caller is in makes him leave it.
    EXPECT_EQ(run(setgroup, "STAFF"), 0);
    EXPECT_EQ(received(), numbered(200, str::group_left, "staff"));
    EXPECT_EQ(groups_of("carl"), "FLAGS 3\n");
    EXPECT_EQ(passwd_gid("carl"), "100");
    EXPECT_EQ(groupid, 100u);
    EXPECT_EQ(sysop(), (std::vector<std::string>{"'carl': has joined group staff.",
                                                 "'carl': has been removed from group 'staff'"}));

    // bob is turned away from crew, and the reply names staff next to crew. A name that is not a
    // group gets not_a_group instead. Both calls return 1.
    login_as("bob");
    std::string before = all_files();
    EXPECT_EQ(run(setgroup, "crew"), 1);
    EXPECT_EQ(received(), numbered(200, str::group_join_refused, "staff", "crew"));
    EXPECT_EQ(run(setgroup, "nosuch"), 1);
    EXPECT_EQ(received(), numbered(200, str::not_a_group, "nosuch"));
    EXPECT_EQ(all_files(), before);
    EXPECT_FALSE(exists("users/bob.lock"));
}

// Once the first slot is gone, crew moves up with its mark of 1 intact. The passwd gid now follows
// crew (400), not staff (300).
TEST_F(Membership, LeavingTheFirstGroupKeepsTheNextWithItsMark)
{
    user("bob", "3", {"GROUP staff 0", "GROUP crew 1"});
    login_as("bob");
    EXPECT_EQ(run(setgroup, "staff"), 0);
    EXPECT_EQ(received(), numbered(200, str::group_left, "staff"));
    EXPECT_EQ(groups_of("bob"), "FLAGS 3\nGROUP crew 1\n");
    EXPECT_EQ(passwd_gid("bob"), "400");
}

// CHGRP switches each group word in turn. bob leaves staff, joins crew and vip, and nosuch is
// reported and skipped, yet the call still returns 0. vip lands on a PRIVATE line, not in a GROUP
// slot.
TEST_F(Membership, ChgrpRemovesAndAddsWithTheGroupSlots)
{
    EXPECT_EQ(run(sgroup, "bob staff crew vip nosuch"), 0);
    EXPECT_EQ(received(), numbered_cont(200, str::chgrp_removed, "bob", "staff") +
                              numbered_cont(200, str::chgrp_added, "bob", "crew") +
                              numbered_cont(200, str::chgrp_added, "bob", "vip") +
                              numbered_cont(200, str::not_a_group, "nosuch") + numbered(200, str::done));
    EXPECT_EQ(groups_of("bob"), "FLAGS 3\nGROUP crew 0\nPRIVATE vip\n");
    // The first SLOTS number counts free places. A full group shows 0 there and refuses members,
    // and -1 means no limit.
    EXPECT_EQ(lines_of("groups/staff", {"SLOTS"}), "SLOTS 4 2 2 1000\n");
    EXPECT_EQ(lines_of("groups/crew", {"SLOTS"}), "SLOTS -1 2 2 1000\n");   // unlimited stays so
    EXPECT_EQ(passwd_gid("bob"), "400");
    EXPECT_EQ(sysop(), (std::vector<std::string>{"'bob': successfully removed from 'staff' by alice",
                                                 "'bob': successfully added to 'crew' by alice",
                                                 "'bob': successfully added to 'vip' by alice"}));

    // Removing both groups leaves no GROUP line, and the passwd gid falls back to 100.
    EXPECT_EQ(run(sgroup, "bob vip crew"), 0);
    EXPECT_EQ(received(), numbered_cont(200, str::chgrp_removed, "bob", "vip") +
                              numbered_cont(200, str::chgrp_removed, "bob", "crew") + numbered(200, str::done));
    EXPECT_EQ(groups_of("bob"), "FLAGS 3\n");
    EXPECT_EQ(passwd_gid("bob"), "100");
}

// The removal drops staff together with its mark of 1. Adding staff again appends it after crew,
// with mark 0.
TEST_F(Membership, ChgrpEmptiedSlotLosesItsAdministratorMark)
{
    user("bob", "3", {"GROUP staff 1", "GROUP crew 0"});
    EXPECT_EQ(run(sgroup, "bob staff"), 0);
    EXPECT_EQ(groups_of("bob"), "FLAGS 3\nGROUP crew 0\n");   // and no gadmin flag is given
    EXPECT_EQ(run(sgroup, "bob staff"), 0);
    EXPECT_EQ(groups_of("bob"), "FLAGS 3\nGROUP crew 0\nGROUP staff 0\n");
}

// crew is added before full refuses, and that change is kept. The call returns 1, full's slot
// count stays at 0, and no lock file is left behind.
TEST_F(Membership, ChgrpStopsAtAFullGroupKeepingEarlierWords)
{
    EXPECT_EQ(run(sgroup, "bob crew full"), 1);
    EXPECT_EQ(received(),
              numbered_cont(200, str::chgrp_added, "bob", "crew") + numbered(200, str::group_no_free_slots));
    EXPECT_EQ(groups_of("bob"), "FLAGS 3\nGROUP staff 0\nGROUP crew 0\n");
    EXPECT_EQ(lines_of("groups/full", {"SLOTS"}), "SLOTS 0 2 2 1000\n");
    EXPECT_FALSE(exists("users/bob.lock"));
    EXPECT_FALSE(exists("groups/full.lock"));
}

// One refusal to check. label feeds SCOPED_TRACE. answer is a function, so the lambdas in the
// table convert to it, and the expected reply is built when each case runs.
struct refusal_case {
    const char* label;
    site_handler handler;
    const char* arg;
    std::string (*answer)();
};

// Each row is a refusal by CHGRP, CHPGRP or CHGADMIN: a missing or bad user name, an unknown or
// full group, or a user outside the group.
const refusal_case refusal_cases[] = {
    {"chgrp no user", sgroup, " ", [] { return numbered(200, str::no_user_name); }},
    {"chgrp bad user", sgroup, "../bob staff", [] { return numbered(200, str::chgrp_invalid_user, "../bob"); }},
    {"chgrp no such user", sgroup, "nobody staff", [] { return numbered(200, str::chgrp_invalid_user, "nobody"); }},
    {"chgrp unknown group only", sgroup, "bob nosuch",
     [] { return numbered_cont(200, str::not_a_group, "nosuch") + numbered(200, str::done); }},
    {"chpgrp no group", chpgroup, "bob", [] { return numbered(200, str::chpgrp_no_group); }},
    {"chpgrp unknown group", chpgroup, "bob nosuch", [] { return numbered(200, str::not_a_group, "nosuch"); }},
    {"chpgrp full group", chpgroup, "bob full", [] { return numbered(200, str::group_no_free_slots); }},
    {"chgadmin bad user", changegroupadmin, "a/b staff", [] { return numbered(200, str::chgrp_invalid_user, "a/b"); }},
    {"chgadmin unknown group", changegroupadmin, "bob nosuch", [] { return numbered(200, str::not_a_group, "nosuch"); }},
    {"chgadmin not a member", changegroupadmin, "bob crew", [] { return numbered(200, str::chgadmin_not_in_group); }},
};

// Each case snapshots every file, runs the handler, and checks the reply, the unchanged files and
// that bob's lock is gone. The handler's return value is not checked here.
TEST_F(Membership, RefusalsWriteNothing)
{
    for (const auto& c : refusal_cases) {
        SCOPED_TRACE(c.label);
        std::string before = all_files();
        run(c.handler, c.arg);
        EXPECT_EQ(received(), c.answer());
        EXPECT_EQ(all_files(), before);
        EXPECT_FALSE(exists("users/bob.lock"));
    }
}

// A name written into the group database by other means may not fit a slot.
TEST_F(Membership, GroupTooLongForASlotIsRefusedBeforeAnyChange)
{
    // Rewriting etc/group and calling gr_unlock before load_groups makes the new 15-letter group
    // known.
    write_file("etc/group", std::string(group_text) + "fifteen_letters:Long:600:0\n");
    (void) gr_unlock();   // read the list again
    load_groups();
    std::string before = all_files();
    // CHGRP reports the word and still ends with done, returning 0. CHPGRP and SITE GROUP return 1
    // with only the refusal.
    EXPECT_EQ(run(sgroup, "bob fifteen_letters"), 0);
    EXPECT_EQ(received(), numbered_cont(200, str::group_name_too_long_for_slot, "fifteen_letters") +
                              numbered(200, str::done));
    EXPECT_EQ(run(chpgroup, "bob fifteen_letters"), 1);
    EXPECT_EQ(received(), numbered(200, str::group_name_too_long_for_slot, "fifteen_letters"));
    login_as("carl");
    EXPECT_EQ(run(setgroup, "fifteen_letters"), 1);
    EXPECT_EQ(received(), numbered(200, str::group_name_too_long_for_slot, "fifteen_letters"));
    EXPECT_EQ(all_files(), before);
}

// A group administrator acts only on plain members of a group he administers.
TEST_F(Membership, GroupAdministratorActsOnlyOnPlainMembersOfHisGroups)
{
    // alice has flags 2 and administers staff. dora is only in crew, and erin also administers
    // staff. fred is in staff with mark 0, but his flags are 1, not the 3 of the users acted upon
    // here.
    user("alice", "2", {"GROUP staff 1"});
    login_as("alice");
    user("dora", "3", {"GROUP crew 0"});
    user("erin", "2", {"GROUP staff 1"});
    user("fred", "1", {"GROUP staff 0"});
    // That makes nine target and handler pairs. Every one must be refused with
    // may_not_act_on_user, leave the target's file as it was, and leave no lock file.
    for (const char* target : {"dora", "erin", "fred"}) {
        for (site_handler h : {sgroup, chpgroup, changegroupadmin}) {
            SCOPED_TRACE(target);
            std::string before = groups_of(target);
            run(h, (std::string(target) + " staff").c_str());
            EXPECT_EQ(received(), numbered(200, str::may_not_act_on_user, target));
            EXPECT_EQ(groups_of(target), before);
            EXPECT_FALSE(exists(std::string("users/") + target + ".lock"));
        }
    }
    // bob is a plain member of staff with the fixture's flags, so alice may give him the mark.
    EXPECT_EQ(run(changegroupadmin, "bob staff"), 0);
    EXPECT_EQ(received(), numbered_cont(200, str::gadmin_given, "bob", "staff") + numbered(200, str::done));
}

TEST_F(Membership, ChpgrpMovesAGroupToTheFront)
{
    // "CREW" matches crew whatever the case. The slot moves to the front with its mark, the rest
    // keep their order, and the passwd gid becomes crew's 400.
    user("bob", "3", {"GROUP staff 0", "GROUP a 1", "GROUP b 0", "GROUP crew 1", "GROUP d 0"});
    EXPECT_EQ(run(chpgroup, "bob CREW"), 0);
    EXPECT_EQ(received(), numbered(200, str::done));
    EXPECT_EQ(groups_of("bob"), "FLAGS 3\nGROUP crew 1\nGROUP staff 0\nGROUP a 1\nGROUP b 0\nGROUP d 0\n");
    EXPECT_EQ(passwd_gid("bob"), "400");
    EXPECT_EQ(lines_of("groups/crew", {"SLOTS"}), "SLOTS -1 2 2 1000\n");   // a member already
    EXPECT_EQ(sysop(), std::vector<std::string>{"'alice': changed primary group of bob to crew."});

    std::string before = all_files();
    // Naming the group that is already first writes nothing, yet the reply is still done.
    EXPECT_EQ(run(chpgroup, "bob crew"), 0);   // already the primary group
    EXPECT_EQ(received(), numbered(200, str::done));
    EXPECT_EQ(all_files(), before);
}

TEST_F(Membership, ChpgrpJoinsANewGroupUsingASlot)
{
    // bob's primary group is already staff here. The reply is read and dropped so the next check
    // sees only its own output.
    EXPECT_EQ(run(chpgroup, "bob staff"), 0);   // no change: already primary
    received();
    user("bob", "3", {"GROUP crew 0"});
    // Joining through CHPGRP puts staff in front of crew, takes one free place (staff's count
    // reads 2), and sets the passwd gid to 300.
    EXPECT_EQ(run(chpgroup, "bob staff"), 0);
    EXPECT_EQ(received(), numbered(200, str::done));
    EXPECT_EQ(groups_of("bob"), "FLAGS 3\nGROUP staff 0\nGROUP crew 0\n");
    EXPECT_EQ(lines_of("groups/staff", {"SLOTS"}), "SLOTS 2 2 2 1000\n");
    EXPECT_EQ(passwd_gid("bob"), "300");

    // With ten GROUP lines there is no free slot, so moving to crew is refused with
    // no_free_group_slot and nothing is written.
    std::vector<std::string> ten;
    for (int i = 0; i < 10; ++i)
        ten.push_back("GROUP g" + std::to_string(i) + " 0");
    user("bob", "3", ten);
    std::string before = all_files();
    EXPECT_EQ(run(chpgroup, "bob crew"), 1);
    EXPECT_EQ(received(), numbered(200, str::no_free_group_slot));
    EXPECT_EQ(all_files(), before);
}

// CHGADMIN flips the mark on one slot. While any slot has mark 1, the flags read 32, not 3. They
// go back to 3 only when the last mark is gone, as the crew step shows.
TEST_F(Membership, ChgadminSwitchesTheMarkAndTheFlag)
{
    user("bob", "3", {"GROUP staff 0", "GROUP crew 1"});
    EXPECT_EQ(run(changegroupadmin, "bob staff"), 0);
    EXPECT_EQ(received(), numbered_cont(200, str::gadmin_given, "bob", "staff") + numbered(200, str::done));
    EXPECT_EQ(groups_of("bob"), "FLAGS 32\nGROUP staff 1\nGROUP crew 1\n");
    EXPECT_EQ(run(changegroupadmin, "bob staff"), 0);
    EXPECT_EQ(received(), numbered_cont(200, str::gadmin_removed, "bob", "staff") + numbered(200, str::done));
    EXPECT_EQ(groups_of("bob"), "FLAGS 32\nGROUP staff 0\nGROUP crew 1\n");   // crew still administered
    EXPECT_EQ(run(changegroupadmin, "bob crew"), 0);
    received();
    EXPECT_EQ(groups_of("bob"), "FLAGS 3\nGROUP staff 0\nGROUP crew 0\n");
    EXPECT_EQ(sysop(), (std::vector<std::string>{"'alice' added gadmin rights to bob for group staff",
                                                 "'alice' removed gadmin rights of bob for group staff",
                                                 "'alice' removed gadmin rights of bob for group crew"}));
}

// Groups are printed four to the first row and the rest on the next, each padded to 15 characters.
// @ marks the administered group and * the private one. Listing another user ends with
// chgrp_user_without_groups.
TEST_F(Membership, GroupListsFourThenFivePerLine)
{
    user("bob", "3", {"GROUP staff 1", "GROUP a 0", "GROUP b 0", "GROUP c 0", "GROUP d 0", "GROUP e 0",
                      "PRIVATE vip"});
    EXPECT_EQ(run(sgroup, "bob"), 0);
    // Four padded fields with their separators need more than 64 bytes, so first gets 128. The
    // two-field row fits in 64.
    char first[128], second[64];
    snprintf(first, sizeof(first), " @%-15.15s  %-15.15s  %-15.15s  %-15.15s ", "staff", "a", "b", "c");
    snprintf(second, sizeof(second), " %-15.15s  %-15.15s ", "d", "e");
    char priv[32];
    snprintf(priv, sizeof(priv), " *%-15.15s ", "vip");
    EXPECT_EQ(received(), numbered_cont(200, str::user_groups_head, "bob") + numbered_cont(200, str::groups_rule) +
                              "200- " + first + "\r\n200- " + second + "\r\n" +
                              numbered_cont(200, str::private_groups_head, "bob") +
                              numbered_cont(200, str::groups_rule) + "200- " + priv + "\r\n" +
                              numbered(200, str::chgrp_user_without_groups));

    login_as("bob");
    // With no argument, SITE GROUP lists the caller's own groups. The private row follows straight
    // after the others, with no head of its own, and the list ends with done.
    EXPECT_EQ(sitecmd_group(site_call{200, nullptr, "GROUP", 0, nullptr}), 0);
    EXPECT_EQ(received(), numbered_cont(200, str::own_groups_head) + numbered_cont(200, str::groups_rule) + "200- " +
                              first + "\r\n200- " + second + "\r\n200- " + priv + "\r\n" +
                              numbered(200, str::done));
}

TEST_F(Membership, GroupsCountsMembersSkippingTemplatesAndDeleted)
{
    user("default.staff", "3", {"GROUP staff 0"});
    user("carl", "36", {"GROUP staff 0"});
    user("dora", "3", {"GROUP crew 0", "GROUP staff 0"});
    std::string group_before = read("etc/group");
    EXPECT_EQ(list_available_groups(site_call{200, nullptr, "GROUPS", 0, nullptr}), 0);
    EXPECT_EQ(received(), numbered_cont(200, str::groups_head) + numbered_cont(200, str::groups_rule) +
                              numbered_cont(200, str::groups_row, 3, "staff", "The staff") +
                              numbered_cont(200, str::groups_row, 1, "crew", "The crew") +
                              numbered_cont(200, str::groups_row, 0, "full", "No room") +
                              numbered_cont(200, str::groups_private_row, "vip", "Very") +
                              numbered(200, str::groups_end_with_private, 3, 1));
    EXPECT_EQ(read("etc/group"), group_before);   // the counters are never written

    // With this configuration, the last line of the reply is groups_end with 3, not the form that
    // also counts private groups.
    config("stat_section S0 /* no\nprivgroup vip Very important\n");
    EXPECT_EQ(list_available_groups(site_call{200, nullptr, "GROUPS", 0, nullptr}), 0);
    std::string out = received();
    EXPECT_NE(out.find(numbered_cont(200, str::groups_row, 3, "staff", "The staff")), std::string::npos);
    EXPECT_EQ(out.substr(out.rfind("200 ")), numbered(200, str::groups_end, 3));
}

// The body codes print name, files, amount, ratio and tag. Amounts are shown over 1024, so 307200
// becomes 300. bob's ratio 0 shows as leech, and carl's tag shows as deleted. The footer opens
// with the totals 400 (300+100 up) and 50 (51200 down).
TEST_F(Membership, GinfoShowsMembersLeechesAndTotals)
{
    write_file("text/ginfo.head", "HEAD\n");
    write_file("text/ginfo.body", "%[%s]gu|%[%d]gf|%[%.0f]gb|%[%s]ga|%[%s]gt|\n");
    write_file("text/ginfo.foot", "%[%.0f]gm %[%.0f]gn %[%d]gx %[%d]gy %[%d]gk %[%d]gl %[%s]gh\n");
    user("bob", "3", {"GROUP staff 1", "RATIO 0", "ALLUP 2 307200 0", "ALLDN 1 51200 0"});
    user("carl", "36", {"GROUP staff 0", "RATIO 3", "ALLUP 1 102400 0"});
    user("dora", "3", {"GROUP crew 0"});
    // "STAFF" finds staff whatever the case. dora, only in crew, must not appear.
    groupinfo(200, "STAFF");   // amounts in MiB
    std::string out = received();
    EXPECT_NE(out.find("200- HEAD\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("200- *alice|0|0| 1:3 |tag of alice|"), std::string::npos) << out;
    EXPECT_NE(out.find("200- +bob|2|300|leech|tag of bob|"), std::string::npos) << out;
    EXPECT_NE(out.find("200-  carl|1|100| 1:3 |   ***DELETED***|"), std::string::npos) << out;
    EXPECT_EQ(out.find("dora"), std::string::npos) << out;
    EXPECT_NE(out.find("200- 400 50 3 1 3 1 3\r\n" + numbered(200, str::done)), std::string::npos) << out;
}

TEST_F(Membership, GinfoWithoutTemplatesSaysSoAndGoesOn)
{
    // Each missing head or foot template gets a template_not_shown line, and the command still
    // ends with done. An unknown group gets only not_a_group, with no done.
    groupinfo(200, "crew");
    EXPECT_EQ(received(), numbered_cont(200, str::template_not_shown, "ginfo.head") +
                              numbered_cont(200, str::template_not_shown, "ginfo.foot") + numbered(200, str::done));
    groupinfo(200, "nosuch");
    EXPECT_EQ(received(), numbered(200, str::not_a_group, "nosuch"));
}

// The group list is read on demand: a group administrator is kept to his
// own groups even before anything else read it.
TEST_F(Membership, GinfoByAGroupAdministratorNeedsAGroupHeAdministers)
{
    // alice administers staff but is a plain member of crew. gr_unlock before each call makes sure
    // the group list has not been read yet.
    user("alice", "2", {"GROUP staff 1", "GROUP crew 0"});
    login_as("alice");
    (void) gr_unlock();   // no list read yet
    // Asking about crew is refused with not_admin_of_group, so the check does not depend on the
    // list having been read before.
    EXPECT_EQ(sitecmd_ginfo(site_call{200, const_cast<char*>("crew"), "GINFO", 0, nullptr}), 0);
    EXPECT_EQ(received(), numbered(200, str::not_admin_of_group, "crew"));
    (void) gr_unlock();
    // With no group named, the command goes on and prints from the head template through to done,
    // not a refusal.
    EXPECT_EQ(sitecmd_ginfo(site_call{200, nullptr, "GINFO", 0, nullptr}), 0);
    std::string out = received();
    EXPECT_EQ(out.substr(0, numbered_cont(200, str::template_not_shown, "ginfo.head").size()),
              numbered_cont(200, str::template_not_shown, "ginfo.head"));
    EXPECT_EQ(out.substr(out.rfind("200 ")), numbered(200, str::done));
}

} // namespace
