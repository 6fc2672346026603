// Connection records and their I/O. Buffered connections read and write
// through BIO chains (a buffering filter over a TLS filter or a plain socket
// element); none of the chain elements owns a descriptor or a TLS session.
#include "base/conn.h"

#include "base/ending.h"
#include "base/log.h"
#include "base/state.h"
#include "base/tls.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

static int data_pasv_fd = -1;              // passive listener, -1 when none

static void log_ssl_error(int code, const char* place);

// Signal handlers only record what arrived. A call they interrupt, or a
// write that failed (SIGPIPE comes with EPIPE), gives the recorded signals
// their turn before anything is tried again: an idle time-out or a lost
// connection ends here instead of the call waiting on. errno is kept.
static void after_signal()
{
    if (!act_on_signals)
        return;
    int saved_errno = errno;
    act_on_signals();
    errno = saved_errno;
}

// After a signal, in a read or write the watchdog guards: 1 when its limit
// is up, errno then ETIMEDOUT, and the call gives up.
static int watchdog_ended_step()
{
    if (!watchdog_expired)
        return 0;
    errno = ETIMEDOUT;
    return 1;
}

static void tls_assure_buffering(connection* conn)
{
    if (conn->buffering)
        return;
    errorlog("Error trying to write to CONN! isControl %d isEmpty %d logging initialized %d",
             conn == &ctrl_conn ? 1 : 0, (conn->rbio == nullptr || conn->wbio == nullptr) ? 1 : 0,
             logging_initialized);
    qv_assert(conn->buffering);
}

static void check_buffered(connection* conn, BIO* bio)
{
    qv_assert(conn);
    tls_assure_buffering(conn);
    qv_assert(bio);
}

// Before a call whose failure the TLS library explains through its error
// queue. A plain chain's failures are read from errno and the retry flags:
// it leaves the queue alone, and so a session that never speaks TLS never
// sets the queue up (which loads every error text of the library).
static void clear_tls_errors(const connection* conn)
{
    if (conn->ssl)
        ERR_clear_error();
}

// A signal may stop the chain part-way through a full buffer: the chain then
// reports what it took, or asks for a retry, and the rest is offered again.
static int write_chain(connection* conn, const char* buf, int len)
{
    BIO* bio = conn->wbio;
    int done = 0;
    while (done < len) {
        clear_tls_errors(conn);
        errno = 0;
        int res = BIO_write(bio, buf + done, len - done);
        if (res > 0) {
            done += res;
            continue;
        }
        if (res < 0 && BIO_should_retry(bio) && errno == EINTR) {
            after_signal();
            continue;
        }
        after_signal();
        return -1;
    }
    return done;
}

int qv_printf(connection* conn, const char* fmt, ...)
{
    check_buffered(conn, conn ? conn->wbio : nullptr);
    va_list ap;
    va_start(ap, fmt);
    char buf[8192];
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (n <= 0)
        return n == 0 ? 0 : -1;
    if (static_cast<size_t>(n) >= sizeof(buf))
        n = sizeof(buf) - 1;
    int res = write_chain(conn, buf, n);
    return res <= 0 ? -1 : res;
}

int qv_puts(connection* conn, const char* text)
{
    check_buffered(conn, conn ? conn->wbio : nullptr);
    size_t len = strlen(text);
    int res = write_chain(conn, text, len > 0x7fffffff ? 0x7fffffff : static_cast<int>(len));
    return res <= 0 ? -1 : res;
}

int qv_putc(connection* conn, int c)
{
    check_buffered(conn, conn ? conn->wbio : nullptr);
    char ch = static_cast<char>(c);
    int res = write_chain(conn, &ch, 1);
    return res <= 0 ? -1 : 1;
}

int qv_getc(connection* conn)
{
    check_buffered(conn, conn ? conn->rbio : nullptr);
    if (conn->rbuf_off < conn->rbuf_len)
        return conn->rbuf[conn->rbuf_off++];
    // A shorter read leaves the older bytes behind its end: cleared first.
    explicit_bzero(conn->rbuf, static_cast<size_t>(conn->rbuf_len));
    conn->rbuf_len = conn->rbuf_off = 0;
    for (;;) {
        clear_tls_errors(conn);
        errno = 0;
        int res = BIO_read(conn->rbio, conn->rbuf, sizeof(conn->rbuf));
        if (res > 0) {
            conn->rbuf_len = res;
            conn->rbuf_off = 1;
            return conn->rbuf[0];
        }
        // A signal that interrupts the wait is not an end of input.
        if (res < 0 && BIO_should_retry(conn->rbio) && errno == EINTR) {
            after_signal();
            continue;
        }
        return -1;
    }
}

int qv_flush(connection* conn)
{
    check_buffered(conn, conn ? conn->wbio : nullptr);
    for (;;) {
        clear_tls_errors(conn);
        errno = 0;
        int res = BIO_flush(conn->wbio);
        // Under TLS the library takes a flush's retry flags from the read
        // side, so a write side interrupted by a signal (a download's
        // gathered records) shows only as EINTR.
        if (res <= 0 && errno == EINTR && (BIO_should_retry(conn->wbio) || conn->ssl)) {
            after_signal();
            continue;
        }
        if (res <= 0) {
            after_signal();
            return -1;
        }
        return res;
    }
}

// What a failed TLS read or write means: 1 to call it again (with the same
// arguments, as the library wants), else the result to return.
static long tls_io_result(connection* conn, int res, int saved_errno, const char* place, int* again)
{
    int err = SSL_get_error(conn->ssl, res);
    *again = 0;
    switch (err) {
    case SSL_ERROR_SSL:
        ERR_clear_error();
        conn->ssl_failed = 1;
        return -1;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        // Blocking sockets ask to retry only when a signal broke the wait.
        if (saved_errno == EINTR) {
            *again = 1;
            return 0;
        }
        qv_assert(0);
        return -1;
    case SSL_ERROR_SYSCALL:
        if (saved_errno == EINTR) {
            *again = 1;
            return 0;
        }
        conn->ssl_failed = 1;
        return -1;
    case SSL_ERROR_ZERO_RETURN:
        SSL_shutdown(conn->ssl);
        conn->ssl_failed = 1;
        return 0;
    default:
        log_ssl_error(err, place);
        return -1;
    }
}

long qv_read(connection* conn, void* buf, size_t size)
{
    qv_assert(!conn->buffering);
    if (conn->ssl == nullptr) {
        for (;;) {
            ssize_t n = ::read(conn->rsock, buf, size);
            if (n < 0 && errno == EINTR) {
                after_signal();
                if (watchdog_ended_step())
                    return -1;
                continue;
            }
            return n;
        }
    }
    int len = size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int res = SSL_read(conn->ssl, buf, len);
        if (res > 0)
            return res;
        int again;
        long ret = tls_io_result(conn, res, errno, conn == &ctrl_conn ? "qv_read(ctrl)" : "qv_read(data)",
                                 &again);
        if (!again)
            return ret;
        after_signal();
        if (watchdog_ended_step())
            return -1;
    }
}

// Under TLS one read gives one record (16 KiB at most): the records that
// have arrived whole are taken together, with the socket not blocking for
// the while, so that an upload moves chunks as large as in clear.
static long tls_read_waiting(connection* conn, char* buf, size_t size)
{
    int flags = fcntl(conn->rsock, F_GETFL);
    if (flags < 0 || fcntl(conn->rsock, F_SETFL, flags | O_NONBLOCK) < 0)
        return -1;
    size_t got = 0;
    long ret = 0;
    while (got < size) {
        size_t want = size - got;
        ERR_clear_error();
        errno = 0;
        int res = SSL_read(conn->ssl, buf + got, want > 0x7fffffff ? 0x7fffffff : static_cast<int>(want));
        if (res > 0) {
            got += static_cast<size_t>(res);
            continue;
        }
        int saved = errno;
        int err = SSL_get_error(conn->ssl, res);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            ret = -1;
            saved = EAGAIN;
        } else if (err == SSL_ERROR_SYSCALL && saved == EINTR) {
            after_signal();
            if (!watchdog_ended_step())
                continue;
            ret = -1;
            saved = ETIMEDOUT;
        } else {
            int again;
            ret = tls_io_result(conn, res, saved, "qv_read_waiting(data)", &again);
        }
        errno = saved;
        break;
    }
    int saved = errno;
    // Fails only for a descriptor that is gone, which the next read reports.
    (void) fcntl(conn->rsock, F_SETFL, flags);
    errno = saved;
    // What arrived before an end or an error is delivered first; the next
    // read meets the end or the error again.
    return got > 0 ? static_cast<long>(got) : ret;
}

long qv_read_waiting(connection* conn, void* buf, size_t size)
{
    qv_assert(!conn->buffering);
    if (conn->ssl != nullptr)
        return tls_read_waiting(conn, static_cast<char*>(buf), size);
    ssize_t n = recv(conn->rsock, buf, size, MSG_DONTWAIT);
    if (n < 0 && errno == EWOULDBLOCK)
        errno = EAGAIN;
    return n;
}

// A signal that interrupted a write: its turn, then 1 to write on, or 0
// once the watchdog's limit is up (errno ETIMEDOUT).
static int write_on_after_signal()
{
    after_signal();
    return !watchdog_ended_step();
}

static int clear_write_all(connection* conn, const char* buf, size_t len, size_t* sent)
{
    while (*sent < len) {
        ssize_t n = ::write(conn->wsock, buf + *sent, len - *sent);
        if (n > 0) {
            *sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR && write_on_after_signal())
            continue;
        if (n == 0)
            errno = EIO;
        after_signal();
        return -1;
    }
    return 0;
}

// The plaintext of one record at most: a larger write may be sealed as
// several records at once, and its count would not say which of them went
// out. With partial writes allowed (set on every data session) the library
// returns after each record, so a smaller maximum the client asked for is
// kept to record by record as well.
constexpr int TLS_RECORD_PLAIN = 16384;
constexpr long TLS_RECORD_ROOM = TLS_RECORD_PLAIN + 2048;   // a sealed record with all its overhead

// The last records of the data connection's session: where each ends in
// the bytes the socket is given, and the plaintext through it. The peer can
// read a record only once all of it arrived, so these tell how much of the
// data went out, or was acknowledged, whole. A socket holds far fewer
// records unacknowledged than are kept.
struct record_log {
    static constexpr int MAX = 2048;
    uint64_t cipher_end[MAX];
    uint64_t plain_end[MAX];
    int newest = -1;             // index of the newest record, -1 before the first
    int count = 0;
    uint64_t plain_total = 0;    // plaintext the library took so far

    void add(uint64_t cipher, uint64_t plain)
    {
        newest = (newest + 1) % MAX;
        cipher_end[newest] = cipher;
        plain_end[newest] = plain;
        if (count < MAX)
            ++count;
    }

    // The plaintext through the last record that ends at or before cipher.
    // Past the oldest record kept, that record's end: never less than the
    // peer got.
    uint64_t plain_through(uint64_t cipher) const
    {
        uint64_t through = 0;
        for (int k = 0; k < count; ++k) {
            int i = (newest - k + MAX) % MAX;
            through = plain_end[i];
            if (cipher_end[i] <= cipher)
                return through;
        }
        return through;
    }
};
static record_log data_records;

// The socket end of the session's write side: BIO_number_written counts
// what the socket took.
static BIO* tls_socket_bio(SSL* ssl)
{
    BIO* wbio = SSL_get_wbio(ssl);
    return wbio && BIO_method_type(wbio) == BIO_TYPE_BUFFER ? BIO_next(wbio) : wbio;
}

// What of one qv_write_all went out whole, kept up to date in *sent before
// every signal's turn: a signal that ends the session there leaves the
// count for the logout's accounting.
struct tls_progress {
    size_t* sent;
    uint64_t before;             // data_records.plain_total at the start
    BIO* sock;

    void note() const
    {
        uint64_t through = data_records.plain_through(BIO_number_written(sock));
        *sent = through > before ? static_cast<size_t>(through - before) : 0;
    }

    int write_on() const
    {
        note();
        return write_on_after_signal();
    }
};

// Sends what a download's write buffer gathered (see tls.cpp). 0, or -1
// with errno.
static int flush_gathered(connection* conn, BIO* wbio, const tls_progress& progress)
{
    while (BIO_wpending(wbio) > 0) {
        errno = 0;
        if (BIO_flush(wbio) > 0)
            continue;
        if (BIO_should_retry(wbio) && errno == EINTR && progress.write_on())
            continue;
        if (errno == 0)
            errno = EIO;
        conn->ssl_failed = 1;
        return -1;
    }
    return 0;
}

static int tls_write_records(connection* conn, const char* buf, size_t len, const tls_progress& progress)
{
    BIO* wbio = SSL_get_wbio(conn->ssl);
    int gathering = wbio != progress.sock;
    size_t done = 0;
    while (done < len) {
        if (gathering && BIO_wpending(wbio) + TLS_RECORD_ROOM > TLS_GATHER_BYTES &&
            flush_gathered(conn, wbio, progress) < 0)
            return -1;
        int piece = len - done < static_cast<size_t>(TLS_RECORD_PLAIN) ? static_cast<int>(len - done)
                                                                        : TLS_RECORD_PLAIN;
        ERR_clear_error();
        errno = 0;
        int res = SSL_write(conn->ssl, buf + done, piece);
        if (res > 0) {
            done += static_cast<size_t>(res);
            data_records.plain_total += static_cast<uint64_t>(res);
            // Gathered, the record ends where the buffer's bytes will.
            data_records.add(BIO_number_written(progress.sock) +
                                 static_cast<uint64_t>(gathering ? BIO_wpending(wbio) : 0),
                             data_records.plain_total);
            continue;
        }
        int again;
        int saved = errno;
        long ret = tls_io_result(conn, res, saved, conn == &ctrl_conn ? "qv_write(ctrl)" : "qv_write(data)", &again);
        if (!again) {
            progress.note();
            after_signal();
            errno = ret == 0 ? EPIPE : saved ? saved : EIO;
            return -1;
        }
        // The same record is offered again, as the library wants.
        if (progress.write_on())
            continue;
        // A record cut off part-way cannot be followed by a close alert.
        conn->ssl_failed = 1;
        return -1;
    }
    return gathering ? flush_gathered(conn, wbio, progress) : 0;
}

// Each record counts once the socket took all of it: what the peer can
// decrypt of an interrupted send is never more than *sent.
static int tls_write_all(connection* conn, const char* buf, size_t len, size_t* sent)
{
    tls_progress progress{sent, data_records.plain_total, tls_socket_bio(conn->ssl)};
    int rc = tls_write_records(conn, buf, len, progress);
    int saved = errno;
    progress.note();
    errno = saved;
    return rc;
}

int qv_write_all(connection* conn, const void* buf, size_t len, size_t* sent)
{
    qv_assert(!conn->buffering);
    *sent = 0;
    if (conn->ssl == nullptr)
        return clear_write_all(conn, static_cast<const char*>(buf), len, sent);
    return tls_write_all(conn, static_cast<const char*>(buf), len, sent);
}

long long qv_unacknowledged(connection* conn)
{
    int queued = 0;
    if (conn->wsock < 0 || ioctl(conn->wsock, SIOCOUTQ, &queued) != 0 || queued <= 0)
        return 0;
    if (conn->ssl == nullptr)
        return queued;
    uint64_t written = BIO_number_written(tls_socket_bio(conn->ssl));
    uint64_t acked = written > static_cast<uint64_t>(queued) ? written - static_cast<uint64_t>(queued) : 0;
    return static_cast<long long>(data_records.plain_through(written) - data_records.plain_through(acked));
}

int qv_pending(connection* conn)
{
    // Our buffer's count, or the TLS filter's, which answers with the
    // session's (a plain socket answers 0).
    long n = conn->rbuf_len - conn->rbuf_off;
    if (n <= 0 && conn->rbio)
        n = BIO_ctrl_pending(conn->rbio);
    if (n <= 0 && conn->ssl)
        n = SSL_pending(conn->ssl);
    // Records read but not yet processed (a close alert behind the last
    // data) count too: the socket may hold nothing more.
    if (n <= 0 && conn->ssl && SSL_has_pending(conn->ssl))
        n = 1;
    return n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n > 0 ? n : 0);
}

static BIO* create_conn_io_bio(connection* conn, int reading)
{
    BIO* bio;
    if (conn->ssl != nullptr) {
        bio = BIO_new(BIO_f_ssl());
        if (bio)
            BIO_set_ssl(bio, conn->ssl, BIO_NOCLOSE);
    } else {
        bio = BIO_new_socket(reading ? conn->rsock : conn->wsock, BIO_NOCLOSE);
    }
    qv_assert(bio);
    return bio;
}

void qv_wipe_read(connection* conn)
{
    explicit_bzero(conn->rbuf, static_cast<size_t>(conn->rbuf_off));
}

// Drops buffered input with its bytes.
static void drop_read_buffer(connection* conn)
{
    explicit_bzero(conn->rbuf, sizeof(conn->rbuf));
    conn->rbuf_len = conn->rbuf_off = 0;
}

constexpr long CTRL_WRITE_BUFFER = 16384;

static BIO* make_chain(connection* conn, int reading)
{
    BIO* buffer = BIO_new(BIO_f_buffer());
    qv_assert(buffer);
    return BIO_push(buffer, create_conn_io_bio(conn, reading));
}

void qv_activate_buffer(connection* conn, int on)
{
    if (on) {
        qv_assert(conn->buffering == 0);
        drop_read_buffer(conn);
        conn->rbio = create_conn_io_bio(conn, 1);
        conn->wbio = make_chain(conn, 0);
        // A reply of many lines waits here whole for its last line: room for
        // a long one, and for one full TLS record at a time.
        if (conn == &ctrl_conn)
            qv_assert(BIO_set_write_buffer_size(conn->wbio, CTRL_WRITE_BUFFER) > 0);
        conn->buffering = 1;
    } else {
        qv_assert(conn->buffering == 1);
        (void) BIO_flush(conn->wbio);  // the peer may be gone; nothing else to do
        qv_discard_buffer(conn);
    }
}

void qv_stop_blocking(connection* conn)
{
    for (int fd : {conn->rsock, conn->wsock}) {
        int flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
        // Fails only for a descriptor that is gone, which blocks nothing.
        if (flags >= 0)
            (void) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
}

void qv_bound_writes(connection* conn, int seconds)
{
    if (conn->wsock < 0)
        return;
    timeval tv = {seconds, 0};
    // Fails only on a descriptor that is no socket, which never waits on a peer.
    (void) setsockopt(conn->wsock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

void qv_discard_buffer(connection* conn)
{
    qv_assert(conn->buffering == 1);
    conn->buffering = 0;
    drop_read_buffer(conn);
    BIO_free_all(conn->rbio);
    BIO_free_all(conn->wbio);
    conn->rbio = nullptr;
    conn->wbio = nullptr;
}

void qv_assert_conn_empty(connection* conn)
{
    qv_assert(conn->buffering == 0);
    qv_assert(conn->ssl == ((void *)0));
    qv_assert(conn->rbio == ((void *)0));
    qv_assert(conn->wbio == ((void *)0));
    qv_assert(conn->rsock == -1);
    qv_assert(conn->wsock == -1);
}

void qv_attach_ctrl_conn()
{
    qv_assert_conn_empty(&ctrl_conn);
    ctrl_conn.rsock = 0;
    ctrl_conn.wsock = 1;
}

void qv_detatch_ctrl()
{
    // After a lost connection the queue cannot be written, and the flush the
    // signal interrupted may already have written part of it.
    if (ctrl_conn.buffering) {
        if (connection_lost)
            qv_discard_buffer(&ctrl_conn);
        else
            qv_activate_buffer(&ctrl_conn, 0);
    }
    if (ctrl_conn.ssl)
        tls_close_session(&ctrl_conn);
    ctrl_conn.rsock = -1;
    ctrl_conn.wsock = -1;
    qv_assert_conn_empty(&ctrl_conn);
}

void qv_end_ctrl_conn()
{
    int sock = ctrl_conn.wsock;
    if (sock < 0)
        return;
    qv_detatch_ctrl();
    // Fails only on a descriptor that is no socket; the exit closes it then.
    (void) ::shutdown(sock, SHUT_RDWR);
}

void qv_attach_data_listening(int fd)
{
    qv_assert_conn_empty(&data_conn);
    qv_assert(data_pasv_fd == -1);
    qv_assert(data_conn_status == DATA_CONN_STATUS_EMPTY);
    data_pasv_fd = fd;
    data_conn_status = DATA_CONN_STATUS_PASV_LISTENING;
}

int qv_data_listening_fd()
{
    return data_pasv_fd;
}

void qv_attach_data_conn(int sock, data_conn_direction_t direction)
{
    qv_assert(data_conn_status == DATA_CONN_STATUS_EMPTY);
    qv_assert(data_conn_direction == DATA_CONN_DIRECTION_EMPTY);
    qv_assert(direction != DATA_CONN_DIRECTION_EMPTY);
    qv_assert_conn_empty(&data_conn);
    data_conn_direction = direction;
    data_conn.rsock = sock;
    data_conn.wsock = sock;
    data_conn_status = DATA_CONN_STATUS_CONNECTED;
}

// Bytes that wait unread in a socket, or reach it once closed, turn the
// close into a reset, and a reset can cost the peer the end of the data it
// has not read yet. Unread bytes are dropped before every close. A TLS
// server peer (the data connection's client handshake) may still send its
// session tickets when it gets round to reading: then the sending side ends
// first, and what the peer sends until its own end is dropped, for a short while.
constexpr int DATA_LINGER_MSEC = 2000;

static void discard_unread(int fd)
{
    char buf[4096];
    while (::recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }
}

static void end_data_gracefully(int fd)
{
    if (::shutdown(fd, SHUT_WR) < 0)
        return;
    char buf[4096];
    int waited = 0;
    while (waited < DATA_LINGER_MSEC) {
        ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return;
        if (n > 0)
            continue;
        pollfd p = {fd, POLLIN, 0};
        int r = ::poll(&p, 1, 100);
        if (r == 0)
            waited += 100;
    }
}

void qv_close_data()
{
    switch (data_conn_status) {
    case DATA_CONN_STATUS_EMPTY:
        break;
    case DATA_CONN_STATUS_CONNECTED: {
        data_records = record_log{};
        if (data_conn.buffering)
            qv_activate_buffer(&data_conn, 0);
        int linger = data_conn.ssl && !SSL_is_server(data_conn.ssl) && !data_conn.ssl_failed;
        if (data_conn.ssl)
            tls_close_session(&data_conn);
        if (linger)
            end_data_gracefully(data_conn.rsock);
        else
            discard_unread(data_conn.rsock);
        (void) ::close(data_conn.rsock);  // nothing to report: the transfer is over
        if (data_conn.wsock != data_conn.rsock)
            (void) ::close(data_conn.wsock);
        data_conn.rsock = -1;
        data_conn.wsock = -1;
        break;
    }
    case DATA_CONN_STATUS_PASV_LISTENING:
        qv_assert(data_pasv_fd != -1);
        (void) ::close(data_pasv_fd);
        data_pasv_fd = -1;
        break;
    }
    qv_assert_conn_empty(&data_conn);
    data_conn_direction = DATA_CONN_DIRECTION_EMPTY;
    data_conn_status = DATA_CONN_STATUS_EMPTY;
}

// One error-log line for a TLS error code, then the library's queue drained.
static void log_ssl_error(int code, const char* place)
{
    switch (code) {
    case SSL_ERROR_NONE:
    case SSL_ERROR_ZERO_RETURN:
        return;
    case SSL_ERROR_SSL: errorlog("Panic: SSL_ERROR_SSL in %s!", place); break;
    case SSL_ERROR_WANT_READ: errorlog("Panic: SSL_ERROR_WANT_READ in %s!", place); break;
    case SSL_ERROR_WANT_WRITE: errorlog("Panic: SSL_ERROR_WANT_WRITE in %s!", place); break;
    case SSL_ERROR_WANT_X509_LOOKUP: errorlog("Panic: SSL_ERROR_WANT_X509_LOOKUP in %s!", place); break;
    case SSL_ERROR_SYSCALL: errorlog("Panic: SSL_ERROR_SYSCALL in %s!", place); break;
    case SSL_ERROR_WANT_CONNECT: errorlog("Panic: SSL_ERROR_WANT_CONNECT in %s!", place); break;
    default:
        if (code < 0)
            return;
        errorlog("Panic: SSL_ERROR %d in %s!", code, place);
        break;
    }
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char text[256];
        ERR_error_string_n(e, text, sizeof(text));
        errorlog("       More info: %s", text);
    }
}
