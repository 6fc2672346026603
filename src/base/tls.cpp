// TLS: settings from the configuration, the control, data and listing
// contexts, the control and data handshakes, the kept client session,
// closing sessions and the version text.
#include "base/tls.h"

#include "base/config.h"
#include "base/conn.h"
#include "base/ending.h"
#include "base/log.h"
#include "base/state.h"
#include "base/strutil.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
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
#define QORVEX_VERSION "0.0.0"
#endif

static char* tls_cert_file = nullptr;
static char* tls_key_file = nullptr;
static char* tls_cipher_ctrl_list = nullptr;
static char* tls_cipher_data_list = nullptr;
static char* tls_cipher_dir_list = nullptr;
static char* tls13_cipher_ctrl_suites = nullptr;
static char* tls13_cipher_data_suites = nullptr;
static char* tls13_cipher_dir_suites = nullptr;
static int force_clean_shutdown = 0;
// The option bits of a site without a TLS_OPS line; the line gives the number
// the library takes, so the value, 0x620008, is what stays fixed.
constexpr long DEFAULT_TLS_OPS =
    SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA | SSL_OP_NO_COMPRESSION | SSL_OP_ENABLE_KTLS;
static_assert(DEFAULT_TLS_OPS == 6422536);
static long sslops = DEFAULT_TLS_OPS;
static int tls_min_protocol = TLS1_2_VERSION;
static int tls_max_protocol = 0;
static char* ecdhe_curves = nullptr;
static int ecdhe_manual = 0;

static SSL_CTX* ssl_ctx = nullptr;
static SSL_SESSION* ssl_session_data = nullptr;

static const char DEFAULT_CIPHERS[] = "HIGH+EECDH+TLSv1.2:HIGH+EDH+TLSv1.2:!aNULL:!MD5";

struct ssl_ctx_free {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using ssl_ctx_ptr = std::unique_ptr<SSL_CTX, ssl_ctx_free>;

// The certificate directory the environment names, read by tls_preinit
// before the process title takes over the environment's memory; kept for the
// life of the process.
static char* cert_dir_from_env = nullptr;

void tls_preinit()
{
    qv_assert(OPENSSL_init_ssl(OPENSSL_INIT_ENGINE_ALL_BUILTIN, nullptr) == 1);
    const char* dir = getenv(X509_get_default_cert_dir_env());
    if (dir && *dir && !cert_dir_from_env)
        cert_dir_from_env = qv_strdup(dir);
}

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
    const char* v = get_from_acl(key, def);
    return v ? qv_strdup(v) : nullptr;
}

int tls_set_config()
{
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
    sslops = get_from_acl_numeric("TLS_OPS", DEFAULT_TLS_OPS);
    if (!read_tls_protocol(&tls_min_protocol, "TLS_MIN_PROTOCOL"))
        return 1;
    if (!read_tls_protocol(&tls_max_protocol, "TLS_MAX_PROTOCOL"))
        return 1;
    ecdhe_curves = setting_copy("ECDHE_CURVES", nullptr);
    ecdhe_manual = ecdhe_curves != nullptr;
    return 0;
}

static int seed_prng_fallback();

int seed_PRNG()
{
    if (RAND_status() == 1)
        return 0;
    return seed_prng_fallback();
}

// 0 when buf was filled from the kernel's generator.
static int read_kernel_random(unsigned char* buf, size_t len)
{
    while (len > 0) {
        ssize_t n = getrandom(buf, len, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

// Feeds the time, the process id and the kernel's generator; 0 when the
// library then reports itself seeded, else 2.
static int seed_prng_fallback()
{
    // The pool comes from the kernel's generator, never from uninitialised
    // memory: reading that is undefined and yields nothing the compiler must
    // keep. Time and pid alone cannot make the library call itself seeded,
    // so a system without a generator is refused rather than run weak.
    std::uint32_t now = static_cast<std::uint32_t>(time(nullptr));
    std::uint32_t pid = static_cast<std::uint32_t>(getpid());
    RAND_seed(&now, sizeof(now));
    RAND_seed(&pid, sizeof(pid));
    unsigned char pool[1024];
    if (read_kernel_random(pool, sizeof(pool)) == 0)
        RAND_seed(pool, sizeof(pool));
    OPENSSL_cleanse(pool, sizeof(pool));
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

// Replaces the name by the path found, or clears it.
static void check_file_tls(char** name)
{
    if (*name == nullptr)
        return;
    if (opens_for_reading(*name))
        return;
    if (strchr(*name, '/') == nullptr) {
        const char* dirs[] = {cert_dir_from_env ? cert_dir_from_env : X509_get_default_cert_dir(),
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

static const char* queued_error_text()
{
    return ERR_error_string(ERR_peek_last_error(), nullptr);
}

// The report names the call as the settings name it, not by the local names.
#define tls_assert(expr, text) ((expr) ? (void) 0 : my_assert_fail(text, __FILE__, __LINE__, __func__))

// 0; 1 context not created; 3 certificate not loaded; 4 key not loaded.
static int tls_session_fetcher_data_cb(SSL* ssl, SSL_SESSION* session);

static int tls_init_ctx(const char* sid_ctx, SSL_CTX** out, const char* tls_cipher_list,
                        const char* tls13_cipher_suites)
{
    ssl_ctx_ptr ctx(SSL_CTX_new(TLS_method()));
    if (!ctx) {
        errorlog("SSL_CTX_new() %s", queued_error_text());
        return 1;
    }
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
    apply_tls_protocol(ctx.get());
    SSL_CTX_set_options(ctx.get(), static_cast<uint64_t>(sslops));
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_BOTH);
    SSL_CTX_set_session_id_context(ctx.get(), reinterpret_cast<const unsigned char*>(sid_ctx),
                                   static_cast<unsigned>(strlen(sid_ctx)));
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), tls_cert_file) != 1) {
        errorlog("SSL_CTX_use_certificate_file(%s) %s", tls_cert_file, queued_error_text());
        return 3;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), tls_key_file, SSL_FILETYPE_PEM) != 1) {
        errorlog("SSL_CTX_use_PrivateKey_file(%s) %s", tls_key_file, queued_error_text());
        return 4;
    }
    SSL_CTX_set_dh_auto(ctx.get(), 1);
    if (ecdhe_manual)
        qv_assert(SSL_CTX_set1_groups_list(ctx.get(), ecdhe_curves) == 1);
    qv_assert(tls_cipher_list);
    tls_assert(SSL_CTX_set_cipher_list(ctx.get(), tls_cipher_list),
               "SSL_CTX_set_cipher_list(ssl_ctx, tls_cipher_list)");
    if (tls13_cipher_suites)
        tls_assert(SSL_CTX_set_ciphersuites(ctx.get(), tls13_cipher_suites),
                   "SSL_CTX_set_ciphersuites(ssl_ctx, tls13_cipher_suites)");
    *out = ctx.release();
    return 0;
}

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
    for (SSL_CTX* ctx : {ssl_ctx, ssl_data_ctx, ssl_dirlist_ctx})
        qv_assert(SSL_CTX_set_num_tickets(ctx, 1) == 1);
    SSL_CTX_set_read_ahead(ssl_data_ctx, 1);
    SSL_CTX_sess_set_new_cb(ssl_data_ctx, tls_session_fetcher_data_cb);
    return 0;
}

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

// Set by the time limit's alarm; the handshake loop gives up when it sees it.
static volatile sig_atomic_t handshake_expired = 0;

// Runs the handshake to its end. A read or write that the library asks to
// repeat is repeated: on a blocking socket that is a system call a signal
// interrupted. SSL_ERROR_NONE on success, else the error code, with the errno
// of the failure in *saved_errno (ETIMEDOUT once the time limit is up).
static int run_handshake(SSL* ssl, int server, int* saved_errno)
{
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int res = server ? SSL_accept(ssl) : SSL_connect(ssl);
        *saved_errno = errno;
        if (res == 1)
            return SSL_ERROR_NONE;
        int err = SSL_get_error(ssl, res);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE &&
            !(err == SSL_ERROR_SYSCALL && *saved_errno == EINTR))
            return err;
        if (*saved_errno == EINTR && act_on_signals)
            act_on_signals();
        if (handshake_expired) {
            *saved_errno = ETIMEDOUT;
            return SSL_ERROR_SYSCALL;
        }
    }
}

static void handshake_alarm(int)
{
    handshake_expired = 1;
    // Once more a second later, should this one land between the loop's
    // check and the next blocking read.
    alarm(1);
}

// The control handshake comes before any login, from a client that may send
// nothing at all: the login time-out bounds the whole of it, trickled bytes
// included. Meanwhile SIGALRM belongs to the handshake, without SA_RESTART so
// that a blocked read returns; the idle alarm is put aside and given back
// less the time the handshake took. A failed handshake ends the connection:
// the alarm stays off, or the idle time-out, due a second later, would cut
// in before the failure is answered and logged.
struct handshake_limit {
    struct sigaction old_action;
    unsigned idle_left;
    struct timespec started;
};

static void start_handshake_limit(handshake_limit* limit)
{
    struct sigaction sa {};
    sa.sa_handler = handshake_alarm;
    sigfillset(&sa.sa_mask);
    sa.sa_flags = 0;
    handshake_expired = 0;
    qv_assert(sigaction(SIGALRM, &sa, &limit->old_action) == 0);
    clock_gettime(CLOCK_MONOTONIC, &limit->started);
    limit->idle_left = alarm(static_cast<unsigned>(logintimeout));
}

static void end_handshake_limit(handshake_limit* limit, int failed)
{
    alarm(0);
    qv_assert(sigaction(SIGALRM, &limit->old_action, nullptr) == 0);
    handshake_expired = 0;
    if (failed || limit->idle_left == 0)
        return;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long spent = static_cast<long>(now.tv_sec - limit->started.tv_sec);
    long left = static_cast<long>(limit->idle_left) - spent;
    alarm(static_cast<unsigned>(left > 0 ? left : 1));
}

int tls_accept_ctrl(char* errbuf, size_t errsize)
{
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
    if (!ctrl_conn.buffering)
        my_assert_fail("buffering", __FILE__, __LINE__, __func__);
    qv_activate_buffer(&ctrl_conn, 0);
    ctrl_conn.ssl = ssl;
    qv_assert(SSL_set_rfd(ssl, 0) == 1);
    qv_assert(SSL_set_wfd(ssl, 1) == 1);
    handshake_limit limit;
    start_handshake_limit(&limit);
    int saved_errno;
    int err = run_handshake(ssl, 1, &saved_errno);
    if (err != SSL_ERROR_NONE) {
        if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL)
            ctrl_conn.ssl_failed = 1;
        ssl_get_errorstring("SSL_accept(ctrl)", err, errbuf, errsize, saved_errno);
        tls_close_session(&ctrl_conn);
        end_handshake_limit(&limit, 1);
        qv_activate_buffer(&ctrl_conn, 1);
        return 3;
    }
    end_handshake_limit(&limit, 0);
    qv_activate_buffer(&ctrl_conn, 1);
    return 0;
}

// The data handshakes run under the transfer watchdog, which may jump out of
// them: the session is in data_conn before the first byte moves, so that
// closing the data connection frees it.
static int tls_handshake_data(int server, char* errbuf, size_t errsize)
{
    qv_assert(data_conn_status == DATA_CONN_STATUS_CONNECTED);
    qv_assert(data_conn_direction != DATA_CONN_DIRECTION_EMPTY);
    if (data_conn.ssl) {
        snprintf(errbuf, errsize, "Already TLS connected!");
        return 1;
    }
    qv_assert(!data_conn.buffering);
    data_conn.ssl_failed = 0;
    SSL* ssl;
    if (server) {
        ssl = SSL_new(data_conn_direction == DATA_CONN_DIRECTION_LIST ? ssl_dirlist_ctx : ssl_data_ctx);
        // An uploading client reads nothing on this connection, so a ticket
        // sent to it would only sit in its buffer.
        if (ssl && data_conn_direction == DATA_CONN_DIRECTION_UPLOAD)
            qv_assert(SSL_set_num_tickets(ssl, 0) == 1);
    } else {
        ssl = SSL_new(ssl_data_ctx);
        if (ssl) {
            if (ssl_session_data) {
                // The session holds its own reference now; a refused one
                // costs only the resumption.
                (void) SSL_set_session(ssl, ssl_session_data);
                SSL_SESSION_free(ssl_session_data);
                ssl_session_data = nullptr;
            }
            SSL_set_options(ssl, SSL_OP_NO_COMPRESSION);
        }
    }
    if (!ssl) {
        snprintf(errbuf, errsize, "SSL_new() %s", queued_error_text());
        return 2;
    }
    data_conn.ssl = ssl;
    qv_assert(data_conn.rsock == data_conn.wsock);
    qv_assert(SSL_set_fd(ssl, data_conn.rsock) == 1);
    int saved_errno;
    int err = run_handshake(ssl, server, &saved_errno);
    if (err == SSL_ERROR_NONE)
        return 0;
    if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL)
        data_conn.ssl_failed = 1;
    ssl_get_errorstring(server ? "SSL_accept(data)" : "SSL_connect(data)", err, errbuf, errsize, saved_errno);
    tls_close_session(&data_conn);
    return 3;
}

int tls_accept_data(char* errbuf, size_t errsize)
{
    return tls_handshake_data(1, errbuf, errsize);
}

int tls_connect_data(char* errbuf, size_t errsize)
{
    return tls_handshake_data(0, errbuf, errsize);
}

// New-session hook of the data context: keeps one resumable client session.
static int tls_session_fetcher_data_cb(SSL* ssl, SSL_SESSION* session)
{
    // Only the daemon's own client side resumes; sessions it serves stay in
    // the library's cache.
    if (SSL_is_server(ssl) || ssl_session_data != nullptr || !SSL_SESSION_is_resumable(session))
        return 0;
    ssl_session_data = session;
    return 1;
}

const char* tls_get_subject_name(SSL* ssl)
{
    static char name[257];   // 256 characters and the terminator
    X509* cert = SSL_get1_peer_certificate(ssl);
    if (!cert)
        return nullptr;
    const char* res = X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof(name));
    X509_free(cert);
    return res;
}

static void clean_ssl_shutdown(SSL* ssl)
{
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int res = SSL_shutdown(ssl);
        if (res == 1)
            return;
        if (res < 0) {
            int err = SSL_get_error(ssl, res);
            if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && errno == EINTR) {
                // A signal, not the peer: the close handshake goes on, unless
                // what the signal recorded stops the waiting.
                if (act_on_signals)
                    act_on_signals();
                continue;
            }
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
    if (version[0] == '\0')
        snprintf(version, sizeof(version), "qorvex %s (%s) linux (%s)", QORVEX_VERSION, QORVEX_BUILD_DATE,
                 OpenSSL_version(OPENSSL_VERSION));
    return version;
}
