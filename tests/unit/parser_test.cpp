// The command reader and grammar over a whole session: lines go in on a
// socketpair, the session runs in a child process (the end of input logs
// out, which exits), and the test reads every byte the client would see.
// Sessions here start logged in, which no client can reach before login
// exists; the program has no way to do this.
#include "control_session.h"
#include "strings_compiler.h"

#include "base/config.h"
#include "base/conn.h"
#include "base/ending.h"
#include "base/reply.h"
#include "base/settings.h"
#include "base/state.h"
#include "core/state.h"
#include "core/timers.h"
#include "protocol/lexer.h"
#include "protocol/signals.h"
#include "protocol/state.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace std::literals;

namespace {

// Compiled from a small source so each reply shows which string it is.
const std::pair<str::id, const char*> strings_source[] = {
    {str::command_not_understood, "?%s"},
    {str::done, "done"},
    {str::not_logged_in, "login first"},
    {str::command_done, "%s ok"},
    {str::type_set, "type %c"},
    {str::goodbye, "bye"},
    {str::type_a_format_refused, "no form"},
    {str::ebcdic_refused, "no ebcdic"},
    {str::type_l8_accepted, "local"},
    {str::byte_size_refused, "bad size"},
    {str::stru_file_accepted, "file"},
    {str::stru_refused, "no stru"},
    {str::mode_stream_accepted, "stream"},
    {str::mode_refused, "no mode"},
    {str::allo_ignored, "allo"},
    {str::restart_position_set, "rest %llu"},
    {str::rnto_without_rnfr, "no rnfr"},
    {str::chmod_bad_mode, "bad mode"},
    {str::idle_limit_out_of_range, "idle max %d"},
    {str::idle_limit_set, "idle %d"},
    {str::command_not_supported, "no %s"},
    {str::not_implemented, "%s unbuilt"},
    {str::permission_denied, "denied"},
    {str::command_refused, "script said no"},
    {str::config_unreadable, "no config %s"},
    {str::epsv_all_accepted, "epsv all"},
    {str::refused_after_epsv_all, "%s after all"},
    {str::eprt_bad_argument, "eprt near %c"},
    {str::network_protocol_not_supported, "use %s"},
    {str::eprt_port_out_of_range, "port %d"},
    {str::eprt_bad_ipv6_address, "bad v6"},
    {str::data_address_invalid, "%s bad address"},
    {str::data_port_privileged, "%s low port"},
};

std::string strings_bytes()
{
    std::vector<strings_record> records;
    for (const auto& [id, text] : strings_source)
        records.push_back({static_cast<uint32_t>(id), {text}, 0, 0});
    return encode_strings(records);
}

struct session {
    std::string out;
    int status;
};

// Everyone may use the SITE commands of the "-misc" keyword; a test adds its
// own lines. The strings and the configuration live in a directory of the
// session's, removed after it. setup, when given, runs in the session's
// process before the first command.
session run_session(const std::string& input, int login, const std::string& extra_config = "",
                    const std::function<void()>& setup = nullptr)
{
    char tmpl[] = "/tmp/qvparser.XXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string strings = dir + "/qvstrings.bin";
    const std::string config = dir + "/qorvex.conf";
    std::ofstream(strings, std::ios::binary) << strings_bytes();
    std::ofstream(config, std::ios::binary) << "-misc *\n" << extra_config;
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(sv[1]);
        attach_control_connection(sv[0], sv[0]);
        if (load_strings(strings) != 0 || !readacl(config.c_str()))
            _exit(99);
        sess.logged_in = login;
        read_cscripts();
        if (setup)
            setup();
        command_loop();
    }
    close(sv[0]);
    EXPECT_EQ(write(sv[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    shutdown(sv[1], SHUT_WR);
    session s;
    char buf[4096];
    ssize_t n;
    while ((n = read(sv[1], buf, sizeof(buf))) > 0)
        s.out.append(buf, static_cast<size_t>(n));
    close(sv[1]);
    waitpid(pid, &s.status, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return s;
}

struct exchange {
    std::string_view lines;         // may hold NULs
    int logged_in;
    const char* replies;
};

const exchange exchanges[] = {
    // Arguments and their lexer states.
    {"TYPE A\r\nTYPE A N\r\nTYPE A T\r\nTYPE E\r\nTYPE I\r\n", 0,
     "200 type A\r\n200 type A\r\n504 no form\r\n504 no ebcdic\r\n200 type I\r\n"},
    {"TYPE L 8\r\nTYPE L8\r\nTYPE L 7\r\ntype i\r\n", 0, "200 local\r\n200 local\r\n504 bad size\r\n200 type I\r\n"},
    // A byte size that only agrees with 8 in its low bits is not 8.
    {"TYPE L 65544\r\nTYPE L65544\r\n", 0, "504 bad size\r\n504 bad size\r\n"},
    {"STRU F\r\nSTRU R\r\nMODE S\r\nMODE B\r\n", 0, "200 file\r\n504 no stru\r\n200 stream\r\n502 no mode\r\n"},
    {"ALLO 5\r\nALLO 5 R 3\r\n", 0, "202 allo\r\n202 allo\r\n"},
    {"TYPE X\r\nNOOP\r\n", 0, "530 login first\r\n200 NOOP ok\r\n"},
    {"TYPE X\r\nNOOP\r\n", 1, "500 ?TYPE X\r\n200 NOOP ok\r\n"},
    {"QUIT \r\nNOOP\r\n", 1, "500 ?QUIT \r\n200 NOOP ok\r\n"},
    {"\r\n NOOP\r\n", 1, "500 ?\r\n500 ? NOOP\r\n"},
    {"ACCT x\r\nNOOP\r\n", 1, "502 ACCT unbuilt\r\n200 NOOP ok\r\n"},
    // Commands that need a login, once each.
    {"STOU f\r\nSTOU f\r\n", 0, "530 login first\r\n530 login first\r\n"},
    {"STOU f\r\n", 1, "504 no STOU\r\n"},
    {"CWD \r\n", 1, "500 ?CWD \r\n"},
    {"SITE  WHO\r\nNOOP\r\n", 1, "500 ?SITE  WHO\r\n200 NOOP ok\r\n"},
    {"SITE XYZZY\r\n", 0, "530 login first\r\n"},
    {"SITE XYZZY\r\n", 1, "500 ?SITE XYZZY\r\n"},
    {"SITE CHMOD abc file\r\n", 1, "500 ?SITE CHMOD abc file\r\n"},
    // A NUL ends what the lexer sees of the line: the rest is not understood.
    {"SITE WHO\0\r\nNOOP\r\n"sv, 1, "500 ?SITE WHO\r\n200 NOOP ok\r\n"},
    {"SITE WHO\0\r\nNOOP\r\n"sv, 0, "530 login first\r\n200 NOOP ok\r\n"},
    {"SITE\0 WHO\r\n"sv, 1, "500 ?SITE\r\n"},
    {"SITE \0WHO\r\n"sv, 1, "500 ?SITE \r\n"},
    {"SITE IDLE\0 5\r\n"sv, 1, "500 ?SITE IDLE\r\n"},
    {"SITE CHMOD 7\0\r\n"sv, 1, "500 ?SITE CHMOD 7\r\n"},
    {"HELP x\0\r\n"sv, 1, "500 ?HELP x\r\n"},
    {"TYPE\0 A\r\n"sv, 0, "530 login first\r\n"},
    // So does the end of input inside a SITE word.
    {"SITE WHO", 1, "500 ?SITE WHO\r\n"},
    {"SITE WHO", 0, "530 login first\r\n"},
    {"SITE IDLE 0\r\n", 1, "501 idle max 7200\r\n"},
    {"site idle 100\r\n", 1, "200 idle 100\r\n"},
    // Each SITE word's form refuses the lines that do not fit it: an argument
    // after a word that takes none, none after one that needs it, text where
    // a number belongs, a number without its path.
    {"SITE VERS x\r\nSITE GROUPS x\r\nSITE EMULATE\r\nSITE IDLE x\r\nSITE IDLE 5 6\r\nSITE CHMOD 755\r\n", 1,
     "500 ?SITE VERS x\r\n500 ?SITE GROUPS x\r\n500 ?SITE EMULATE\r\n500 ?SITE IDLE x\r\n500 ?SITE IDLE 5 6\r\n"
     "500 ?SITE CHMOD 755\r\n"},
    // A number is the whole run of digits, however many leading zeros it has.
    {"SITE IDLE 0000000000000000000000000000000000000300\r\n", 1, "200 idle 300\r\n"},
    // Data addresses: every refusal of PORT and EPRT, and what EPSV ALL shuts.
    {"PORT 127,0,0,1,8,1\r\nEPRT |1|127.0.0.1|2049|\r\nEPRT !2!::1!2049!\r\n", 1,
     "200 PORT ok\r\n200 EPRT ok\r\n200 EPRT ok\r\n"},
    {"PORT 127,0,0,256,8,1\r\nPORT 127,0,0,1,256,1\r\nPORT 127,0,0,1,3,255\r\nPORT 127,0,0,1,0,21\r\n", 1,
     "501 PORT bad address\r\n501 PORT bad address\r\n501 PORT low port\r\n501 PORT low port\r\n"},
    {"EPRT |3|1.2.3.4|2049|\r\nEPRT |2|1.2.3.4|2049|\r\nEPRT |1|1.2.3.4|0|\r\nEPRT |1|1.2.3.4|65536|\r\n", 1,
     "522 use 1,2\r\n501 bad v6\r\n501 port 0\r\n501 port 65536\r\n"},
    {"EPRT |1,1.2.3.4|2049|\r\nEPRT |1|1.2.3.4,2049|\r\nEPRT |1|1.2.3.4|2049,\r\nEPRT |1|1.2.3.4|2049|x\r\n", 1,
     "501 eprt near ,\r\n501 eprt near ,\r\n501 eprt near ,\r\n501 eprt near x\r\n"},
    {"EPRT |1|1.2.3.4\r\nEPRT !1!1.2.3.4!2049\r\n", 1, "501 eprt near |\r\n501 eprt near !\r\n"},
    {"EPRT |1|1.2.3.999|2049|\r\nEPRT |1|1.2.3.4|1023|\r\nEPRT |1||2049|\r\n", 1,
     "501 EPRT bad address\r\n501 EPRT low port\r\n501 EPRT bad address\r\n"},
    {"EPSV ALL\r\nPORT 127,0,0,1,8,1\r\nEPRT |1|127.0.0.1|2049|\r\nPASV\r\nCPSV\r\nEPSV x\r\n", 1,
     "200 epsv all\r\n503 PORT after all\r\n503 EPRT after all\r\n503 PASV after all\r\n"
     "503 CPSV after all\r\n522 use 1,2\r\n"},
    // Only a line that parses is told that EPSV ALL shut its command.
    {"EPSV ALL\r\nPASV x\r\nPORT 1,2\r\nEPRT\r\n", 1, "200 epsv all\r\n500 ?PASV x\r\n500 ?PORT 1,2\r\n500 ?EPRT\r\n"},
    // RNTO needs an RNFR right before it.
    {"RNTO b\r\n", 1, "503 no rnfr\r\n"},
    {"QUIT\r\n", 0, "221 bye\r\n"},
};

TEST(Parser, Exchanges)
{
    for (const auto& e : exchanges) {
        SCOPED_TRACE(std::string(e.lines) + (e.logged_in ? " (logged in)" : ""));
        session s = run_session(std::string(e.lines), e.logged_in);
        EXPECT_EQ(s.out, e.replies);
        ASSERT_TRUE(WIFEXITED(s.status));
        EXPECT_EQ(WEXITSTATUS(s.status), 0);
    }
}

TEST(Parser, LongLineEndsTheSession)
{
    std::string ok(1021, 'X');
    session s = run_session(ok + "\nNOOP\r\n", 0);
    EXPECT_EQ(s.out, "530 login first\r\n200 NOOP ok\r\n");
    std::string too_long(1022, 'X');
    s = run_session(too_long + "\nNOOP\r\n", 0);
    EXPECT_EQ(s.out, "502 Command line too long. Logging out...\r\n");
    EXPECT_EQ(WEXITSTATUS(s.status), 0);
}

TEST(Parser, TelnetOptionsAreAnswered)
{
    session s = run_session(std::string("\xff\xfb\x01\xff\xfd\x01NO\xff\xf4OP\r\n", 14), 0);
    EXPECT_EQ(s.out, std::string("\xff\xfe\x01\xff\xfc\x01", 6) + "200 NOOP ok\r\n");
}

TEST(Parser, RestKeepsItsOffsetOnlyUntilTheNextCommand)
{
    session s = run_session("REST 100\r\nREST 10x\r\n", 0);
    EXPECT_EQ(s.out.substr(0, 13), "350 rest 100\r");
    EXPECT_EQ(s.out.substr(s.out.find('\n') + 1, 4), "501 ");
}

// A shell script in a temporary file, for the command scripts.
std::string script(const std::string& body)
{
    char tmpl[] = "/tmp/qvscript.XXXXXX";
    int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    std::string text = "#!/bin/sh\n" + body + "\n";
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    chmod(tmpl, 0755);
    return tmpl;
}

TEST(Parser, PreCommandScriptDecides)
{
    struct pre_case { const char* body; const char* replies; };
    const pre_case cases[] = {
        // A failing script's last line is the final reply; the command does not run.
        // The text starts at the line's fourth character, so the blank after the code stays.
        {"echo '550 not now'; exit 1", "550  not now\r\n"},
        {"echo '250 first'; echo '550 not now'; exit 1", "250-  first\r\n550  not now\r\n"},
        {"exit 3", "500 script said no\r\n"},
        // A script that agrees has its lines sent as continued lines first.
        {"echo '550 fyi'; exit 0", "550-  fyi\r\n200 NOOP ok\r\n"},
        {"exit 0", "200 NOOP ok\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        std::string path = script(c.body);
        session s = run_session("NOOP\r\n", 1, "cscript NOOP pre " + path + "\n");
        EXPECT_EQ(s.out, c.replies);
        unlink(path.c_str());
    }
}

TEST(Parser, CommandScriptsSeeTheLineUserAndGroup)
{
    char out[] = "/tmp/qvscriptout.XXXXXX";
    int fd = mkstemp(out);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string pre = script(std::string("echo \"pre:$1:$2:$3\" >> ") + out);
    std::string post = script(std::string("echo \"post:$1\" >> ") + out);
    session s = run_session("NOOP\r\nsite passwd secret\r\nSTOU x\r\nNOOP\r\n", 1,
                            "cscript NOOP pre " + pre + "\ncscript SITE[:space:]PASSWD pre " + pre +
                                "\ncscript NOOP post " + post + "\n");
    FILE* f = fopen(out, "r");
    ASSERT_NE(f, nullptr);
    std::string seen;
    char line[256];
    while (fgets(line, sizeof(line), f))
        seen += line;
    fclose(f);
    // The post-command script of a NOOP runs when the next line is read (the
    // last one at the end of input); a refused STOU gets none; a password
    // never reaches a script.
    EXPECT_EQ(seen, "pre:NOOP::\npost:NOOP\npre:SITE PASSWD password::\npre:NOOP::\npost:NOOP\n");
    for (const std::string& p : {pre, post, std::string(out)})
        unlink(p.c_str());
}

TEST(Parser, SiteAliasChecksItsOwnKeyword)
{
    const char* config = "site_cmd TOP is WKUP\n-stats *\n";
    // The list itself is empty: the session's site has no user files.
    session s = run_session("SITE TOP 10\r\n", 1, std::string(config) + "custom-top *\n");
    EXPECT_EQ(s.out, "200 done\r\n");
    s = run_session("SITE TOP 10\r\nNOOP\r\n", 1, std::string(config) + "custom-top !*\n");
    EXPECT_EQ(s.out, "200 denied\r\n200 NOOP ok\r\n");
}

// The logout at the end of input answers with the seconds left on the
// idle alarm.
[[noreturn]] void reply_alarm_left(int status)
{
    reply(299, "alarm %u", alarm(0));
    _exit(status);
}

struct limit_case {
    const char* lines;
    int logged_in;
    const char* config;
    int restarted;
};

const limit_case limit_cases[] = {
    // Before login the limit counts from the greeting: nothing extends it.
    {"NOOP\r\n", 0, "", 0},
    {"XYZZY\r\n", 0, "", 0},
    // After login a command restarts the idle time, unless it is not
    // understood or only keeps the client awake.
    {"NOOP\r\n", 1, "", 1},
    {"XYZZY\r\n", 1, "", 0},
    {"NOOP\r\n", 1, "idle_commands NOOP*\n", 0},
};

// The idle limit is 100 seconds and 50 are left when the line comes in.
TEST(Parser, CommandsBeforeLoginDoNotExtendTheLimit)
{
    for (const auto& c : limit_cases) {
        SCOPED_TRACE(std::string(c.lines) + (c.logged_in ? " (logged in)" : ""));
        session s = run_session(c.lines, c.logged_in, c.config, [] {
            install_toolong();
            idle_timeout = 100;
            alarm(50);
            set_logout_routine(reply_alarm_left);
        });
        size_t at = s.out.rfind("299 alarm ");
        ASSERT_NE(at, std::string::npos) << s.out;
        unsigned left = static_cast<unsigned>(std::stoul(s.out.substr(at + 10)));
        if (c.restarted)
            EXPECT_GT(left, 90u);
        else
            EXPECT_LE(left, 50u);
    }
}

// A pre-command script sends the session SIGHUP while its SITE IDLE runs:
// the command finishes under the configuration it started with, and the
// reload comes before the next one. The file reloaded lacks the rule that
// lets everyone use SITE IDLE, or is missing, which keeps the rule.
TEST(Parser, ReloadWaitsForTheNextCommand)
{
    char tmpl[] = "/tmp/qvreload.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string reloaded = dir + "/reloaded.conf";
    const std::string hup = script("kill -HUP $PPID");
    struct reload_case {
        const char* name;
        bool readable;
        std::string replies;
        int status;
    };
    const reload_case cases[] = {
        {"readable", true, "200 idle 100\r\n200 denied\r\n", 0},
        // A file that cannot be read leaves the configuration in force.
        {"missing", false, "200 idle 100\r\n200 idle 100\r\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(reloaded);
        if (c.readable)
            std::ofstream(reloaded) << "# SITE IDLE for nobody\n";
        session s = run_session("SITE IDLE 100\r\nSITE IDLE 100\r\n", 1,
                                "reload_config " + reloaded + "\ncscript SITE pre " + hup + "\n",
                                [] { install_signal_handlers(); });
        EXPECT_EQ(s.out, c.replies);
        ASSERT_TRUE(WIFEXITED(s.status));
        EXPECT_EQ(WEXITSTATUS(s.status), c.status);
    }
    unlink(hup.c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
