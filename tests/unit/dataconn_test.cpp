// Data connections over real sockets: the test plays the client, connecting
// to the announced passive port or listening for the active connection, and
// reads and writes the data while the daemon's side runs in this process.
#include "control_session.h"
#include "resets.h"
#include "test_peer.h"

#include "base/fileio.h"

#include "base/conn.h"
#include "base/state.h"
#include "core/state.h"
#include "core/timers.h"
#include "files/crc32.h"
#include "files/dataaddr.h"
#include "files/dataconn.h"
#include "files/pump.h"
#include "files/state.h"
#include "base/tls.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

std::string random_bytes(size_t n, unsigned seed)
{
    // Seeding on every call gives the same bytes for the same seed on every run, so a failing size
    // shows the same data again.
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng());
    return s;
}

// A TCP socket connected to addr:port from the source address; -1 on failure.
int connect_to(const char* addr, int port, const char* source = nullptr)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (source) {
        sockaddr_in src{};
        src.sin_family = AF_INET;
        inet_pton(AF_INET, source, &src.sin_addr);
        if (bind(s, reinterpret_cast<sockaddr*>(&src), sizeof(src)) < 0) {
            close(s);
            return -1;
        }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr, &to.sin_addr);
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0) {
        close(s);
        return -1;
    }
    return s;
}

// A listening socket on addr and an ephemeral port (written to *port).
int listen_on(const char* addr, int* port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed sin_port asks the kernel for a free port, which getsockname below reads back. A
    // backlog of 1 is enough for the single data connection each test expects.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &a.sin_addr);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) < 0 || listen(s, 1) < 0) {
        close(s);
        return -1;
    }
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

std::string read_all(int fd)
{
    std::string out;
    char buf[65536];
    ssize_t n;
    // Reads until end of stream or an error, so a peer thread blocks here until the daemon's side
    // closes the data connection.
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

// Frees a ring the test built through getpasvname().
template <class entry>
void free_ring(entry*& ring)
{
    if (!ring)
        return;
    // The entries form a ring; cutting the head's link makes the walk from head->next end after
    // freeing the head, so each entry is freed once, a one-entry ring included.
    entry* e = ring->next;
    ring->next = nullptr;
    while (e) {
        entry* next = e->next;
        free(e);
        e = next;
    }
    ring = nullptr;
}

class DataConn : public ControlSession {
protected:
    void SetUp() override
    {
        ControlSession::SetUp();
        if (HasFatalFailure())
            return;
        install_toolong();
        // A peer that went away shows as EPIPE, as in the daemon, whose
        // handler only records it.
        signal(SIGPIPE, SIG_IGN);
        qv_strcpy(ctrlip, "127.0.0.1", sizeof(ctrlip));
        qv_strcpy(remote.ip, "127.0.0.1", sizeof(remote.ip));
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(40000);
        inet_pton(AF_INET, "127.0.0.1", &peer.sin_addr);
        memset(&his_addr, 0, sizeof(his_addr));
        memcpy(&his_addr, &peer, sizeof(peer));
        his_addr_len = sizeof(peer);
        sendfile_size = 512;
        // Port ranges are read from the configuration now in force; a test that sets pasv_ports
        // calls this again after config().
        read_port_settings();
    }

    void TearDown() override
    {
        // Closing the data connection and cancelling the alarm first means a test that failed
        // mid-transfer leaves no open socket or pending alarm behind.
        qv_close_data();
        alarm(0);
        free_ring(pasv_addr);
        free_ring(active_addr);
        cleanup_acl();
        // Re-read after cleanup_acl, so pasv_ports from one test's configuration does not carry
        // over to the next.
        read_port_settings();
        ctrlip[0] = '\0';
        reset_remote_record();
        logging_initialized = 0;
        signal(SIGPIPE, SIG_DFL);
        ControlSession::TearDown();
    }

    // PASV (or CPSV), and the port its reply announces (-1 when refused).
    int pasv(std::string* announced = nullptr, int mode = DATACMDMODE_PASV)
    {
        EXPECT_EQ(passive(mode, AF_INET), 0);
        std::string r = received();
        unsigned h[4], p1, p2;
        size_t open = r.find('(');
        // A reply "227 ... (127,0,0,1,156,64)" gives 156 * 256 + 64 = 40000; any other reply is
        // reported as a failure and -1 is returned, which callers pass straight to connect_to.
        if (r.compare(0, 4, "227 ") != 0 || open == std::string::npos ||
            sscanf(r.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &h[0], &h[1], &h[2], &h[3], &p1, &p2) != 6) {
            ADD_FAILURE() << r;
            return -1;
        }
        if (announced)
            *announced = std::to_string(h[0]) + "." + std::to_string(h[1]) + "." + std::to_string(h[2]) + "." +
                         std::to_string(h[3]);
        return static_cast<int>(p1 * 256 + p2);
    }

    // PORT to the address and port, as the parser hands it over.
    void port(const char* addr, int p)
    {
        unsigned a, b, c, d;
        ASSERT_EQ(sscanf(addr, "%u.%u.%u.%u", &a, &b, &c, &d), 4);
        // The port travels as its high and low bytes, as in PORT's text: 40000 becomes 156 and 64.
        portcmd(port_argument(a, b, c, d, p / 256, p % 256));
        ASSERT_EQ(received(), numbered_lines(200, str::command_done, 0, "PORT"));
    }

    // Uploads data over a passive connection into path; the pump's result.
    int upload(const std::string& data, const std::string& path, int stdio_mib)
    {
        int p = pasv();
        // Connecting before dataconn is enough: the kernel completes the connection in the listen
        // queue, and dataconn then accepts it and returns 1.
        int client = connect_to("127.0.0.1", p);
        EXPECT_GE(client, 0);
        xfer.transflag = TRANSFLAG_UPLOAD;
        EXPECT_EQ(dataconn(path.c_str(), path.c_str(), -1, DATA_CONN_DIRECTION_UPLOAD), 1);
        // The writer runs on its own thread because receive_data blocks this one until the client
        // closes, which is what ends the upload.
        std::thread writer = start_peer([&] {
            EXPECT_EQ(write_full(client, data.data(), data.size()), 0);
            close(client);
        });
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int rc = receive_data(fd, path.c_str(), stdio_mib);
        close(fd);
        writer.join();
        qv_close_data();
        xfer.transflag = TRANSFLAG_EMPTY;
        return rc;
    }

    // write_file stops at a NUL; file data is written whole.
    std::string file_with(const std::string& data)
    {
        // write_file supplies the path, and the stream then rewrites the file with all the bytes,
        // NULs included.
        std::string path = write_file("files/f.bin", "");
        std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
        return path;
    }

    // Downloads path over a passive connection and returns what the client read.
    int download(const std::string& path, size_t size, int whole_file, std::string* got)
    {
        int p = pasv();
        int client = connect_to("127.0.0.1", p);
        EXPECT_GE(client, 0);
        xfer.transflag = TRANSFLAG_DOWNLOAD;
        EXPECT_EQ(dataconn(path.c_str(), path.c_str(), static_cast<long long>(size), DATA_CONN_DIRECTION_DOWNLOAD), 1);
        std::thread reader = start_peer([&] { *got = read_all(client); });
        int fd = open(path.c_str(), O_RDONLY);
        int rc = send_data(fd, path.c_str(), 0, static_cast<long long>(size), whole_file);
        close(fd);
        // The daemon's side is closed before the join: the reader stops only at end of stream, so
        // joining first would wait forever.
        qv_close_data();
        reader.join();
        close(client);
        xfer.transflag = TRANSFLAG_EMPTY;
        return rc;
    }
};

// The port of a 229 reply, -1 when the reply is another.
int port_of_229(const std::string& r)
{
    // For "229 ... (|||40000|)." the last '|' before "|)." starts the port, and atoi stops at the
    // following '|', giving 40000.
    size_t close = r.find("|).");
    size_t start = close == std::string::npos ? close : r.rfind('|', close - 1);
    if (r.compare(0, 4, "229 ") != 0 || start == std::string::npos)
        return -1;
    return atoi(r.c_str() + start + 1);
}

std::string opening(const std::string& name, long long size)
{
    // A negative size drops the size text: -1 gives "", 1024 gives " (1024 bytes)".
    std::string sizetext = size < 0 ? "" : " (" + std::to_string(size) + " bytes)";
    return numbered_lines(150, str::opening_data_connection, 0, "BINARY", name.c_str(), sizetext.c_str());
}

// Every pump: sendfile without limits, the mapped file and the buffered
// reads under a limit, each over empty, small and multi-chunk files.
struct pump_case { const char* name; int limited; int whole_file; size_t size; };
// A limit of 2^40 bytes per second never slows these transfers but moves the daemon off sendfile;
// whole_file then picks between the mapped and the buffered pump.
const pump_case pump_cases[] = {
    {"sendfile", 0, 1, 0},   {"sendfile", 0, 1, 1024},   {"sendfile", 0, 1, 3 << 20},
    {"mmap", 1, 1, 0},       {"mmap", 1, 1, 1024},       {"mmap", 1, 1, 3 << 20},
    {"buffered", 1, 0, 0},   {"buffered", 1, 0, 1024},   {"buffered", 1, 0, 3 << 20},
};

TEST_F(DataConn, DownloadsAreByteExact)
{
    for (const auto& c : pump_cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.size));
        uf.max_dlspeed = c.limited ? 1ull << 40 : 0;
        std::string data = random_bytes(c.size, static_cast<unsigned>(c.size));
        std::string path = file_with(data);
        std::string got;
        // Each pump must deliver the bytes exactly, count them in xfer.byte_count and leave only
        // the 150 reply queued.
        EXPECT_EQ(download(path, c.size, c.whole_file, &got), 0);
        EXPECT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data);
        EXPECT_EQ(xfer.byte_count, static_cast<long long>(c.size));
        EXPECT_EQ(received(), opening(path, static_cast<long long>(c.size)));
    }
}

TEST_F(DataConn, AsciiDownloadEndsLinesWithCrLf)
{
    xfer.type = TYPE_A;
    std::string path = file_with("one\ntwo\r\nthree\n");
    std::string got;
    // "one\n", "two\r\n" and "three\n" make 15 bytes; each bare linefeed gains a carriage return
    // while the existing pair is kept, giving 17 bytes.
    EXPECT_EQ(download(path, 15, 1, &got), 0);
    EXPECT_EQ(got, "one\r\ntwo\r\nthree\r\n");
}


std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST_F(DataConn, UploadsAreByteExactWithTheirCrc)
{
    struct upload_case { size_t size; int stdio_mib; };
    const upload_case cases[] = {{0, 0}, {1024, 0}, {3 << 20, 0}, {3 << 20, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " stdio " + std::to_string(c.stdio_mib));
        std::string data = random_bytes(c.size, static_cast<unsigned>(c.size) + 7);
        std::string path = dir + "/up.bin";
        // calc_crc makes the receive path fold every byte into xfer.filecrc, which starts at 0 and
        // is compared below with zlib's CRC of the whole buffer.
        xfer.calc_crc = 1;
        xfer.filecrc = 0;
        EXPECT_EQ(upload(data, path, c.stdio_mib), 0);
        xfer.calc_crc = 0;
        EXPECT_TRUE(read_file(path) == data);
        EXPECT_EQ(xfer.filecrc, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                                        static_cast<uInt>(data.size()))));
        EXPECT_EQ(received(), opening(path, -1));
    }
}

TEST_F(DataConn, AsciiUploadCountsBareLinefeeds)
{
    xfer.type = TYPE_A;
    std::string path = dir + "/up.txt";
    // Carriage return and linefeed pairs become "\n", a lone "\r" stays, and the single bare "\n"
    // after "one" is counted and reported in two 226 lines.
    EXPECT_EQ(upload("one\ntwo\r\nthree\rx", path, 0), 0);
    EXPECT_EQ(read_file(path), "one\ntwo\nthree\rx");
    EXPECT_EQ(received(), numbered_lines(150, str::opening_data_connection, 0, "ASCII", path.c_str(), "") +
                              numbered_lines(226, str::bare_linefeeds_count, 1, 1) +
                              numbered_lines(226, str::bare_linefeeds_advice, 1));
}

// A write error of the file (a full disk) is a failure reply, never success.
TEST_F(DataConn, UploadWriteErrorIsAFailure)
{
    // /dev/full accepts the open and fails every write with ENOSPC, so no data file is needed.
    int p = pasv();
    int client = connect_to("127.0.0.1", p);
    xfer.transflag = TRANSFLAG_UPLOAD;
    ASSERT_EQ(dataconn("/full", "/full", -1, DATA_CONN_DIRECTION_UPLOAD), 1);
    std::thread writer = start_peer([&] {
        std::string data(1 << 20, 'x');
        (void) write_full(client, data.data(), data.size());
        close(client);
    });
    int fd = open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(receive_data(fd, "/full", 0), -1);
    close(fd);
    writer.join();
    std::string r = received();
    EXPECT_NE(r.find("452 Error writing file: "), std::string::npos) << r;
    EXPECT_EQ(r.find("226"), std::string::npos) << r;
}

// Lines waiting on the control connection when the first chunk is out.
struct oob_case { const char* line; int result; std::string (*replies)(); };
// CR LF ends an accepted line, in either letter case and after the leading control bytes too;
// "ABOR\n" lacks the CR and gets the same 500 as RETR. STAT reports 262144 bytes, one 256 KiB
// chunk, of the 3145728-byte file.
const oob_case oob_cases[] = {
    {"ABOR\r\n", -1, [] { return numbered_lines(426, str::transfer_aborted, 0) + numbered_lines(226, str::abort_done, 0); }},
    {"abor\r\n", -1, [] { return numbered_lines(426, str::transfer_aborted, 0) + numbered_lines(226, str::abort_done, 0); }},
    {"\xff\xf4\xff\xf2" "ABOR\r\n", -1,
     [] { return numbered_lines(426, str::transfer_aborted, 0) + numbered_lines(226, str::abort_done, 0); }},
    {"ABOR\n", 0, [] { return numbered_lines(500, str::only_abor_stat_noop, 0); }},
    {"RETR x\r\n", 0, [] { return numbered_lines(500, str::only_abor_stat_noop, 0); }},
    {"NOOP\r\n", 0, [] { return numbered_lines(200, str::command_done, 0, "NOOP"); }},
    {"STAT\r\n", 0, [] { return numbered_lines(213, str::transfer_status, 0, 262144LL, 3145728LL); }},
};

TEST_F(DataConn, OutOfBandCommandsDuringADownload)
{
    uf.max_dlspeed = 1ull << 40;    // the buffered pump, in chunks of 256 KiB
    std::string data = random_bytes(3 << 20, 3);
    std::string path = file_with(data);
    for (const auto& c : oob_cases) {
        SCOPED_TRACE(c.line);
        int p = pasv();
        int client = connect_to("127.0.0.1", p);
        xfer.transflag = TRANSFLAG_DOWNLOAD;
        ASSERT_EQ(dataconn(path.c_str(), path.c_str(), static_cast<long long>(data.size()), DATA_CONN_DIRECTION_DOWNLOAD), 1);
        EXPECT_EQ(received(), opening(path, static_cast<long long>(data.size())));
        // Written before send_data starts, so the outcome does not depend on how fast the reader
        // thread drains the data.
        ASSERT_EQ(write(peer, c.line, strlen(c.line)), static_cast<ssize_t>(strlen(c.line)));
        std::string got;
        std::thread reader = start_peer([&] { got = read_all(client); });
        int fd = open(path.c_str(), O_RDONLY);
        EXPECT_EQ(send_data(fd, path.c_str(), 0, static_cast<long long>(data.size()), 0), c.result);
        close(fd);
        qv_close_data();
        reader.join();
        close(client);
        xfer.transflag = TRANSFLAG_EMPTY;
        EXPECT_EQ(received(), c.replies());
        // Only a transfer that ran to its end is compared; an aborted one leaves got holding an
        // unknown prefix of the file.
        if (c.result == 0) {
            EXPECT_TRUE(got == data);
        }
    }
}

TEST_F(DataConn, AborDuringAnUpload)
{
    int p = pasv();
    int client = connect_to("127.0.0.1", p);
    xfer.transflag = TRANSFLAG_UPLOAD;
    ASSERT_EQ(dataconn("/up", "/up", -1, DATA_CONN_DIRECTION_UPLOAD), 1);
    received();
    // The client never sends data, so ending with -1 shows the pump notices ABOR on the control
    // connection while the data connection stays idle.
    ASSERT_EQ(write(peer, "ABOR\r\n", 6), 6);
    int fd = open((dir + "/up").c_str(), O_WRONLY | O_CREAT, 0644);
    EXPECT_EQ(receive_data(fd, "/up", 0), -1);
    close(fd);
    close(client);
    EXPECT_EQ(received(), numbered_lines(426, str::transfer_aborted, 0) + numbered_lines(226, str::abort_done, 0));
}

TEST_F(DataConn, ActiveConnectionGoesToThePortAddressOnce)
{
    int lport;
    int l = listen_on("127.0.0.1", &lport);
    ASSERT_GE(l, 0);
    port("127.0.0.1", lport);
    // PORT clears usedefault, and the connection made from it sets the flag back to 1, so the
    // given address serves one data connection only.
    EXPECT_EQ(dsettings.usedefault, 0);
    xfer.transflag = TRANSFLAG_DOWNLOAD;
    ASSERT_EQ(dataconn("/f", "/f", 5, DATA_CONN_DIRECTION_DOWNLOAD), 1);
    int client = accept(l, nullptr, nullptr);
    EXPECT_GE(client, 0);
    EXPECT_EQ(received(), opening("/f", 5));
    EXPECT_EQ(dsettings.usedefault, 1);
    qv_close_data();
    close(client);
    close(l);
}

// A data peer other than the client: refused unless an "allow_fxp" line
// that applies lets it through; listings too.
struct fxp_case { const char* config; data_conn_direction_t direction; int allowed; };
// Traced from the cases: the first yes/no governs downloads to a foreign peer and the second
// uploads from one; "-bob" names another user, so its line does not apply, and the second line is
// reached, where "-alice" admits the session's user.
const fxp_case fxp_cases[] = {
    {"", DATA_CONN_DIRECTION_DOWNLOAD, 0},
    {"", DATA_CONN_DIRECTION_LIST, 0},
    {"", DATA_CONN_DIRECTION_UPLOAD, 0},
    {"allow_fxp yes yes no *\n", DATA_CONN_DIRECTION_DOWNLOAD, 1},
    {"allow_fxp no yes no *\n", DATA_CONN_DIRECTION_DOWNLOAD, 0},
    {"allow_fxp no yes no *\n", DATA_CONN_DIRECTION_UPLOAD, 1},
    {"allow_fxp yes yes no -bob\n", DATA_CONN_DIRECTION_DOWNLOAD, 0},
    {"allow_fxp no no no -bob\nallow_fxp yes yes no -alice\n", DATA_CONN_DIRECTION_DOWNLOAD, 1},
};

TEST_F(DataConn, ForeignActivePeers)
{
    for (const auto& c : fxp_cases) {
        SCOPED_TRACE(std::string(c.config) + " direction " + std::to_string(c.direction));
        config(std::string("sitename_long test\n") + c.config);
        int lport;
        int l = listen_on("127.0.0.2", &lport);
        ASSERT_GE(l, 0);
        port("127.0.0.2", lport);
        xfer.transflag = c.direction == DATA_CONN_DIRECTION_UPLOAD ? TRANSFLAG_UPLOAD : TRANSFLAG_DOWNLOAD;
        int rc = dataconn("/f", "/f", -1, c.direction);
        EXPECT_EQ(rc, c.allowed ? 1 : -1);
        const char* word = c.direction == DATA_CONN_DIRECTION_UPLOAD ? "from" : "to";
        // A refusal returns -1 with a 500 naming "to" for downloads and listings and "from" for
        // uploads; an allowed connection leaves its 150 reply, drained next.
        if (!c.allowed) {
            EXPECT_EQ(received(), numbered_lines(500, str::foreign_transfer_refused, 0, word));
        }
        received();
        qv_close_data();
        xfer.transflag = TRANSFLAG_EMPTY;
        close(l);
    }
}

TEST_F(DataConn, ForeignPassivePeerIsRefused)
{
    int p = pasv();
    int client = connect_to("127.0.0.1", p, "127.0.0.2");
    ASSERT_GE(client, 0);
    xfer.transflag = TRANSFLAG_DOWNLOAD;
    EXPECT_EQ(dataconn("/f", "/f", -1, DATA_CONN_DIRECTION_DOWNLOAD), -1);
    EXPECT_EQ(data_conn_status, DATA_CONN_STATUS_EMPTY);
    EXPECT_EQ(received(), numbered_lines(425, str::foreign_transfer_refused, 0, "to"));
    close(client);
}

TEST_F(DataConn, PreFxpCheckRelaysItsLinesAndRefuses)
{
    // The script's "#0" line is relayed without that marker as a 150 continuation and its other
    // line as a 553 continuation, and its failing exit status refuses the transfer.
    std::string script = write_file("check.sh", "#!/bin/sh\necho '#0fine'\necho other\nexit 2\n");
    chmod(script.c_str(), 0755);
    config("pre_fxp_check " + script + "\n");
    int lport;
    int l = listen_on("127.0.0.2", &lport);
    port("127.0.0.2", lport);
    xfer.transflag = TRANSFLAG_DOWNLOAD;
    EXPECT_EQ(dataconn("/dir/f", "/dir/f", -1, DATA_CONN_DIRECTION_DOWNLOAD), -1);
    EXPECT_EQ(received(), "150- fine\r\n553- other\r\n" + numbered_lines(500, str::foreign_transfer_refused, 0, "to"));
    close(l);
}

TEST_F(DataConn, UnprotectedDataRefusedAfter150)
{
    config("denydatauncrypted *\n");
    int p = pasv();
    int client = connect_to("127.0.0.1", p);
    xfer.transflag = TRANSFLAG_DOWNLOAD;
    // The connection is accepted and the 150 sent before the protection check, which then answers
    // 522 and discards the connection.
    EXPECT_EQ(dataconn("/f", "/f", 3, DATA_CONN_DIRECTION_DOWNLOAD), -1);
    EXPECT_EQ(received(), opening("/f", 3) + numbered_lines(522, str::protected_data_required, 0));
    EXPECT_EQ(data_conn_status, DATA_CONN_STATUS_EMPTY);
    close(client);
}

TEST_F(DataConn, ExtendedPassiveReplies)
{
    ASSERT_EQ(passive(DATACMDMODE_EPSV, AF_UNSPEC), 0);
    std::string r = received();
    // The port is read back from the reply itself, since the kernel chose it; with cepr_on the
    // reply also names the protocol and the address.
    std::string port = std::to_string(port_of_229(r));
    EXPECT_EQ(r, numbered_lines(229, str::entering_extended_passive_mode, 0, "", "", port.c_str()));
    dsettings.cepr_on = 1;
    ASSERT_EQ(epsvcmd("1"), 0);
    r = received();
    port = std::to_string(port_of_229(r));
    EXPECT_EQ(r, numbered_lines(229, str::entering_extended_passive_mode, 0, "1", "127.0.0.1", port.c_str()));
    EXPECT_EQ(epsvcmd("2"), 1);
    EXPECT_EQ(received(), numbered_lines(425, str::passive_no_local_address, 0));
    EXPECT_EQ(epsvcmd("all"), 0);
    EXPECT_EQ(dsettings.epsvall, 1);
    EXPECT_EQ(received(), numbered_lines(200, str::epsv_all_accepted, 0));
}

TEST_F(DataConn, PasvOverIpv6IsRefusedWhileEpsvWorks)
{
    // The control address is the IPv6 loopback written out in full; PASV, which can only announce
    // IPv4, refuses with 425.
    qv_strcpy(ctrlip, "0000:0000:0000:0000:0000:0000:0000:0001", sizeof(ctrlip));
    EXPECT_EQ(passive(DATACMDMODE_PASV, AF_INET), 1);
    EXPECT_EQ(received(), numbered_lines(425, str::passive_no_local_address, 0));
    ASSERT_EQ(passive(DATACMDMODE_EPSV, AF_UNSPEC), 0);
    EXPECT_EQ(received().substr(0, 4), "229 ");
}

TEST_F(DataConn, FlaggedAddressIsAnnouncedWhileTheOtherIsBound)
{
    config("pasv_addr 127.0.0.2 1\npasv_addr 127.0.0.1\n");
    getpasvname();
    while (!pasv_addr->next->flag)
        pasv_addr = pasv_addr->next;
    std::string shown;
    int p = pasv(&shown);
    EXPECT_EQ(shown, "127.0.0.2");
    int client = connect_to("127.0.0.1", p);
    EXPECT_GE(client, 0);
    close(client);
    p = pasv(&shown);
    EXPECT_EQ(shown, "127.0.0.1");
}

TEST_F(DataConn, BusySinglePortFailsAfterItsTries)
{
    int busy_port;
    int busy = listen_on("127.0.0.1", &busy_port);
    ASSERT_GE(busy, 0);
    // The only port allowed is already held by another socket, so passive gives up after its
    // retries with 425 and logs the count to error.log, which needs logging on and a logs
    // directory.
    config("pasv_ports " + std::to_string(busy_port) + "\n");
    read_port_settings();
    std::filesystem::create_directories(dir + "/logs");
    logging_initialized = 1;
    EXPECT_EQ(passive(DATACMDMODE_PASV, AF_INET), 1);
    EXPECT_EQ(received(), numbered_lines(425, str::passive_open_failed, 0, "Address already in use"));
    EXPECT_NE(read_file(dir + "/logs/error.log")
                  .find("alice: aborting after 300 unsuccessful passive bind retries. You may have too few ports "
                        "in pasv_ports."),
              std::string::npos);
    close(busy);
}

// Ranges written high-low are used low-high, with a line in the error log;
// equal ends give a single port.
TEST_F(DataConn, PortRangesFromTheConfiguration)
{
    int free_port;
    int s = listen_on("127.0.0.1", &free_port);
    // The port is found by binding and closing; the range covers it and the port after it, written
    // high end first.
    close(s);    // free a moment ago, and nothing here takes ports
    std::filesystem::create_directories(dir + "/logs");
    logging_initialized = 1;
    std::string low = std::to_string(free_port), high = std::to_string(free_port + 1);
    config("pasv_ports " + high + "-" + low + "\n");
    read_port_settings();
    int p = pasv();
    EXPECT_TRUE(p == free_port || p == free_port + 1) << p;
    EXPECT_NE(read_file(dir + "/logs/error.log").find("Incorrect pasv_ports range " + high + "-" + low + ": reversing"),
              std::string::npos);
    qv_close_data();
    // A range whose ends are equal allows only that port, so pasv must return it.
    config("pasv_ports " + low + "-" + low + "\n");
    read_port_settings();
    EXPECT_EQ(pasv(), free_port);
}

// --- Against an online table ---

// Other connections' slots and the own one (slot 0), with a clock that moves
// only when the throttle sleeps.
class DataConnOnline : public DataConn {
protected:
    // The table and its extension stand in for the shared online table during the test; slot 0 is
    // this process, shown downloading, and the fake clock starts here.
    void SetUp() override
    {
        DataConn::SetUp();
        memset(table, 0, sizeof(table));
        memset(ext, 0, sizeof(ext));
        online = table;
        online_ext = ext;
        max_users = 4;
        own_slot = 0;
        table[0].procid = getpid();
        qv_strcpy(table[0].status, "RETR f", sizeof(table[0].status));
        clock.set();
    }

    void TearDown() override
    {
        detach_online_table();
        clock.restore();
        DataConn::TearDown();
    }

    // Slot i downloads at kib_per_sec through the active address addr.
    void downloading(int i, const char* addr, int kib_per_sec)
    {
        table[i].procid = getpid() + i;
        qv_strcpy(table[i].status, "RETR x", sizeof(table[i].status));
        // fake_now counts microseconds: the transfer began one second ago, so kib_per_sec * 1024
        // bytes makes its rate kib_per_sec KiB/s, e.g. 50 gives 51200 bytes in that second.
        int64_t start = fake_now - 1000000;
        table[i].tstart_sec = static_cast<int32_t>(start / 1000000);
        table[i].tstart_usec = static_cast<int32_t>(start % 1000000);
        table[i].bytes_xfer = static_cast<uint64_t>(kib_per_sec) * 1024;
        ext[i].kind = ONLINE_EXT_KIND_ACTIVE;
        qv_strcpy(ext[i].addr, addr, sizeof(ext[i].addr));
    }

    online_slot table[4];
    online_ext_slot ext[4];
    test_rate_clock clock;
};

// Limits of 100 and 200 KiB/s with 50 in use on each: the second has more
// to spare. Both full: no source address.
TEST_F(DataConnOnline, ActiveSourceBySpareBandwidth)
{
    config("active_addr 127.0.0.3 100 100\nactive_addr 127.0.0.4 200 200\n");
    getpasvname();
    downloading(1, "127.0.0.3", 50);
    downloading(2, "127.0.0.4", 50);
    int lport;
    int l = listen_on("127.0.0.1", &lport);
    port("127.0.0.1", lport);
    xfer.transflag = TRANSFLAG_DOWNLOAD;
    ASSERT_EQ(dataconn("/f", "/f", -1, DATA_CONN_DIRECTION_DOWNLOAD), 1);
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    int client = accept(l, reinterpret_cast<sockaddr*>(&from), &len);
    char text[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text)), "127.0.0.4");
    EXPECT_EQ(ext[0].kind, ONLINE_EXT_KIND_ACTIVE);
    EXPECT_STREQ(ext[0].addr, "127.0.0.4");
    qv_close_data();
    close(client);
    received();

    // At 100 of 100 and 200 of 200 neither address has room, so dataconn fails with 425.
    downloading(1, "127.0.0.3", 100);
    downloading(2, "127.0.0.4", 200);
    port("127.0.0.1", lport);
    EXPECT_EQ(dataconn("/f", "/f", -1, DATA_CONN_DIRECTION_DOWNLOAD), -1);
    EXPECT_EQ(received(), numbered_lines(425, str::active_no_local_address, 0));
    close(l);
}

// A user limit of 100 KiB/s over 3 MiB: about 30 seconds of the clock.
TEST_F(DataConnOnline, SpeedLimitHolds)
{
    uf.max_dlspeed = 100 * 1024;
    std::string data = random_bytes(3 << 20, 5);
    std::string path = file_with(data);
    int64_t start = fake_now;
    std::string got;
    EXPECT_EQ(download(path, data.size(), 1, &got), 0);
    EXPECT_TRUE(got == data);
    double seconds = static_cast<double>(fake_now - start) / 1000000;
    // 3 MiB at 100 KiB/s is 3145728 / 102400 = 30.72 seconds of the fake clock, which moves only
    // while the throttle sleeps; 5 % either way is allowed.
    EXPECT_NEAR(seconds, 30.72, 30.72 * 0.05);
}

// --- Protected data connections ---

class DataConnTls : public DataConn {
protected:
    static void SetUpTestSuite()
    {
        // The certificate and a configuration naming it are written to a fresh temporary
        // directory, loaded once for the suite through readacl and tls_init, and the ACL is
        // cleared again so each test's config() starts empty.
        char tmpl[] = "/tmp/qvdatatls.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        cert_dir = tmpl;
        write_certificate_to(cert_dir + "/cert.pem", cert_dir + "/key.pem");
        // The clients here hold no control connection's session to resume.
        std::ofstream(cert_dir + "/qorvex.conf") << "CERT_FILE " << cert_dir << "/cert.pem\nKEY_FILE " << cert_dir
                                                 << "/key.pem\nTLS_ALLOW_UNRESUMED_DATA 1\n";
        cleanup_acl();
        ASSERT_EQ(readacl((cert_dir + "/qorvex.conf").c_str()), 1);
        ASSERT_EQ(tls_set_config(nullptr), 0);
        ASSERT_EQ(seed_PRNG(), 0);
        ASSERT_EQ(tls_init(), 0);
        cleanup_acl();
    }

    static void TearDownTestSuite()
    {
        tls_cleanup();
        std::error_code ec;
        std::filesystem::remove_all(cert_dir, ec);
    }

    // The test's end of a protected data connection: client or server.
    static SSL* peer_session(int fd, bool server)
    {
        SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
        if (server) {
            SSL_CTX_use_certificate_file(ctx, (cert_dir + "/cert.pem").c_str(), SSL_FILETYPE_PEM);
            SSL_CTX_use_PrivateKey_file(ctx, (cert_dir + "/key.pem").c_str(), SSL_FILETYPE_PEM);
        }
        SSL* ssl = SSL_new(ctx);
        SSL_CTX_free(ctx);     // the session keeps its context
        SSL_set_fd(ssl, fd);
        // A failed handshake returns nullptr; the peer thread then records the failure and skips
        // the data.
        if ((server ? SSL_accept(ssl) : SSL_connect(ssl)) != 1) {
            SSL_free(ssl);
            return nullptr;
        }
        return ssl;
    }

    static std::string cert_dir;
};
std::string DataConnTls::cert_dir;

// How the data connection was asked for, and who plays the TLS server.
enum data_mode { MODE_PASV, MODE_EPSV, MODE_PORT, MODE_CPSV, MODE_SSCN };
// daemon_is_client marks the modes where the daemon performs the TLS client's handshake, so the
// test's end must act as the server.
struct tls_case { data_mode mode; data_conn_direction_t direction; bool daemon_is_client; };
const tls_case tls_cases[] = {
    {MODE_PASV, DATA_CONN_DIRECTION_DOWNLOAD, false}, {MODE_PASV, DATA_CONN_DIRECTION_UPLOAD, false},
    {MODE_PASV, DATA_CONN_DIRECTION_LIST, false},     {MODE_EPSV, DATA_CONN_DIRECTION_DOWNLOAD, false},
    {MODE_EPSV, DATA_CONN_DIRECTION_UPLOAD, false},   {MODE_EPSV, DATA_CONN_DIRECTION_LIST, false},
    {MODE_PORT, DATA_CONN_DIRECTION_DOWNLOAD, false}, {MODE_PORT, DATA_CONN_DIRECTION_UPLOAD, false},
    {MODE_PORT, DATA_CONN_DIRECTION_LIST, false},     {MODE_CPSV, DATA_CONN_DIRECTION_DOWNLOAD, true},
    {MODE_CPSV, DATA_CONN_DIRECTION_UPLOAD, true},    {MODE_CPSV, DATA_CONN_DIRECTION_LIST, true},
    {MODE_SSCN, DATA_CONN_DIRECTION_DOWNLOAD, true},  {MODE_SSCN, DATA_CONN_DIRECTION_UPLOAD, true},
    // A listing handshakes as server even with SSCN on.
    {MODE_SSCN, DATA_CONN_DIRECTION_LIST, false},
};

TEST_F(DataConnTls, ProtectedTransfersInEveryMode)
{
    // As the TLS client the daemon takes a data connection only where
    // site-to-site transfers are allowed.
    config("allow_fxp yes yes no *\n");
    // With tls_on_data set, dataconn wraps the connection in TLS, which the check of data_conn.ssl
    // below confirms.
    dsettings.tls_on_data = 1;
    uf.max_dlspeed = 0;    // nothing limits: still no sendfile on a protected channel
    const std::string data = random_bytes(1 << 20, 11);
    const std::string path = file_with(data);
    for (const auto& c : tls_cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " direction " + std::to_string(c.direction));
        // Set on every round, so SSCN from one case never carries into the next.
        dsettings.sscn_on = c.mode == MODE_SSCN;
        int client = -1;
        int listener = -1;
        if (c.mode == MODE_PORT) {
            int lport;
            listener = listen_on("127.0.0.1", &lport);
            port("127.0.0.1", lport);
        } else if (c.mode == MODE_EPSV) {
            ASSERT_EQ(passive(DATACMDMODE_EPSV, AF_UNSPEC), 0);
            client = connect_to("127.0.0.1", port_of_229(received()));
        } else if (c.mode == MODE_CPSV) {
            client = connect_to("127.0.0.1", pasv(nullptr, DATACMDMODE_CPSV));
        } else {
            client = connect_to("127.0.0.1", pasv());
        }
        bool upload = c.direction == DATA_CONN_DIRECTION_UPLOAD;
        xfer.transflag = upload ? TRANSFLAG_UPLOAD : c.direction == DATA_CONN_DIRECTION_LIST ? TRANSFLAG_LIST
                                                                                        : TRANSFLAG_DOWNLOAD;
        std::string got;
        bool handshake_ok = false;
        // The peer runs on its own thread because dataconn blocks in the handshake; for PORT the
        // thread also accepts, since the daemon connects out to the listener.
        std::thread peer_side = start_peer([&] {
            if (listener >= 0)
                client = accept(listener, nullptr, nullptr);
            SSL* ssl = peer_session(client, c.daemon_is_client);
            handshake_ok = ssl != nullptr;
            if (!ssl)
                return;
            if (upload) {
                // A single SSL_write is expected to take the whole megabyte, as OpenSSL writes all
                // of it unless partial writes are enabled.
                EXPECT_EQ(SSL_write(ssl, data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
                SSL_shutdown(ssl);
            } else {
                char buf[65536];
                int n;
                while ((n = SSL_read(ssl, buf, sizeof(buf))) > 0)
                    got.append(buf, static_cast<size_t>(n));
            }
            SSL_free(ssl);
            // As clients do once the data has ended: the daemon's side waits
            // for this end after a client handshake.
            shutdown(client, SHUT_RDWR);
        });
        ASSERT_EQ(dataconn(path.c_str(), path.c_str(), -1, c.direction), 1);
        EXPECT_NE(data_conn.ssl, nullptr);
        if (c.direction == DATA_CONN_DIRECTION_DOWNLOAD) {
            int fd = open(path.c_str(), O_RDONLY);
            EXPECT_EQ(send_data(fd, path.c_str(), 0, static_cast<long long>(data.size()), 1), 0);
            close(fd);
        } else if (upload) {
            int fd = open((dir + "/up.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            EXPECT_EQ(receive_data(fd, path.c_str(), 0), 0);
            close(fd);
        } else {
            size_t sent;
            EXPECT_EQ(qv_write_all(&data_conn, "listing\r\n", 9, &sent), 0);
            EXPECT_EQ(sent, 9u);
        }
        // Closing the daemon's side ends the peer's SSL_read loop, so it must come before the
        // join.
        qv_close_data();
        peer_side.join();
        close(client);
        if (listener >= 0)
            close(listener);
        xfer.transflag = TRANSFLAG_EMPTY;
        EXPECT_TRUE(handshake_ok);
        if (c.direction == DATA_CONN_DIRECTION_DOWNLOAD) {
            EXPECT_EQ(got.size(), data.size());
            EXPECT_TRUE(got == data);
        } else if (upload) {
            EXPECT_TRUE(read_file(dir + "/up.bin") == data);
        } else {
            EXPECT_EQ(got, "listing\r\n");
        }
        // Every mode answers with the protected form of the 150 reply and no size text.
        EXPECT_EQ(received(), numbered_lines(150, str::opening_protected_data_connection, 0, "BINARY", path.c_str(), ""));
    }
}

TEST_F(DataConnTls, FailedHandshakeIsAnswered435)
{
    dsettings.tls_on_data = 1;
    int client = connect_to("127.0.0.1", pasv());
    // The bytes are not a TLS record and SHUT_WR ends the stream, so the daemon's server handshake
    // fails.
    ASSERT_EQ(write(client, "not a handshake\r\n\r\n", 19), 19);
    shutdown(client, SHUT_WR);
    xfer.transflag = TRANSFLAG_DOWNLOAD;
    EXPECT_EQ(dataconn("/f", "/f", -1, DATA_CONN_DIRECTION_DOWNLOAD), -1);
    EXPECT_EQ(data_conn_status, DATA_CONN_STATUS_EMPTY);
    std::string r = received();
    std::string opened = numbered_lines(150, str::opening_protected_data_connection, 0, "BINARY", "/f", "");
    // The 150 comes first and the 435 directly after it; the rest of the reply is not checked.
    ASSERT_EQ(r.substr(0, opened.size()), opened);
    EXPECT_EQ(r.substr(opened.size(), 4), "435 ") << r;
    close(client);
}

}  // namespace
