// The account commands judged by their replies and by the files afterwards:
// user files, passwd lines, group files, bye and message files, sysop.log.
#include "useradmin_test.h"

#include "accounts/password.h"
#include "site/useradmin.h"

#include <sys/stat.h>

namespace {

// Fixture that runs the account commands on the AccountSite tree and judges them by their replies
// and by the files they leave. Many tests compare snapshot() before and after a refused call, so a
// refusal must change no file and leave no .lock file behind.
class UserAdmin : public AccountSite {
protected:
    void SetUp() override
    {
        // The base setup builds the site directory; if it failed fatally, writing users into it
        // would only add noise, so SetUp stops there.
        AccountSite::SetUp();
        if (HasFatalFailure())
            return;
        // default.user is the template that adduser copies when no group is given; its tagline is
        // what the added user is expected to carry.
        make_user("default.user", [](userfile& u) {
            u.groups[0][0] = '\0';
            // A nonzero ratio in section 0 makes users built from this template non-leech; the
            // tests that need a leech user set the ratio to 0.
            u.sections[0].ratio = 3;
            qv_strcpy(u.tagline, "No tagline set", sizeof(u.tagline));
        });
        // bob is the ordinary target of delete, readd, rename, mask and purge tests; several tests
        // rebuild him with other flags or masks.
        make_user("bob");
    }

    // Builds the command call from text and returns the handler's own result, which these tests
    // expect to be 0 on success and 1 on refusal.
    int run(int (*handler)(const site_call&), const char* text)
    {
        call_with c(text);
        return handler(c.call);
    }

    // Field i (from 0) of a passwd line.
    static std::string field(const std::string& line, int i)
    {
        // Steps past i colons, one field per pass; if a colon is missing, at becomes npos and the
        // result is empty. For "carol:$x:101:300:…" with i = 3, at goes 6, 9, 13, and the
        // substring up to the next colon is "300".
        size_t at = 0;
        for (; i > 0 && at != std::string::npos; --i)
            at = line.find(':', at) == std::string::npos ? std::string::npos : line.find(':', at) + 1;
        if (at == std::string::npos)
            return "";
        // For the last field, find returns npos, so the length is huge and substr stops at the end
        // of the line.
        return line.substr(at, line.find(':', at) - at);
    }

    // Returns the passwd line of name without its newline, or "" if there is none.
    std::string passwd_line(const std::string& name)
    {
        std::string text = file("etc/passwd");
        // Searching for a newline, the name and a colon matches only a whole name at the start of
        // a line, so "bob" does not match a line for "bobby".
        size_t at = text.find("\n" + name + ":");
        // The first line has no newline before it, so it is checked on its own; ++at otherwise
        // steps past the matched newline.
        if (text.compare(0, name.size() + 1, name + ":") == 0)
            at = 0;
        else if (at == std::string::npos)
            return "";
        else
            ++at;
        return text.substr(at, text.find('\n', at) - at);
    }
};

TEST_F(UserAdmin, AddUserWritesPasswdUserFileAndLog)
{
    // The third argument holds the name, the password and then the masks; the reply lists each
    // mask added before the final line.
    EXPECT_EQ(adduser(200, nullptr, "carol secret1 *@10.0.0.1"), 0);
    EXPECT_EQ(received(), numbered_cont(200, str::adduser_masks_head) +
                              numbered_cont(200, str::mask_added, "*@10.0.0.1", "carol") +
                              numbered(200, str::user_added, "carol"));

    std::string line = passwd_line("carol");
    // rfind with position 0 is a prefix test: the password field starts with "$", not with the
    // plain password.
    EXPECT_EQ(line.rfind("carol:$", 0), 0u) << line;
    // Field 3 is the gid and field 2 the uid; the uid must be above alice's 100 and bob's 101.
    EXPECT_EQ(field(line, 3), "100") << line;   // no group: gid 100
    EXPECT_GT(std::stoi(field(line, 2)), 101) << line;
    EXPECT_NE(line.find(":/:/bin/false"), std::string::npos) << line;
    const userfile& u = record("carol");
    EXPECT_STREQ(u.name, "carol");
    EXPECT_STREQ(u.comment, "Added by alice");
    EXPECT_STREQ(u.added_by, "alice");
    EXPECT_STREQ(u.tagline, "No tagline set");   // the template's
    ASSERT_NE(u.ip_list, nullptr);
    EXPECT_STREQ(u.ip_list->text, "*@10.0.0.1");
    struct stat st;
    ASSERT_EQ(stat((dir + "/users/carol").c_str(), &st), 0);
    // Masking with 07777 drops the file-type bits, leaving only the permission bits.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_NE(sysop_log().find("'alice' added user 'carol'."), std::string::npos);

    // The password works.
    pw_free_all();
    pw_entry* e = pw_locate("carol");
    ASSERT_NE(e, nullptr);
    // pw_check returns 0 when the password matches the stored hash; the next test shows it returns
    // 1 for a mismatch.
    EXPECT_EQ(pw_check("carol", "secret1", e->pw_passwd), 0);
}

// A 25-letter password is cut to its first 20 letters: those 20 match and the full 25 no longer
// do.
TEST_F(UserAdmin, AddUserCutsALongPasswordToTwenty)
{
    EXPECT_EQ(adduser(200, nullptr, "carol abcdefghijklmnopqrstuvwxy"), 0);
    EXPECT_EQ(received(), numbered_cont(200, str::password_cut, 20) + numbered(200, str::user_added, "carol"));
    pw_free_all();
    pw_entry* e = pw_locate("carol");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(pw_check("carol", "abcdefghijklmnopqrst", e->pw_passwd), 0);
    EXPECT_EQ(pw_check("carol", "abcdefghijklmnopqrstuvwxy", e->pw_passwd), 1);
}

struct refused_add_case {
    const char* label;
    const char* config;
    const char* text;
    // The expected reply is a function, so the text is built only when the case runs.
    std::string (*reply)();
};

// Reserved names cover ".", "..", "default." templates and names ending in .lock or a dot and
// digits; a leading dash or a slash is forbidden; alice and bob already meet a limit of 2; the ban
// on CAROL also stops carol.
const refused_add_case refused_add_cases[] = {
    {"no name", "", "", [] { return numbered(200, str::user_name_missing_or_unknown); }},
    {"no password", "", "carol", [] { return numbered(200, str::adduser_no_password); }},
    {"exists", "", "alice pw", [] { return numbered(200, str::user_exists, "alice"); }},
    {"dot", "", ". pw", [] { return numbered(200, str::name_reserved); }},
    {"dot dot", "", ".. pw", [] { return numbered(200, str::name_reserved); }},
    {"template", "", "default.x pw", [] { return numbered(200, str::name_reserved); }},
    {"lock file", "", "carol.lock pw", [] { return numbered(200, str::name_reserved); }},
    {"rewrite file", "", "carol.123 pw", [] { return numbered(200, str::name_reserved); }},
    {"leading dash", "", "-carol pw", [] { return numbered(200, str::name_forbidden_characters); }},
    {"slash", "", "a/b pw", [] { return numbered(200, str::name_forbidden_characters); }},
    {"user limit", "total_users 2\n", "carol pw", [] { return numbered(200, str::site_user_limit); }},
    {"banned in other case", "banned_users X CAROL\n", "carol pw",
     [] { return numbered(200, str::name_banned); }},
};

TEST_F(UserAdmin, AddUserRefusalsWriteNothing)
{
    std::string before = snapshot();
    for (const auto& c : refused_add_cases) {
        SCOPED_TRACE(c.label);
        config_with(c.config);
        // The snapshot is taken after config_with, so only what adduser itself writes is compared.
        before = snapshot();
        EXPECT_EQ(adduser(200, nullptr, c.text), 1);
        EXPECT_EQ(received(), c.reply());
        EXPECT_EQ(snapshot(), before);
    }
}

// AB passes only the second secure_pass rule; ab fails both, so the reply lists the rules joined
// by an OR line and ends with the refusal.
TEST_F(UserAdmin, AddUserPasswordRules)
{
    // The second rule admits what the first refuses; failing both lists both.
    config_with("secure_pass ........ *\nsecure_pass AA *\n");
    EXPECT_EQ(adduser(200, nullptr, "carol AB"), 0);
    // Draining carol's reply leaves only dave's in out, and the snapshot after it compares only
    // dave's attempt.
    received();
    std::string before = snapshot();
    EXPECT_EQ(adduser(200, nullptr, "dave ab"), 1);
    std::string out = received();
    EXPECT_EQ(out.rfind(numbered_cont(200, str::password_rules_head), 0), 0u) << out;
    EXPECT_NE(out.find("200- OR "), std::string::npos) << out;
    EXPECT_NE(out.find(numbered(200, str::adduser_password_refused)), std::string::npos) << out;
    EXPECT_EQ(snapshot(), before);
}

TEST_F(UserAdmin, AddUserWithoutTemplateAddsNothing)
{
    // Without default.user, adduser has nothing to copy, so it refuses and names the missing
    // template.
    std::filesystem::remove(dir + "/users/default.user");
    std::string before = snapshot();
    EXPECT_EQ(adduser(200, nullptr, "carol pw"), 1);
    EXPECT_EQ(received(), numbered(200, str::template_load_failed, "default.user"));
    EXPECT_EQ(snapshot(), before);
}

// Group file fields, as the slot tests read them: free slots, leech slots, allotment slots. With 2
// free slots, one add leaves 1.
TEST_F(UserAdmin, GroupAddUsesASlotTheGroupTemplateAndTheGid)
{
    group_file("staff", "2 -1 -1 0");
    make_user("default.staff", [](userfile& u) { qv_strcpy(u.tagline, "staff template", sizeof(u.tagline)); });
    // The group is given as STAFF, but the reply, the record and the log all use the spelling
    // "staff".
    EXPECT_EQ(adduser(200, "STAFF", "carol pw"), 0);   // the list's spelling is used
    EXPECT_EQ(received(), numbered(200, str::user_added_to_group, "carol", "staff"));
    const userfile& u = record("carol");
    EXPECT_STREQ(u.groups[0], "staff");
    EXPECT_STREQ(u.tagline, "staff template");
    EXPECT_TRUE(has_type(u.flags, FLAG_TYPE_GLOCK));
    // gid 300 comes with the group, against 100 when no group is given.
    EXPECT_EQ(field(passwd_line("carol"), 3), "300") << passwd_line("carol");
    EXPECT_EQ(group_record("staff").slots, 1);
    EXPECT_NE(sysop_log().find("'alice' added user 'carol' to group 'staff'."), std::string::npos);
}

TEST_F(UserAdmin, GroupAddWithUnlimitedSlotsKeepsTheCounter)
{
    // A slot count of -1 means unlimited: the add succeeds and the count stays -1, not -2.
    group_file("staff", "-1 -1 -1 0");
    EXPECT_EQ(adduser(200, "staff", "carol pw"), 0);
    received();
    EXPECT_EQ(group_record("staff").slots, -1);
}

// A ratio-0 template with a weekly allotment uses one slot of each kind: 5, 2, 2 become 4, 1, 1.
TEST_F(UserAdmin, GroupAddCountsLeechAndAllotmentSlots)
{
    group_file("staff", "5 2 2 0");
    make_user("default.staff", [](userfile& u) {
        u.sections[0].ratio = 0;
        u.wkly_allotment = 100;
    });
    EXPECT_EQ(adduser(200, "staff", "carol pw"), 0);
    received();
    groupfile g = group_record("staff");
    EXPECT_EQ(g.slots, 4);
    EXPECT_EQ(g.leech_slots, 1);
    EXPECT_EQ(g.allot_slots, 1);
}

struct refused_group_add_case {
    const char* label;
    // The text written as groups/staff; null leaves the group with no file at all.
    const char* slots;            // the staff group file; null none
    bool leech_template;
    bool gadmin_of_other;         // the caller administers Admins only
    const char* group;
    std::string (*reply)();
};

// "../x" is reported as an unknown group, not read as a path; with no group file, adduser refuses
// even though default.staff exists.
const refused_group_add_case refused_group_add_cases[] = {
    {"no such group", "2", false, false, "nosuch", [] { return numbered(200, str::no_such_group, "nosuch"); }},
    {"path in the name", "2", false, false, "../x", [] { return numbered(200, str::no_such_group, "../x"); }},
    {"no slots", "0", false, false, "staff", [] { return numbered(200, str::group_no_free_slots); }},
    {"no group file", nullptr, false, false, "staff", [] { return numbered(200, str::adduser_group_file_failed); }},
    {"no leech slots", "3 0 -1 0", true, false, "staff", [] { return numbered(200, str::readd_no_leech_slots); }},
    {"not his group", "2", false, true, "staff", [] { return numbered(200, str::gadduser_not_admin, "staff"); }},
};

TEST_F(UserAdmin, GroupAddRefusalsWriteNothing)
{
    for (const auto& c : refused_group_add_cases) {
        SCOPED_TRACE(c.label);
        // The group file is removed and rewritten for each case, so one case's slots never reach
        // the next.
        std::filesystem::remove(dir + "/groups/staff");
        if (c.slots)
            group_file("staff", c.slots);
        make_user("default.staff", [&](userfile& u) { u.sections[0].ratio = c.leech_template ? 0 : 3; });
        if (c.gadmin_of_other)
            caller_gadmin_of("Admins");
        std::string before = snapshot();
        EXPECT_EQ(adduser(200, c.group, "carol pw"), 1);
        EXPECT_EQ(received(), c.reply());
        EXPECT_EQ(snapshot(), before);
        // A refusal must also release the group lock it may have taken.
        EXPECT_FALSE(exists("groups/staff.lock"));
        // Puts uf.flags back to "1" before the next case runs.
        qv_strcpy(uf.flags, "1", sizeof(uf.flags));
    }
}

// With no group argument, a group administrator adds into the group he administers, using its one
// slot: 1 becomes 0.
TEST_F(UserAdmin, GroupAdministratorAddsIntoHisFirstGroup)
{
    caller_gadmin_of("staff");
    group_file("staff", "1");
    EXPECT_EQ(adduser(200, nullptr, "carol pw"), 0);
    EXPECT_EQ(received(), numbered(200, str::user_added_to_group, "carol", "staff"));
    EXPECT_STREQ(record("carol").groups[0], "staff");
    EXPECT_TRUE(has_type(ug.flags, FLAG_TYPE_GLOCK));
    EXPECT_EQ(group_record("staff").slots, 0);

    // With no group administered, the same call is refused with permission denied and writes
    // nothing.
    uf.group_gadmin[0] = 0;   // administers nothing
    std::string before = snapshot();
    EXPECT_EQ(adduser(200, nullptr, "dave pw"), 1);
    EXPECT_EQ(received(), numbered(200, str::permission_denied));
    EXPECT_EQ(snapshot(), before);
}

// Deleting marks the user DELETED rather than removing the file, and writes a bye file that points
// at default.bye with a "%!" prefix.
TEST_F(UserAdmin, DeleteMarksTheUserAndWritesTheByeFile)
{
    EXPECT_EQ(run(deluser, "bob"), 0);
    EXPECT_EQ(received(), numbered(200, str::user_deleted, "bob"));
    EXPECT_TRUE(has_type(record("bob").flags, FLAG_TYPE_DELETED));
    EXPECT_EQ(file("byefiles/bob.bye"), "%!" + dir + "/byefiles/default.bye\n");
    EXPECT_NE(sysop_log().find("'alice' deleted user 'bob'."), std::string::npos);
    EXPECT_FALSE(exists("users/bob.lock"));

    std::string before = snapshot();
    // A second delete of the same user is refused as already deleted and changes nothing.
    EXPECT_EQ(run(deluser, "bob"), 1);
    EXPECT_EQ(received(), numbered(200, str::user_already_deleted, "bob"));
    EXPECT_EQ(snapshot(), before);
}

// Deleting a ratio-0 user with an allotment gives one slot of each kind back: 0, 0, 0 become 1, 1,
// 1.
TEST_F(UserAdmin, DeleteGivesTheSlotsBackToTheGroup)
{
    caller_gadmin_of("staff");
    group_file("staff", "0 0 0 0");
    make_user("bob", [](userfile& u) {
        u.sections[0].ratio = 0;
        u.wkly_allotment = 50;
    });
    EXPECT_EQ(run(deluser, "bob"), 0);
    received();
    groupfile g = group_record("staff");
    EXPECT_EQ(g.slots, 1);
    EXPECT_EQ(g.leech_slots, 1);
    EXPECT_EQ(g.allot_slots, 1);
}

struct refused_delete_case {
    const char* label;
    const char* config;
    // When this is null, no caller_gadmin_of call is made for the case.
    const char* caller_group;     // the caller administers it; null: a siteop
    const char* target_flags;
    const char* target_group;
    str::id reply;
};

// With "master root", alice is not the master, so she cannot delete bob, whose flags are "1"; a
// group administrator cannot delete someone in another group, nor a fellow administrator flagged
// "2".
const refused_delete_case refused_delete_cases[] = {
    {"siteop by a siteop not named master", "master root\n", nullptr, "1", "staff", str::deluser_siteop_refused},
    {"member of another group", "", "Admins", "", "staff", str::not_for_this_user},
    {"another group administrator", "", "staff", "2", "staff", str::not_for_this_user},
};

TEST_F(UserAdmin, DeleteRefusalsWriteNothing)
{
    for (const auto& c : refused_delete_cases) {
        SCOPED_TRACE(c.label);
        config_with(c.config);
        if (c.caller_group)
            caller_gadmin_of(c.caller_group);
        group_file("staff", "1");
        make_user("bob", [&](userfile& u) {
            qv_strcpy(u.flags, c.target_flags, sizeof(u.flags));
            qv_strcpy(u.groups[0], c.target_group, sizeof(u.groups[0]));
        });
        std::string before = snapshot();
        EXPECT_EQ(run(deluser, "bob"), 1);
        EXPECT_EQ(received(), numbered(200, c.reply));
        EXPECT_EQ(snapshot(), before);
        EXPECT_FALSE(exists("users/bob.lock"));
        EXPECT_FALSE(exists("groups/staff.lock"));
    }
}

// Once alice is named master, deleting bob with flags "1" goes through.
TEST_F(UserAdmin, DeleteOfASiteopByTheMaster)
{
    config_with("master alice\n");
    make_user("bob", [](userfile& u) { qv_strcpy(u.flags, "1", sizeof(u.flags)); });
    EXPECT_EQ(run(deluser, "bob"), 0);
    EXPECT_EQ(received(), numbered(200, str::user_deleted, "bob"));
}

TEST_F(UserAdmin, DeleteOfOwnAccountEndsTheConnection)
{
    // EXPECT_EXIT runs the call in a child process; deleting one's own account must end that
    // process with exit code 1.
    EXPECT_EXIT(run(deluser, "alice"), ::testing::ExitedWithCode(1), "");
}

TEST_F(UserAdmin, ReaddRestoresAndTakesASlot)
{
    caller_gadmin_of("staff");
    group_file("staff", "2 2 -1 0");
    make_user("bob", [](userfile& u) {
        // Flags "6" mark bob as deleted; the not-deleted refusal case uses empty flags instead.
        qv_strcpy(u.flags, "6", sizeof(u.flags));
        u.sections[0].ratio = 0;
    });
    write_file("byefiles/bob.bye", "bye\n");
    // Readding clears the deleted mark, removes the bye file and takes slots again: ratio 0 takes
    // a leech slot, so 2, 2 become 1, 1.
    EXPECT_EQ(run(readd, "bob"), 0);
    EXPECT_EQ(received(), numbered(200, str::user_readded, "bob"));
    EXPECT_FALSE(has_type(record("bob").flags, FLAG_TYPE_DELETED));
    EXPECT_FALSE(exists("byefiles/bob.bye"));
    groupfile g = group_record("staff");
    EXPECT_EQ(g.slots, 1);
    EXPECT_EQ(g.leech_slots, 1);
    EXPECT_NE(sysop_log().find("'alice' readded 'bob'."), std::string::npos);
}

struct refused_readd_case {
    const char* label;
    const char* name;
    const char* slots;
    const char* target_flags;
    int16_t ratio;
    uint64_t allotment;
    std::string (*reply)();
};

// A leech target needs a leech slot and a target with an allotment needs an allotment slot; flags
// "26" add "2" to the deleted mark.
const refused_readd_case refused_readd_cases[] = {
    {"oneself", "alice", "2", "6", 3, 0, [] { return numbered(200, str::readd_self_refused); }},
    {"not deleted", "bob", "2", "", 3, 0, [] { return numbered(200, str::readd_not_deleted, "bob"); }},
    {"no slots", "bob", "0", "6", 3, 0, [] { return numbered(200, str::group_no_free_slots); }},
    {"no leech slots", "bob", "2 0", "6", 0, 0, [] { return numbered(200, str::readd_no_leech_slots); }},
    {"no allotment slots", "bob", "2 -1 0", "6", 3, 10, [] { return numbered(200, str::readd_no_allot_slots); }},
    {"another administrator", "bob", "2", "26", 3, 0, [] { return numbered(200, str::not_for_this_user); }},
};

TEST_F(UserAdmin, ReaddRefusalsWriteNothing)
{
    // alice administers staff in every case, so each refusal comes from the target or from the
    // slots.
    caller_gadmin_of("staff");
    for (const auto& c : refused_readd_cases) {
        SCOPED_TRACE(c.label);
        group_file("staff", c.slots);
        make_user("bob", [&](userfile& u) {
            qv_strcpy(u.flags, c.target_flags, sizeof(u.flags));
            u.sections[0].ratio = c.ratio;
            u.wkly_allotment = c.allotment;
        });
        std::string before = snapshot();
        EXPECT_EQ(run(readd, c.name), 1);
        EXPECT_EQ(received(), c.reply());
        EXPECT_EQ(snapshot(), before);
        EXPECT_FALSE(exists("users/bob.lock"));
        EXPECT_FALSE(exists("groups/staff.lock"));
    }
}

TEST_F(UserAdmin, RenameMovesFilesAndPasswdEntry)
{
    write_file("msgs/bob", "a message\n");
    write_file("byefiles/bob.bye", "bye\n");
    make_user("bob", [](userfile& u) { qv_strcpy(u.tagline, "keep me", sizeof(u.tagline)); });
    // The reply names the old name; the user file, the message file and the bye file all move to
    // the new name.
    EXPECT_EQ(run(renuser, "bob robert"), 0);
    EXPECT_EQ(received(), numbered(200, str::user_renamed, "bob"));
    EXPECT_FALSE(exists("users/bob"));
    EXPECT_STREQ(record("robert").tagline, "keep me");
    // The passwd line keeps bob's uid, gid and other fields; only the name changes.
    EXPECT_EQ(passwd_line("robert"), "robert:$x:101:300:01-01-20:/site:/bin/false");
    EXPECT_EQ(passwd_line("bob"), "");
    EXPECT_EQ(file("msgs/robert"), "a message\n");
    EXPECT_EQ(file("byefiles/robert.bye"), "bye\n");
    EXPECT_FALSE(exists("msgs/bob"));
    EXPECT_NE(sysop_log().find("'alice' renamed user 'bob' to 'robert'."), std::string::npos);
}

struct refused_rename_case {
    const char* label;
    const char* text;
    std::string (*reply)();
};

const refused_rename_case refused_rename_cases[] = {
    {"no new name", "bob", [] { return numbered(200, str::renuser_no_new_name); }},
    {"no such user", "nobody x", [] { return numbered(200, str::no_such_user, "nobody"); }},
    {"new name taken", "bob alice", [] { return numbered(200, str::user_exists, "alice"); }},
    {"new name reserved", "bob default.x", [] { return numbered(200, str::name_reserved); }},
    {"leading dash", "bob -x", [] { return numbered(200, str::name_forbidden_characters); }},
    {"passwd entry without user file", "bob carl", [] { return numbered(200, str::renuser_passwd_exists, "carl"); }},
};

TEST_F(UserAdmin, RenameRefusalsWriteNothing)
{
    // carl has a passwd line but no user file, so renaming to carl is refused even though no
    // users/carl exists.
    write_file("etc/passwd", std::string(passwd_start) + "carl:$x:102:300:01-01-20:/site:/bin/false\n");
    make_user("bob");
    for (const auto& c : refused_rename_cases) {
        SCOPED_TRACE(c.label);
        std::string before = snapshot();
        EXPECT_EQ(run(renuser, c.text), 1);
        EXPECT_EQ(received(), c.reply());
        EXPECT_EQ(snapshot(), before);
        EXPECT_FALSE(exists("users/bob.lock"));
        // A refused rename must leave no lock on either the user file or passwd.
        EXPECT_FALSE(exists("etc/passwd.lock"));
    }
}

TEST_F(UserAdmin, AddIpCoversAndIsCovered)
{
    make_user("bob", [](userfile& u) {
        // calloc zero-fills the entry, so its next pointer is null and the list ends here.
        auto* ip = static_cast<user_ip*>(calloc(1, sizeof(user_ip)));
        qv_strcpy(ip->text, "*@10.0.0.*", sizeof(ip->text));
        u.ip_list = ip;
    });
    // Covered by the existing mask: refused, nothing changes.
    std::string before = snapshot();
    addip(200, "bob joe@10.0.0.5");
    EXPECT_EQ(received(), numbered_cont(200, str::mask_already_covered, "joe@10.0.0.5"));
    EXPECT_EQ(file("users/bob"), [&] {
        // 13 is the length of "== users/bob\n"; this cuts bob's file out of the earlier snapshot,
        // up to the next "== " header.
        size_t at = before.find("== users/bob\n") + 13;
        return before.substr(at, before.find("== ", at) - at);
    }());

    // Covering the existing one: that one goes, the new one is appended.
    addip(200, "bob *@10.0.*");
    EXPECT_EQ(received(), numbered_cont(200, str::mask_removed_covered, "*@10.0.0.*") +
                              numbered_cont(200, str::mask_added, "*@10.0.*", "bob"));
    const userfile& u = record("bob");
    ASSERT_NE(u.ip_list, nullptr);
    EXPECT_STREQ(u.ip_list->text, "*@10.0.*");
    EXPECT_EQ(u.ip_list->next, nullptr);
    std::string log = sysop_log();
    EXPECT_NE(log.find("'alice' auto-removed ip '*@10.0.0.*' from 'bob'"), std::string::npos);
    EXPECT_NE(log.find("'alice' added ip '*@10.0.*' to 'bob'"), std::string::npos);
}

struct refused_mask_case {
    const char* label;
    const char* config;
    const char* mask;
    // The reply gets the mask so a case can echo it back, as the mask-file case does.
    std::string (*reply)(const char* mask);
};

// Without secure_ip, only the form of a mask is checked: an ident, a host and at most 32 bits
// after "/". A "!" reference to a mask file is always refused.
const refused_mask_case refused_mask_cases[] = {
    {"no ident", "", "10.0.0.1", [](const char*) { return numbered_cont(200, str::mask_bad_ident); }},
    {"no host", "", "x@", [](const char*) { return numbered_cont(200, str::mask_bad_host); }},
    {"wildcard ident", "secure_ip 2 8 1 1 *\n", "*@10.0.0.1",
     [](const char*) { return numbered_cont(200, str::mask_wildcard_ident); }},
    {"host name", "secure_ip 2 8 0 0 *\n", "x@host.example",
     [](const char*) { return numbered_cont(200, str::mask_host_name); }},
    {"too few exact parts", "secure_ip 3 8 0 0 *\n", "x@10.*",
     [](const char*) { return numbered_cont(200, str::mask_too_few_exact_parts); }},
    {"block too wide", "secure_ip 2 16 0 0 *\n", "x@10.0.0.0/8",
     [](const char*) { return numbered_cont(200, str::mask_cidr_too_wide); }},
    {"bad bit count", "", "x@10.0.0.0/40", [](const char*) { return numbered_cont(200, str::mask_bit_count, 32); }},
    {"mask file", "", "!masks", [](const char* m) { return numbered_cont(200, str::mask_file_reference_refused, m); }},
};

TEST_F(UserAdmin, AddIpRefusalsWriteNothing)
{
    make_user("bob");
    for (const auto& c : refused_mask_cases) {
        SCOPED_TRACE(c.label);
        config_with(c.config);
        std::string before = snapshot();
        addip(200, (std::string("bob ") + c.mask).c_str());
        EXPECT_EQ(received(), c.reply(c.mask));
        // The record is written back unchanged.
        EXPECT_EQ(snapshot(), before);
        EXPECT_FALSE(exists("users/bob.lock"));
    }
}

// An administrator of Admins cannot add masks for bob, who is not in that group; the reply names
// Admins.
TEST_F(UserAdmin, AddIpByAGroupAdministratorOfAnotherGroup)
{
    caller_gadmin_of("Admins");
    make_user("bob");
    std::string before = snapshot();
    addip(200, "bob x@10.0.0.1");
    EXPECT_EQ(received(), numbered_cont(200, str::masks_not_your_user, "Admins"));
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(exists("users/bob.lock"));
}

TEST_F(UserAdmin, DelIpByPositionAndText)
{
    config_with("-delip *\n");
    make_user("bob", [](userfile& u) {
        // tail always points at the last next field, so the masks are linked in the order listed.
        user_ip** tail = &u.ip_list;
        for (const char* m : {"a@1.1.1.1", "b@1.1.1.2", "c@1.1.1.3", "d@1.1.1.4"}) {
            auto* ip = static_cast<user_ip*>(calloc(1, sizeof(user_ip)));
            qv_strcpy(ip->text, m, sizeof(ip->text));
            *tail = ip;
            tail = &ip->next;
        }
    });
    call_with c("bob 3 a@1.1.1.1 12 7");
    EXPECT_EQ(delip(c.call), 0);
    EXPECT_EQ(received(), numbered_cont(200, str::mask_removed, "d@1.1.1.4", "bob") +
                              numbered_cont(200, str::mask_removed, "a@1.1.1.1", "bob") +
                              numbered_cont(200, str::mask_not_found, "12") +
                              numbered_cont(200, str::mask_no_position, 7) + numbered(200, str::name_list_done));
    std::string text = file("users/bob");
    EXPECT_EQ(text.find("a@1.1.1.1"), std::string::npos);
    EXPECT_EQ(text.find("d@1.1.1.4"), std::string::npos);
    // The two masks left keep their order and are written back as IP lines.
    EXPECT_NE(text.find("IP b@1.1.1.2\nIP c@1.1.1.3\n"), std::string::npos) << text;
    EXPECT_NE(sysop_log().find("'alice' removed ip 'd@1.1.1.4' from 'bob'"), std::string::npos);
}

TEST_F(UserAdmin, DelIpOfOwnMasksOnlyWithDelownip)
{
    // With only -delownip granted, removing bob's masks is refused and nothing is written.
    config_with("-delownip *\n");
    make_user("bob");
    std::string before = snapshot();
    call_with c("bob 0");
    EXPECT_EQ(delip(c.call), 1);
    EXPECT_EQ(received(), numbered(200, str::permission_denied));
    EXPECT_EQ(snapshot(), before);
}

TEST_F(UserAdmin, PurgeRemovesEverythingOfADeletedUser)
{
    // Only a deleted user can be purged; the user file, the messages, the bye file and the passwd
    // line all go.
    make_user("bob", [](userfile& u) { qv_strcpy(u.flags, "6", sizeof(u.flags)); });
    write_file("msgs/bob", "m\n");
    write_file("byefiles/bob.bye", "b\n");
    EXPECT_EQ(run(purge_users, "bob"), 0);
    EXPECT_EQ(received(), numbered(200, str::user_purged, "bob"));
    EXPECT_FALSE(exists("users/bob"));
    EXPECT_FALSE(exists("msgs/bob"));
    EXPECT_FALSE(exists("byefiles/bob.bye"));
    // After the purge, only alice's line is left in passwd.
    EXPECT_EQ(file("etc/passwd"), "alice:$x:100:300:01-01-20:/site:/bin/false\n");
    EXPECT_NE(sysop_log().find("'alice' purged 'bob'"), std::string::npos);
}

TEST_F(UserAdmin, PurgeRefusalsWriteNothing)
{
    make_user("bob");
    // carl is deleted but has no passwd line, so the purge fails at passwd and must not remove his
    // other files.
    make_user("carl", [](userfile& u) { qv_strcpy(u.flags, "6", sizeof(u.flags)); });   // no passwd entry
    struct {
        const char* name;
        std::string reply;
    } cases[] = {
        {"bob", numbered(200, str::purge_not_deleted, "bob")},
        {"nobody", numbered(200, str::purge_invalid_name, "nobody")},
        {"carl", numbered(200, str::purge_passwd_failed, "carl")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string before = snapshot();
        EXPECT_EQ(run(purge_users, c.name), 1);
        EXPECT_EQ(received(), c.reply);
        EXPECT_EQ(snapshot(), before);
    }
}

TEST_F(UserAdmin, PurgeAllTakesTheDeletedUsers)
{
    write_file("etc/passwd", std::string(passwd_start) + "dan:$x:102:300:01-01-20:/site:/bin/false\n");
    make_user("bob", [](userfile& u) { qv_strcpy(u.flags, "6", sizeof(u.flags)); });
    make_user("dan", [](userfile& u) { qv_strcpy(u.flags, "6", sizeof(u.flags)); });
    // "*" purges every deleted user and reports the count, here 2; alice is not deleted, so her
    // file stays.
    EXPECT_EQ(run(purge_users, "*"), 0);
    std::string out = received();
    EXPECT_NE(out.find(numbered_cont(200, str::user_purged, "bob")), std::string::npos) << out;
    EXPECT_NE(out.find(numbered_cont(200, str::user_purged, "dan")), std::string::npos) << out;
    EXPECT_NE(out.find(numbered(200, str::purge_all_done, 2)), std::string::npos) << out;
    EXPECT_EQ(file("etc/passwd"), "alice:$x:100:300:01-01-20:/site:/bin/false\n");
    EXPECT_TRUE(exists("users/alice"));
}

} // namespace
