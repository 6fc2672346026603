// libFuzzer target: raw control-connection bytes through the daemon's own
// line reader, lexer and grammar, in-process. The first byte chooses the
// session (bit 0: logged in, bit 1: debug log); the rest is what the client sent.
// The ends of a connection are replaced here so that they come back to the
// harness instead of ending the process; everything else is the daemon's code.
#include "accounts/rights.h"
#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/config.h"
#include "base/conn.h"
#include "base/ending.h"
#include "base/reply.h"
#include "base/state.h"
#include "core/state.h"
#include "files/dataaddr.h"
#include "files/pump.h"
#include "protocol/builtins.h"
#include "protocol/lexer.h"
#include "protocol/login.h"
#include "protocol/state.h"
#include "site/messages.h"

#include <sanitizer/allocator_interface.h>
#include <sanitizer/lsan_interface.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

// Every end of a session is thrown to the harness's frame. The daemon's own
// frames are unwound on the way, so what they own is released as the end of
// the process would have released it.
struct session_ended {};
// Set when a session ended inside a line, where the lexer keeps its place.
static int ended_mid_line;

// In the daemon the process ends with the session, so what the parser's
// frames hold then (the argument of an AUTH whose handshake failed, say) is
// no leak. Every heap block those frames point at is marked so for
// LeakSanitizer, as if it scanned the frames of a process stopped there: a
// leaked block that a stale slot of the value stack still points at goes
// unseen in that input, and is found in one where a later command reuses
// the slot.
static const void* session_frames_top;   // the harness's frame; null: keep nothing

// Reads stack memory that the sanitizer keeps poisoned between locals.
__attribute__((no_sanitize("address"))) static void keep_frames_reachable()
{
    auto p = static_cast<void* const volatile*>(__builtin_frame_address(0));
    auto end = static_cast<void* const volatile*>(session_frames_top);
    for (; p < end; ++p) {
        void* block = *p;
        if (__sanitizer_get_ownership(block))
            __lsan_ignore_object(block);
    }
}

// --- the process ends of the daemon, replaced ---

void dologout(int)
{
    keep_frames_reachable();
    throw session_ended{};
}

void fatal(const char*)
{
    keep_frames_reachable();
    ended_mid_line = 1;
    throw session_ended{};
}

// No input may break an invariant: every report is a finding.
void my_assert_fail(const char* expr, const char* file, int line, const char* func)
{
    fprintf(stderr, "lexer_fuzz: ASSERT: (%s) in file %s line %d inside function %s\n", expr, file,
            line, func);
    abort();
}

void install_signal_handlers() {}

// --- the harness ---

// A few lines that lead the lexer and the grammar into their lookups:
// aliases of SITE words, idle patterns, the feature switch, access rules.
// No rule grants a command that changes files (MKD, DELE, RNFR, STOR, SITE
// CHMOD and the like): the logged-in half runs in the real file system, as
// root, and those are refused before they touch anything.
static const char config_text[] =
    "sitename_long FUZZ\n"
    "email fuzz@localhost\n"
    "show_extension_utf8 yes\n"
    "idle_commands NOOP* STAT*\n"
    "site_cmd TOP is WKUP\n"
    "site_cmd NEWPASS is PASSWD\n"
    "site_cmd LOCKED is WHO\n"
    "custom-top *\n"
    "custom-newpass *\n"
    "custom-locked !*\n"
    "-help *\n";

static void die(const char* what)
{
    perror(what);
    abort();
}

static void load_site()
{
    char path[] = "/tmp/lexer_fuzz.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        die("mkstemp");
    if (write(fd, config_text, sizeof(config_text) - 1) != static_cast<ssize_t>(sizeof(config_text) - 1))
        die("write config");
    close(fd);
    int ok = readacl(path);
    unlink(path);
    if (!ok)
        die("readacl");
    if (read_stringfile(QVFUZZ_STRINGS) != 0)
        die(QVFUZZ_STRINGS);
    init_user(&uf);
    init_user(&ug);
    // Log lines are formatted but go nowhere: the logs directory does not exist.
    snprintf(datapath, sizeof(datapath), "/nonexistent-lexer-fuzz");
    logging_initialized = 1;
    // The TLS handshake insists on descriptors 0 and 1, as the super-server
    // hands them over: 0 becomes each session's input, 1 swallows the replies.
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd < 0 || dup2(null_fd, 1) < 0)
        die("/dev/null");
    close(null_fd);
}

// The client's bytes wait on a socket pair whose writing end is closed, so
// the session reads them and then the end of input.
static void open_session(const uint8_t* data, size_t size)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0)
        die("socketpair");
    // Beyond the socket's buffer the write would block; libFuzzer's inputs
    // are far shorter unless -max_len says otherwise.
    if (size > 65536)
        size = 65536;
    while (size > 0) {
        ssize_t n = write(sv[1], data, size);
        if (n <= 0)
            die("write input");
        data += n;
        size -= static_cast<size_t>(n);
    }
    close(sv[1]);
    // Descriptor 0 was closed by the last session, so it may be sv[0] itself.
    if (sv[0] != 0) {
        if (dup2(sv[0], 0) < 0)
            die("dup2");
        close(sv[0]);
    }
    qv_attach_ctrl_conn();
    qv_activate_buffer(&ctrl_conn, 1);
}

// The directory the fuzzer started in. A logged-in session's CWD moves the
// process, and libFuzzer writes new inputs and crash files to paths that may
// be relative to where it started.
static int start_dir = -1;

static void close_session()
{
    qv_detatch_ctrl();
    close(0);
    if (fchdir(start_dir) != 0)
        die("fchdir");
}

// Per-session state, as a new connection starts it: whatever one input
// leaves behind (failed logins, above all, whose count makes each PASS wait
// a second longer) would change what the next one does, and how fast.
static void reset_state(int flags)
{
    reset_session_record();
    reset_debug_log_share();
    sess.logged_in = flags & 1;
    debug = (flags >> 1) & 1;
    userid = 0;
    idle_timeout = 0;            // no idle alarm: sessions end at their input's end
    yyerrorcalled = 0;
    commandret = 0;
    reset_transfer_record();
    free(fromname);
    fromname = nullptr;
    reset_data_settings();
    usecolor = 0;
    color_mode = 0;
    dolreplies = 1;
    use_dir_size = 0;
    maxtimeout = 7200;
    logging_out = 0;
    connection_lost = 0;
    connection_timeout = 0;
}

// The session's alarm is the daemon's (the idle timer); libFuzzer's own
// timer waits while a session runs and a CPU-time limit stands in for it.
static struct sigaction fuzzer_alarm_action;
static struct itimerval fuzzer_alarm_timer;

static void hang(int)
{
    static const char msg[] = "lexer_fuzz: one input ran for 10 s of CPU time\n";
    (void) write(2, msg, sizeof(msg) - 1);   // the report follows from abort()
    abort();
}

static void enter_session()
{
    struct itimerval off {};
    setitimer(ITIMER_REAL, &off, &fuzzer_alarm_timer);
    sigaction(SIGALRM, nullptr, &fuzzer_alarm_action);
    struct sigaction sa {};
    sa.sa_handler = hang;
    sigaction(SIGVTALRM, &sa, nullptr);
    struct itimerval limit {};
    limit.it_value.tv_sec = 10;
    setitimer(ITIMER_VIRTUAL, &limit, nullptr);
}

static void leave_session()
{
    struct itimerval off {};
    setitimer(ITIMER_VIRTUAL, &off, nullptr);
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &fuzzer_alarm_action, nullptr);
    setitimer(ITIMER_REAL, &fuzzer_alarm_timer, nullptr);
}

// After a session that ended inside a line: with cbuf made of line ends and
// no input, every lexer state reaches a line end or an error, and the next
// line read ends the session at the start of a command.
static void settle_lexer()
{
    memset(cbuf, '\n', sizeof(cbuf) - 1);
    cbuf[sizeof(cbuf) - 1] = '\0';
    reset_state(0);
    session_frames_top = nullptr;
    open_session(nullptr, 0);
    enter_session();
    ended_mid_line = 0;
    try {
        for (;;) {
            try {
                (void) yylex();
            } catch (const line_rejected&) {
            }
        }
    } catch (const session_ended&) {
    }
    leave_session();
    close_session();
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The hooks the daemon installs at start-up, but the logout, replaced above.
    message_shower = show_message;
    popen_environ_loader = load_environ;
    start_dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (start_dir < 0)
        die("the starting directory");
    load_site();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    reset_state(data[0]);
    session_frames_top = __builtin_frame_address(0);
    open_session(data + 1, size - 1);
    enter_session();
    ended_mid_line = 0;
    // The command loop of the daemon, until the session ends.
    try {
        command_loop();
    } catch (const session_ended&) {
    }
    leave_session();
    close_session();
    if (ended_mid_line)
        settle_lexer();
    return 0;
}
