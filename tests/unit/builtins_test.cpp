// The commands the parser answers itself, as the client reads them: transfer
// parameters, REST, FEAT, HELP's columns, SIZE and MDTM with their visibility
// rules, STAT's status text, the TLS switches, the transfer limits and QUIT.
#include "control_session.h"

#include "accounts/state.h"
#include "base/tls.h"
#include "files/dataaddr.h"
#include "files/state.h"
#include "protocol/builtins.h"
#include "protocol/lexer.h"
#include "protocol/site.h"
#include "protocol/state.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <utime.h>

namespace {

class Builtins : public ControlSession {
protected:
    // Restores the session record and sets both site transfer totals back to -1, since
    // SimultaneousTransferLimits sets them to 0. This runs before the base teardown closes the
    // connection.
    void TearDown() override
    {
        reset_session_record();
        total_sim_downloads = total_sim_uploads = -1;
        ControlSession::TearDown();
    }
};

// One decoded TYPE command. result is 0 when it is accepted and 1 when it is refused; a refused
// command leaves xfer.type unchanged.
struct type_case {
    transfer_type_code code;
    int form_or_size;
    int result;
    transfer_type_code type_after;   // the type set before is TYPE_I
    int reply_code;
    str::id number;
    int letter;                 // str::type_set's argument, 0 for others
};

// Only ASCII with form N, image, and local byte size 8 are accepted. The other forms of A, EBCDIC
// and any other byte size are refused with 504.
const type_case type_cases[] = {
    {TYPE_A, FORM_N, 0, TYPE_A, 200, str::type_set, 'A'},            // TYPE A and TYPE A N
    {TYPE_A, FORM_T, 1, TYPE_I, 504, str::type_a_format_refused, 0},
    {TYPE_A, FORM_C, 1, TYPE_I, 504, str::type_a_format_refused, 0},
    {TYPE_E, FORM_N, 1, TYPE_I, 504, str::ebcdic_refused, 0},
    {TYPE_I, 0, 0, TYPE_I, 200, str::type_set, 'I'},
    {TYPE_L, 8, 0, TYPE_L, 200, str::type_l8_accepted, 0},           // TYPE L, L 8, L8
    {TYPE_L, 7, 1, TYPE_I, 504, str::byte_size_refused, 0},
};

TEST_F(Builtins, TypeCodes)
{
    for (const auto& c : type_cases) {
        SCOPED_TRACE(std::to_string(c.code) + "/" + std::to_string(c.form_or_size));
        // Each case starts from TYPE_I, so type_after shows whether the command changed the type.
        xfer.type = TYPE_I;
        EXPECT_EQ(typecmd(c.code, c.form_or_size), c.result);
        EXPECT_EQ(xfer.type, c.type_after);
        // Only str::type_set takes the type letter as an argument; the other replies take none.
        EXPECT_EQ(received(), c.letter ? numbered(c.reply_code, c.number, c.letter) : numbered(c.reply_code, c.number));
    }
}

// The command pointer lets STRU and MODE share one table of cases.
struct code_case {
    int (*command)(int);
    int code;
    int result;
    int reply_code;
    str::id number;
};

// Only file structure and stream mode are accepted. A refused STRU is answered with 504 and a
// refused MODE with 502.
const code_case stru_mode_cases[] = {
    {strucmd, STRU_F, 0, 200, str::stru_file_accepted},
    {strucmd, STRU_R, 1, 504, str::stru_refused},
    {strucmd, STRU_P, 1, 504, str::stru_refused},
    {modecmd, MODE_S, 0, 200, str::mode_stream_accepted},
    {modecmd, MODE_B, 1, 502, str::mode_refused},
    {modecmd, MODE_C, 1, 502, str::mode_refused},
};

TEST_F(Builtins, StructureAndModeCodes)
{
    for (const auto& c : stru_mode_cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(c.command(c.code), c.result);
        EXPECT_EQ(received(), numbered(c.reply_code, c.number));
    }
}

struct rest_case {
    const char* arg;
    long long offset;        // -1: refused, restart point unchanged
};

// Only plain decimal digits are taken: a sign, a space before or after, or trailing letters are
// refused. LLONG_MAX fits, and one more than it is refused as overflow.
const rest_case rest_cases[] = {
    {"100", 100},
    {"0", 0},
    {"9223372036854775807", LLONG_MAX},
    {"10x", -1},
    {"-5", -1},
    {"+5", -1},
    {" 5", -1},
    {"5 ", -1},
    {"9223372036854775808", -1},     // more than an offset holds
    {"99999999999999999999999", -1},
};

TEST_F(Builtins, RestTakesDigitsOnly)
{
    for (const auto& c : rest_cases) {
        SCOPED_TRACE(c.arg);
        // Set to 42 first, so a refused case can be seen to leave the restart point unchanged.
        xfer.restart_point = 42;
        restcmd(c.arg);
        if (c.offset < 0) {
            EXPECT_EQ(xfer.restart_point, 42);
            EXPECT_EQ(received(), numbered(501, str::rest_not_number, c.arg));
        } else {
            EXPECT_EQ(xfer.restart_point, c.offset);
            // The reply takes the offset as an unsigned long long.
            EXPECT_EQ(received(), numbered(350, str::restart_position_set, static_cast<unsigned long long>(c.offset)));
        }
    }
}

// UTF8 is listed between SYST and EPRT only while show_extension_utf8 is YES. Loading "no"
// afterwards replaces the setting and removes UTF8 again.
TEST_F(Builtins, FeatListsTheFeatures)
{
    const char* plain = " AUTH TLS\r\n AUTH SSL\r\n PBSZ\r\n PROT\r\n CPSV\r\n SSCN\r\n MDTM\r\n SIZE\r\n"
                        " REST STREAM\r\n SYST\r\n EPRT\r\n EPSV\r\n CEPR";
    const char* utf8 = " AUTH TLS\r\n AUTH SSL\r\n PBSZ\r\n PROT\r\n CPSV\r\n SSCN\r\n MDTM\r\n SIZE\r\n"
                       " REST STREAM\r\n SYST\r\n UTF8\r\n EPRT\r\n EPSV\r\n CEPR";
    featcmd();
    EXPECT_EQ(received(), numbered_cont(211, str::features, plain) + numbered(211, str::features_end));
    config("show_extension_utf8 YES\n");
    featcmd();
    EXPECT_EQ(received(), numbered_cont(211, str::features, utf8) + numbered(211, str::features_end));
    config("show_extension_utf8 no\n");
    featcmd();
    EXPECT_EQ(received(), numbered_cont(211, str::features, plain) + numbered(211, str::features_end));
}

// Command tables as HELP sees them.
cmdtab_row short_names[] = {
    {"USER", 0, LEX_ARGS, 1, "<sp> username"}, {"PASS", 0, LEX_ARGS, 1, ""}, {"ACCT", 0, LEX_ARGS, 0, ""},
    {"QUIT", 0, LEX_ARGS, 1, ""},              {"PORT", 0, LEX_ARGS, 1, ""}, {"PASV", 0, LEX_ARGS, 1, ""},
    {"TYPE", 0, LEX_ARGS, 1, ""},              {"STRU", 0, LEX_ARGS, 1, ""}, {"MODE", 0, LEX_ARGS, 1, ""},
    {"REST", 0, LEX_ARGS, 0, ""},              {"", 0, LEX_COMMAND, 0, ""},
};

// Like short_names, the table ends with a row whose name is empty. NEW has 0 in the fourth field
// and is the one listed with "*".
cmdtab_row long_name[] = {
    {"WHO", 0, LEX_ARGS, 1, ""}, {"GPMONTHUP", 0, LEX_ARGS, 1, ""}, {"NEW", 0, LEX_ARGS, 0, ""},
    {"SEEN", 0, LEX_ARGS, 1, ""}, {"VERS", 0, LEX_ARGS, 1, ""},     {"", 0, LEX_COMMAND, 0, ""},
};

TEST_F(Builtins, HelpColumns)
{
    // Names of at most 4 characters: width 8, 9 columns, so 10 names take 2
    // rows, filled column by column; "*" marks what is not implemented.
    help(short_names, nullptr);
    // Each row starts with three spaces, and each name is padded to the column width. help_end
    // names root@localhost here, since no email setting is loaded.
    EXPECT_EQ(received(), numbered_cont(214, str::help_head, "") +
                              "   USER    ACCT*   PORT    TYPE    MODE \r\n"
                              "   PASS    QUIT    PASV    STRU    REST*\r\n" +
                              numbered_cont(214, str::help_site_commands_head) + numbered(214, str::help_end, "root@localhost"));

    // A 9-character name: width 16, 4 columns; 5 names take 2 rows.
    help(long_name, nullptr);
    // The single 9-character name GPMONTHUP widens every column to 16.
    EXPECT_EQ(received(), numbered_cont(214, str::help_head, "") +
                              "   WHO             NEW*            VERS \r\n"
                              "   GPMONTHUP       SEEN \r\n" +
                              numbered_cont(214, str::help_site_commands_head) + numbered(214, str::help_end, "root@localhost"));
}

TEST_F(Builtins, HelpOfOneCommand)
{
    // The lookup ignores case, so "user" finds USER, and replies carry the name in upper case,
    // also for unknown commands.
    help(short_names, "user");
    EXPECT_EQ(received(), numbered(214, str::help_syntax, "", "USER", "<sp> username"));
    help(short_names, "ACCT");
    EXPECT_EQ(received(), numbered(214, str::help_not_implemented, "", 8, "ACCT"));
    help(short_names, "nosuch");
    EXPECT_EQ(received(), numbered(502, str::help_unknown_command, "NOSUCH"));
    // SITE help puts "SITE " before the name and takes the help text from the site command table.
    site_help("who");
    EXPECT_EQ(received(), numbered(214, str::help_syntax, "SITE ", "WHO", find_site_row("WHO")->help));
}

TEST_F(Builtins, HelpNamesCustomCommandsTheUserMayRunAndTheContact)
{
    // Custom site commands are listed in lower case, but only when their custom- rule admits the
    // user: Secret is for bob only. The bare site_cmd line ends the list, so AFTER is never named.
    // The email setting replaces the contact.
    config("site_cmd RULES TEXT /ftp-data/rules.txt\n"
           "site_cmd Secret TEXT /ftp-data/secret.txt\n"
           "site_cmd\n"
           "site_cmd AFTER TEXT /ftp-data/after.txt\n"
           "custom-rules *\n"
           "custom-secret -bob\n"
           "custom-after *\n"
           "email ops@example.org\n");
    help(long_name, nullptr);
    std::string out = received();
    EXPECT_NE(out.find(numbered_cont(214, str::help_site_commands_head) + "214-   rules\r\n" + numbered(214, str::help_end, "ops@example.org")),
              std::string::npos)
        << out;
}

TEST_F(Builtins, SizeNeedsBinaryType)
{
    // SIZE refuses the ASCII and EBCDIC types and answers for image and local. A leading "/"
    // starts from the site root and finds the same file. A directory is refused as not a plain
    // file.
    write_file("site/file", std::string(1234, 'x'));
    std::filesystem::create_directories(site + "/dir");
    xfer.type = TYPE_A;
    sizecmd("file");
    EXPECT_EQ(received(), numbered(504, str::size_refused_in_type, 'A'));
    xfer.type = TYPE_E;
    sizecmd("file");
    EXPECT_EQ(received(), numbered(504, str::size_refused_in_type, 'E'));
    xfer.type = TYPE_I;
    sizecmd("file");
    EXPECT_EQ(received(), "213 1234\r\n");
    xfer.type = TYPE_L;
    sizecmd("/file");
    EXPECT_EQ(received(), "213 1234\r\n");
    sizecmd("dir");
    EXPECT_EQ(received(), numbered(550, str::not_plain_file, "dir"));
}

TEST_F(Builtins, MdtmIsTheModificationTimeInUtc)
{
    // timegm reads the fields as UTC, so the expected reply holds no matter which local zone the
    // test runs in. tm_mon counts from 0, so 2 is March.
    std::string path = write_file("site/file", "x");
    struct tm t = {};
    t.tm_year = 2021 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 4;
    t.tm_hour = 5;
    t.tm_min = 6;
    t.tm_sec = 7;
    struct utimbuf times = {timegm(&t), timegm(&t)};
    ASSERT_EQ(utime(path.c_str(), &times), 0);
    mdtmcmd("file");
    EXPECT_EQ(received(), "213 20210304050607\r\n");
    mdtmcmd("/file");
    EXPECT_EQ(received(), "213 20210304050607\r\n");
    mdtmcmd(".");
    EXPECT_EQ(received(), numbered(550, str::not_plain_file, "."));
}

// Private, hidden and outside paths are answered as missing ones, by SIZE and MDTM alike.
TEST_F(Builtins, InvisiblePathsDoNotExist)
{
    // privpath limits private to the admins group, hidden_files hides *.secret under pub, and
    // "out" is a link leading outside the site. Each of these paths is then answered with the same
    // ENOENT text as one that really does not exist.
    write_file("site/private/file", "x");
    write_file("site/pub/a.secret", "x");
    write_file("outside/file", "x");
    std::filesystem::create_directory_symlink(dir + "/outside", site + "/out");
    config("privpath " + site + "/private =admins\n"
           "hidden_files " + site + "/pub *.secret\n");
    for (const char* arg : {"missing", "private/file", "pub/a.secret", "out/file", "../outside/file"}) {
        SCOPED_TRACE(arg);
        std::string missing = std::string(arg) + ": " + strerror(ENOENT) + ".";
        mdtmcmd(arg);
        EXPECT_EQ(received(), "550 " + missing + "\r\n");
        sizecmd(arg);
        EXPECT_EQ(received(), "550 " + missing + "\r\n");
    }
    // The same files are seen by those the rules admit.
    qv_strcpy(uf.groups[1], "admins", sizeof(uf.groups[1]));
    sizecmd("private/file");
    EXPECT_EQ(received(), "213 1\r\n");
}

struct addr_case {
    const char* host;        // null: no address
    const char* port;
    const char* port_form;
    const char* epsv_form;
};

// In the PORT form the port is split into two bytes: 5000 = 19*256 + 136. An IPv4-mapped address
// is shown as plain IPv4 with family 1. Neither a real IPv6 address nor a missing address has a
// PORT form: both show all 255s and port 0. The EPSV form gives family 2 and all eight groups
// padded to four digits.
const addr_case addr_cases[] = {
    {"127.0.0.1", "5000", " (127,0,0,1,19,136)", " |1|127.0.0.1|5000|"},
    {"10.1.2.3", "21", " (10,1,2,3,0,21)", " |1|10.1.2.3|21|"},
    {"::ffff:192.0.2.7", "65535", " (192,0,2,7,255,255)", " |1|192.0.2.7|65535|"},
    {"::1", "21", " (255,255,255,255,0,0)", " |2|0000:0000:0000:0000:0000:0000:0000:0001|21|"},
    {nullptr, nullptr, " (255,255,255,255,0,0)", " |2|ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff|0|"},
};

TEST(StatAddrText, PortAndEpsvForms)
{
    for (const auto& c : addr_cases) {
        SCOPED_TRACE(c.host ? c.host : "(none)");
        // Cleared before each case, so the case with no host sees no address left over from the
        // one before.
        memset(&dsettings.data_dest, 0, sizeof(dsettings.data_dest));
        if (c.host) {
            ASSERT_EQ(fill_data_dest(c.host, c.port), 0);
        }
        // Holds the longest form, " |2|", 39 address characters, "|65535|" and the NUL: 51 bytes
        // in all.
        char out[55];
        stat_addr_text(&dsettings.data_dest, 0, out, sizeof(out));
        EXPECT_STREQ(out, c.port_form);
        stat_addr_text(&dsettings.data_dest, 1, out, sizeof(out));
        EXPECT_STREQ(out, c.epsv_form);
    }
    // Cleared again so that later tests start with no data address.
    memset(&dsettings.data_dest, 0, sizeof(dsettings.data_dest));
}

TEST_F(Builtins, StatShowsTheSession)
{
    // The expected STAT text. Without sitename_long the site name is "FTP", and type Image,
    // structure File and mode Stream are fixed here for every call.
    auto status = [](const char* login, const char* data, const char* addr) {
        return numbered_cont(211, str::status_body, "FTP", GetQvVersion(), remote.host, remote.ip, login, "Image", "File",
                             "Stream", data, addr) +
               numbered(211, str::status_end);
    };
    statcmd();
    EXPECT_EQ(received(), status("Logged in as alice", "PORT", " (255,255,255,255,0,0)"));

    // 2049 = 8*256 + 1, which gives the "8,1" at the end of the PORT form.
    ASSERT_EQ(fill_data_dest("10.1.2.3", "2049"), 0);
    statcmd();
    EXPECT_EQ(received(), status("Logged in as alice", "PORT", " (10,1,2,3,8,1)"));

    // In EPRT mode the address is shown in the EPSV form.
    dsettings.datacmdmode = DATACMDMODE_EPRT;
    statcmd();
    EXPECT_EQ(received(), status("Logged in as alice", "EPRT", " |1|10.1.2.3|2049|"));

    // A listener that has not been connected to is no data connection yet.
    dsettings.datacmdmode = DATACMDMODE_PASV;
    statcmd();
    EXPECT_EQ(received(), status("Logged in as alice", "No data connection", ""));

    // Not logged in: askpasswd 1 gives "Waiting for password" and 0 gives "Waiting for user name".
    // sitename_long replaces "FTP".
    sess.logged_in = 0;
    sess.askpasswd = 1;
    config("sitename_long Example\n");
    statcmd();
    std::string out = received();
    // rfind at position 0 checks only that the output starts with the expected body.
    EXPECT_EQ(out.rfind(numbered_cont(211, str::status_body, "Example", GetQvVersion(), remote.host, remote.ip,
                                      "Waiting for password", "Image", "File", "Stream", "No data connection", "")),
              0u)
        << out;
    sess.askpasswd = 0;
    statcmd();
    EXPECT_NE(received().find("Waiting for user name"), std::string::npos);
}

TEST_F(Builtins, CeprAndSscnSwitches)
{
    // With no argument CEPR reports its state. "on" and "OFF" are read without regard to case. An
    // unknown word returns 1 with 504 and leaves cepr_on as it was.
    EXPECT_EQ(ceprcmd(nullptr), 0);
    EXPECT_EQ(received(), numbered(200, str::cepr_state, "disabled"));
    EXPECT_EQ(ceprcmd("on"), 0);
    EXPECT_EQ(dsettings.cepr_on, 1);
    EXPECT_EQ(received(), numbered(200, str::cepr_state, "enabled"));
    EXPECT_EQ(ceprcmd("maybe"), 1);
    EXPECT_EQ(dsettings.cepr_on, 1);
    EXPECT_EQ(received(), numbered(504, str::cepr_usage));
    EXPECT_EQ(ceprcmd("OFF"), 0);
    EXPECT_EQ(received(), numbered(200, str::cepr_state, "disabled"));

    // SSCN on reports CLIENT and off reports SERVER. With no argument it reports the current
    // state, and a bad word gets 504.
    EXPECT_EQ(sscncmd("On"), 0);
    EXPECT_EQ(dsettings.sscn_on, 1);
    EXPECT_EQ(received(), numbered(200, str::sscn_state, "CLIENT"));
    EXPECT_EQ(sscncmd(nullptr), 0);
    EXPECT_EQ(received(), numbered(200, str::sscn_state, "CLIENT"));
    EXPECT_EQ(sscncmd("x"), 1);
    EXPECT_EQ(received(), numbered(504, str::sscn_usage));
    EXPECT_EQ(sscncmd("off"), 0);
    EXPECT_EQ(dsettings.sscn_on, 0);
    EXPECT_EQ(received(), numbered(200, str::sscn_state, "SERVER"));
}

TEST_F(Builtins, ProtectionCommands)
{
    // Only a PBSZ of 0 is accepted; any other size is refused with that size in the reply.
    pbszcmd(0);
    EXPECT_EQ(received(), numbered(200, str::pbsz_zero_set));
    pbszcmd(1024);
    EXPECT_EQ(received(), numbered(504, str::pbsz_refused, 1024));

    char p[] = "p";
    protcmd(p);    // only over a protected control connection
    EXPECT_EQ(dsettings.tls_on_data, 0);
    EXPECT_EQ(received(), "503 PROT P needs a protected control connection: AUTH TLS first.\r\n");
    // Once the control connection counts as protected, the level letters are read without regard
    // to case. An unsupported level is refused with the letter upper-cased.
    sess.tls_on_ctrl = 1;
    protcmd(p);
    EXPECT_EQ(dsettings.tls_on_data, 1);
    EXPECT_EQ(received(), numbered(200, str::prot_private_set));
    char c[] = "C";
    protcmd(c);
    EXPECT_EQ(dsettings.tls_on_data, 0);
    EXPECT_EQ(received(), numbered(200, str::prot_clear_set));
    char s[] = "s";
    protcmd(s);
    EXPECT_EQ(received(), numbered(504, str::prot_level_refused, "S"));

    // An unknown mechanism gets 504 with its name upper-cased. TLS and SSL on a protected control
    // connection both get 534.
    char gss[] = "gssapi";
    authcmd(gss);
    EXPECT_EQ(received(), numbered(504, str::auth_unknown_mechanism, "GSSAPI"));
    sess.tls_on_ctrl = 1;
    char tls[] = "tls";
    authcmd(tls);
    EXPECT_EQ(received(), numbered(534, str::already_protected));
    char ssl[] = "SSL";
    authcmd(ssl);
    EXPECT_EQ(received(), numbered(534, str::already_protected));
}

TEST_F(Builtins, SimultaneousTransferLimits)
{
    // Nobody else is transferring: only a limit of 0 is reached.
    uf.max_sim_down = uf.max_sim_up = -1;
    EXPECT_EQ(check_xfer_limits(0), 1);
    EXPECT_EQ(check_xfer_limits(1), 1);
    EXPECT_EQ(received(), "");

    // A user limit of 0 refuses with the user's own message for the direction asked.
    uf.max_sim_down = 0;
    EXPECT_EQ(check_xfer_limits(0), 0);
    EXPECT_EQ(received(), numbered(553, str::user_download_limit));
    uf.max_sim_up = 0;
    EXPECT_EQ(check_xfer_limits(1), 0);
    EXPECT_EQ(received(), numbered(553, str::user_upload_limit));

    // With user limits of 5, setting both site totals to 0 moves the refusal to the site's
    // messages.
    uf.max_sim_down = uf.max_sim_up = 5;
    total_sim_downloads = total_sim_uploads = 0;
    EXPECT_EQ(check_xfer_limits(0), 0);
    EXPECT_EQ(received(), numbered(553, str::site_download_limit));
    EXPECT_EQ(check_xfer_limits(1), 0);
    EXPECT_EQ(received(), numbered(553, str::site_upload_limit));

    qv_strcpy(uf.flags, "4", sizeof(uf.flags));   // exempt from the site's limits
    EXPECT_EQ(check_xfer_limits(0), 1);
    EXPECT_EQ(check_xfer_limits(1), 1);
    EXPECT_EQ(received(), "");
}

TEST_F(Builtins, QuitSaysGoodbye)
{
    // quitcmd ends the process, so EXPECT_EXIT runs it in a child. The child's reply reaches peer
    // through the socket they share.
    sess.logged_in = 0;
    EXPECT_EXIT(quitcmd(), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(received(), numbered(221, str::goodbye));
    // The end follows at once: the logout shut the socket down, though this
    // process still holds the daemon's end.
    char more;
    EXPECT_EQ(recv(peer, &more, 1, MSG_DONTWAIT), 0);

    // Logged in: the first goodbye message the user's rule admits, then an empty 221.
    reconnect();
    sess.logged_in = 1;
    std::string other = write_file("other.bye", "not for alice\n");
    std::string bye = write_file("alice.bye", "See you.\nBye!\n");
    // The first goodbye_msg whose rule admits alice is sent. The "-bob" file is skipped, and each
    // line of the chosen file becomes a "221-" line, followed by an empty final 221.
    config("goodbye_msg " + other + " -bob\n"
           "goodbye_msg " + bye + " *\n");
    EXPECT_EXIT(quitcmd(), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(received(), "221- See you.\r\n221- Bye!\r\n221 \r\n");

    // No message for the user: still one goodbye.
    reconnect();
    // When no message admits the user, the standard goodbye is sent instead.
    config("goodbye_msg " + other + " -bob\n");
    EXPECT_EXIT(quitcmd(), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(received(), numbered(221, str::goodbye));
}

} // namespace
