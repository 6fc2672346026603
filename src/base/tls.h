// TLS settings, the three server contexts, handshakes and the version text.
// Start-up runs tls_preinit, tls_set_config, seed_PRNG and tls_init in this
// order, before the change of root.
#pragma once

#include <cstddef>
#include <memory>

struct connection;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

// Owners of a context and of a session: what a failed step built is freed
// on the way out. What lives as long as the process (the three contexts, a
// connection's session) is released to its holder, whose records stay plain
// so that no destructor runs at exit.
struct ssl_ctx_release {
    void operator()(SSL_CTX* ctx) const;
};
struct ssl_release {
    void operator()(SSL* ssl) const;
};
using ssl_ctx_owner = std::unique_ptr<SSL_CTX, ssl_ctx_release>;
using ssl_owner = std::unique_ptr<SSL, ssl_release>;

// Keeps what the environment says of the certificate folder.
void tls_preinit();
// Reads the settings, the library's configuration file, then the
// certificate and key files. A set-up that an earlier start-up checked and
// remembered in remember_dir (null: none) is taken as checked; the
// configuration file of one is left unread when it set nothing up. 0, or 1
// when a protocol setting is invalid (logged).
int tls_set_config(const char* remember_dir);
// 0 when the library's generator is seeded, else the fallback's result. For
// a set-up checked before, 0 once the kernel's generator is ready: the
// library seeds itself at its first use.
int seed_PRNG();
// 0, 2 without a certificate, or the failing context's code (logged). Builds
// the three contexts, and remembers the set-up once they all stand; a set-up
// checked before builds none, each waits for the first handshake needing it.
int tls_init();
// Why tls_set_config or tls_init failed, for the client: the setting and the
// cause, never a file's name. Empty when they did not fail or said nothing.
const char* tls_setup_failure();
int decode_tls_protocol(const char* name);

// Handshakes. 0 success; 1 already protected; 2 no session object; 3 the
// handshake failed (the session is gone). errbuf gets the failure text; the
// caller replies. The control handshake is bounded by the login time-out;
// after its failure SIGALRM is left off, as the caller is ending the connection.
int tls_accept_ctrl(char* errbuf, size_t errsize);
// Server side on data_conn; the listing context for a listing.
int tls_accept_data(char* errbuf, size_t errsize);
// A download's records are gathered in a write buffer of this size (above
// a chunk of the pumps with its records' overhead) and sent together.
constexpr long TLS_GATHER_BYTES = 512 * 1024;
// Client side on data_conn, resuming the session kept from the last one.
int tls_connect_data(char* errbuf, size_t errsize);
void ssl_get_errorstring(const char* place, int code, char* buf, size_t size, int saved_errno);
// The peer certificate's subject in one line, in a static buffer; null
// without a certificate.
const char* tls_get_subject_name(SSL* ssl);

// The connection must be unbuffered; without a session nothing happens.
void tls_close_session(connection* conn);
void tls_cleanup();

const char* GetQvVersion();
