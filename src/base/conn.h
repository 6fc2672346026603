// The control and data connection records and the I/O over them: unbuffered
// on the descriptors or the TLS session, or buffered through BIO chains.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

typedef struct ssl_st SSL;
typedef struct bio_st BIO;

struct connection {
    SSL* ssl;            // owned; none when plain
    BIO* rbio;           // read source while buffered, rbuf its buffer
    BIO* wbio;           // write chain while buffered
    int32_t rsock;       // -1 none
    int32_t wsock;       // -1 none
    int32_t ssl_failed;  // 1: skip the TLS close handshake
    int32_t buffering;   // 1 buffered, 0 unbuffered
    // The buffer of buffered reads, ours rather than a filter's so that
    // what a line with a password passed through can be wiped.
    int32_t rbuf_len;    // bytes of rbuf read
    int32_t rbuf_off;    // the next of them to hand out
    unsigned char rbuf[4096];
};
// dologout tears connections down; a destructor at exit would run after
// OpenSSL's own clean-up.
static_assert(std::is_trivially_destructible_v<connection>);

enum data_conn_status_t : int32_t {
    DATA_CONN_STATUS_EMPTY = 0,
    DATA_CONN_STATUS_PASV_LISTENING = 1,
    DATA_CONN_STATUS_CONNECTED = 2,
};

enum data_conn_direction_t : int32_t {
    DATA_CONN_DIRECTION_EMPTY = 0,
    DATA_CONN_DIRECTION_LIST = 1,
    DATA_CONN_DIRECTION_UPLOAD = 2,
    DATA_CONN_DIRECTION_DOWNLOAD = 3,
};

// Buffered I/O; the connection must be buffered (else an assertion report).
[[gnu::format(printf, 2, 3)]]
int qv_printf(connection* conn, const char* fmt, ...);
int qv_puts(connection* conn, const char* text);
int qv_putc(connection* conn, int c);
// The next byte as 0..255, -1 at end of input or on error.
int qv_getc(connection* conn);
int qv_flush(connection* conn);

// Unbuffered I/O; the connection must be unbuffered. -1 on error, 0 at end.
// Calls that a signal interrupts are made again, under TLS too, once
// act_on_signals has had its turn; it may end the connection there. The
// buffered calls above do the same.
long qv_read(connection* conn, void* buf, size_t size);
// Writes all of len: 0, or -1 with errno. *sent is what went out whole
// before a failure (all of len on success); under TLS, the plaintext of the
// records the socket took entire, so that the peer never gets more of the
// data than *sent. It is kept up to date before each signal's turn, for a
// signal that ends the session in the midst of the call.
int qv_write_all(connection* conn, const void* buf, size_t len, size_t* sent);
// Of what qv_write_all sent on the data connection, what the peer has not
// acknowledged yet: the bytes the socket still holds, and under TLS the
// plaintext of every record not acknowledged entire.
long long qv_unacknowledged(connection* conn);
// What already waits on an unbuffered connection, read without blocking:
// the count, 0 at the end, -1 with errno (EAGAIN when nothing waits). Under
// TLS, every record that has arrived whole, up to size.
long qv_read_waiting(connection* conn, void* buf, size_t size);
// Bytes already read from the socket and waiting in the read chain or the
// TLS session: input that polling the descriptor would not show.
int qv_pending(connection* conn);
// Clears what buffered reads have handed out so far, for a line that
// carries a password; what waits behind it stays.
void qv_wipe_read(connection* conn);

void qv_activate_buffer(connection* conn, int on);
// From now on reads and writes of the connection fail rather than wait for
// the peer: for the end of a connection whose client may have stopped reading.
void qv_stop_blocking(connection* conn);
// From now on a write of the connection that makes no progress for the
// given seconds fails; for writes that no alarm can bound.
void qv_bound_writes(connection* conn, int seconds);
// Leaves buffered mode dropping what was queued: for a connection that is
// gone, or whose interrupted flush must not be written a second time.
void qv_discard_buffer(connection* conn);
void qv_assert_conn_empty(connection* conn);

void qv_attach_ctrl_conn();
void qv_detatch_ctrl();
// The end of the control connection as the client sees it: detached (the
// queue written unless the connection is lost, the TLS close alert sent),
// then the socket shut down both ways, so the client reads the end before the
// process has done its own clean-up. Once attached only; a second call does nothing.
void qv_end_ctrl_conn();
void qv_attach_data_listening(int fd);
// The passive listener's descriptor, -1 when none listens.
int qv_data_listening_fd();
void qv_attach_data_conn(int sock, data_conn_direction_t direction);
void qv_close_data();
