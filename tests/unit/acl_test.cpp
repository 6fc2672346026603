// The configuration reader and the access rules over it: token decisions,
// path rights, the path filter, the no-retrieve list and statistics sections.
#include "control_session.h"
#include "resets.h"

#include "accounts/acl.h"
#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/config.h"
#include "base/conn.h"
#include "base/reply.h"
#include "base/state.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

// A temporary directory for configuration files, the parsed list emptied
// after each test, and uf reset.
class Config : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qvacl.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        cleanup_acl();
        clear_user_records();
        strcpy(remote.ip, "127.0.0.1");
    }

    // The parsed list and the records are cleared before the directory goes. remove_all with an
    // error_code reports a failed removal there and does not throw from the teardown.
    void TearDown() override
    {
        cleanup_acl();
        clear_user_records();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Opened in binary mode with an explicit size, so embedded NUL bytes and CR characters reach
    // the file exactly as given. LinesCommentsAndEscapes and RefusedFiles depend on that.
    std::string write(const std::string& name, const std::string& text)
    {
        std::string path = dir + "/" + name;
        FILE* f = fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        return path;
    }

    // Every load overwrites the same main.conf. readacl returns 1 when it accepts the file and 0
    // when it refuses it. Tests that load more than once call cleanup_acl first, so each load
    // starts from an empty list.
    int load(const std::string& text) { return readacl(write("main.conf", text).c_str()); }

    static std::string first_arg(const char* keyword, int i = 0)
    {
        config_entry* cursor = nullptr;
        config_entry* e = getaclentry(keyword, &cursor);
        if (!e || !e->args[i])
            return "<none>";
        return e->args[i];
    }

    // uf is the record that has_access, rights_check and fn_check read. Only group slot 0 is set
    // here.
    static void set_user(const char* name, const char* flags, const char* group)
    {
        strcpy(uf.name, name);
        strcpy(uf.flags, flags);
        strcpy(uf.groups[0], group);
    }

    std::string dir;
};

TEST_F(Config, LinesCommentsAndEscapes)
{
    // "\\#" keeps both the backslash and the hash inside the argument and starts no comment, while
    // " #g" after a space starts one. The CR before a LF is dropped, and "[:space:]" and
    // "[:hash:]" are replaced inside an argument.
    ASSERT_EQ(load("a b\\#c d\n"
                   "e f #g\n"
                   "# whole line\n"
                   "\n"
                   "h x[:space:]y z[:hash:]1\r\n"
                   "KeyWord   tab\targ\n"
                   "last cr\r"),
              1);
    EXPECT_EQ(first_arg("a", 0), "b\\#c");
    EXPECT_EQ(first_arg("a", 1), "d");
    EXPECT_EQ(first_arg("e", 0), "f");
    EXPECT_EQ(first_arg("e", 1), "<none>");
    // The replaced space does not split the argument, so "x y" stays one argument.
    EXPECT_EQ(first_arg("h", 0), "x y");
    EXPECT_EQ(first_arg("h", 1), "z#1");
    EXPECT_EQ(first_arg("keyword", 1), "arg");          // keywords ignore case
    EXPECT_EQ(first_arg("last", 0), "cr\r");             // no line feed: the CR stays
}

// A keyword and n arguments.
static std::string words_line(int n)
{
    // words_line(49) gives the keyword plus 49 arguments, which is accepted; words_line(50) adds
    // one more and is refused.
    std::string line = "k";
    for (int i = 0; i < n; ++i)
        line += " a";
    return line + "\n";
}

// The limits sit on exact boundaries: a 29-character keyword loads and a 30-character one is
// refused; 49 arguments load and 50 are refused.
TEST_F(Config, RefusedFiles)
{
    struct refusal { const char* what; std::string text; };
    const refusal cases[] = {
        {"empty file", ""},
        {"NUL first byte", std::string("\0x y\n", 5)},
        {"keyword of 30 characters", std::string(30, 'k') + " v\n"},
        {"include without a path", "include\n"},
        {"include of a missing file", "include /nonexistent/qv.conf\n"},
        {"line of 50 arguments", words_line(50)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each refused case starts from an empty list, so an entry left by an earlier case cannot
        // hide a refusal.
        cleanup_acl();
        EXPECT_EQ(load(c.text), 0);
    }
    cleanup_acl();
    EXPECT_EQ(load(std::string(29, 'k') + " v\n"), 1);
    cleanup_acl();
    EXPECT_EQ(load(words_line(49)), 1);
}

TEST_F(Config, IncludesStandWhereTheirLineStood)
{
    // The inner file lives in the same temporary directory and is included by its absolute path.
    std::string inner = write("inner.conf", "key from-include\n");
    ASSERT_EQ(load("key before\ninclude " + inner + "\nkey after\n"), 1);
    config_entry* cursor = nullptr;
    std::string order;
    // Repeated getaclentry calls that share one cursor walk every "key" entry in order. The
    // included file's entries appear where its include line stood.
    for (config_entry* e = getaclentry("key", &cursor); e; e = getaclentry("key", &cursor))
        order += std::string(e->args[0]) + ",";
    EXPECT_EQ(order, "before,from-include,after,");
    EXPECT_EQ(cursor, nullptr);   // at the end the cursor starts over
}

TEST_F(Config, SelfIncludeIsRefused)
{
    // A file that includes itself makes readacl return 0 instead of loading.
    std::string path = dir + "/self.conf";
    write("self.conf", "include " + path + "\n");
    EXPECT_EQ(readacl(path.c_str()), 0);
}

TEST_F(Config, IfipBlocks)
{
    struct ifip_case { const char* mask; const char* want; };
    const ifip_case cases[] = {
        {"127.0.0.*", "inside"},
        {"10.*", "else"},
        {"10.* 127.0.0.1", "inside"},
        {"", "else"},             // no masks: nothing matches
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        cleanup_acl();
        // After cleanup each case loads the whole block again, and "where" is found only in the
        // branch that was kept.
        ASSERT_EQ(load(std::string("ifip ") + c.mask + "\nwhere inside\nelseip\nwhere else\nendifip\n"), 1);
        EXPECT_EQ(first_arg("where"), c.want);
    }
}

TEST_F(Config, IncludeInsideSkippedBlockIsStillRead)
{
    std::string inner = write("inner.conf", "included yes\n");
    // An include inside a skipped branch is still read. So the second load, whose skipped branch
    // includes a missing file, is refused as a whole.
    ASSERT_EQ(load("ifip 10.*\ninclude " + inner + "\nskipped yes\nendifip\n"), 1);
    EXPECT_EQ(first_arg("included"), "yes");
    EXPECT_EQ(first_arg("skipped"), "<none>");
    cleanup_acl();
    EXPECT_EQ(load("ifip 10.*\ninclude /nonexistent/qv.conf\nendifip\n"), 0);
}

TEST_F(Config, ElseipWithoutIfipSkipsToEndifip)
{
    // An elseip with no ifip before it skips every line up to endifip. Lines after endifip are
    // read normally.
    ASSERT_EQ(load("elseip\nhidden 1\nendifip\nshown 1\n"), 1);
    EXPECT_EQ(first_arg("hidden"), "<none>");
    EXPECT_EQ(first_arg("shown"), "1");
}

TEST_F(Config, ValueLookups)
{
    // The numeric lookup takes the first "num" line (42) and ignores the later 7. A keyword with
    // no argument falls back to the default just like a missing one. get_from_acl finds "text"
    // through "TEXT".
    ASSERT_EQ(load("num 42\nnum 7\nempty\ntext hello\n"), 1);
    EXPECT_EQ(get_from_acl_numeric("num", 1), 42);      // the first line wins
    EXPECT_EQ(get_from_acl_numeric("missing", 5), 5);
    EXPECT_EQ(get_from_acl_numeric("empty", 5), 5);
    EXPECT_STREQ(get_from_acl("TEXT", "d"), "hello");
    EXPECT_STREQ(get_from_acl("empty", "d"), "d");
}

TEST_F(Config, TokenDecisions)
{
    // Tokens, read from the given index on: "-name" is a user, "=name" a group, "!" negates, "*"
    // is everyone, and digits test flags. carol in grp is stopped by "!=grp" before "*" is
    // reached, while dave in "other" passes it and reaches "*". For siteop, the flags "31" contain
    // the 1 that the token asks for.
    ASSERT_EQ(load("rule -alice !=grp *\n"
                   "nobob !-bob\n"
                   "siteop 1\n"
                   "notype Z\n"
                   "bare =\n"
                   "offset x y -alice\n"),
              1);
    struct decision { const char* rule; const char* name; const char* flags; const char* group; int index; int want; };
    const decision cases[] = {
        {"rule", "alice", "", "grp", 0, 1},     // the first matching token decides
        {"rule", "carol", "", "grp", 0, 0},
        {"rule", "dave", "", "other", 0, 1},
        {"nobob", "bob", "", "", 0, 0},
        {"nobob", "carol", "", "", 0, 0},       // nothing matched: denied
        {"siteop", "x", "31", "", 0, 1},
        {"siteop", "x", "3", "", 0, 0},
        {"notype", "x", "9", "", 0, 1},         // untyped flags match each other
        {"notype", "x", "1", "", 0, 0},
        {"bare", "x", "", "g", 0, 1},           // an empty group slot takes part
        {"offset", "alice", "", "", 2, 1},
        {"offset", "alice", "", "", 3, 0},      // no token at the index
        {"missing", "alice", "", "", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.rule) + " for " + c.name);
        // uf is cleared between cases so flags and groups from the previous case cannot decide the
        // next one.
        clear_user_struct(&uf);
        set_user(c.name, c.flags, c.group);
        // 1 means allowed and 0 means denied. The index says which argument the token list starts
        // at: with "offset x y -alice", index 2 lands on "-alice".
        EXPECT_EQ(has_access(c.rule, 1, c.index, nullptr), c.want);
    }
}

TEST_F(Config, AccessForWorkRecordAndBeforeLogin)
{
    // has_access_ug judges ug and not uf: ug.name "alice" passes "rule" while uf's "bob" fails it,
    // and uf is left untouched. has_access_user takes the name directly, with no record: bob is
    // stopped by "!-bob" and eve reaches "*".
    ASSERT_EQ(load("rule -alice\nreject !-bob *\n"), 1);
    set_user("bob", "", "");
    strcpy(ug.name, "alice");
    EXPECT_EQ(has_access_ug("rule", 1, 0, nullptr), 1);
    EXPECT_EQ(has_access("rule", 1, 0, nullptr), 0);
    EXPECT_STREQ(uf.name, "bob");
    EXPECT_EQ(has_access_user("reject", "bob"), 0);
    EXPECT_EQ(has_access_user("reject", "eve"), 1);
}

// Names longer than any user or group name match nobody; the rule goes on.
TEST_F(Config, OverlongTokensMatchNobody)
{
    std::string name(40, 'n');
    ASSERT_EQ(load("rule -" + name + " =" + name + " !-" + name + " !=" + name + " -bob\n"), 1);
    set_user("bob", "", "");
    // bob passes the four overlong tokens, none of which matches or denies, and is allowed by
    // "-bob". eve matches none of the tokens and is denied.
    EXPECT_EQ(has_access("rule", 1, 0, nullptr), 1);
    set_user("eve", "", "");
    EXPECT_EQ(has_access("rule", 1, 0, nullptr), 0);
}

TEST_F(Config, PathRights)
{
    // Each entry gives a keyword, a path pattern and then tokens. The first entry for the key
    // whose pattern matches the path decides through its tokens. "[:username:]" and
    // "[:groupname:]" take uf's name and first group. The first "broken" line has no token, so the
    // "*" line after it is never reached.
    ASSERT_EQ(load("upload /site/private/* !*\n"
                   "upload /site/* *\n"
                   "home /site/home/[:username:]/* -alice\n"
                   "group /site/[:groupname:]/* *\n"
                   "dironly /site/d/ *\n"
                   "slash /site/f/ *\n"
                   "broken /site/*\n"
                   "broken /site/* *\n"),
              1);
    set_user("alice", "", "staff");
    struct right { const char* key; const char* path; rights_path kind; int want; };
    // With RIGHTS_PATH_DIRECTORY, "/site/d/file" matches the pattern "/site/d/", which the path
    // taken as given does not. With RIGHTS_PATH_AS_DIRECTORY, "/site/f" matches "/site/f/", so a
    // slash is added.
    const right cases[] = {
        {"upload", "/site/private/x", RIGHTS_PATH_AS_GIVEN, 0},    // the first matching entry decides
        {"upload", "/site/pub/x", RIGHTS_PATH_AS_GIVEN, 1},
        {"upload", "/other/x", RIGHTS_PATH_AS_GIVEN, 0},           // no entry applies
        {"home", "/site/home/alice/f", RIGHTS_PATH_AS_GIVEN, 1},
        {"home", "/site/home/bob/f", RIGHTS_PATH_AS_GIVEN, 0},
        {"group", "/site/staff/f", RIGHTS_PATH_AS_GIVEN, 1},
        {"group", "/site/other/f", RIGHTS_PATH_AS_GIVEN, 0},
        {"dironly", "/site/d/file", RIGHTS_PATH_DIRECTORY, 1},     // "/" kept
        {"dironly", "/site/d/file", RIGHTS_PATH_AS_GIVEN, 0},
        {"slash", "/site/f", RIGHTS_PATH_AS_DIRECTORY, 1},
        {"broken", "/site/x", RIGHTS_PATH_AS_GIVEN, 0},            // an entry without a token ends the walk
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.path);
        EXPECT_EQ(rights_check(c.key, c.path, c.kind), c.want);
    }
}

// Names with pattern characters stand for themselves in "[:username:]" and
// "[:groupname:]": the "*" account's directory is the one named "*".
TEST_F(Config, NameMarkersMatchOnlyTheNameItself)
{
    // The substituted name is compared literally and not as a pattern. A user named "*" therefore
    // matches only the directory called "*", and the group "st?ff" does not match "stuff".
    ASSERT_EQ(load("upload /site/incoming/[:username:]/* *\n"
                   "group /site/[:groupname:]/* *\n"),
              1);
    struct right { const char* user; const char* group; const char* key; const char* path; int want; };
    const right cases[] = {
        {"*", "staff", "upload", "/site/incoming/*/f", 1},
        {"*", "staff", "upload", "/site/incoming/bob/f", 0},
        {"?", "staff", "upload", "/site/incoming/?/f", 1},
        {"?", "staff", "upload", "/site/incoming/b/f", 0},
        {"[a-z]", "staff", "upload", "/site/incoming/[a-z]/f", 1},
        {"[a-z]", "staff", "upload", "/site/incoming/q/f", 0},
        {"a[b", "staff", "upload", "/site/incoming/a[b/f", 1},
        {"@", "staff", "upload", "/site/incoming/@/f", 1},
        {"alice", "*", "group", "/site/*/f", 1},
        {"alice", "*", "group", "/site/staff/f", 0},
        {"alice", "st?ff", "group", "/site/stuff/f", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.group + " " + c.key + " " + c.path);
        set_user(c.user, "", c.group);
        EXPECT_EQ(rights_check(c.key, c.path, RIGHTS_PATH_AS_GIVEN), c.want);
    }
}

TEST_F(Config, NoRetrieve)
{
    // A line may list several names, and further lines add to the list. The argument-less
    // "noretrieve" line ends the list, so "late" is never listed. check_noretrieve returns 0 for a
    // listed name and 1 otherwise, and it compares case-sensitively ("Passwd" passes).
    ASSERT_EQ(load("noretrieve passwd group\nnoretrieve .message\nnoretrieve\nnoretrieve late\n"), 1);
    for (const char* name : {"passwd", "group", ".message"})
        EXPECT_EQ(check_noretrieve(name), 0) << name;
    for (const char* name : {"Passwd", "file", "late"})   // exact; an empty line ends the list
        EXPECT_EQ(check_noretrieve(name), 1) << name;
}

TEST_F(Config, StatisticsSections)
{
    // Each line gives a section name, patterns joined by "[:and:]", and an optional YES that sets
    // the credit flag. Sections are numbered from 0 in file order, and the bare "stat_section"
    // line ends the list. An unmatched path also gets number 0, so only the name, DEFAULT against
    // MP3, tells the two apart.
    ASSERT_EQ(load("stat_section MP3 /site/mp3/*\n"
                   "stat_section ISO /site/iso/*[:and:]/site/img/* YES\n"
                   "stat_section SUB /site/iso/sub/*\n"
                   "stat_section\n"
                   "stat_section LATE /site/late/*\n"),
              1);
    struct section_case { const char* path; int section; int credit; const char* name; };
    const section_case cases[] = {
        {"/site/mp3/a", 0, 0, "MP3"},
        {"/site/ISO/a", 1, 1, "ISO"},           // sections match without regard to case
        {"/site/img", 1, 1, "ISO"},             // "/" is appended before matching
        {"/site/iso/sub/x", 2, 0, "SUB"},       // the last match wins
        {"/site/other", 0, 0, "DEFAULT"},
        {"/site/late/x", 0, 0, "DEFAULT"},      // after a line without its name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(get_section(c.path), c.section);
        EXPECT_EQ(get_credit_section(c.path), c.credit);
        char name[64];
        EXPECT_EQ(get_sect_name(c.path, name, sizeof(name)), c.section);
        EXPECT_STREQ(name, c.name);
    }
    // Numbers 3 and 4 lie beyond the three named sections and give "DEFAULT".
    const char* by_number[] = {"MP3", "ISO", "SUB", "DEFAULT", "DEFAULT"};
    for (int n = 0; n < 5; ++n) {
        char name[64];
        get_sect_name_from_num(n, name, sizeof(name));
        EXPECT_STREQ(name, by_number[n]) << n;
    }
}

TEST_F(Config, OnlyTenSectionsCount)
{
    std::string text;
    // Eleven sections, S0 to S10. Only the first ten (numbers 0 to 9) count, so a path under S10
    // falls back to 0.
    for (int i = 0; i < 11; ++i)
        text += "stat_section S" + std::to_string(i) + " /s" + std::to_string(i) + "/*\n";
    ASSERT_EQ(load(text), 1);
    EXPECT_EQ(get_section("/s9/x"), 9);
    EXPECT_EQ(get_section("/s10/x"), 0);
}

// The path filter answers its refusals, so it runs over a real control
// connection, with no strings loaded.
class PathFilter : public ControlConnection<Config> {};

// A path-filter line gives a group, a message file and expressions. The name must match the first
// expression and must match none of the later ones. The "other" rule is skipped for alice, who is
// in staff. A refusal sends the message file's lines as "553-" lines and then a final 553 with
// string 50 when the first expression fails, or 51 when a later one matches.
TEST_F(PathFilter, AllowedAndDeniedNames)
{
    std::string msg = write("filter.msg", "Names: letters, digits, dots.\n");
    ASSERT_EQ(load("path-filter other " + msg + " ^x$\n"
                   "path-filter * " + msg + " ^[A-Za-z0-9._-]+$ ^\\. [Tt]emp\n"),
              1);
    set_user("alice", "", "staff");
    struct name_case { const char* name; int want; const char* reply; };
    const name_case cases[] = {
        {"Release-1.0", 1, ""},
        {"/dir/ok.txt", 1, ""},                 // only the last component is tested
        {"bad name", 0, "553- Names: letters, digits, dots.\r\n553 No such string (number 50) found!\r\n"},
        {".hidden", 0, "553- Names: letters, digits, dots.\r\n553 No such string (number 51) found!\r\n"},
        {"myTemp", 0, "553- Names: letters, digits, dots.\r\n553 No such string (number 51) found!\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fn_check(c.name), c.want);
        EXPECT_EQ(received(), c.reply);
    }
}

TEST_F(PathFilter, RuleOfAnotherGroupOrNoneAllows)
{
    // The "other" rule does not apply to staff. The empty path-filter line comes before the "*"
    // rule, whose "^x$" would refuse "anything", so that rule is never applied and the name is
    // allowed with no reply.
    ASSERT_EQ(load("path-filter other /x ^x$\npath-filter\npath-filter * /x ^x$\n"), 1);
    set_user("alice", "", "staff");
    EXPECT_EQ(fn_check("anything"), 1);
    EXPECT_EQ(received(), "");
}

TEST_F(PathFilter, BadExpressionIsAnswered)
{
    // "(unclosed" does not compile as an expression. The name is then refused with a 553 reply,
    // and only its prefix is checked.
    ASSERT_EQ(load("path-filter * /x (unclosed\n"), 1);
    EXPECT_EQ(fn_check("name"), 0);
    std::string got = received();
    EXPECT_EQ(got.substr(0, 4), "553 ");
}

}  // namespace
