// Edits of one passwd entry by the commands: the home directory, the primary
// gid, passwords (SITE PASSWD and CHPASS, and the conversion of an older
// crypt(3) text at its first good check) and the entry of a new account; what
// the client is told and what the file holds afterwards.
#include "control_session.h"
#include "resets.h"

#include "accounts/password.h"
#include "accounts/pwdb.h"
#include "base/state.h"
#include "base/strutil.h"
#include "protocol/site.h"

#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Each line has seven colon-separated fields: name, password field, uid, gid, a date in the
// %m-%d-%y form that today() below produces, home directory and shell; with_joe() edits the fourth
// and sixth fields of joe's line.
const char passwd_text[] = "root:*:0:0:01-01-20:/:/bin/false\n"
                           "joe:$1:100:300:01-02-20:/site/joe:/bin/false\n"
                           "ann:$2:101:300:01-03-20:/site/ann:/bin/false\n";

// Each test gets its own copy of passwd_text in the session's directory, which pwd_path names, and
// min_homedir /site as its whole configuration; the tests call the edit functions directly and
// compare the reply and the file afterwards.
class PasswdEdit : public ControlSession {
protected:
    void SetUp() override
    {
        ControlSession::SetUp();
        // After a fatal failure in the base setup nothing more is set up, so no passwd file is
        // written into a session that failed.
        if (HasFatalFailure())
            return;
        passwd = write_file("etc/passwd", passwd_text);
        qv_strcpy(pwd_path, passwd.c_str(), sizeof(pwd_path));
        // homedir() needs this base: without it, or with min_homedir and no directory,
        // HomeDirectoryRefused expects homedir_base_not_set.
        config("min_homedir /site\n");
    }

    void TearDown() override
    {
        // Teardown runs in the reverse order of SetUp: this fixture's passwd state is reset first,
        // then the base session is taken down.
        reset_passwd_database();
        ControlSession::TearDown();
    }

    std::string file()
    {
        std::ifstream in(passwd);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Replaces joe's line from "joe:" up to its newline, which stays. Only that line changes, so
    // with_joe("joe:$1:100:400:01-02-20:/site/joe:/bin/false") differs from passwd_text in joe's
    // gid alone.
    std::string with_joe(const std::string& joe)
    {
        std::string text = passwd_text;
        size_t at = text.find("joe:");
        return text.replace(at, text.find('\n', at) - at, joe);
    }

    // The passwd file's path; the lock is this path plus ".lock" and the copy kept before a
    // rewrite is this path plus "-".
    std::string passwd;
};

TEST_F(PasswdEdit, HomeDirectoryChanged)
{
    // homedir() returns 1 when it changes the entry and 0 when it does not; the new directory is
    // stored as given, trailing slash included.
    EXPECT_EQ(homedir(200, 0, "joe", "/site/new/"), 1);
    EXPECT_EQ(received(), "");               // the caller reports
    EXPECT_EQ(file(), with_joe("joe:$1:100:300:01-02-20:/site/new/:/bin/false"));
    // The lock taken for the rewrite is gone afterwards.
    EXPECT_NE(access((passwd + ".lock").c_str(), F_OK), 0);
}

struct refused_home_case {
    const char* label;
    const char* config;
    const char* user;
    const char* dir;
    str::id answer;
};
// The first case has a configuration with no min_homedir line at all; the second has the keyword
// with nothing after it, and both get the same refusal.
const refused_home_case refused_home_cases[] = {
    {"no base", "tagline x\n", "joe", "/site/x", str::homedir_base_not_set},
    {"base without a directory", "min_homedir\n", "joe", "/site/x", str::homedir_base_not_set},
    {"outside the base", "min_homedir /site\n", "joe", "/other", str::homedir_outside_base},
    {"no such user", "min_homedir /site\n", "nobody", "/site/x", str::passwd_entry_missing},
};

TEST_F(PasswdEdit, HomeDirectoryRefused)
{
    // Each case runs twice: with 0 as the second argument the refusal is sent, with 1 nothing is
    // sent. Both calls return 0 and leave the file as it was.
    for (const auto& c : refused_home_cases) {
        SCOPED_TRACE(c.label);
        // config() replaces the configuration from SetUp; otherwise the "no base" case would still
        // have min_homedir /site.
        config(c.config);
        EXPECT_EQ(homedir(200, 0, c.user, c.dir), 0);
        EXPECT_EQ(received(), numbered(200, c.answer));
        EXPECT_EQ(homedir(200, 1, c.user, c.dir), 0);
        EXPECT_EQ(received(), "");           // quiet
        EXPECT_EQ(file(), passwd_text);
    }
}

TEST_F(PasswdEdit, EmptyHomeDirectoryOnlyShowsIt)
{
    // An empty directory changes nothing: homedir() returns 0 and reports the user's current home.
    EXPECT_EQ(homedir(200, 0, "joe", ""), 0);
    EXPECT_EQ(received(), numbered(200, str::home_directory_shown, "joe", "/site/joe"));
    EXPECT_EQ(file(), passwd_text);
}

TEST_F(PasswdEdit, HomeDirectoryWhileAnotherHoldsTheLock)
{
    // The lock file names the parent's pid followed by a NUL. That process is alive and is not
    // this one, so the edit is refused and the file stays as it was.
    write_file("etc/passwd.lock", std::to_string(getppid()) + std::string(1, '\0'));
    EXPECT_EQ(homedir(200, 0, "joe", "/site/x"), 0);
    EXPECT_EQ(received(), numbered(200, str::passwd_lock_failed));
    EXPECT_EQ(file(), passwd_text);
}

TEST_F(PasswdEdit, PrimaryGidChanged)
{
    // Unlike homedir(), ch_usergrp() returns 0 on success and 1 on refusal.
    EXPECT_EQ(ch_usergrp(200, 400, "joe"), 0);
    EXPECT_EQ(received(), "");
    EXPECT_EQ(file(), with_joe("joe:$1:100:400:01-02-20:/site/joe:/bin/false"));
}

TEST_F(PasswdEdit, PrimaryGidRefused)
{
    // 65536 would be stored as 0, root's group.
    EXPECT_EQ(ch_usergrp(200, 65536, "joe"), 1);
    // The refusal goes out as a continued line ("200-") that carries the gid as an unsigned long
    // long.
    EXPECT_EQ(received(), numbered_cont(200, str::gid_does_not_fit, 65536ULL));
    EXPECT_EQ(ch_usergrp(200, 400, "nobody"), 1);
    EXPECT_EQ(received(), numbered_cont(200, str::passwd_entry_missing));
    EXPECT_EQ(file(), passwd_text);
}

// ---------------------------------------------------------------------------
// Passwords

// The whole text of a file; empty when it cannot be read.
std::string text_of(const std::string& path)
{
    // Same as file(), but for any path, such as the copy ending in "-" or a log file.
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Where the password field of the user's line begins in a passwd text, or npos.
size_t field_start(const std::string& text, const std::string& user)
{
    // The next line starts just after the current line's newline. When no newline is left, find
    // gives npos and npos + 1 wraps to 0, which would start the scan again at the top. The break
    // below stops that. Example: for "a:x\nb:y" and user "c", at goes 0, then 4, then the loop
    // breaks.
    for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
        // The colon belongs to the match, so user "jo" does not match the line "joe:...". A match
        // counts only at the start of a line.
        if (text.compare(at, user.size() + 1, user + ":") == 0)
            return at + user.size() + 1;
        if (text.find('\n', at) == std::string::npos)
            break;
    }
    return std::string::npos;
}

// The password field of the user's line; "<none>" without one.
std::string field_of(const std::string& text, const std::string& user)
{
    size_t start = field_start(text, user);
    if (start == std::string::npos)
        return "<none>";
    // The field runs up to the next colon. Example: for alice in accounts_text it gives the MD5
    // text, which is the same as md5_hunter2.
    return text.substr(start, text.find(':', start) - start);
}

// The text with the user's password field replaced.
std::string with_field(std::string text, const std::string& user, const std::string& field)
{
    size_t start = field_start(text, user);
    EXPECT_NE(start, std::string::npos) << user;
    // After a missing user has been recorded as a failure, the text comes back unchanged instead
    // of going into replace() with npos. The comparison that follows then fails where it can be
    // seen.
    if (start == std::string::npos)
        return text;
    return text.replace(start, text.find(':', start) - start, field);
}

// "hunter2" as crypt(3) texts of each kind the C library offers.
const char sha512_hunter2[] =
    "$6$saltsalt$8iYtNHxjWRl.NF6oNZ5tF.iKFlQREaXBLlSmZKP6dy9l5z3vsooWNW0/GZ6Nej73/TFug6pIPSqbJoCT6dfnj.";
// alice's password field in accounts_text is this same text.
const char md5_hunter2[] = "$1$saltsalt$ZliGyAN3DciDHEkDboonh/";

// A caller (alice), a plain user, a siteop and a group administrator of
// staff, a user of another group, and a line that does not parse, which
// every rewrite must keep as it was.
const char accounts_text[] = "root:*:0:0:01-01-20:/:/bin/false\n"
                             "alice:$1$saltsalt$ZliGyAN3DciDHEkDboonh/:100:300:01-02-20:/site/alice:/bin/false\n"
                             "this line has no fields\n"
                             "joe:qvfIJeqhi55uI:101:300:01-03-20:/site/joe:/bin/false\n"
                             "sam:x:102:300:01-04-20:/site/sam:/bin/false\n"
                             "gus:x:103:300:01-05-20:/site/gus:/bin/false\n"
                             "ann:x:104:400:01-06-20:/site/ann:/bin/false\n";

// Builds on PasswdEdit with a richer passwd file, a user file for each account (flags and "group
// gadmin"), the logs directory, and a configuration that opens PASSWD and CHPASS to everyone. The
// caller starts as a plain member of staff.
class PasswordChange : public PasswdEdit {
protected:
    void SetUp() override
    {
        PasswdEdit::SetUp();
        if (HasFatalFailure())
            return;
        write_file("etc/passwd", accounts_text);
        std::filesystem::create_directories(dir + "/logs");
        // The logs directory exists before logging is switched on, so sysop_log() and error_log()
        // read what the code under test writes during the test. TearDown switches logging off
        // again.
        logging_initialized = 1;
        user_file("alice", "", "staff 0");
        user_file("joe", "", "staff 0");
        // Per the caller comment above, flags "1" make sam a siteop; gus, with flags "2" and
        // gadmin 1, is a group administrator of staff.
        user_file("sam", "1", "staff 0");
        user_file("gus", "2", "staff 1");
        user_file("ann", "", "other 0");
        // Each keyword, written after a dash with "*", lets every user run the command, as "-misc
        // *" does for the SITE words in the parser tests.
        config("-passwd *\n-chpass *\n");
        caller("", "staff", 0);
    }

    void TearDown() override
    {
        logging_initialized = 0;
        PasswdEdit::TearDown();
    }

    void user_file(const std::string& name, const std::string& flags, const std::string& group)
    {
        write_file("users/" + name, "FLAGS " + flags + "\nGROUP " + group + "\n");
    }

    // The logged-in user alice, as the login leaves uf, and her file alike.
    void caller(const char* flags, const char* group, int gadmin)
    {
        // The session state and alice's user file are set to the same flags and group.
        // group_gadmin[0] is the administrator flag for her first group, stored as an int16_t.
        qv_strcpy(uf.flags, flags, sizeof(uf.flags));
        qv_strcpy(uf.groups[0], group, sizeof(uf.groups[0]));
        uf.group_gadmin[0] = static_cast<int16_t>(gadmin);
        user_file("alice", flags, std::string(group) + " " + std::to_string(gadmin));
    }

    int run_site(const char* word, const char* arg)
    {
        // site_command takes a char* it may write to, so the argument is copied, with its
        // terminating NUL, into a buffer that belongs to this call.
        std::vector<char> text(arg, arg + strlen(arg) + 1);
        return site_command(word, text.data());
    }

    std::string sysop_log() { return text_of(dir + "/logs/sysop.log"); }
    std::string error_log() { return text_of(dir + "/logs/error.log"); }
    bool locked() { return std::filesystem::exists(passwd + ".lock"); }
};

TEST_F(PasswordChange, SitePasswdChangesTheCallersOwnPassword)
{
    run_site("PASSWD", "N3w-pass");
    // PASSWD answers with a continued line and then the final "done" line.
    EXPECT_EQ(received(), numbered_cont(200, str::password_changed) + numbered(200, str::done));
    std::string now = file();
    std::string field = field_of(now, "alice");
    // A new password is stored as a hash of PASSWORD_HASH_LEN characters; pw_check() returns 0 on
    // a match and 1 on a mismatch.
    ASSERT_EQ(field.size(), PASSWORD_HASH_LEN) << now;
    EXPECT_EQ(pw_check("alice", "N3w-pass", field.c_str()), 0);
    EXPECT_EQ(pw_check("alice", "hunter2", field.c_str()), 1);
    // Only alice's field changes: every other line, the one that does not parse included, stays
    // byte for byte, and the "-" copy holds the file as it was before.
    EXPECT_EQ(now, with_field(accounts_text, "alice", field));
    EXPECT_EQ(text_of(passwd + "-"), accounts_text);
    EXPECT_FALSE(locked());
    EXPECT_EQ(sysop_log(), "");                  // only CHPASS is a siteop's change
}

TEST_F(PasswordChange, SiteChpassBySiteop)
{
    caller("1", "staff", 0);
    run_site("CHPASS", "joe Fresh-1");
    EXPECT_EQ(received(), numbered_cont(200, str::password_changed) + numbered(200, str::done));
    std::string field = field_of(file(), "joe");
    EXPECT_EQ(pw_check("joe", "Fresh-1", field.c_str()), 0);
    EXPECT_EQ(file(), with_field(accounts_text, "joe", field));
    EXPECT_NE(sysop_log().find("'alice' changed pasword for user 'joe'."), std::string::npos) << sysop_log();
    // The log names who changed whose password but never holds the new password.
    EXPECT_EQ(sysop_log().find("Fresh-1"), std::string::npos);
}

// A lone "*" or "@" is a field, not a password, only when a siteop sets it;
// from a group administrator it is a one-character password like any other.
TEST_F(PasswordChange, SpecialFieldsOnlyFromASiteop)
{
    for (const char* special : {"*", "@"}) {
        SCOPED_TRACE(special);
        const std::string text = std::string("joe ") + special;
        // The rule would refuse the one character; a siteop passes it by.
        config("secure_pass Aa1.. *\n");
        write_file("etc/passwd", accounts_text);
        caller("1", "staff", 0);
        // From a siteop, "joe *" stores "*" itself as joe's field, and the reply has two continued
        // lines. From the group administrator below, the same text is hashed like any other
        // password.
        EXPECT_EQ(userpass(200, 1, text.c_str()), 0);
        EXPECT_EQ(received(),
                  numbered_cont(200, str::special_password_set) + numbered_cont(200, str::password_changed));
        EXPECT_EQ(file(), with_field(accounts_text, "joe", special));

        // A rule one character long, so that the group administrator's one-character password
        // passes.
        config("secure_pass . *\n");
        write_file("etc/passwd", accounts_text);
        caller("2", "staff", 1);
        EXPECT_EQ(userpass(200, 1, text.c_str()), 0);
        EXPECT_EQ(received(), numbered_cont(200, str::password_changed));
        std::string field = field_of(file(), "joe");
        EXPECT_EQ(field.size(), PASSWORD_HASH_LEN);
        EXPECT_EQ(pw_check("joe", special, field.c_str()), 0);
    }
}

struct refused_change_case {
    const char* label;
    const char* flags;               // the caller's
    int gadmin;                      // of staff
    std::string text;                // what userpass is handed (CHPASS form)
    std::string answer;              // filled in the test: strings need the session
};

TEST_F(PasswordChange, RefusalsLeaveTheFileAsItWas)
{
    // The rule applies to staff. The "rules not met" case shows what it asks: five characters give
    // the length of 5, and "fresh" has no capital and no digit.
    config("-chpass *\nsecure_pass Aa1.. =staff\n");
    const std::string long_name(24, 'n');
    // "Aa1456789012345678901" has 21 characters and meets the rule, so length alone refuses it, as
    // longer than PASSWORD_MAX_LEN. "gone" has a user file (written below) but no passwd line.
    refused_change_case cases[] = {
        {"no user name", "1", 0, "   ", numbered_cont(200, str::password_no_user_name)},
        {"no password", "1", 0, "joe  ", numbered_cont(200, str::password_missing)},
        {"name too long", "1", 0, long_name + " Fresh-1", numbered_cont(200, str::user_name_too_long)},
        {"password with a blank", "1", 0, "joe Fresh-1 more", numbered_cont(200, str::password_has_blank)},
        {"password with a tab", "1", 0, "joe Fresh-1\tmore", numbered_cont(200, str::password_has_blank)},
        {"password too long", "1", 0, "joe Aa1456789012345678901",
         numbered_cont(200, str::password_too_long, PASSWORD_MAX_LEN)},
        {"rules not met", "1", 0, "joe fresh",
         numbered_cont(200, str::password_rules_head) +
             "200- 1 capital letter, 1 lowercase letter, 1 digit, 0 others, 5 length.\r\n"},
        {"no user file", "1", 0, "nobody Fresh-1", numbered_cont(200, str::account_load_failed, "nobody")},
        {"a name no user file may have", "1", 0, "../users/joe Fresh-1",
         numbered_cont(200, str::account_load_failed, "../users/joe")},
        {"a user file without a passwd entry", "1", 0, "gone Fresh-1",
         numbered_cont(200, str::passwd_entry_missing)},
        {"a group administrator outside the group", "2", 1, "ann Fresh-1",
         numbered_cont(200, str::may_not_act_on_user, "ann")},
        {"a group administrator on a siteop", "2", 1, "sam Fresh-1",
         numbered_cont(200, str::may_not_act_on_user, "sam")},
        {"a group administrator on another", "2", 1, "gus Fresh-1",
         numbered_cont(200, str::may_not_act_on_user, "gus")},
    };
    user_file("gone", "", "staff 0");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        caller(c.flags, "staff", c.gadmin);
        // Every refusal returns 1, leaves the file as it was and leaves no lock behind.
        EXPECT_EQ(userpass(200, 1, c.text.c_str()), 1);
        EXPECT_EQ(received(), c.answer);
        EXPECT_EQ(file(), accounts_text);
        EXPECT_FALSE(locked());
    }
    // Refused changes write nothing to the sysop log.
    EXPECT_EQ(sysop_log(), "");
}

TEST_F(PasswordChange, AGroupAdministratorChangesHisUsersAndHisOwn)
{
    caller("2", "staff", 1);
    EXPECT_EQ(userpass(200, 1, "joe Fresh-1"), 0);
    // A group administrator may change the password of a plain member of his own group as well as
    // his own; both calls succeed and each sends one continued line.
    EXPECT_EQ(userpass(200, 0, "alice Fresh-2"), 0);
    EXPECT_EQ(received(), numbered_cont(200, str::password_changed) + numbered_cont(200, str::password_changed));
    std::string now = file();
    EXPECT_EQ(pw_check("joe", "Fresh-1", field_of(now, "joe").c_str()), 0);
    EXPECT_EQ(pw_check("alice", "Fresh-2", field_of(now, "alice").c_str()), 0);
}

TEST_F(PasswordChange, TheLockOfAnotherProcessRefusesTheChange)
{
    caller("1", "staff", 0);
    // The lock names a live process other than this one, so CHPASS reports the failed lock and
    // then that the password did not change.
    write_file("etc/passwd.lock", std::to_string(getppid()) + std::string(1, '\0'));
    run_site("CHPASS", "joe Fresh-1");
    EXPECT_EQ(received(), numbered_cont(200, str::passwd_lock_failed) + numbered(200, str::password_not_changed));
    EXPECT_EQ(file(), accounts_text);
}

// ---------------------------------------------------------------------------
// Older crypt(3) passwords become hashes at their first good check.

TEST_F(PasswordChange, ACryptTextThatMatchesIsConverted)
{
    struct convert_case {
        const char* label;
        const char* stored;
    };
    // One stored text of each kind; the DES text is the same as joe's field in accounts_text.
    const convert_case cases[] = {
        {"SHA-512", sha512_hunter2},
        {"SHA-256", "$5$saltsalt$OIdfjX.u4Y3SJ4I2bX8w5BMf1VAUhHABNUirScDzZi3"},
        {"MD5", md5_hunter2},
        {"DES", "qvfIJeqhi55uI"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string before = with_field(accounts_text, "joe", c.stored);
        write_file("etc/passwd", before);
        // A wrong password is refused and does not rewrite the file.
        EXPECT_EQ(pw_check("joe", "hunter3", c.stored), 1);
        EXPECT_EQ(file(), before);               // a mismatch changes nothing
        // The first good check replaces the crypt text with a hash of PASSWORD_HASH_LEN
        // characters, keeps the file as it was in the "-" copy, and releases the lock.
        EXPECT_EQ(pw_check("joe", "hunter2", c.stored), 0);
        std::string now = file();
        std::string field = field_of(now, "joe");
        ASSERT_EQ(field.size(), PASSWORD_HASH_LEN) << now;
        EXPECT_EQ(now, with_field(before, "joe", field));
        EXPECT_EQ(text_of(passwd + "-"), before);
        EXPECT_EQ(pw_check("joe", "hunter2", field.c_str()), 0);
        EXPECT_EQ(file(), now);                  // a hash stays as it is
        EXPECT_FALSE(locked());
    }
    // None of the conversions sends anything to the client.
    EXPECT_EQ(received(), "");
}

TEST_F(PasswordChange, AFailedConversionStillAdmits)
{
    write_file("etc/passwd.lock", std::to_string(getppid()) + std::string(1, '\0'));
    // A held lock stops the conversion but not the login: the check still returns 0, and the
    // failure goes to the error log.
    EXPECT_EQ(pw_check("joe", "hunter2", "qvfIJeqhi55uI"), 0);
    std::filesystem::remove(passwd + ".lock");
    // A user with no passwd line is also admitted by a matching text; the converter logs "User
    // Unknown" and changes nothing.
    EXPECT_EQ(pw_check("stranger", "hunter2", "qvfIJeqhi55uI"), 0);
    EXPECT_EQ(file(), accounts_text);
    EXPECT_EQ(received(), "");
    std::string log = error_log();
    EXPECT_NE(log.find("AutoPassConverter: Lock on password file failed."), std::string::npos) << log;
    EXPECT_NE(log.find("AutoPassConverter: User Unknown."), std::string::npos) << log;
    // The error log never holds the password.
    EXPECT_EQ(log.find("hunter2"), std::string::npos);
    EXPECT_FALSE(locked());
}

// ---------------------------------------------------------------------------
// The passwd entry of a new account.

class NewAccount : public PasswordChange {
protected:
    // A new account gets the uid after the highest one in the file, but never less than user_id;
    // its gid comes from user_gid, and its home from defhomedir when that is set. TearDown
    // restores these values for the next test.
    void SetUp() override
    {
        PasswordChange::SetUp();
        user_id = 100;
        user_gid = 100;
        defhomedir[0] = '\0';
    }

    void TearDown() override
    {
        user_id = 100;
        defhomedir[0] = '\0';
        PasswordChange::TearDown();
    }

    static std::string today()
    {
        // zonecorr is added to the clock before the local date is formatted as %m-%d-%y, which is
        // the form of the date field.
        time_t now = time(nullptr) + zonecorr;
        struct tm tm;
        localtime_r(&now, &tm);
        char text[16];
        strftime(text, sizeof(text), "%m-%d-%y", &tm);
        return text;
    }

    // Adds bob and returns his line, checking the password and that the lines
    // before it stayed as they were.
    std::string add_bob(const std::string& before)
    {
        write_file("etc/passwd", before);
        std::string day = today();
        EXPECT_EQ(pw_adduser(200, "bob", "Bob-pass1"), 0);
        std::string after = today();
        std::string now = file();
        // The new line is appended: everything before it stays unchanged.
        EXPECT_EQ(now.compare(0, before.size(), before), 0) << now;
        std::string line = now.substr(before.size());
        std::string field = field_of(now, "bob");
        EXPECT_EQ(pw_check("bob", "Bob-pass1", field.c_str()), 0);
        // The date is the day of the call: either side of a midnight passing.
        std::string hidden = with_field(line, "bob", "HASH");
        for (const std::string& d : {day, after}) {
            // The date is looked for with a colon on each side, so the same digits elsewhere do
            // not match. If neither day is found, the line comes back with its date, and the
            // comparison fails.
            size_t at = hidden.find(":" + d + ":");
            if (at != std::string::npos)
                return hidden.replace(at + 1, d.size(), "DATE");
        }
        return hidden;
    }
};

TEST_F(NewAccount, TheNextUidAfterTheHighest)
{
    struct uid_case {
        const char* label;
        std::string before;
        const char* want;
    };
    // Worked uids: with 1000 the highest, bob gets 1001; with no other line, or only root's uid 0,
    // the floor of 100 applies; after 65534 bob gets 65535. Home is "/" while defhomedir is empty.
    const uid_case cases[] = {
        {"highest 1000", "a:x:1000:1:d:/:/s\nb:x:7:1:d:/:/s\n", "bob:HASH:1001:100:DATE:/:/bin/false\n"},
        {"empty file", "", "bob:HASH:100:100:DATE:/:/bin/false\n"},
        {"only root", "root:*:0:0::/:/bin/false\n", "bob:HASH:100:100:DATE:/:/bin/false\n"},
        {"the top uid is still free", "a:x:65534:1:d:/:/s\n", "bob:HASH:65535:100:DATE:/:/bin/false\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts from the same uid floor.
        user_id = 100;
        EXPECT_EQ(add_bob(c.before), c.want);
        EXPECT_EQ(received(), "");
        EXPECT_FALSE(locked());
    }
}

TEST_F(NewAccount, HomeFromTheTemplateOnce)
{
    qv_strcpy(defhomedir, "/site/bob", sizeof(defhomedir));
    user_gid = 300;
    EXPECT_EQ(add_bob("a:x:200:1:d:/:/s\n"), "bob:HASH:201:300:DATE:/site/bob:/bin/false\n");
    // After the first account has used it, the template home is cleared.
    EXPECT_STREQ(defhomedir, "");
}

TEST_F(NewAccount, Refusals)
{
    struct add_case {
        const char* label;
        std::string before;
        std::string name;
        std::string answer;
    };
    // Each refusal returns 1, leaves the file as it was and leaves no lock.
    const add_case cases[] = {
        {"name exists", accounts_text, "joe", numbered_cont(200, str::passwd_name_exists)},
        {"name too long", accounts_text, std::string(24, 'n'), numbered_cont(200, str::user_name_too_long)},
        // Past 65535 the field would wrap to 0, root's uid.
        {"no uid left", "a:x:65535:1:d:/:/s\n", "bob", numbered_cont(200, str::no_free_uid)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        write_file("etc/passwd", c.before);
        user_id = 100;
        EXPECT_EQ(pw_adduser(200, c.name.c_str(), "Bob-pass1"), 1);
        EXPECT_EQ(received(), c.answer);
        EXPECT_EQ(file(), c.before);
        EXPECT_FALSE(locked());
    }
}

// ---------------------------------------------------------------------------
// A random generator that fails: no fixed salt stands in for it.

// RAND_bytes fails while the object lives. OpenSSL 3 keeps this older hook
// only as deprecated, and it is the one way to make its generator fail.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
class failing_random {
public:
    // saved is set before the body runs; the copy keeps every other function of the current
    // method, and its bytes function returns 0, which RAND_bytes takes as failure.
    failing_random() : saved(RAND_get_rand_method())
    {
        method = *saved;
        method.bytes = [](unsigned char*, int) { return 0; };
        RAND_set_rand_method(&method);
    }
    // The method in force before this object is put back.
    ~failing_random() { RAND_set_rand_method(saved); }
    // OpenSSL holds a pointer to this object's own method member, so a copy would either point at
    // the original or put saved back a second time.
    failing_random(const failing_random&) = delete;
    failing_random& operator=(const failing_random&) = delete;

private:
    const RAND_METHOD* saved;
    RAND_METHOD method;
};
#pragma GCC diagnostic pop

TEST_F(NewAccount, NoChangeWithoutARandomSalt)
{
    caller("1", "staff", 0);
    {
        failing_random broken;
        // Without random bytes for a salt, the change and the new account are both refused with
        // password_hash_failed, and the file stays as it was.
        EXPECT_EQ(userpass(200, 1, "joe Fresh-1"), 1);
        EXPECT_EQ(pw_adduser(200, "bob", "Bob-pass1"), 1);
        EXPECT_EQ(pw_check("joe", "hunter2", "qvfIJeqhi55uI"), 0);   // admitted, not converted
    }
    EXPECT_EQ(received(),
              numbered_cont(200, str::password_hash_failed) + numbered_cont(200, str::password_hash_failed));
    EXPECT_EQ(file(), accounts_text);
    EXPECT_FALSE(locked());
    // The failure goes to the error log; nothing reaches the sysop log, because no change was
    // made.
    EXPECT_NE(error_log().find("the random generator failed"), std::string::npos) << error_log();
    EXPECT_EQ(sysop_log(), "");
}

}  // namespace
