// TLS settings, the three server contexts, handshakes and the version text.
#pragma once

#include <cstddef>

struct connection;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct ssl_session_st SSL_SESSION;
typedef struct x509_st X509;

extern char* tls_cert_file;
extern char* tls_key_file;
extern int force_clean_shutdown;
extern int ftps;                 // implicit TLS on the control connection
extern SSL_CTX* ssl_ctx;
extern SSL_CTX* ssl_data_ctx;
extern SSL_CTX* ssl_dirlist_ctx;

void tls_preinit();
// 0, or 1 when a protocol setting is invalid (logged).
int tls_set_config();
// 0 when the library's generator is seeded, else the fallback's result.
int seed_PRNG();
// Feeds the time, the process id and the kernel's generator; 0 when the
// library then reports itself seeded, else 2.
int seed_prng_fallback();
// 0, 2 without a certificate, or the failing context's code (logged).
int tls_init();
// Replaces the name by the path found, or clears it.
void check_file_tls(char** name);
int decode_tls_protocol(const char* name);

// Handshakes. 0 success; 1 already protected; 2 no session object; 3 the
// handshake failed (the session is gone). errbuf gets the failure text; the
// caller replies. The control handshake is bounded by the login time-out;
// after its failure SIGALRM is left off, as the caller is ending the connection.
int tls_accept_ctrl(char* errbuf, size_t errsize);
// Server side on data_conn; the listing context for a listing.
int tls_accept_data(char* errbuf, size_t errsize);
// Client side on data_conn, resuming the session kept from the last one.
int tls_connect_data(char* errbuf, size_t errsize);
// New-session hook of the data context: keeps one resumable client session.
int tls_session_fetcher_data_cb(SSL* ssl, SSL_SESSION* session);
void ssl_get_errorstring(const char* place, int code, char* buf, size_t size, int saved_errno);
// The peer certificate's subject in one line, in a static buffer; null
// without a certificate.
const char* tls_get_subject_name(SSL* ssl);
// Hooks without callers: the first does nothing, the second admits anyone.
void tls_dump_info(SSL* ssl);
int x509_to_user(X509* cert, char* user, size_t size);

// The connection must be unbuffered; without a session nothing happens.
void tls_close_session(connection* conn);
void clean_ssl_shutdown(SSL* ssl);
void tls_cleanup();

const char* GetQvVersion();
