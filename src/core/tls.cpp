// TLS: settings from the configuration, the control, data and listing
// contexts, the control handshake, closing sessions and the version text.
#include "core/tls.h"

#include "core/config.h"
#include "core/conn.h"
#include "core/log.h"
#include "core/signals.h"
#include "core/strutil.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

#ifndef QORVEX_VERSION
// GetQvVersion falls back to this text when the build does not define the version.
#define QORVEX_VERSION "0.0.0"
#endif

// Both are heap copies from tls_set_config; check_file_tls may replace either with the path it
// found or clear it. tls_init gives the key the certificate's path when no key was found, and
// tls_cleanup frees both.
char* tls_cert_file = nullptr;
char* tls_key_file = nullptr;
// One list per context, copied by tls_set_config and defaulting to DEFAULT_CIPHERS, so control,
// data and listing connections can be tuned apart.
static char* tls_cipher_ctrl_list = nullptr;
static char* tls_cipher_data_list = nullptr;
static char* tls_cipher_dir_list = nullptr;
// The TLS 1.3 suites stay null unless configured, and tls_init_ctx then leaves that context's
// suites at the library's choice.
static char* tls13_cipher_ctrl_suites = nullptr;
static char* tls13_cipher_data_suites = nullptr;
static char* tls13_cipher_dir_suites = nullptr;
// Nonzero makes tls_close_session wait for the peer's close alert through clean_ssl_shutdown
// instead of sending one alert and going on.
int force_clean_shutdown = 0;
int ftps = 0;
// Option bits handed unchanged to SSL_CTX_set_options for every context; TLS_OPS replaces them,
// with this same value as its default.
static long sslops = 6422536;
static int tls_min_protocol = TLS1_2_VERSION;
// 0 as the maximum lets the library use the highest version it supports.
static int tls_max_protocol = 0;
static char* ecdhe_curves = nullptr;
// Set only when ECDHE_CURVES is configured; otherwise the contexts keep the library's groups.
static int ecdhe_manual = 0;

// Created in this order by tls_init and freed together by tls_cleanup.
SSL_CTX* ssl_ctx = nullptr;
SSL_CTX* ssl_data_ctx = nullptr;
SSL_CTX* ssl_dirlist_ctx = nullptr;
static SSL_SESSION* ssl_session_data = nullptr;

// These rules cover TLS 1.2 and below; TLS 1.3 suites are set separately.
static const char DEFAULT_CIPHERS[] = "HIGH+EECDH+TLSv1.2:HIGH+EDH+TLSv1.2:!aNULL:!MD5";

// The deleter lets every early return in tls_init_ctx free a context that is only half built.
struct ssl_ctx_free {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using ssl_ctx_ptr = std::unique_ptr<SSL_CTX, ssl_ctx_free>;

void tls_preinit()
{
    qv_assert(OPENSSL_init_ssl(OPENSSL_INIT_ENGINE_ALL_BUILTIN, nullptr) == 1);
}

// Matching ignores case: "tlsv1.2" gives TLS1_2_VERSION, while "SSLv3" gives 0, which
// read_tls_protocol logs as invalid.
int decode_tls_protocol(const char* name)
{
    if (strcasecmp(name, "TLSv1") == 0)
        return TLS1_VERSION;
    if (strcasecmp(name, "TLSv1.1") == 0)
        return TLS1_1_VERSION;
    if (strcasecmp(name, "TLSv1.2") == 0)
        return TLS1_2_VERSION;
    if (strcasecmp(name, "TLSv1.3") == 0)
        return TLS1_3_VERSION;
    return 0;
}

// 1 when the key is absent or names a protocol; 0 after logging a bad value.
static int read_tls_protocol(int* protocol, const char* key)
{
    // An absent key leaves *protocol at its default.
    const char* v = get_from_acl(key, nullptr);
    if (!v)
        return 1;
    int p = decode_tls_protocol(v);
    if (p == 0) {
        errorlog("%s is not a valid value for %s", v, key);
        return 0;
    }
    *protocol = p;
    return 1;
}

static char* setting_copy(const char* key, const char* def)
{
    // A heap copy of the value or the default; null only when both are absent.
    const char* v = get_from_acl(key, def);
    return v ? qv_strdup(v) : nullptr;
}

int tls_set_config()
{
    // CERT_FILE wins; RSA_CERT_FILE, with its default path, is read only without it, so
    // tls_cert_file is never null here.
    const char* cert = get_from_acl("CERT_FILE", nullptr);
    if (!cert)
        cert = get_from_acl("RSA_CERT_FILE", "/qorvex/ftpd.pem");
    tls_cert_file = qv_strdup(cert);
    tls_key_file = setting_copy("KEY_FILE", nullptr);
    tls_cipher_ctrl_list = setting_copy("CIPHERS_FOR_CTRL", DEFAULT_CIPHERS);
    tls_cipher_data_list = setting_copy("CIPHERS_FOR_DATA", DEFAULT_CIPHERS);
    tls_cipher_dir_list = setting_copy("CIPHERS_FOR_DIR", DEFAULT_CIPHERS);
    tls13_cipher_ctrl_suites = setting_copy("CIPHERS13_FOR_CTRL", nullptr);
    tls13_cipher_data_suites = setting_copy("CIPHERS13_FOR_DATA", nullptr);
    tls13_cipher_dir_suites = setting_copy("CIPHERS13_FOR_DIR", nullptr);
    force_clean_shutdown = static_cast<int>(get_from_acl_numeric("SSL_CLEAN_SHUTDOWN", 0));
    ftps = static_cast<int>(get_from_acl_numeric("TLS_FTPS", 0));
    sslops = get_from_acl_numeric("TLS_OPS", 6422536);
    // An invalid protocol returns 1 at once, before ECDHE_CURVES is read.
    if (!read_tls_protocol(&tls_min_protocol, "TLS_MIN_PROTOCOL"))
        return 1;
    if (!read_tls_protocol(&tls_max_protocol, "TLS_MAX_PROTOCOL"))
        return 1;
    ecdhe_curves = setting_copy("ECDHE_CURVES", nullptr);
    ecdhe_manual = ecdhe_curves != nullptr;
    return 0;
}

int seed_PRNG()
{
    // RAND_status answers 1 once the generator holds enough seed.
    if (RAND_status() == 1)
        return 0;
    // The library could not seed itself: feed it from the kernel's generator.
    unsigned char seed[64];
    ssize_t n = getrandom(seed, sizeof(seed), 0);
    // Only a full 64-byte read is fed in; a short or failed read leaves the decision to the second
    // RAND_status check, which returns 2 if it is still unseeded.
    if (n == static_cast<ssize_t>(sizeof(seed)))
        RAND_seed(seed, sizeof(seed));
    return RAND_status() == 1 ? 0 : 2;
}

static int opens_for_reading(const char* path)
{
    FILE* f = fopen(path, "r");
    if (!f)
        return 0;
    fclose(f);
    return 1;
}

// An empty variable counts as unset.
static const char* env_or(const char* env, const char* def)
{
    const char* v = getenv(env);
    return v && *v ? v : def;
}

// A name opening as given is kept. A bare name such as "server.pem" is then tried under the
// certificate directory (the environment may override it) and then the private directory, and the
// first path that opens replaces it. A name containing a slash that fails to open is freed and set
// to null.
void check_file_tls(char** name)
{
    if (*name == nullptr)
        return;
    if (opens_for_reading(*name))
        return;
    if (strchr(*name, '/') == nullptr) {
        const char* dirs[] = {env_or(X509_get_default_cert_dir_env(), X509_get_default_cert_dir()),
                              X509_get_default_private_dir()};
        for (const char* dir : dirs) {
            char path[4096];
            snprintf(path, sizeof(path), "%s/%s", dir, *name);
            if (opens_for_reading(path)) {
                free(*name);
                *name = qv_strdup(path);
                return;
            }
        }
    }
    free(*name);
    *name = nullptr;
}

static void apply_tls_protocol(SSL_CTX* ctx)
{
    qv_assert(SSL_CTX_set_min_proto_version(ctx, tls_min_protocol) == 1);
    qv_assert(SSL_CTX_set_max_proto_version(ctx, tls_max_protocol) == 1);
}

// Peeks at the newest queued error without removing it.
static const char* queued_error_text()
{
    return ERR_error_string(ERR_peek_last_error(), nullptr);
}

// 0; 1 context not created; 3 certificate not loaded; 4 key not loaded.
static int tls_init_ctx(const char* sid_ctx, SSL_CTX** out, const char* tls_cipher_list,
                        const char* tls13_cipher_suites)
{
    // Owned by the unique_ptr until release at the end, so the certificate and key failures free
    // it.
    ssl_ctx_ptr ctx(SSL_CTX_new(TLS_method()));
    if (!ctx) {
        errorlog("SSL_CTX_new() %s", queued_error_text());
        return 1;
    }
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
    apply_tls_protocol(ctx.get());
    SSL_CTX_set_options(ctx.get(), static_cast<uint64_t>(sslops));
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_BOTH);
    // Each context gets its own session id context, so a session made under one is not resumed
    // under another.
    SSL_CTX_set_session_id_context(ctx.get(), reinterpret_cast<const unsigned char*>(sid_ctx),
                                   static_cast<unsigned>(strlen(sid_ctx)));
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), tls_cert_file) != 1) {
        errorlog("SSL_CTX_use_certificate_file(%s) %s", tls_cert_file, queued_error_text());
        return 3;
    }
    // The key file may be the certificate file itself, as tls_init sets when no key was found.
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), tls_key_file, SSL_FILETYPE_PEM) != 1) {
        errorlog("SSL_CTX_use_PrivateKey_file(%s) %s", tls_key_file, queued_error_text());
        return 4;
    }
    SSL_CTX_set_dh_auto(ctx.get(), 1);
    if (ecdhe_manual)
        qv_assert(SSL_CTX_set1_groups_list(ctx.get(), ecdhe_curves) == 1);
    qv_assert(tls_cipher_list);
    // A failed assertion here ends the connection through my_assert_fail rather than returning a
    // code.
    qv_assert(SSL_CTX_set_cipher_list(ctx.get(), tls_cipher_list));
    if (tls13_cipher_suites)
        qv_assert(SSL_CTX_set_ciphersuites(ctx.get(), tls13_cipher_suites));
    // Each full handshake issues one session ticket.
    SSL_CTX_set_num_tickets(ctx.get(), 1);
    *out = ctx.release();
    return 0;
}

// The contexts are built control, data, listing; the first failure returns its code, leaving
// earlier contexts set for tls_cleanup to free.
int tls_init()
{
    check_file_tls(&tls_cert_file);
    check_file_tls(&tls_key_file);
    if (!tls_cert_file) {
        errorlog("No certificate files found!");
        return 2;
    }
    if (!tls_key_file)
        tls_key_file = qv_strdup(tls_cert_file);

    int res = tls_init_ctx("qorvex-tls", &ssl_ctx, tls_cipher_ctrl_list, tls13_cipher_ctrl_suites);
    if (res != 0) {
        errorlog("error creating main ssl ctx %d", res);
        return res;
    }
    res = tls_init_ctx("qorvex-tls-data", &ssl_data_ctx, tls_cipher_data_list, tls13_cipher_data_suites);
    if (res != 0) {
        errorlog("error creating data ssl ctx %d", res);
        return res;
    }
    res = tls_init_ctx("qorvex-tls-dirlist", &ssl_dirlist_ctx, tls_cipher_dir_list, tls13_cipher_dir_suites);
    if (res != 0) {
        errorlog("error creating dirlist ssl ctx %d", res);
        return res;
    }
    // Read-ahead is turned on for the data context only.
    SSL_CTX_set_read_ahead(ssl_data_ctx, 1);
    return 0;
}

// SSL_ERROR_SYSCALL reports the errno the caller saved, because later calls may overwrite errno;
// SSL_ERROR_SSL reports the oldest queued error and then empties the queue.
void ssl_get_errorstring(const char* place, int code, char* buf, size_t size, int saved_errno)
{
    if (code == SSL_ERROR_SYSCALL) {
        snprintf(buf, size, "%s: (SSL_ERROR_SYSCALL) with errno %s", place, strerror(saved_errno));
    } else if (code == SSL_ERROR_SSL) {
        snprintf(buf, size, "%s: (SSL_ERROR_SSL) %s", place, ERR_error_string(ERR_peek_error(), nullptr));
        ERR_clear_error();
    } else {
        snprintf(buf, size, "%s: SSL error %d", place, code);
    }
}

int tls_accept_ctrl(char* errbuf, size_t errsize)
{
    // The control connection is on descriptors 0 and 1, which the session is bound to below.
    qv_assert(ctrl_conn.rsock == 0);
    qv_assert(ctrl_conn.wsock == 1);
    if (ctrl_conn.ssl) {
        snprintf(errbuf, errsize, "Already TLS connected!");
        return 1;
    }
    ctrl_conn.ssl_failed = 0;
    SSL* ssl = SSL_new(ssl_ctx);
    if (!ssl) {
        snprintf(errbuf, errsize, "SSL_new() %s", queued_error_text());
        return 2;
    }
    qv_assert(ctrl_conn.buffering);
    // The buffer is switched off for the handshake and back on on both ways out; tls_close_session
    // asserts an unbuffered connection, so the failure path closes before re-enabling it.
    qv_activate_buffer(&ctrl_conn, 0);
    ctrl_conn.ssl = ssl;
    SSL_set_rfd(ssl, 0);
    SSL_set_wfd(ssl, 1);
    int res, err;
    for (;;) {
        ERR_clear_error();
        res = SSL_accept(ssl);
        if (res == 1)
            break;
        err = SSL_get_error(ssl, res);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
            continue;
        // An interrupted system call is retried, so the loop leaves only on success or on another
        // error.
        if (err == SSL_ERROR_SYSCALL && errno == EINTR)
            continue;
        int saved_errno = errno;
        // Marking the failure makes tls_close_session skip the close alert on a broken session.
        if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL)
            ctrl_conn.ssl_failed = 1;
        ssl_get_errorstring("SSL_accept(ctrl)", err, errbuf, errsize, saved_errno);
        tls_close_session(&ctrl_conn);
        qv_activate_buffer(&ctrl_conn, 1);
        return 3;
    }
    qv_activate_buffer(&ctrl_conn, 1);
    return 0;
}

// SSL_shutdown returns 0 while the peer's close alert is still outstanding, so the loop calls
// again until it returns 1; a negative result logs WANT conditions, clears the error queue and
// gives up.
void clean_ssl_shutdown(SSL* ssl)
{
    for (;;) {
        int res = SSL_shutdown(ssl);
        if (res == 1)
            return;
        if (res < 0) {
            int err = SSL_get_error(ssl, res);
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_ASYNC ||
                err == SSL_ERROR_WANT_ASYNC_JOB)
                errorlog("WANT error happened during SSL_shutdown with error code '%d'", err);
            ERR_clear_error();
            return;
        }
    }
}

void tls_close_session(connection* conn)
{
    qv_assert(conn);
    qv_assert(!conn->buffering);
    if (!conn->ssl)
        return;
    if (!conn->ssl_failed) {
        if (force_clean_shutdown)
            clean_ssl_shutdown(conn->ssl);
        else
            (void) SSL_shutdown(conn->ssl);  // one close alert; the peer's answer is not awaited
    }
    // The session is freed even when it failed and no alert was sent.
    SSL_free(conn->ssl);
    conn->ssl = nullptr;
    conn->ssl_failed = 0;
}

void tls_cleanup()
{
    SSL_CTX_free(ssl_ctx);
    SSL_CTX_free(ssl_data_ctx);
    SSL_CTX_free(ssl_dirlist_ctx);
    ssl_ctx = ssl_data_ctx = ssl_dirlist_ctx = nullptr;
    if (ssl_session_data)
        SSL_SESSION_free(ssl_session_data);
    ssl_session_data = nullptr;
    // Every setting string is freed and nulled, so a later tls_set_config starts from nothing.
    for (char** p : {&tls_cert_file, &tls_key_file, &tls_cipher_ctrl_list, &tls_cipher_data_list,
                     &tls_cipher_dir_list, &tls13_cipher_ctrl_suites, &tls13_cipher_data_suites,
                     &tls13_cipher_dir_suites, &ecdhe_curves}) {
        free(*p);
        *p = nullptr;
    }
}

const char* GetQvVersion()
{
    static char version[4096];
    // Built on the first call into a static buffer; later calls return that same text.
    if (version[0] == '\0')
        snprintf(version, sizeof(version), "qorvex %s (%s) linux (%s)", QORVEX_VERSION, QORVEX_BUILD_DATE,
                 OpenSSL_version(OPENSSL_VERSION));
    return version;
}
