// TLS settings, the three server contexts, handshakes and the version text.
#pragma once

#include <cstddef>

struct connection;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct ssl_session_st SSL_SESSION;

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
// 0 when the library's generator is seeded, else non-zero.
int seed_PRNG();
// 0, 2 without a certificate, or the failing context's code (logged).
int tls_init();
// Replaces the name by the path found, or clears it.
void check_file_tls(char** name);
int decode_tls_protocol(const char* name);

// 0 success; 1 already protected; 2 no session object; 3 handshake failed.
int tls_accept_ctrl(char* errbuf, size_t errsize);
void ssl_get_errorstring(const char* place, int code, char* buf, size_t size, int saved_errno);

// The connection must be unbuffered; without a session nothing happens.
void tls_close_session(connection* conn);
void clean_ssl_shutdown(SSL* ssl);
void tls_cleanup();

const char* GetQvVersion();
