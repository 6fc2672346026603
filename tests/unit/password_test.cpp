// Password hashes, the crypt(3) fallback and the "secure_pass" rules.
#include "control_session.h"
#include "resets.h"

#include "accounts/password.h"
#include "accounts/pwdb.h"
#include "accounts/state.h"
#include "base/state.h"
#include "base/strutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

// The buffer holds PASSWORD_HASH_LEN characters plus the terminating NUL. A null salt leaves
// pw_encrypt to choose the salt, which the second test depends on.
std::string hashed(const char* pass, const unsigned char* salt)
{
    char out[PASSWORD_HASH_LEN + 1];
    EXPECT_EQ(pw_encrypt(pass, out, salt), 1);
    return out;
}

// PBKDF2-HMAC-SHA1, 100 iterations, 20 bytes, as an independent
// implementation (Python's hashlib.pbkdf2_hmac) computes them.
TEST(PwEncrypt, MatchesKnownDerivations)
{
    // The wanted texts put the salt bytes as lowercase hex between two '$' signs, then the derived
    // bytes in hex. For example, {0x01, 0x02, 0x03, 0x04} appears as "$01020304$".
    struct vector_case {
        const char* pass;
        unsigned char salt[PASSWORD_SALT_LEN];
        const char* want;
    };
    const vector_case cases[] = {
        {"secret", {0x01, 0x02, 0x03, 0x04}, "$01020304$d631702386055e6797948aa58b4551b2ba70492a"},
        {"", {0xde, 0xad, 0xbe, 0xef}, "$deadbeef$7efec67eca4740d8e9f3708273d0f7c0dab4ffc8"},
        {"p\xc3\xa4ssw\xc3\xb6rd", {0, 0, 0, 0}, "$00000000$85545f19bf3913c372a90319ae717c3b145854fc"},
        {"Aa1.Aa1.Aa1.Aa1.Aa1.", {0xff, 0xff, 0xff, 0xff}, "$ffffffff$95fd077dbf61c10d114fa492aa47c0958200e563"},
    };
    for (const auto& c : cases) {
        // One test body runs every vector, so the trace tells which password a failure belongs to.
        SCOPED_TRACE(c.pass);
        EXPECT_EQ(hashed(c.pass, c.salt), c.want);
    }
}

TEST(PwEncrypt, FreshSaltEachTimeAndChecksBack)
{
    // Positions 1 to 8 lie between the '$' at 0 and the '$' at 9 and hold the salt. Two different
    // salts show that each call draws a fresh one, and pw_check must still accept both hashes.
    std::string a = hashed("secret", nullptr), b = hashed("secret", nullptr);
    ASSERT_EQ(a.size(), PASSWORD_HASH_LEN);
    EXPECT_EQ(a[0], '$');
    EXPECT_EQ(a[9], '$');
    EXPECT_EQ(a.find_first_not_of("$0123456789abcdef"), std::string::npos) << a;
    EXPECT_NE(a.substr(1, 8), b.substr(1, 8));
    // pw_check gives 0 for a match and 1 for a mismatch, as the table of the next fixture also
    // encodes.
    EXPECT_EQ(pw_check("joe", "secret", a.c_str()), 0);
    EXPECT_EQ(pw_check("joe", "secret", b.c_str()), 0);
}

// A crypt(3) text that matches is converted in the passwd file: the checks
// run against a file of their own, never the system's.
class PwCheck : public ::testing::Test {
protected:
    // mkdtemp rewrites the XXXXXX in place, hence the writable array. Pointing the global pwd_path
    // at this one-user file means any rewrite caused by a matching crypt(3) text lands here.
    void SetUp() override
    {
        char tmpl[] = "/tmp/qvpwcheck.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::string passwd = dir + "/passwd";
        FILE* f = fopen(passwd.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("joe:x:100:100:01-01-20:/site/joe:/bin/false\n", f);
        fclose(f);
        qv_strcpy(pwd_path, passwd.c_str(), sizeof(pwd_path));
    }

    void TearDown() override
    {
        // This runs before the directory is removed, so no state built from this file outlives the
        // fixture. remove_all reports into ec instead of throwing.
        reset_passwd_database();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    std::string dir;
};

TEST_F(PwCheck, HashesAndCryptTexts)
{
    struct check_case {
        const char* pass;
        const char* stored;
        int want;                    // 0 match, 1 mismatch
    };
    // The hash is recomputed from the stored salt: a changed salt, a salt that is not hex, or one
    // changed hex digit in the hash gives 1. The crypt(3) texts are checked the same way, and
    // stored fields "*", "@" and "" never match, even an equal or empty password.
    const check_case cases[] = {
        {"secret", "$01020304$d631702386055e6797948aa58b4551b2ba70492a", 0},
        {"secreT", "$01020304$d631702386055e6797948aa58b4551b2ba70492a", 1},
        {"secret", "$01020305$d631702386055e6797948aa58b4551b2ba70492a", 1},   // other salt
        {"secret", "$0102030x$d631702386055e6797948aa58b4551b2ba70492a", 1},   // salt not hexadecimal
        {"secret", "$01020304$d631702386055e6797948aa58b4551b2ba70492b", 1},
        {"", "$deadbeef$7efec67eca4740d8e9f3708273d0f7c0dab4ffc8", 0},
        // Older crypt(3) texts of "hunter2".
        {"hunter2",
         "$6$saltsalt$8iYtNHxjWRl.NF6oNZ5tF.iKFlQREaXBLlSmZKP6dy9l5z3vsooWNW0/GZ6Nej73/TFug6pIPSqbJoCT6dfnj.", 0},
        {"hunter3",
         "$6$saltsalt$8iYtNHxjWRl.NF6oNZ5tF.iKFlQREaXBLlSmZKP6dy9l5z3vsooWNW0/GZ6Nej73/TFug6pIPSqbJoCT6dfnj.", 1},
        {"hunter2", "$5$saltsalt$OIdfjX.u4Y3SJ4I2bX8w5BMf1VAUhHABNUirScDzZi3", 0},
        {"Hunter2", "$5$saltsalt$OIdfjX.u4Y3SJ4I2bX8w5BMf1VAUhHABNUirScDzZi3", 1},
        {"hunter2", "$1$saltsalt$ZliGyAN3DciDHEkDboonh/", 0},
        {"hunter", "$1$saltsalt$ZliGyAN3DciDHEkDboonh/", 1},
        {"hunter2", "qvfIJeqhi55uI", 0},
        {"hunter3", "qvfIJeqhi55uI", 1},
        // Fields that are no password: nothing matches them.
        {"*", "*", 1},
        {"@", "@", 1},
        {"", "", 1},
        {"x", "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pass) + " against " + c.stored);
        EXPECT_EQ(pw_check("joe", c.pass, c.stored), c.want);
    }
}

std::string rule_failure(const char* pass, const char* tmpl)
{
    // The returned text is allocated and must be freed. Null means the password passes, which is
    // mapped to "<passes>" so cases compare by value.
    char* text = check_secure_pass(pass, tmpl);
    std::string out = text ? text : "<passes>";
    free(text);
    return out;
}

TEST(CheckSecurePass, TemplateClassesAndLength)
{
    // This is the text for template "Aa1..": 'A' counts one capital, 'a' one lowercase letter, '1'
    // one digit, the two '.' count only towards length, and the length is 5.
    const char* const aa1 = "1 capital letter, 1 lowercase letter, 1 digit, 0 others, 5 length.";
    struct rule_case {
        const char* pass;
        const char* tmpl;
        const char* want;
    };
    // "Ab1c" has every class but is 4 characters against 5. "x" against "AB12!!" reports the
    // template's counts 2, 0, 2, 2 and 6, not the password's.
    const rule_case cases[] = {
        {"Abcd1", "Aa1..", "<passes>"},
        {"abcd1", "Aa1..", aa1},                 // no capital
        {"Ab1c", "Aa1..", aa1},                  // too short
        {"ABCDE", "Aa1..", aa1},
        {"zZ9zzzzz", "Aa1..", "<passes>"},
        {"anything", "", "<passes>"},
        {"", "", "<passes>"},
        // In a password "." is an other character, in a template nothing.
        {"a.", "a!", "<passes>"},
        {"a..", "a.!", "<passes>"},
        {"ab", "a!", "0 capital letters, 1 lowercase letter, 0 digits, 1 other, 2 length."},
        {"x", "AB12!!", "2 capital letters, 0 lowercase letters, 2 digits, 2 others, 6 length."},
        {"xy12!!QQ", "AB12!!", "<passes>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pass) + " against " + c.tmpl);
        EXPECT_EQ(rule_failure(c.pass, c.tmpl), c.want);
    }
}

TEST(SecurePass, NoEntryNoRule)
{
    // Without an entry there is no rule, so no failure text.
    EXPECT_EQ(secure_pass("x", nullptr), nullptr);
}

class PassRules : public ControlSession {
protected:
    // Reply code 200 numbers the lines sent. The result is 1 when the password is rejected and 0
    // otherwise.
    int rules(const char* pass) { return check_pass_rules(200, pass); }
};

TEST_F(PassRules, EveryApplyingFailureIsShown)
{
    // As the expected reply shows, only the first and third lines apply here. Each failed template
    // that applies is listed after the head lines, and the later ones are prefixed with "OR".
    config("secure_pass Aa1.. *\n"
           "secure_pass AAAAAAAAAA =other\n"
           "secure_pass aaaaaaaa -alice\n");
    EXPECT_EQ(rules("short"), 1);
    EXPECT_EQ(received(),
              numbered_lines(200, str::password_rules_head, 1) +
                  "200- 1 capital letter, 1 lowercase letter, 1 digit, 0 others, 5 length.\r\n"
                  "200- OR 0 capital letters, 8 lowercase letters, 0 digits, 0 others, 8 length.\r\n");
    // A rule failure goes to the client as reply text, never as an error message.
    for (char* m : errmsgs)
        EXPECT_EQ(m, nullptr);
}

TEST_F(PassRules, OneSatisfiedLineIsEnough)
{
    config("secure_pass Aa1.. *\n"
           "secure_pass aaaaaaaa *\n");
    // "longenough" fails "Aa1.." but meets the eight-lowercase template, so nothing is sent.
    EXPECT_EQ(rules("longenough"), 0);
    EXPECT_EQ(received(), "");
    for (char* m : errmsgs)
        EXPECT_EQ(m, nullptr);
}

TEST_F(PassRules, NoApplyingLineNoRule)
{
    struct walk_case {
        const char* config;
        int want;
    };
    // The first four configurations leave no line that applies, so 0 is returned. An empty
    // secure_pass line stops the walk before the '*' line after it.
    const walk_case cases[] = {
        {"sitename_short x\n", 0},
        {"secure_pass Aa1.. =other\n", 0},
        {"secure_pass Aa1.. !-alice *\n", 0},
        {"secure_pass\nsecure_pass Aa1.. *\n", 0},      // a line without a template ends the walk
        {"secure_pass Aa1.. =staff\n", 1},
        {"secure_pass Aa1.. -alice\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        config(c.config);
        EXPECT_EQ(rules("x"), c.want);
        // Each case's reply is read and discarded between cases.
        received();
    }
}

}   // namespace
