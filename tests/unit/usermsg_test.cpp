// SITE MSG, GIVE and TAKE as the client reads them, with the mailboxes and
// user files they leave behind.
#include "control_session.h"

#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/sitecall.h"
#include "base/state.h"
#include "site/state.h"
#include "site/usermsg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Separator line of 74 dashes under each mailbox header.
const std::string RULE(74, '-');

// Fixture for MSG, GIVE and TAKE: makes the mailbox and log directories, writes alice, bob and
// carol with 100, 10 and 0 credits, and loads alice as the caller.
class UserMsg : public ControlSession {
protected:
    void SetUp() override
    {
        ControlSession::SetUp();
        if (HasFatalFailure())
            return;
        std::filesystem::create_directories(dir + "/msgs");
        std::filesystem::create_directories(dir + "/logs");
        // With logging on, GIVE and TAKE write their lines to logs/sysop.log, which the tests
        // read.
        logging_initialized = 1;
        // No remembered recipient, so the first message always opens under a header of its own.
        msg_recipient[0] = '\0';
        msg_recipient_end = -1;
        CSECTION = 0;
        config("");
        add_user("alice", "100", "3");
        add_user("bob", "10", "3");
        add_user("carol", "0", "3");
        // ASSERT stops the test if alice cannot be loaded, since every command acts as her.
        ASSERT_EQ(load_userfile("alice"), 0);
    }

    void TearDown() override
    {
        logging_initialized = 0;
        msg_recipient[0] = '\0';
        ControlSession::TearDown();
    }

    // The credits of the user files live in the one statistics section.
    void config(const std::string& text) { ControlSession::config("stat_section DEFAULT /* no\n" + text); }

    // Rewriting an existing name replaces the file; later tests use this to change alice's flags
    // or credits.
    void add_user(const std::string& name, const std::string& credits, const std::string& flags,
                  const std::string& group = "staff")
    {
        write_file("users/" + name,
                   "USER " + name + "\nFLAGS " + flags + "\nCREDITS " + credits + "\nGROUP " + group + " 0\n");
    }

    // Builds a site_call with reply code 200, a mutable copy of arg and the command word; arg must
    // not be null.
    int run(int (*handler)(const site_call&), const char* word, const char* arg)
    {
        std::vector<char> text(arg, arg + strlen(arg) + 1);
        site_call call{200, text.data(), word, 0, nullptr};
        return handler(call);
    }

    int msg(const char* arg) { return run(sitecmd_msg, "MSG", arg); }

    // Reads the whole file in 4096-byte chunks, or returns an empty string if it cannot be opened.
    std::string read(const std::string& rel)
    {
        std::string text;
        if (FILE* f = fopen((dir + "/" + rel).c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
                text.append(buf, n);
            fclose(f);
        }
        return text;
    }

    bool exists(const std::string& rel) { return std::filesystem::exists(dir + "/" + rel); }

    // Loads the named file and reads the credits of section 0, the one DEFAULT section config sets
    // up.
    long long credits(const char* name)
    {
        EXPECT_EQ(load_userfile(name), 0) << name;
        return ug.sections[0].credits;
    }

    // A mailbox with the sending times blanked: "!HFrom: !Cname !H(!C<when>!H)!0".
    std::string mailbox(const std::string& rel)
    {
        std::string text = read(rel);
        // For each "!H(!C" opener, the text up to "!H)!0" must be 24 characters, a ctime string
        // without its newline; it is replaced by WHEN and the search goes on after the marker.
        for (size_t at = 0; (at = text.find("!H(!C", at)) != std::string::npos;) {
            size_t end = text.find("!H)!0", at);
            if (end == std::string::npos)
                break;
            EXPECT_EQ(end - at - 5, 24u) << text;
            text.replace(at + 5, end - at - 5, "WHEN");
            at += 5;
        }
        return text;
    }

    // One header as mailbox() leaves it: the From line with WHEN and the rule.
    static std::string header(const std::string& from)
    {
        return "!HFrom: !C" + from + " !H(!CWHEN!H)!0\n" + RULE + "\n";
    }
};

TEST_F(UserMsg, ConsecutiveMessagesShareOneHeader)
{
    msg("bob hello");
    EXPECT_EQ(received(), numbered(200, str::msg_sent, "bob"));
    msg("bob again");
    EXPECT_EQ(received(), numbered(200, str::msg_appended, "bob"));
    // The second message to the same recipient adds a blank line and its body under the first
    // header.
    EXPECT_EQ(mailbox("msgs/bob"), "\n" + header("alice") + "!Hhello!0\n\n!Hagain!0\n");

    // Another recipient in between: his new mailbox starts with the header,
    // and the next message to bob stands under a new header of its own.
    msg("carol hi");
    EXPECT_EQ(received(), numbered(200, str::msg_sent, "carol"));
    // Carol's new mailbox opens with the header and no leading newline.
    EXPECT_EQ(mailbox("msgs/carol"), header("alice") + "!Hhi!0\n");
    msg("bob third");
    EXPECT_EQ(received(), numbered(200, str::msg_sent, "bob"));
    EXPECT_EQ(mailbox("msgs/bob"),
              "\n" + header("alice") + "!Hhello!0\n\n!Hagain!0\n\n\n" + header("alice") + "!Hthird!0\n");
}

TEST_F(UserMsg, MessageAfterAnotherWriterGetsItsOwnHeader)
{
    msg("bob one");
    received();
    // Another connection appends to the same mailbox.
    FILE* f = fopen((dir + "/msgs/bob").c_str(), "a");
    ASSERT_NE(f, nullptr);
    // A header from another connection now ends the file, so the next message to bob cannot go
    // under alice's last header.
    fputs("\n" "!HFrom: !Ccarol !H(!CThu Jan  1 00:00:00 1970!H)!0\n", f);
    fclose(f);
    msg("bob two");
    EXPECT_EQ(received(), numbered(200, str::msg_sent, "bob"));
    std::string box = mailbox("msgs/bob");
    // The tail checked is one newline, alice's header and "!Htwo!0\n", whose 8 characters the
    // length adds.
    EXPECT_EQ(box.substr(box.size() - (1 + header("alice").size() + 8)), "\n" + header("alice") + "!Htwo!0\n");
}

TEST_F(UserMsg, MailboxIsNotWorldWritable)
{
    msg("bob hello");
    struct stat st;
    ASSERT_EQ(stat((dir + "/msgs/bob").c_str(), &st), 0);
    // The bit for others' write permission must be clear.
    EXPECT_EQ(st.st_mode & 0002, 0u);
}

struct refusal_case {
    const char* arg;
    std::string (*expected)();
};

TEST_F(UserMsg, RefusedMessagesWriteNothing)
{
    // No body, a slash, a colon and an unknown user; none of them may create a mailbox file.
    const refusal_case cases[] = {
        {"bob", [] { return numbered(200, str::msg_no_body); }},
        {"a/b hi", [] { return numbered(200, str::name_forbidden_characters); }},
        {"a:b hi", [] { return numbered(200, str::name_forbidden_characters); }},
        {"nobody hi", [] { return numbered(200, str::no_such_user, "nobody"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        msg(c.arg);
        EXPECT_EQ(received(), c.expected());
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir + "/msgs"));
}

TEST_F(UserMsg, ReadingMovesNewMessagesAndSaveBringsThemBack)
{
    // The % sequences check that mailbox lines are sent as text.
    write_file("msgs/alice", "line one\n\n%s%n%s\n");
    msg("read");
    // The lines are text: a "%" in a mailbox is never read as a format. The
    // blank line between two messages is not sent.
    EXPECT_EQ(received(), "200- line one\r\n200- %s%n%s\r\n" + numbered(200, str::messages_moved_to_read));
    // Reading moves msgs/alice to alice.purge unchanged.
    EXPECT_FALSE(exists("msgs/alice"));
    EXPECT_EQ(read("msgs/alice.purge"), "line one\n\n%s%n%s\n");

    msg("READ");
    // The option is taken in any case; after the move there is no new mailbox.
    EXPECT_EQ(received(), numbered(200, str::no_mailbox));

    // "tread" shows the read messages from the .purge file.
    msg("tread");
    EXPECT_EQ(received(), "200- line one\r\n200- %s%n%s\r\n" + numbered(200, str::read_messages_end));

    // New messages beside read ones stay new.
    write_file("msgs/alice", "fresh\n");
    msg("read");
    EXPECT_EQ(received(), "200- fresh\r\n" + numbered(200, str::messages_kept_new));
    // Save is refused while new messages are waiting.
    msg("save");
    EXPECT_EQ(received(), numbered(200, str::msg_save_new_waiting));

    std::filesystem::remove(dir + "/msgs/alice");
    msg("save");
    EXPECT_EQ(received(), numbered(200, str::msg_save_done));
    // With no new mailbox, save moves the read messages back and removes the .purge file.
    EXPECT_EQ(read("msgs/alice"), "line one\n\n%s%n%s\n");
    EXPECT_FALSE(exists("msgs/alice.purge"));

    std::filesystem::remove(dir + "/msgs/alice");
    msg("save");
    EXPECT_EQ(received(), numbered(200, str::msg_save_nothing));
}

TEST_F(UserMsg, PurgeRemovesOnlyTheReadMessages)
{
    write_file("msgs/alice", "new\n");
    write_file("msgs/alice.purge", "old\n");
    msg("purge");
    EXPECT_EQ(received(), numbered(200, str::messages_purged));
    EXPECT_TRUE(exists("msgs/alice"));
    EXPECT_FALSE(exists("msgs/alice.purge"));
}

TEST_F(UserMsg, BulkFormsReachEveryMatchingUser)
{
    // Rights for the "*", the "{" list and the plain form.
    config("-msg* *\n-msg{ *\n-msg *\n");
    add_user("dave", "0", "3", "crew");
    write_file("users/default.user", "FLAGS 3\n");   // a template, nobody's mailbox

    msg("* all of you");
    // Four recipients; the default.user template gets no mailbox.
    EXPECT_EQ(received(), numbered(200, str::messages_sent, 4));
    for (const char* name : {"alice", "bob", "carol", "dave"})
        EXPECT_NE(read(std::string("msgs/") + name).find("!Hall of you!0\n"), std::string::npos) << name;
    EXPECT_FALSE(exists("msgs/default.user"));

    msg("=STAFF staff only");
    EXPECT_EQ(received(), numbered(200, str::msg_group_refused));   // exact compare for the sender's groups
    msg("=staff staff only");
    // Alice, bob and carol are in staff; dave, in crew, is left out.
    EXPECT_EQ(received(), numbered(200, str::messages_sent, 3));
    EXPECT_EQ(read("msgs/dave").find("staff only"), std::string::npos);
    msg("=crew crew only");
    // Alice is not in crew, and without "-msg=" she may not write to it.
    EXPECT_EQ(received(), numbered(200, str::msg_group_refused));
    msg("=");
    EXPECT_EQ(received(), numbered(200, str::msg_no_group));
    msg("=staff");
    EXPECT_EQ(received(), numbered(200, str::msg_no_body));

    msg("{ bob nobody carol } listed");
    // The replies name the listed users in reverse order, carol first and bob last.
    EXPECT_EQ(received(), numbered_cont(200, str::msg_sent_to, "carol") +
                              numbered_cont(200, str::msg_not_sent_to, "nobody") +
                              numbered_cont(200, str::msg_sent_to, "bob") + numbered(200, str::name_list_done));
    EXPECT_NE(read("msgs/carol").find("!Hlisted!0\n"), std::string::npos);
}

TEST_F(UserMsg, BulkFormsNeedTheirOwnRights)
{
    config("-msg *\n");
    msg("* everybody");
    EXPECT_EQ(received(), numbered(200, str::permission_denied));
    msg("{ bob } listed");
    EXPECT_EQ(received(), numbered(200, str::permission_denied));
    // A member needs only -msg for his own group; -msg= opens every group.
    add_user("dave", "0", "3", "crew");
    msg("=crew hi crew");
    // Alice is not a member of crew, so "-msg" alone does not reach it.
    EXPECT_EQ(received(), numbered(200, str::msg_group_refused));
    config("-msg= *\n");
    msg("=crew hi crew");
    EXPECT_EQ(received(), numbered(200, str::messages_sent, 1));
    EXPECT_TRUE(std::filesystem::is_regular_file(dir + "/msgs/dave"));
    // Only crew's member dave is written to.
    EXPECT_FALSE(exists("msgs/bob"));
}

TEST_F(UserMsg, BadRecipientListsAreRefused)
{
    config("-msg{ *\n");
    std::string many = "{";
    // Thirty-one names are more than the list accepts.
    for (int i = 0; i < 31; ++i)
        many += " bob";
    struct list_case {
        std::string arg;
        std::string expected;
    };
    // These refusals carry code 530, not the call's 200.
    const list_case cases[] = {
        {many + " } hi", numbered(530, str::name_list_bad)},
        {"{ bob carol hi", numbered(530, str::name_list_bad)},
        {"{ bob }", numbered(530, str::msg_no_body)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        msg(c.arg.c_str());
        EXPECT_EQ(received(), c.expected);
    }
    EXPECT_FALSE(exists("msgs/bob"));
}

TEST_F(UserMsg, GiveMovesCreditsAndTellsTheReceiver)
{
    // Sixty is taken from alice's 100 and added to bob's 10, giving 40 and 70.
    EXPECT_EQ(run(give_credits, "GIVE", "bob 60 thanks a lot"), 0);
    EXPECT_EQ(received(), numbered(200, str::give_done, 60LL, "bob"));
    EXPECT_EQ(credits("alice"), 40);
    EXPECT_EQ(credits("bob"), 70);
    // The header names a fixed sender, not alice, and the text ends with " ." after the giver's
    // words.
    EXPECT_EQ(mailbox("msgs/bob"), "\n" + header("qorvex") + "!Halice gave you 60K of credits saying: thanks a lot .!0\n");
    EXPECT_NE(read("logs/sysop.log").find("'alice' (non-siteop) transferred 60K to bob"), std::string::npos);

    // Forty-one is more than alice's 40: nothing changes and no lock file is left behind.
    EXPECT_EQ(run(give_credits, "GIVE", "bob 41"), 1);
    EXPECT_EQ(received(), numbered(200, str::give_more_than_owned));
    EXPECT_EQ(credits("alice"), 40);
    EXPECT_EQ(credits("bob"), 70);
    EXPECT_FALSE(exists("users/alice.lock"));
    EXPECT_FALSE(exists("users/bob.lock"));
}

TEST_F(UserMsg, SiteopGivesWithoutLosingCredits)
{
    // Alice is rewritten with flag 1 and 5 credits; "5M" is 5120K, and her own 5 stay.
    add_user("alice", "5", "1");
    EXPECT_EQ(run(give_credits, "GIVE", "carol 5M"), 0);
    EXPECT_EQ(received(), numbered(200, str::give_done, 5120LL, "carol"));
    EXPECT_EQ(credits("alice"), 5);
    EXPECT_EQ(credits("carol"), 5120);
    EXPECT_NE(read("logs/sysop.log").find("'alice' (siteop) transferred 5120K to carol"), std::string::npos);
}

TEST_F(UserMsg, GivingToOneselfChangesNothing)
{
    add_user("alice", "5", "1");
    // A gift to oneself is refused whatever the amount.
    EXPECT_EQ(run(give_credits, "GIVE", "alice 1G"), 1);
    EXPECT_EQ(received(), numbered(200, str::give_to_self));
    EXPECT_EQ(credits("alice"), 5);
    EXPECT_FALSE(exists("msgs/alice"));
}

TEST_F(UserMsg, AmountsAreReadWithTheirUnit)
{
    // Alice gets flag 1 and no credits, so every accepted amount goes through without her balance.
    add_user("alice", "0", "1");
    struct amount_case {
        const char* arg;
        long long given;             // -1: refused with reply
        std::string reply;
    };
    // "010" gives 8, read as octal, while "0x10" is refused. The letters m, g and T multiply by
    // 1024, 1048576 and 1073741824; K is refused. 9007199254740992 fits, but times 1073741824 it
    // passes the 64-bit limit. Twenty-five digits are refused by length before any parsing.
    const amount_case cases[] = {
        {"bob 010", 8, ""},
        {"bob 0x10", -1, numbered(200, str::amount_not_number)},
        {"bob 2m", 2048, ""},
        {"bob 1g", 1048576, ""},
        {"bob 1T", 1073741824, ""},
        {"bob 5K", -1, numbered(200, str::amount_not_number)},
        {"bob -5", -1, numbered(200, str::amount_not_number)},
        {"bob 9223372036854775808", -1, numbered(200, str::amount_out_of_range)},
        {"bob 9999999999999999999", -1, numbered(200, str::amount_out_of_range)},
        // Fits before its letter, overflows after it.
        {"bob 9007199254740992T", -1, numbered(200, str::amount_out_of_range)},
        {"bob 1234567890123456789012345", -1, "200 Credits too long! Must be <= 19 chars.\r\n"},
        {"bob", -1, numbered(200, str::give_no_amount)},
        {"", -1, numbered(200, str::no_user_name)},
        {"nobody 5", -1, numbered(200, str::no_such_user, "nobody")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        // Bob's balance is read before each case, since earlier cases add to it.
        long long before = credits("bob");
        run(give_credits, "GIVE", c.arg);
        if (c.given < 0) {
            EXPECT_EQ(received(), c.reply);
            EXPECT_EQ(credits("bob"), before);
        } else {
            EXPECT_EQ(received(), numbered(200, str::give_done, c.given, "bob"));
            EXPECT_EQ(credits("bob"), before + c.given);
        }
    }
}

TEST_F(UserMsg, GiveRefusesAnOverflowingSum)
{
    add_user("alice", "0", "1");
    // Bob at 9223372036854775800 plus 8 would be ...808, one past the largest long long, so the
    // gift is refused and no lock is left.
    add_user("bob", "9223372036854775800", "3");
    EXPECT_EQ(run(give_credits, "GIVE", "bob 8"), 1);
    EXPECT_EQ(received(), numbered(200, str::give_overflow, "bob"));
    EXPECT_EQ(credits("bob"), 9223372036854775800LL);
    EXPECT_FALSE(exists("users/bob.lock"));
    EXPECT_FALSE(exists("users/alice.lock"));
}

TEST_F(UserMsg, AnOverlongGiftMessageIsCut)
{
    std::string arg = "bob 1";
    // Three hundred " word" make 1500 characters of text.
    for (int i = 0; i < 300; ++i)
        arg += " word";
    EXPECT_EQ(run(give_credits, "GIVE", arg.c_str()), 0);
    EXPECT_EQ(received(), numbered(200, str::give_done, 1LL, "bob"));
    std::string box = read("msgs/bob");
    size_t body = box.find("!Halice gave you 1K");
    ASSERT_NE(body, std::string::npos);
    size_t end = box.find("!0\n", body);
    // The stored text after "!H" stays under 1024 characters and still ends with the closing '.'.
    EXPECT_LT(end - body - 2, 1024u);
    EXPECT_EQ(box[end - 1], '.');
}

TEST_F(UserMsg, TakeLowersCreditsBelowZero)
{
    // Thirty from bob's 10 leaves -20; alice keeps her 100.
    EXPECT_EQ(run(take_credits, "TAKE", "bob 30 sorry"), 0);
    EXPECT_EQ(received(), numbered(200, str::take_done, 30LL, "bob"));
    EXPECT_EQ(credits("bob"), -20);
    EXPECT_EQ(credits("alice"), 100);
    EXPECT_EQ(mailbox("msgs/bob"),
              "\n" + header("qorvex") + "!Halice took 30K of credits away from you saying: sorry .!0\n");
    EXPECT_NE(read("logs/sysop.log").find("'alice' (non-sysop) took 30K from bob"), std::string::npos);

    EXPECT_EQ(run(take_credits, "TAKE", "bob"), 1);
    EXPECT_EQ(received(), numbered(200, str::take_no_amount));
    EXPECT_EQ(run(take_credits, "TAKE", "bob 1234567890123456789012345"), 1);
    EXPECT_EQ(received(), "200 Credits too long! Must be <= 19 chars.\r\n");

    // Bob at -9223372036854775800 minus 9 would be ...809, below the smallest long long, so TAKE
    // refuses and changes nothing.
    add_user("bob", "-9223372036854775800", "3");
    EXPECT_EQ(run(take_credits, "TAKE", "bob 9"), 1);
    EXPECT_EQ(received(), numbered(200, str::take_overflow, "bob"));
    EXPECT_EQ(credits("bob"), -9223372036854775800LL);
    EXPECT_FALSE(exists("users/alice.lock"));
    EXPECT_FALSE(exists("users/bob.lock"));
}

} // namespace
