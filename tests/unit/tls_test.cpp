// TLS over the connection records, in-process: each test puts a socketpair
// between the daemon's code and a peer thread that plays the FTP client with
// its own TLS session. Data handshakes on both sides with session reuse, the
// control handshake and its time limit, failure texts, I/O under a storm of
// interrupting signals, a client that stops reading, and input held inside
// the TLS layer.
#include "child_process.h"
#include "control_session.h"
#include "test_peer.h"

#include "base/config.h"
#include "base/conn.h"
#include "base/reply.h"
#include "base/state.h"
#include "base/tls.h"
#include "core/state.h"
#include "core/timers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string test_dir;
std::string cert_path;
std::string key_path;

void write_certificate()
{
    write_certificate_to(cert_path, key_path);
}

// What qv_write_all sent on the data connection, or -1 when it failed.
long write_all(const void* buf, size_t len)
{
    size_t sent;
    return qv_write_all(&data_conn, buf, len, &sent) == 0 ? static_cast<long>(sent) : -1;
}

SSL_CTX* peer_ctx(bool server, int max_version = 0)
{
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (server) {
        SSL_CTX_use_certificate_file(ctx, cert_path.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx, key_path.c_str(), SSL_FILETYPE_PEM);
    }
    if (max_version)
        SSL_CTX_set_max_proto_version(ctx, max_version);
    return ctx;
}

// Writes all of buf through the peer's session.
bool peer_write(SSL* ssl, const void* buf, int len)
{
    auto p = static_cast<const char*>(buf);
    while (len > 0) {
        int n = SSL_write(ssl, p, len);
        if (n <= 0)
            return false;
        p += n;
        len -= n;
    }
    return true;
}

bool peer_read_exact(SSL* ssl, void* buf, int len)
{
    auto p = static_cast<char*>(buf);
    while (len > 0) {
        int n = SSL_read(ssl, p, len);
        if (n <= 0)
            return false;
        p += n;
        len -= n;
    }
    return true;
}

// The daemon's code ends the process through dologout on an assertion
// report, with an exit status that would pass for success: inside a test,
// any exit is a failure.
std::atomic<bool> test_running{false};
void fail_on_exit()
{
    if (test_running) {
        fprintf(stderr, "the process ended inside a test (an assertion report?)\n");
        _exit(3);
    }
}

class Tls : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static bool registered = false;
        if (!registered)
            registered = atexit(fail_on_exit) == 0;
        char tmpl[] = "/tmp/qvtls.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        test_dir = tmpl;
        cert_path = test_dir + "/cert.pem";
        key_path = test_dir + "/key.pem";
        write_certificate();
        // The clients here hold no control connection's session to resume.
        std::ofstream(test_dir + "/qorvex.conf") << "CERT_FILE " << cert_path << "\nKEY_FILE " << key_path
                                                 << "\nTLS_ALLOW_UNRESUMED_DATA 1\n";
        cleanup_acl();
        ASSERT_EQ(readacl((test_dir + "/qorvex.conf").c_str()), 1);
        ASSERT_EQ(tls_set_config(nullptr), 0);
        ASSERT_EQ(seed_PRNG(), 0);
        ASSERT_EQ(tls_init(), 0);
        cleanup_acl();
    }

    static void TearDownTestSuite()
    {
        tls_cleanup();
        std::error_code ec;
        std::filesystem::remove_all(test_dir, ec);
    }

    void SetUp() override
    {
        test_running = true;
    }

    void TearDown() override
    {
        test_running = false;
        if (data_conn_status != DATA_CONN_STATUS_EMPTY)
            qv_close_data();
        if (peer_fd >= 0)
            close(peer_fd);
        peer_fd = -1;
    }

    // A data connection of the given direction; the peer keeps the other end.
    void attach_data(data_conn_direction_t direction, int sndbuf = 0)
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        if (sndbuf) {
            for (int fd : sv)
                setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
        }
        qv_attach_data_conn(sv[0], direction);
        peer_fd = sv[1];
    }

    int peer_fd = -1;
};

// --- data handshakes ---

struct accept_case {
    data_conn_direction_t direction;
    SSL_CTX** ctx;              // the context the session must come from
    bool ticket;                // whether the peer receives a session ticket
};

const accept_case accept_cases[] = {
    {DATA_CONN_DIRECTION_LIST, &ssl_dirlist_ctx, true},
    {DATA_CONN_DIRECTION_DOWNLOAD, &ssl_data_ctx, true},
    {DATA_CONN_DIRECTION_UPLOAD, &ssl_data_ctx, false},
};

std::atomic<int> tickets_seen;
int count_ticket(SSL*, SSL_SESSION*)
{
    ++tickets_seen;
    return 0;
}

TEST_F(Tls, ServerSideDataHandshakeByDirection)
{
    for (const auto& c : accept_cases) {
        SCOPED_TRACE(static_cast<int>(c.direction));
        attach_data(c.direction);
        tickets_seen = 0;
        bool peer_ok = false;
        std::string got;
        std::thread peer = start_peer([&] {
            SSL_CTX* ctx = peer_ctx(false);
            SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT);
            SSL_CTX_sess_set_new_cb(ctx, count_ticket);
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, peer_fd);
            char buf[6] = {};
            // Tickets of TLS 1.3 arrive after the handshake, before the data.
            peer_ok = SSL_connect(ssl) == 1 && peer_read_exact(ssl, buf, 5) && peer_write(ssl, "world", 5);
            got = buf;
            SSL_free(ssl);
            SSL_CTX_free(ctx);
        });
        char errbuf[4096] = "";
        EXPECT_EQ(tls_accept_data(errbuf, sizeof(errbuf)), 0) << errbuf;
        ASSERT_NE(data_conn.ssl, nullptr);
        EXPECT_EQ(SSL_get_SSL_CTX(data_conn.ssl), *c.ctx);
        EXPECT_EQ(write_all("hello", 5), 5);
        char buf[6] = {};
        EXPECT_EQ(qv_read(&data_conn, buf, 5), 5);
        peer.join();
        EXPECT_TRUE(peer_ok);
        EXPECT_EQ(got, "hello");
        EXPECT_STREQ(buf, "world");
        EXPECT_EQ(tickets_seen > 0, c.ticket);
        // The client shows no certificate.
        EXPECT_EQ(tls_get_subject_name(data_conn.ssl), nullptr);
        // A second handshake on the same connection is refused, not run.
        EXPECT_EQ(tls_accept_data(errbuf, sizeof(errbuf)), 1);
        EXPECT_STREQ(errbuf, "Already TLS connected!");
        qv_close_data();
        close(peer_fd);
        peer_fd = -1;
    }
}

// The daemon as the TLS client, twice in a row against one server: the second
// connection offers the session kept from the first. Sessions the daemon
// served are not kept for this.
TEST_F(Tls, ClientSideDataHandshakeResumesTheKeptSession)
{
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version);
        // A server-side handshake first: its sessions are the library's.
        attach_data(DATA_CONN_DIRECTION_DOWNLOAD);
        std::thread client = start_peer([&] {
            SSL_CTX* ctx = peer_ctx(false);
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, peer_fd);
            char b;
            if (SSL_connect(ssl) == 1)
                SSL_read(ssl, &b, 1);
            SSL_free(ssl);
            SSL_CTX_free(ctx);
        });
        char errbuf[4096] = "";
        ASSERT_EQ(tls_accept_data(errbuf, sizeof(errbuf)), 0) << errbuf;
        EXPECT_EQ(write_all("x", 1), 1);
        client.join();
        qv_close_data();
        close(peer_fd);
        peer_fd = -1;

        SSL_CTX* server_ctx = peer_ctx(true, version);
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            attach_data(DATA_CONN_DIRECTION_DOWNLOAD);
            bool peer_ok = false;
            std::thread server = start_peer([&] {
                SSL* ssl = SSL_new(server_ctx);
                SSL_set_fd(ssl, peer_fd);
                char b;
                peer_ok = SSL_accept(ssl) == 1 && peer_write(ssl, "data", 4) && SSL_read(ssl, &b, 1) <= 0;
                SSL_free(ssl);
            });
            ASSERT_EQ(tls_connect_data(errbuf, sizeof(errbuf)), 0) << errbuf;
            EXPECT_EQ(SSL_session_reused(data_conn.ssl), round == 1 ? 1 : 0);
            EXPECT_EQ(SSL_get_options(data_conn.ssl) & SSL_OP_NO_COMPRESSION, SSL_OP_NO_COMPRESSION);
            const char* subject = tls_get_subject_name(data_conn.ssl);
            ASSERT_NE(subject, nullptr);
            EXPECT_STREQ(subject, "/CN=qorvex test");
            char buf[5] = {};
            EXPECT_EQ(qv_read(&data_conn, buf, 4), 4);   // reads the tickets of TLS 1.3 too
            EXPECT_STREQ(buf, "data");
            qv_close_data();   // the close alert ends the peer's read
            server.join();
            EXPECT_TRUE(peer_ok);
            close(peer_fd);
            peer_fd = -1;
        }
        SSL_CTX_free(server_ctx);
    }
}

// A protocol error frees the session at once, without the close alert that
// a clean end would send.
TEST_F(Tls, FailedDataHandshakeFreesTheSessionWithoutCloseAlert)
{
    struct fail_case {
        int server;
        const char* text;
    };
    const fail_case cases[] = {
        {1, "SSL_accept(data): (SSL_ERROR_SSL) error:"},
        {0, "SSL_connect(data): (SSL_ERROR_SSL) error:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        attach_data(DATA_CONN_DIRECTION_DOWNLOAD);
        const char garbage[] = "SSH-2.0-not-a-tls-peer\r\n\r\n\r\n\r\n\r\n\r\n";
        ASSERT_EQ(write(peer_fd, garbage, sizeof(garbage) - 1), static_cast<ssize_t>(sizeof(garbage) - 1));
        char errbuf[4096] = "";
        int res = c.server ? tls_accept_data(errbuf, sizeof(errbuf))
                           : tls_connect_data(errbuf, sizeof(errbuf));
        EXPECT_EQ(res, 3);
        EXPECT_EQ(strncmp(errbuf, c.text, strlen(c.text)), 0) << errbuf;
        EXPECT_EQ(data_conn.ssl, nullptr);
        EXPECT_EQ(data_conn.ssl_failed, 0);
        qv_close_data();
        std::string sent;
        char buf[4096];
        ssize_t n;
        while ((n = read(peer_fd, buf, sizeof(buf))) > 0)
            sent.append(buf, static_cast<size_t>(n));
        // A close alert is an alert record (21) whose body is warning (1), close_notify (0).
        for (size_t i = 0; i + 7 <= sent.size(); ++i)
            EXPECT_FALSE(sent[i] == 21 && sent[i + 3] == 0 && sent[i + 4] == 2 && sent[i + 5] == 1 &&
                         sent[i + 6] == 0);
        close(peer_fd);
        peer_fd = -1;
    }
}

// --- failure texts ---

TEST(TlsErrorString, NamesThePlaceAndTheCause)
{
    // The error texts, which the daemon's first context loads at start-up.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
    char buf[4096];
    ssl_get_errorstring("SSL_accept(ctrl)", SSL_ERROR_SYSCALL, buf, sizeof(buf), ECONNRESET);
    EXPECT_STREQ(buf, "SSL_accept(ctrl): (SSL_ERROR_SYSCALL) with errno Connection reset by peer");
    ssl_get_errorstring("SSL_connect(data)", SSL_ERROR_WANT_X509_LOOKUP, buf, sizeof(buf), 0);
    EXPECT_STREQ(buf, "SSL_connect(data): SSL error 4");
    ERR_clear_error();
    ERR_raise(ERR_LIB_SSL, SSL_R_WRONG_VERSION_NUMBER);
    ERR_raise(ERR_LIB_SSL, SSL_R_UNEXPECTED_EOF_WHILE_READING);
    ssl_get_errorstring("SSL_accept(data)", SSL_ERROR_SSL, buf, sizeof(buf), 0);
    EXPECT_STREQ(buf, "SSL_accept(data): (SSL_ERROR_SSL) error:0A00010B:SSL routines::wrong version number");
    EXPECT_EQ(ERR_peek_error(), 0UL);   // the queue is emptied
}

TEST(TlsProtocolNames, AnyCaseKnownNamesOnly)
{
    const std::pair<const char*, int> cases[] = {
        {"TLSv1", 769}, {"tlsv1.1", 770}, {"TLSV1.2", 771}, {"TLSv1.3", 772},
        {"TLSv1.4", 0}, {"SSLv3", 0},     {"TLSv1.2 ", 0},  {"", 0},
    };
    for (const auto& [name, number] : cases)
        EXPECT_EQ(decode_tls_protocol(name), number) << name;
}

// --- control handshake and its time limit ---

// The control connection on descriptors 0 and 1, as the super-server
// leaves them; the tests give the test's own back before anything is
// checked, so a failure message is never lost.
class TlsCtrl : public ControlConnection<Tls> {
protected:
    TlsCtrl() : ControlConnection(true) {}

    void TearDown() override
    {
        logintimeout = 60;
        ControlConnection::TearDown();
    }
};

int idle_alarms = 0;
void note_idle_alarm(int)
{
    ++idle_alarms;
}

// The idle alarm armed before the handshake comes back once it has
// succeeded, less the time it took.
TEST_F(TlsCtrl, HandshakeThenBufferedLinesRunOverTls)
{
    struct sigaction sa {}, old {};
    sa.sa_handler = note_idle_alarm;
    sigaction(SIGALRM, &sa, &old);
    idle_alarms = 0;
    alarm(30);
    std::string line;
    std::thread client = start_peer([&] {
        SSL_CTX* ctx = peer_ctx(false);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, peer);
        if (SSL_connect(ssl) == 1 && peer_write(ssl, "NOOP\r\n", 6)) {
            char buf[64] = {};
            int n = SSL_read(ssl, buf, sizeof(buf) - 1);
            if (n > 0)
                line.assign(buf, static_cast<size_t>(n));
        }
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    });
    char errbuf[4096] = "";
    int res = tls_accept_ctrl(errbuf, sizeof(errbuf));
    std::string got;
    int c;
    while (res == 0 && (c = qv_getc(&ctrl_conn)) != -1 && c != '\n')
        got += static_cast<char>(c);
    int buffered = ctrl_conn.buffering;
    bool protected_ = ctrl_conn.ssl != nullptr;
    qv_printf(&ctrl_conn, "200 %s\r\n", "fine");
    qv_flush(&ctrl_conn);
    int again = tls_accept_ctrl(errbuf, sizeof(errbuf));
    client.join();
    struct sigaction after {};
    sigaction(SIGALRM, nullptr, &after);
    unsigned idle_left = alarm(0);
    sigaction(SIGALRM, &old, nullptr);
    close_control_connection();
    EXPECT_EQ(after.sa_handler, note_idle_alarm);
    EXPECT_GE(idle_left, 28u);
    EXPECT_LE(idle_left, 30u);
    EXPECT_EQ(idle_alarms, 0);
    EXPECT_EQ(res, 0) << errbuf;
    EXPECT_EQ(buffered, 1);
    EXPECT_TRUE(protected_);
    EXPECT_EQ(got, "NOOP\r");
    EXPECT_EQ(line, "200 fine\r\n");
    EXPECT_EQ(again, 1);
    EXPECT_STREQ(errbuf, "Already TLS connected!");
}

// A client that says nothing after connecting, or trickles its hello a byte
// at a time, is cut off when the login time-out has passed. The connection
// is ending then: the idle handler is back, but no alarm is due, since one
// would cut in before the failure is answered.
TEST_F(TlsCtrl, HandshakeEndsAtTheLoginTimeOut)
{
    for (bool trickle : {false, true}) {
        SCOPED_TRACE(trickle);
        if (trickle) {
            TearDown();
            SetUp();
        }
        logintimeout = 1;
        struct sigaction sa {}, old {};
        sa.sa_handler = note_idle_alarm;
        sigaction(SIGALRM, &sa, &old);
        idle_alarms = 0;
        alarm(30);
        std::atomic<bool> stop{false};
        std::thread client = start_peer([&] {
            if (!trickle)
                return;
            // A genuine hello, sent slower than the limit allows.
            SSL_CTX* ctx = peer_ctx(false);
            SSL* ssl = SSL_new(ctx);
            BIO* mem = BIO_new(BIO_s_mem());
            SSL_set_bio(ssl, BIO_new(BIO_s_mem()), mem);
            SSL_connect(ssl);
            char hello[4096];
            int len = BIO_read(mem, hello, sizeof(hello));
            for (int i = 0; i < len && !stop; ++i) {
                if (write(peer, hello + i, 1) != 1)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            SSL_free(ssl);
            SSL_CTX_free(ctx);
        });
        auto started = std::chrono::steady_clock::now();
        char errbuf[4096] = "";
        int res = tls_accept_ctrl(errbuf, sizeof(errbuf));
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        stop = true;
        client.join();
        int buffered = ctrl_conn.buffering;
        bool plain = ctrl_conn.ssl == nullptr;
        struct sigaction during {};
        sigaction(SIGALRM, nullptr, &during);
        unsigned idle_left = alarm(0);
        sigaction(SIGALRM, &old, nullptr);
        close_control_connection();
        EXPECT_EQ(res, 3);
        EXPECT_STREQ(errbuf, "SSL_accept(ctrl): (SSL_ERROR_SYSCALL) with errno Connection timed out");
        EXPECT_GE(took, 0.9);
        EXPECT_LT(took, 3.5);
        EXPECT_EQ(buffered, 1);
        EXPECT_TRUE(plain);
        EXPECT_EQ(during.sa_handler, note_idle_alarm);
        EXPECT_EQ(idle_left, 0u);
        EXPECT_EQ(idle_alarms, 0);
    }
}

// A client that completes the handshake and then reads nothing: the replies
// fill the connection, and the write that waits ends at the idle limit, as
// on a plain connection. The daemon's side runs in a child, which the end
// of the connection ends.
TEST_F(TlsCtrl, StalledWriteEndsAtTheIdleLimit)
{
    int small = 4096;
    ASSERT_EQ(setsockopt(1, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    child_process daemon = start_child([] {
        test_running = false;   // the child's end is what the test waits for
        char errbuf[4096];
        if (tls_accept_ctrl(errbuf, sizeof(errbuf)) != 0 || load_strings(QV_STRINGS_BIN) != 0)
            _exit(99);
        install_toolong();
        idle_timeout = 1;
        alarm(1);
        const std::string text(1000, 'x');
        for (;;)
            reply(200, "%s", text.c_str());
    });
    SSL_CTX* ctx = peer_ctx(false);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, peer);
    int connected = SSL_connect(ssl);
    child_result r = wait_child(daemon, 10);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close_control_connection();
    EXPECT_EQ(connected, 1);
    // A stalled daemon outlives the 10-second wait; the seconds it took
    // otherwise only measure the machine's load.
    EXPECT_FALSE(r.hung);
    EXPECT_EQ(exit_status(r), 1);
}

// --- signals and pending input ---

std::atomic<long> alarms_caught;
void catch_alarm(int)
{
    alarms_caught.fetch_add(1, std::memory_order_relaxed);
}

unsigned char pattern(size_t i)
{
    return static_cast<unsigned char>((i * 131 + (i >> 9)) & 0xff);
}

// Megabytes each way through the unbuffered and the buffered calls, and the
// handshake before them, while SIGALRM arrives every millisecond with no
// SA_RESTART: every system call under the library may come back EINTR.
TEST_F(Tls, TransfersSurviveInterruptingSignals)
{
    constexpr size_t total = 4 << 20;
    constexpr size_t lines = 20000;
    attach_data(DATA_CONN_DIRECTION_DOWNLOAD, 16384);
    struct sigaction sa {}, old {};
    sa.sa_handler = catch_alarm;
    sa.sa_flags = 0;
    sigaction(SIGALRM, &sa, &old);
    alarms_caught = 0;
    struct itimerval every_ms {{0, 1000}, {0, 1000}}, off {};
    setitimer(ITIMER_REAL, &every_ms, nullptr);

    bool peer_ok = false;
    std::thread peer = start_peer([&] {
        SSL_CTX* ctx = peer_ctx(false);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, peer_fd);
        bool ok = SSL_connect(ssl) == 1;
        std::vector<unsigned char> buf(total);
        ok = ok && peer_read_exact(ssl, buf.data(), static_cast<int>(total));
        for (size_t i = 0; ok && i < total; ++i)
            ok = buf[i] == pattern(i);
        for (size_t i = 0; i < total; ++i)
            buf[i] = pattern(i + 7);
        // In pieces with pauses, so the daemon's side waits in its reads.
        for (size_t off = 0; ok && off < total; off += 16384) {
            ok = peer_write(ssl, buf.data() + off, 16384);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        std::string text;
        for (size_t i = 0; i < lines; ++i)
            text += "200 line " + std::to_string(i) + "\r\n";
        std::string back(text.size(), '\0');
        ok = ok && peer_read_exact(ssl, back.data(), static_cast<int>(back.size())) && back == text;
        for (size_t off = 0; ok && off < text.size(); off += 4000) {
            int piece = static_cast<int>(std::min<size_t>(4000, text.size() - off));
            ok = peer_write(ssl, text.data() + off, piece);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        peer_ok = ok;
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    });

    char errbuf[4096] = "";
    int res = tls_accept_data(errbuf, sizeof(errbuf));
    std::vector<unsigned char> out(total);
    for (size_t i = 0; i < total; ++i)
        out[i] = pattern(i);
    bool sent = res == 0;
    for (size_t off = 0; sent && off < total; off += 65536)
        sent = write_all(out.data() + off, 65536) == 65536;
    std::vector<unsigned char> in(total);
    size_t got = 0;
    while (sent && got < total) {
        long n = qv_read(&data_conn, in.data() + got, total - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    bool same = got == total;
    for (size_t i = 0; same && i < total; ++i)
        same = in[i] == pattern(i + 7);

    qv_activate_buffer(&data_conn, 1);
    bool lines_sent = true;
    for (size_t i = 0; lines_sent && i < lines; ++i)
        lines_sent = qv_printf(&data_conn, "200 line %zu\r\n", i) > 0;
    lines_sent = lines_sent && qv_flush(&data_conn) > 0;
    std::string echoed;
    for (size_t i = 0; lines_sent && i < lines;) {
        int c = qv_getc(&data_conn);
        if (c < 0)
            break;
        echoed += static_cast<char>(c);
        if (c == '\n')
            ++i;
    }
    peer.join();
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    qv_activate_buffer(&data_conn, 0);

    EXPECT_EQ(res, 0) << errbuf;
    EXPECT_TRUE(sent);
    EXPECT_TRUE(same) << got << " of " << total << " bytes";
    EXPECT_TRUE(lines_sent);
    EXPECT_TRUE(peer_ok);
    std::string want;
    for (size_t i = 0; i < lines; ++i)
        want += "200 line " + std::to_string(i) + "\r\n";
    EXPECT_EQ(echoed, want);
    EXPECT_EQ(data_conn.ssl_failed, 0);
    EXPECT_GT(alarms_caught.load(), 20) << "too few signals to prove anything";
}

bool descriptor_readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// Input that arrived in one piece with what was read is out of the socket:
// a poll on the descriptor misses it, the pending count does not.
TEST_F(Tls, PendingCountsInputHeldAboveTheSocket)
{
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls);
        attach_data(DATA_CONN_DIRECTION_LIST);
        SSL* peer_ssl = nullptr;
        SSL_CTX* ctx = peer_ctx(false);
        std::thread peer;
        if (tls) {
            peer = start_peer([&] {
                peer_ssl = SSL_new(ctx);
                SSL_set_fd(peer_ssl, peer_fd);
                SSL_connect(peer_ssl);
            });
            char errbuf[4096] = "";
            ASSERT_EQ(tls_accept_data(errbuf, sizeof(errbuf)), 0) << errbuf;
            peer.join();
        }
        auto send = [&](const char* text) {
            if (tls)
                ASSERT_TRUE(peer_write(peer_ssl, text, static_cast<int>(strlen(text))));
            else
                ASSERT_EQ(write(peer_fd, text, strlen(text)), static_cast<ssize_t>(strlen(text)));
        };
        // Unbuffered: what the session decrypted beyond the read (plain has none).
        EXPECT_EQ(qv_pending(&data_conn), 0);
        send("STAT\r\nNOOP\r\n");
        char buf[4];
        ASSERT_EQ(qv_read(&data_conn, buf, sizeof(buf)), 4);
        EXPECT_EQ(qv_pending(&data_conn), tls ? 8 : 0);
        EXPECT_EQ(descriptor_readable(data_conn.rsock), !tls);
        char rest[8];
        ASSERT_EQ(qv_read(&data_conn, rest, sizeof(rest)), 8);
        EXPECT_EQ(qv_pending(&data_conn), 0);

        // Buffered: the chain's buffer holds the rest of what one read took.
        qv_activate_buffer(&data_conn, 1);
        send("ABOR\r\nSTAT\r\n");
        EXPECT_EQ(qv_getc(&data_conn), 'A');
        EXPECT_EQ(qv_pending(&data_conn), 11);
        EXPECT_FALSE(descriptor_readable(data_conn.rsock));
        qv_activate_buffer(&data_conn, 0);
        qv_close_data();
        SSL_free(peer_ssl);
        SSL_CTX_free(ctx);
        close(peer_fd);
        peer_fd = -1;
    }
}

// --- the set-up at start-up ---

// Start-up's TLS steps as main() runs them, over a configuration and files
// of the test's own, with error.log in the test's folder.
class TlsSetUp : public ::testing::Test {
protected:
    void SetUp() override
    {
        static bool registered = false;
        if (!registered)
            registered = atexit(fail_on_exit) == 0;
        char tmpl[] = "/tmp/qvsetup.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::filesystem::create_directories(dir + "/logs");
        cert = dir + "/cert.pem";
        key = dir + "/key.pem";
        remember = dir + "/checked";
        write_certificate_to(cert, key);
        good_cert = read_file(cert);
        good_key = read_file(key);
        // The data handshakes here have no control connection's session to resume.
        conf = "CERT_FILE " + cert + "\nKEY_FILE " + key + "\nTLS_ALLOW_UNRESUMED_DATA 1\n";
        saved_datapath = datapath;
        qv_strcpy(datapath, dir.c_str(), sizeof(datapath));
        logging_initialized = 1;
        test_running = true;
    }

    void TearDown() override
    {
        test_running = false;
        if (data_conn_status != DATA_CONN_STATUS_EMPTY)
            qv_close_data();
        tls_cleanup();
        cleanup_acl();
        logging_initialized = 0;
        qv_strcpy(datapath, saved_datapath.c_str(), sizeof(datapath));
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    static std::string read_file(const std::string& path)
    {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static void write_file(const std::string& path, const std::string& text)
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        std::ofstream(path) << text;
    }

    // tls_set_config, seed_PRNG and tls_init over conf: tls_init's result,
    // or 100 plus the step that failed before it.
    int start(const char* remember_dir)
    {
        tls_cleanup();
        cleanup_acl();
        std::ofstream(dir + "/qorvex.conf") << conf;
        if (readacl((dir + "/qorvex.conf").c_str()) != 1)
            return 100;
        if (tls_set_config(remember_dir) != 0)
            return 101;
        if (seed_PRNG() != 0)
            return 102;
        return tls_init();
    }

    // The messages error.log holds, which are then cleared.
    std::vector<std::string> logged()
    {
        std::vector<std::string> out;
        std::ifstream in(dir + "/logs/error.log");
        std::string line;
        while (std::getline(in, line)) {
            size_t at = line.find("] ");
            out.push_back(at == std::string::npos ? line : line.substr(at + 2));
        }
        std::ofstream(dir + "/logs/error.log", std::ios::trunc);
        return out;
    }

    std::string dir, cert, key, remember, conf, good_cert, good_key, saved_datapath;
};

// The second start-up of a set-up the first one checked builds no context;
// a handshake builds the one it needs, and only that one.
TEST_F(TlsSetUp, CheckedSetUpLeavesContextsToTheFirstHandshake)
{
    ASSERT_EQ(start(remember.c_str()), 0);
    EXPECT_NE(ssl_data_ctx, nullptr);
    EXPECT_NE(ssl_dirlist_ctx, nullptr);
    ASSERT_EQ(start(remember.c_str()), 0);
    EXPECT_EQ(ssl_data_ctx, nullptr);
    EXPECT_EQ(ssl_dirlist_ctx, nullptr);

    // Earlier traffic may have left an error queued, which must not fail the build.
    ERR_raise(ERR_LIB_SSL, SSL_R_WRONG_VERSION_NUMBER);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    qv_attach_data_conn(sv[0], DATA_CONN_DIRECTION_DOWNLOAD);
    bool peer_ok = false;
    std::thread peer = start_peer([&] {
        SSL_CTX* ctx = peer_ctx(false);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, sv[1]);
        char buf[5];
        peer_ok = SSL_connect(ssl) == 1 && peer_read_exact(ssl, buf, 5) && memcmp(buf, "hello", 5) == 0;
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    });
    char errbuf[4096] = "";
    EXPECT_EQ(tls_accept_data(errbuf, sizeof(errbuf)), 0) << errbuf;
    EXPECT_EQ(write_all("hello", 5), 5);
    peer.join();
    EXPECT_TRUE(peer_ok);
    ASSERT_NE(data_conn.ssl, nullptr);
    EXPECT_NE(ssl_data_ctx, nullptr);
    EXPECT_EQ(SSL_get_SSL_CTX(data_conn.ssl), ssl_data_ctx);
    EXPECT_EQ(ssl_dirlist_ctx, nullptr);
    qv_close_data();
    close(sv[1]);
    EXPECT_EQ(logged(), std::vector<std::string>{});
}

// The lines the library's own file loaders would give for the files: the
// error they leave last in the queue, under the name the daemon gives the
// call. Empty when both load.
std::vector<std::string> library_refusal(const std::string& cert, const std::string& key)
{
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    std::vector<std::string> lines;
    if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1)
        lines = {"SSL_CTX_use_certificate_file(" + cert + ") " + ERR_error_string(ERR_peek_last_error(), nullptr),
                 "error creating main ssl ctx 3"};
    else if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
        lines = {"SSL_CTX_use_PrivateKey_file(" + key + ") " + ERR_error_string(ERR_peek_last_error(), nullptr),
                 "error creating main ssl ctx 4"};
    ERR_clear_error();
    SSL_CTX_free(ctx);
    return lines;
}

std::string other_key_pem()
{
    EVP_PKEY* k = EVP_EC_gen("prime256v1");
    BIO* mem = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(mem, k, nullptr, nullptr, 0, nullptr, nullptr);
    char* data;
    long len = BIO_get_mem_data(mem, &data);
    std::string out(data, static_cast<size_t>(len));
    BIO_free(mem);
    EVP_PKEY_free(k);
    return out;
}

const char BROKEN_CERTIFICATE[] = "-----BEGIN CERTIFICATE-----\nAAAAAAAA\n-----END CERTIFICATE-----\n";

struct refusal_case {
    const char* what;
    // The certificate and key texts from the good ones; a null certificate
    // makes its path a folder.
    std::function<void(std::string* cert, std::string* key)> change;
    int code;
    // The line that names the setting and the cause, after the library's.
    const char* cause;
};

// The files are read once, before the change of root, and the contexts are
// built from those bytes: every refusal still reads as the library's file
// loaders word it, whether or not the set-up was checked before the change.
TEST_F(TlsSetUp, RefusalsReadAsTheLibrarysFileLoadersWordThem)
{
    const refusal_case cases[] = {
        {"certificate file of junk", [](std::string* c, std::string*) { *c = "not a certificate\n"; }, 3,
         "CERT_FILE $cert holds no certificate"},
        {"empty certificate file", [](std::string* c, std::string*) { *c = ""; }, 3,
         "CERT_FILE $cert holds no certificate"},
        {"certificate file a folder", [](std::string* c, std::string*) { c->clear(); c->shrink_to_fit(); }, 3,
         "CERT_FILE $cert is not a regular file that can be read"},
        {"broken certificate in the chain", [](std::string* c, std::string*) { *c += BROKEN_CERTIFICATE; }, 3,
         "CERT_FILE $cert holds a chain certificate after the first that cannot be read"},
        {"key file of junk", [](std::string*, std::string* k) { *k = "not a key\n"; }, 4,
         "KEY_FILE $key holds no private key"},
        {"key of another certificate", [](std::string*, std::string* k) { *k = other_key_pem(); }, 4,
         "KEY_FILE $key does not match the certificate"},
        {"certificate where the key belongs", [](std::string* c, std::string* k) { *k = *c; }, 4,
         "KEY_FILE $key holds no private key"},
    };
    for (bool checked_before : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (checked_before ? ", set-up checked before" : ""));
            write_file(cert, good_cert);
            write_file(key, good_key);
            if (checked_before) {
                ASSERT_EQ(start(remember.c_str()), 0) << testing::PrintToString(logged());
                ASSERT_EQ(start(remember.c_str()), 0);
                ASSERT_EQ(ssl_data_ctx, nullptr) << "the good set-up was not taken as checked";
            }
            std::string cert_text = good_cert, key_text = good_key;
            c.change(&cert_text, &key_text);
            if (c.what == std::string("certificate file a folder")) {
                std::filesystem::remove(cert);
                std::filesystem::create_directory(cert);
            } else {
                write_file(cert, cert_text);
            }
            write_file(key, key_text);
            std::vector<std::string> want = library_refusal(cert, key);
            ASSERT_FALSE(want.empty());
            std::string cause = c.cause;
            bool of_cert = cause.find("$cert") != std::string::npos;
            cause.replace(cause.find('$'), of_cert ? 5 : 4, of_cert ? cert : key);
            want.insert(want.begin() + 1, cause);
            logged();
            EXPECT_EQ(start(remember.c_str()), c.code);
            EXPECT_EQ(logged(), want);
        }
    }
}

}  // namespace
