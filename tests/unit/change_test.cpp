// SITE CHANGE: each field's value rules, the rights and the group
// administrator's limits, the list, group and all forms; judged by the
// replies and the user, passwd and group files afterwards.
#include "useradmin_test.h"

#include "site/change.h"

#include <ctime>

namespace {

// "-change" and every field's own right.
constexpr const char* CHANGE_RIGHTS =
    "-change *\n-changeflags *\n-changeratio *\n-changesratio *\n-changeallot *\n-changehomedir *\n";

// Each test starts with the caller holding every right in CHANGE_RIGHTS and a user bob made with
// the fixture's defaults. Tests that need other settings configure on top of this.
class Change : public AccountSite {
protected:
    void SetUp() override
    {
        AccountSite::SetUp();
        // A fatal failure in the base set-up leaves the site half built, so configuring and making
        // bob on it would only add noise to the report.
        if (HasFatalFailure())
            return;
        config_with(CHANGE_RIGHTS);
        make_user("bob");
    }

    // Every expected reply below is built with 200, the number passed here. The result is 0 when
    // the change took and 1 when it was refused, as the tests assert.
    int change(const char* text) { return ufchange(200, text, 0); }
};

// parse_size returns 1 or 0. The number may be hex with 0x or octal with a leading 0, and may end
// in M, G or T in either case, each a further factor of 1024: "2M" is 2048, "1G" is 1048576 and
// "1t" is 1073741824. K, a bare or doubled suffix, a sign, leading space and empty text are
// refused. 18014398509481984 is 2^54, so with T it would need 2^84 and is refused, as is the
// twenty-digit number above 2^64-1.
TEST(ParseSize, SuffixesAndBases)
{
    struct {
        const char* text;
        int valid;
        uint64_t amount;
    } cases[] = {
        {"5", 1, 5},          {"2M", 1, 2048},           {"2m", 1, 2048},  {"1G", 1, 1048576},
        {"1t", 1, 1073741824}, {"0x10", 1, 16},          {"010", 1, 8},    {"2K", 0, 0},
        {"M", 0, 0},          {"2MM", 0, 0},             {"", 0, 0},       {"-1", 0, 0},
        {" 1", 0, 0},         {"99999999999999999999", 0, 0}, {"18014398509481984T", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t amount = 0;
        EXPECT_EQ(parse_size(c.text, &amount), c.valid);
        // Nothing is promised about amount after a refusal, so it is compared only for valid text.
        if (c.valid) {
            EXPECT_EQ(amount, c.amount);
        }
    }
}

// Changes that take: the field afterwards and the sysop.log line.
struct taken_case {
    const char* text;
    // The full expected reply, built when the case runs rather than stored in the table.
    std::string (*reply)();
    // A predicate on bob's record read back after the change, so each case checks just the field
    // it touched.
    bool (*check)(const userfile& u);
    // A piece of the sysop.log line, looked for anywhere in the log; several cases give only part
    // of the line.
    const char* log;
};

// The speed cases show the unit. "2M" parses to 2048, the reply reports 2048, and the record
// stores 2048*1024 = 2097152, the figure in the log. A tagline loses its outer and repeated
// spaces. The ratio log reads from '3', the ratio bob is made with. wkly_allotment is logged as
// section,amount.
const taken_case taken_cases[] = {
    {"bob max_dlspeed 2M",
     [] { return numbered_cont(200, str::speed_limit_set, "download", "bob", 2048ULL) + numbered(200, str::done); },
     [](const userfile& u) { return u.max_dlspeed == 2048u * 1024; },
     "'alice' changed max_dlspeed for 'bob' from '0' to '2097152'"},
    {"bob max_ulspeed 0x10",
     [] { return numbered_cont(200, str::speed_limit_set, "upload", "bob", 16ULL) + numbered(200, str::done); },
     [](const userfile& u) { return u.max_ulspeed == 16u * 1024; }, "changed max_ulspeed"},
    {"bob max_sim_down -1",
     [] { return numbered_cont(200, str::sim_limit_set, "download", "bob", -1) + numbered(200, str::done); },
     [](const userfile& u) { return u.max_sim_down == -1; }, "changed max_sim_down for 'bob'"},
    {"bob timeframe 8", [] { return numbered(200, str::done); },
     [](const userfile& u) { return u.timeframe[0] == 8 && u.timeframe[1] == 0; },
     "alice changed timeframe for bob from '0 0' to '8 0'"},
    {"bob timeframe 8 20", [] { return numbered(200, str::done); },
     [](const userfile& u) { return u.timeframe[0] == 8 && u.timeframe[1] == 20; }, "to '8 20'"},
    {"bob num_logins 3", [] { return numbered(200, str::done); },
     [](const userfile& u) { return u.num_logins[0] == 3 && u.num_logins[1] == 0; }, "changed num_logins"},
    {"bob time_limit 60", [] { return numbered(200, str::done); },
     [](const userfile& u) { return u.time_limit == 60; }, "changed time_limit for 'bob' from '0' to '60'"},
    {"bob idle_time 600", [] { return numbered(200, str::done); },
     [](const userfile& u) { return u.idle_time == 600; }, "changed idle_time"},
    {"bob tagline  hello   there ", [] { return numbered(200, str::done); },
     [](const userfile& u) { return std::string(u.tagline) == "hello there"; }, "to 'hello there'"},
    {"bob comment a friend", [] { return numbered(200, str::done); },
     [](const userfile& u) { return std::string(u.comment) == "a friend"; }, "changed comment"},
    {"bob startup_dir /site/in", [] { return numbered(200, str::done); },
     [](const userfile& u) { return std::string(u.startup_dir) == "/site/in"; }, "changed startup_dir"},
    {"bob credits 0x100", [] { return numbered(200, str::done); },
     [](const userfile& u) { return u.sections[0].credits == 256; },
     "changed credits for 'bob' from '0' to '256'"},
    {"bob flags +AB", [] { return numbered(200, str::done); },
     [](const userfile& u) { return std::string(u.flags) == "AB"; }, "changed flags for 'bob' from '' to 'AB'"},
    {"bob ratio 0", [] { return numbered(200, str::done); },
     [](const userfile& u) { return u.sections[0].ratio == 0; }, "changed ratio for 'bob' from '3' to '0'"},
    {"bob wkly_allotment 1G", [] { return numbered(200, str::done); },
     [](const userfile& u) {
         // Setting the allotment also sets that section's credits to the same 1048576.
         return u.wkly_allotment == 1048576 && u.allotment_section == 0 && u.sections[0].credits == 1048576;
     },
     "from '0,0' to '0,1048576'"},
    {"bob expires never", [] { return numbered(200, str::done); },
     [](const userfile& u) { return u.expires == 0; }, "changed expiry date"},
};

TEST_F(Change, FieldsThatTake)
{
    for (const auto& c : taken_cases) {
        SCOPED_TRACE(c.text);
        // bob is made afresh for each case, so every log's "from" value is that of a new record
        // and not the previous case's result.
        make_user("bob");
        EXPECT_EQ(change(c.text), 0);
        EXPECT_EQ(received(), c.reply());
        EXPECT_TRUE(c.check(record("bob")));
        EXPECT_NE(sysop_log().find(c.log), std::string::npos) << sysop_log();
        // No lock file for bob may be left behind, even after a change that was written.
        EXPECT_FALSE(exists("users/bob.lock"));
    }
}

TEST_F(Change, ExpiryDateIsLocalMidnight)
{
    // A yyyy-mm-dd date is stored as the time_t of that day's local midnight.
    EXPECT_EQ(change("bob expires 2030-05-17"), 0);
    received();
    struct tm tm{};
    // struct tm counts years from 1900 and months from 0, so 130 and 4 mean 2030 and May. tm_isdst
    // -1 lets mktime settle daylight saving for that date.
    tm.tm_year = 130;
    tm.tm_mon = 4;
    tm.tm_mday = 17;
    tm.tm_isdst = -1;
    EXPECT_EQ(record("bob").expires, mktime(&tm));
    // "0" sets the expiry to 0, the same value "never" gives in the table above.
    EXPECT_EQ(change("bob expires 0"), 0);
    received();
    EXPECT_EQ(record("bob").expires, 0);
}

// The four stat_section lines give indexes 0 to 3, and "3,1G" picks section 3 with 1048576. The
// section's credits must end at the allotment itself, not at 5 plus it.
TEST_F(Change, AllotmentOfAnotherSectionRaisesItsCredits)
{
    std::string sections;
    for (int i = 0; i < 4; ++i)
        sections += "stat_section S" + std::to_string(i) + " /s" + std::to_string(i) + "/* no\n";
    config(sections + CHANGE_RIGHTS);
    make_user("bob", [](userfile& u) { u.sections[3].credits = 5; });
    EXPECT_EQ(change("bob wkly_allotment 3,1G"), 0);
    received();
    const userfile& u = record("bob");
    EXPECT_EQ(u.allotment_section, 3);
    EXPECT_EQ(u.wkly_allotment, 1048576u);
    EXPECT_EQ(u.sections[3].credits, 1048576);
}

TEST_F(Change, SectionRatio)
{
    // DEFAULT is section 0 and ISO section 1, the index read back below. The log shows a fresh
    // record's ISO ratio as '-1'.
    config(std::string("stat_section DEFAULT /* no\nstat_section ISO /iso/* no\n") + CHANGE_RIGHTS);
    EXPECT_EQ(change("bob sratio ISO 2"), 0);
    EXPECT_EQ(received(), numbered(200, str::done));
    EXPECT_EQ(record("bob").sections[1].ratio, 2);
    EXPECT_NE(sysop_log().find("'alice' changed ISO ratio for 'bob' from '-1' to '2'"), std::string::npos);
}

// Refusals: the reply, and the user file (and everything else) unchanged.
struct refused_case {
    const char* label;
    const char* config;           // besides the rights of every field
    const char* text;
    std::string (*reply)();
};

// "DEFAULT2" is read as one section name, so it fails as an unknown section, not as a missing
// ratio. "/sitex" begins with "/site" but is not under it, and "/site/../etc" climbs out of it;
// both are refused against min_homedir. root and gone are made in the test below.
const refused_case refused_cases[] = {
    {"no value", "", "bob ratio", [] { return numbered(200, str::field_needs_value, "ratio", "[0-9] The user's ratio"); }},
    {"ratio out of range", "", "bob ratio 10", [] { return numbered(200, str::ratio_out_of_range, 0); }},
    {"flags without sign", "", "bob flags 3", [] { return numbered(200, str::flags_sign_missing); }},
    {"flags deleted", "", "bob flags +6", [] { return numbered(200, str::flag_deleted_refused); }},
    {"flags gadmin", "", "bob flags -2", [] { return numbered(200, str::flag_gadmin_refused); }},
    {"speed with K", "", "bob max_dlspeed 2K", [] { return numbered(200, str::invalid_value); }},
    {"sim out of range", "", "bob max_sim_up 30001", [] { return numbered(200, str::invalid_value); }},
    {"hour out of range", "", "bob timeframe 8 24", [] { return numbered(200, str::hour_out_of_range); }},
    {"logins out of range", "", "bob num_logins 1 -1", [] { return numbered(200, str::invalid_value); }},
    {"negative time limit", "", "bob time_limit -5", [] { return numbered(200, str::invalid_value); }},
    {"credits with text after", "", "bob credits 12x", [] { return numbered(200, str::invalid_value); }},
    {"bad date", "", "bob expires 2024-13-01", [] { return numbered(200, str::date_format_bad); }},
    {"sratio DEFAULT", "", "bob sratio DEFAULT 2", [] { return numbered(200, str::sratio_default_refused); }},
    {"sratio unknown section", "", "bob sratio NOPE 2", [] { return numbered(200, str::no_such_section); }},
    {"sratio without ratio", "", "bob sratio DEFAULT2", [] { return numbered(200, str::no_such_section); }},
    {"hash in a comment", "", "bob comment a # b", [] { return numbered(200, str::text_has_hash); }},
    {"hash in a tagline", "", "bob tagline #1", [] { return numbered(200, str::text_has_hash); }},
    {"no such user", "", "nobody ratio 1", [] { return numbered(200, str::no_such_user, "nobody"); }},
    {"a template", "", "default.user ratio 1", [] { return numbered(200, str::template_not_changeable); }},
    {"homedir outside on a step boundary", "min_homedir /site\n", "bob homedir /sitex",
     [] { return numbered(200, str::homedir_outside_base); }},
    {"homedir climbing out", "min_homedir /site\n", "bob homedir /site/../etc",
     [] { return numbered(200, str::homedir_outside_base); }},
    {"siteop expiry by a non-master", "master root\n", "root expires never",
     [] { return numbered(200, str::siteop_master_only); }},
    {"siteop flags by a non-master", "master nobody\n", "root flags +A",
     [] { return numbered(200, str::siteop_flags_master_only); }},
    {"the master's tagline by another", "master root\n", "root tagline x",
     [] { return numbered(200, str::siteop_master_only); }},
    {"deleted user", "", "gone tagline x", [] { return numbered(200, str::change_user_deleted, "gone"); }},
};

// root carries flag 1 and gone flag 6, the flags the siteop and deleted-user cases depend on. Both
// are made once and stay as made, since every case is refused.
TEST_F(Change, RefusalsWriteNothing)
{
    make_user("root", [](userfile& u) { qv_strcpy(u.flags, "1", sizeof(u.flags)); });
    make_user("gone", [](userfile& u) { qv_strcpy(u.flags, "6", sizeof(u.flags)); });
    for (const auto& c : refused_cases) {
        SCOPED_TRACE(c.label);
        // Each case sets every right plus its own extra lines, so a master or min_homedir from one
        // case does not carry into the next.
        config_with(std::string(CHANGE_RIGHTS) + c.config);
        // Taken after the case's configuration, so only what the change itself writes can differ.
        std::string before = snapshot();
        EXPECT_EQ(change(c.text), 1);
        EXPECT_EQ(received(), c.reply());
        EXPECT_EQ(snapshot(), before);
        EXPECT_FALSE(exists("users/bob.lock"));
    }
}

// An unknown field is refused with a listing. It opens with the unknown-field line and the head,
// gives one row per field, and ends with the done line.
TEST_F(Change, UnknownFieldListsTheFields)
{
    EXPECT_EQ(change("bob nosuchfield 1"), 1);
    std::string out = received();
    // rfind from position 0 can match only at the start, so this checks that out begins with those
    // two lines.
    EXPECT_EQ(out.rfind(numbered_cont(200, str::unknown_field) + numbered_cont(200, str::fields_head), 0), 0u);
    EXPECT_NE(out.find(numbered_cont(200, str::field_row, "expires",
                                     "[Date] Date after which a user expires (yyyy-mm-dd)")),
              std::string::npos);
    size_t rows = 0;
    // Counts continuation lines by their "200- " start. The total must be 20, so the closing done
    // line is not among them.
    for (size_t at = out.find("200- "); at != std::string::npos; at = out.find("200- ", at + 1))
        ++rows;
    EXPECT_EQ(rows, 1 + 1 + 18u);   // the unknown-field line, the head, the fields
    // The output ends with exactly the done line.
    EXPECT_EQ(out.substr(out.size() - numbered(200, str::done).size()), numbered(200, str::done));
}

// With alice as master, adding flag 8 to root, who holds flag 1, is refused. Root's file is
// compared byte for byte.
TEST_F(Change, FlagsThatWouldMakeAnAnonymousSiteopAreNotWritten)
{
    config_with(std::string(CHANGE_RIGHTS) + "master alice\n");
    make_user("root", [](userfile& u) { qv_strcpy(u.flags, "1", sizeof(u.flags)); });
    std::string before = file("users/root");
    EXPECT_EQ(change("root flags +8"), 1);
    EXPECT_EQ(received(), numbered(200, str::flags_anonymous_conflict));
    EXPECT_EQ(file("users/root"), before);
}

// Either right admits a field: its own without a word of denial, else
// "-change".
TEST_F(Change, EitherRightAdmitsAField)
{
    // First only the field's own right is given, then only "-change". Each one admits a flags
    // change, and the two changes add up to "AB".
    config_with("-changeflags *\n");
    EXPECT_EQ(change("bob flags +A"), 0);
    EXPECT_EQ(received(), numbered(200, str::done));
    config_with("-change *\n");
    EXPECT_EQ(change("bob flags +B"), 0);
    EXPECT_EQ(received(), numbered(200, str::done));
    EXPECT_STREQ(record("bob").flags, "AB");

    // With only the flags right, a tagline change is denied and nothing is written, so a field's
    // own right does not extend to other fields.
    config_with("-changeflags *\n");
    std::string before = snapshot();
    EXPECT_EQ(change("bob tagline x"), 1);   // no right for this field
    EXPECT_EQ(received(), numbered(200, str::permission_denied));
    EXPECT_EQ(snapshot(), before);
}

// "." steps are dropped, "a/.." cancels out and the trailing slash goes, so /site/./a/../bob/ is
// stored as /site/bob. The reply, passwd and log all show that value.
TEST_F(Change, HomedirIsFoldedBeforeItIsStored)
{
    config_with(std::string(CHANGE_RIGHTS) + "min_homedir /site\n");
    EXPECT_EQ(change("bob homedir /site/./a/../bob/"), 0);
    EXPECT_EQ(received(), numbered_cont(200, str::homedir_set, "bob", "/site/bob") + numbered(200, str::done));
    // The folded directory is written into bob's line in etc/passwd.
    EXPECT_NE(file("etc/passwd").find("bob:$x:101:300:01-01-20:/site/bob:/bin/false"), std::string::npos);
    EXPECT_NE(sysop_log().find("'alice' changed homedir for 'bob' to /site/bob"), std::string::npos);
}

// A group administrator of staff: plain members of staff only, and the
// group's counters for leeches and allotments.
TEST_F(Change, GroupAdministratorLimits)
{
    // The caller becomes administrator of staff. The steps below show that its group file allows
    // one leech, one allotment and an allotment limit of 100.
    caller_gadmin_of("staff");
    group_file("staff", "5 1 1 100");
    // The staff template's ratio 3 is the only nonzero ratio the administrator may set: "ratio 2"
    // is refused naming 3, while "ratio 3" is accepted later.
    make_user("default.staff", [](userfile& u) { u.sections[0].ratio = 3; });
    // other's first group is Admins; peer carries flag 2 and boss flag 1. Each of them draws its
    // own refusal.
    make_user("other", [](userfile& u) { qv_strcpy(u.groups[0], "Admins", sizeof(u.groups[0])); });
    make_user("peer", [](userfile& u) { qv_strcpy(u.flags, "2", sizeof(u.flags)); });
    make_user("boss", [](userfile& u) { qv_strcpy(u.flags, "1", sizeof(u.flags)); });

    struct {
        const char* text;
        std::string reply;
    } refused[] = {
        {"other tagline x", numbered(200, str::may_not_act_on_user, "other")},
        {"peer tagline x", numbered(200, str::may_not_act_on_user, "peer")},
        {"boss tagline x", numbered(200, str::siteop_change_refused)},
        {"bob ratio 2", numbered(200, str::gadmin_ratio_fixed, 3)},
        {"bob wkly_allotment 1,5", numbered(200, str::allot_section_zero_only)},
        {"bob wkly_allotment 200", numbered(200, str::allot_above_limit, 100ULL)},
    };
    // Each refusal leaves the whole snapshot unchanged and no lock on the group file behind.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.text);
        std::string before = snapshot();
        EXPECT_EQ(change(c.text), 1);
        EXPECT_EQ(received(), c.reply);
        EXPECT_EQ(snapshot(), before);
        EXPECT_FALSE(exists("groups/staff.lock"));
    }

    // A leech and an allotment each use one of the group's counters ...
    EXPECT_EQ(change("bob ratio 0"), 0);
    // One leech (ratio 0) and one allotment of 50 bring both of staff's counters from 1 to 0.
    EXPECT_EQ(change("bob wkly_allotment 50"), 0);
    received();
    groupfile g = group_record("staff");
    EXPECT_EQ(g.leech_slots, 0);
    EXPECT_EQ(g.allot_slots, 0);
    // carl is made with ratio 3 and now finds no counter left for either change.
    make_user("carl", [](userfile& u) { u.sections[0].ratio = 3; });
    EXPECT_EQ(change("carl ratio 0"), 1);
    EXPECT_EQ(received(), numbered(200, str::ratio_no_leech_slots));
    EXPECT_EQ(change("carl wkly_allotment 10"), 1);
    EXPECT_EQ(received(), numbered(200, str::no_allot_slots));
    // ... and gives it back.
    EXPECT_EQ(change("bob ratio 3"), 0);
    // Setting bob's ratio back to the template's 3 and his allotment back to 0 returns both
    // counters to 1.
    EXPECT_EQ(change("bob wkly_allotment 0"), 0);
    received();
    g = group_record("staff");
    EXPECT_EQ(g.leech_slots, 1);
    EXPECT_EQ(g.allot_slots, 1);
    // The group lock is gone after successful changes too.
    EXPECT_FALSE(exists("groups/staff.lock"));
}

// Names in braces are worked from the last back to the first. A name with no account is reported
// as not changed but does not make the whole call fail.
TEST_F(Change, ListFormWorksFromTheLastName)
{
    make_user("a");
    make_user("b");
    make_user("c");
    char text[] = "{ a b nobody c } tagline x";
    EXPECT_EQ(ufchange_mult(text), 0);
    EXPECT_EQ(received(), numbered_cont(200, str::target_changed, "c") +
                              numbered_cont(200, str::target_not_changed, "nobody") +
                              numbered_cont(200, str::target_changed, "b") +
                              numbered_cont(200, str::target_changed, "a") + numbered(200, str::name_list_done));
    for (const char* n : {"a", "b", "c"})
        EXPECT_STREQ(record(n).tagline, "x") << n;
    std::string log = sysop_log();
    // The log lines come in the same order: c before b before a.
    EXPECT_LT(log.find("for 'c'"), log.find("for 'b'"));
    EXPECT_LT(log.find("for 'b'"), log.find("for 'a'"));
}

// A list with no field after it changes nobody and fails. A list with no closing brace, or one of
// 31 names, is refused as a whole with 530, and no name line appears.
TEST_F(Change, ListFormEdges)
{
    make_user("a");
    make_user("b");
    std::string before = snapshot();
    EXPECT_EQ(ufchange_mult("{ a b }"), 1);
    EXPECT_EQ(received(), numbered_cont(200, str::target_not_changed, "b") +
                              numbered_cont(200, str::target_not_changed, "a") + numbered(200, str::name_list_done));
    EXPECT_EQ(ufchange_mult("{ a b tagline x"), 1);
    EXPECT_EQ(received(), numbered(530, str::name_list_bad));
    std::string many = "{";
    for (int i = 0; i < 31; ++i)
        many += " a";
    EXPECT_EQ(ufchange_mult((many + " } tagline x").c_str()), 1);
    EXPECT_EQ(received(), numbered(530, str::name_list_bad));
    // None of the three calls wrote anything.
    EXPECT_EQ(snapshot(), before);
}

// The group form counts a member whether the group is in groups or in private_groups. a and b both
// take the tagline, while bob does not.
TEST_F(Change, GroupAndAllForms)
{
    make_user("default.user");
    make_user("a", [](userfile& u) { qv_strcpy(u.groups[0], "Admins", sizeof(u.groups[0])); });
    make_user("b", [](userfile& u) { qv_strcpy(u.private_groups[0], "Admins", sizeof(u.private_groups[0])); });
    EXPECT_EQ(ufchange_grp("Admins tagline grp"), 0);
    EXPECT_EQ(received(), numbered(200, str::accounts_changed, 2));
    EXPECT_STREQ(record("a").tagline, "grp");
    EXPECT_STREQ(record("b").tagline, "grp");
    EXPECT_STRNE(record("bob").tagline, "grp");

    // The all form skips templates, so default.user keeps its idle_time, while alice, the caller,
    // is changed with the rest.
    EXPECT_EQ(ufchange_all("idle_time 77"), 0);
    EXPECT_EQ(received(), numbered(200, str::accounts_changed, 4));   // alice, bob, a, b; templates never
    for (const char* n : {"alice", "bob", "a", "b"})
        EXPECT_EQ(record(n).idle_time, 77) << n;
    EXPECT_NE(record("default.user").idle_time, 77);

    // A group with no field and an empty group name get distinct refusals.
    EXPECT_EQ(ufchange_grp("Admins"), 1);
    EXPECT_EQ(received(), numbered(200, str::change_no_field));
    EXPECT_EQ(ufchange_grp(""), 1);
    EXPECT_EQ(received(), numbered(200, str::change_no_group));
}

} // namespace
