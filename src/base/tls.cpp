// TLS: settings from the configuration, the control, data and listing
// contexts, the control and data handshakes, the kept client session,
// closing sessions and the version text. Start-up reads the certificate and
// key and checks the set-up; a set-up checked before leaves each context to
// the first handshake that needs it, so a plain session builds none.
#include "base/tls.h"

#include "base/checkedsetup.h"
#include "base/config.h"
#include "base/conn.h"
#include "base/ending.h"
#include "base/fileio.h"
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
#include <dlfcn.h>
#include <fcntl.h>
#include <initializer_list>
#include <openssl/conf.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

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
// 1: a protected data connection may start a TLS session of its own
// instead of resuming the control connection's.
static int allow_unresumed_data = 0;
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

// The certificate directory the environment names, read by tls_preinit
// before the process title takes over the environment's memory; kept for the
// life of the process.
static char* cert_dir_from_env = nullptr;

// The certificate and key files as tls_set_config() read them, before the
// change of root: the first context is built from these bytes, at start-up
// or at a first handshake, and the others from it. Dropped, wiped, once the
// first stands.
struct pem_copy {
    char* text;          // owned; null when not read
    size_t len;
    struct stat st;      // of the file read
    int whole;           // 1 when fstat and every read succeeded
};
static pem_copy cert_copy{};
static pem_copy key_copy{};      // unused when the key is in the certificate file

// Set by tls_set_config(): the set-up as it would be remembered, whether an
// earlier start-up remembered it, and where. Read by seed_PRNG and tls_init.
static checked_setup setup{};
static int setup_described = 0;    // setup holds a description that can be remembered
static int setup_checked = 0;
static const char* checked_dir = nullptr;
// Set by seed_PRNG when the library seeded its generator by itself, the
// only outcome a remembered set-up may stand for.
static int seeded_by_library = 0;

// Set on a failed set-up: what the client is told, the setting and the
// cause. The log line also names the file.
static char setup_failure[2048];

const char* tls_setup_failure()
{
    return setup_failure;
}

// The keyword the certificate's name came from, as the log and the reply
// name it; set by tls_set_config.
static const char* cert_setting = "CERT_FILE";
static int key_named = 0;     // "KEY_FILE" names a file

// One line naming the setting, its file and the cause, to the log; the
// client is told the setting and the cause.
static void report_file_failure(const char* setting, const char* path, const char* cause, const char* log_more = "")
{
    errorlog("%s %s %s%s", setting, path, cause, log_more);
    snprintf(setup_failure, sizeof(setup_failure), "The file %s names %s.", setting, cause);
}

void tls_preinit()
{
    const char* dir = getenv(X509_get_default_cert_dir_env());
    if (dir && *dir && !cert_dir_from_env)
        cert_dir_from_env = qv_strdup(dir);
}

// The library's configuration file, read now while it can be, or marked as
// read without reading it; the library sets up the rest for the first
// context. No exit handler: the process ends in exit() and the library would
// only free memory.
static void set_up_library(int read_config)
{
    uint64_t config = read_config ? OPENSSL_INIT_LOAD_CONFIG : OPENSSL_INIT_NO_LOAD_CONFIG;
    qv_assert(OPENSSL_init_crypto(config | OPENSSL_INIT_NO_ATEXIT, nullptr) == 1);
}

// 1 when loading the configuration file sets nothing up: there is no file,
// or it names no initialisation section, or that section is empty. Parsing
// and loading it then cost a start-up a third of its time (the parse, and
// the error texts the loader's error marks bring in) for nothing.
static int config_sets_nothing()
{
    char* path = CONF_get1_default_config_file();
    CONF* conf = path ? NCONF_new_ex(nullptr, nullptr) : nullptr;
    int nothing = 0;
    long bad_line = 0;
    if (conf && NCONF_load(conf, path, &bad_line) == 1) {
        const char* init = NCONF_get_string(conf, nullptr, "openssl_conf");
        STACK_OF(CONF_VALUE)* section = init ? NCONF_get_section(conf, init) : nullptr;
        nothing = section == nullptr || sk_CONF_VALUE_num(section) == 0;
    } else if (conf) {
        struct stat st;
        nothing = stat(path, &st) != 0 && errno == ENOENT;
    }
    NCONF_free(conf);
    OPENSSL_free(path);
    ERR_clear_error();   // the lookups queue an error for what is absent
    return nothing;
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
        snprintf(setup_failure, sizeof(setup_failure), "%s names no protocol (TLSv1, TLSv1.1, TLSv1.2, TLSv1.3).",
                 key);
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

static void drop_pem_copy(pem_copy* copy)
{
    if (copy->text) {
        OPENSSL_cleanse(copy->text, copy->len);
        free(copy->text);
    }
    *copy = pem_copy{};
}

// 1 when path opened, its bytes then in *copy (whole 0 when it is no
// regular file or fstat or a read failed: the contexts then find no PEM data,
// and fail as the library's file loaders do); 0 when it does not open.
static int read_pem_copy(const char* path, pem_copy* copy)
{
    drop_pem_copy(copy);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    copy->text = static_cast<char*>(calloc(1, 1));
    qv_assert(copy->text);
    if (fstat(fd, &copy->st) == 0 && S_ISREG(copy->st.st_mode)) {
        // The size fstat gives, and more should the file grow meanwhile.
        size_t want = static_cast<size_t>(copy->st.st_size) + 1;
        for (;;) {
            auto* grown = static_cast<char*>(realloc(copy->text, copy->len + want + 1));
            qv_assert(grown);
            copy->text = grown;
            ssize_t n = read_full(fd, copy->text + copy->len, want);
            if (n < 0)
                break;
            copy->len += static_cast<size_t>(n);
            if (static_cast<size_t>(n) < want) {
                copy->whole = 1;
                break;
            }
            want = 65536;
        }
        copy->text[copy->len] = '\0';
    }
    ::close(fd);
    if (!copy->whole)
        copy->len = 0;
    return 1;
}

// Why the certificate file was not found, set by tls_set_config and logged
// by tls_init beside its own line: the system's reason, as the end of a
// sentence whose subject is the file.
static char cert_missing_reason[1024];
static char cert_missing_where[1024];    // where else it was looked for
static char cert_missing_name[4096];

// Finds the file by its name, or for a bare name in the library's
// certificate and private-key folders, and reads it; replaces *name by the
// path found, or frees it when nothing opens, with the reason in why and
// the folders also tried in where.
static void find_pem_file(char** name, pem_copy* copy, char* why, size_t why_size, char* where, size_t where_size)
{
    where[0] = '\0';
    if (*name == nullptr)
        return;
    if (read_pem_copy(*name, copy))
        return;
    int as_named = errno;
    if (strchr(*name, '/') == nullptr) {
        const char* dirs[] = {cert_dir_from_env ? cert_dir_from_env : X509_get_default_cert_dir(),
                              X509_get_default_private_dir()};
        for (const char* dir : dirs) {
            char path[4096];
            snprintf(path, sizeof(path), "%s/%s", dir, *name);
            if (read_pem_copy(path, copy)) {
                free(*name);
                *name = qv_strdup(path);
                return;
            }
        }
        snprintf(why, why_size, "cannot be opened: %s", strerror(as_named));
        snprintf(where, where_size, ", nor found in %s or %s", dirs[0], dirs[1]);
    } else {
        snprintf(why, why_size, "cannot be opened: %s", strerror(as_named));
    }
    free(*name);
    *name = nullptr;
}

static const pem_copy* key_source()
{
    return key_copy.text ? &key_copy : &cert_copy;
}

// The shared object holding sym, when it is not the program itself.
static void add_library_file(checked_setup* r, const void* sym)
{
    Dl_info lib{}, self{};
    if (dladdr(sym, &lib) == 0 || dladdr(reinterpret_cast<const void*>(&tls_init), &self) == 0 ||
        lib.dli_fbase == self.dli_fbase || !lib.dli_fname) {
        checked_add_file(r, nullptr);
        return;
    }
    struct stat st;
    checked_add_file(r, stat(lib.dli_fname, &st) == 0 ? &st : nullptr);
}

// The set-up as the checks see it: the program and the library, the
// library's configuration file and the variables it reads, the certificate
// and key files as read, and every setting that goes into a context. 0 when
// something that must be known is not.
static int describe_setup(checked_setup* r, int config_read)
{
    checked_setup_start(r);
    struct stat st;
    if (stat("/proc/self/exe", &st) != 0)
        return 0;
    checked_add_file(r, &st);
    add_library_file(r, reinterpret_cast<const void*>(&OpenSSL_version));
    add_library_file(r, reinterpret_cast<const void*>(&SSL_CTX_new));
    // XXX: files the configuration includes are not covered; an edit to
    // one alone is checked only once something else changes.
    char* conf = CONF_get1_default_config_file();
    checked_add_file(r, conf && stat(conf, &st) == 0 ? &st : nullptr);
    checked_add_text(r, conf);
    OPENSSL_free(conf);
    checked_add_text(r, config_read ? "configuration read" : "configuration sets nothing");
    if (!cert_copy.whole || !key_source()->whole)
        return 0;
    checked_add_file(r, &cert_copy.st);
    checked_add_file(r, &key_source()->st);
    checked_add_content(r, cert_copy.text, cert_copy.len);
    checked_add_content(r, key_source()->text, key_source()->len);

    checked_add_text(r, OpenSSL_version(OPENSSL_VERSION));
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "OPENSSL", 7) == 0 || strncmp(*e, "SSL_CERT_", 9) == 0)
            checked_add_text(r, *e);
    checked_add_text(r, tls_cert_file);
    checked_add_text(r, tls_key_file);
    for (const char* v : {tls_cipher_ctrl_list, tls_cipher_data_list, tls_cipher_dir_list, tls13_cipher_ctrl_suites,
                          tls13_cipher_data_suites, tls13_cipher_dir_suites, ecdhe_curves})
        checked_add_text(r, v);
    char numbers[64];
    snprintf(numbers, sizeof(numbers), "%ld %d %d", sslops, tls_min_protocol, tls_max_protocol);
    checked_add_text(r, numbers);
    return r->text_len != CHECKED_TEXT_OVERFLOW;
}

int tls_set_config(const char* remember_dir)
{
    setup_failure[0] = '\0';
    const char* cert = get_from_acl("CERT_FILE", nullptr);
    cert_setting = "CERT_FILE";
    if (!cert) {
        cert_setting = get_from_acl("RSA_CERT_FILE", nullptr) ? "RSA_CERT_FILE" : "CERT_FILE (not set)";
        cert = get_from_acl("RSA_CERT_FILE", "/qorvex/ftpd.pem");
    }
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
    allow_unresumed_data = static_cast<int>(get_from_acl_numeric("TLS_ALLOW_UNRESUMED_DATA", 0));
    sslops = get_from_acl_numeric("TLS_OPS", DEFAULT_TLS_OPS);
    if (!read_tls_protocol(&tls_min_protocol, "TLS_MIN_PROTOCOL"))
        return 1;
    if (!read_tls_protocol(&tls_max_protocol, "TLS_MAX_PROTOCOL"))
        return 1;
    ecdhe_curves = setting_copy("ECDHE_CURVES", nullptr);
    ecdhe_manual = ecdhe_curves != nullptr;

    // Read now, while the files are in reach: the contexts may be built
    // after the change of root. A missing certificate is reported by tls_init.
    char key_missing[1024];
    cert_missing_reason[0] = '\0';
    bounded_copy(cert_missing_name, tls_cert_file, sizeof(cert_missing_name));
    find_pem_file(&tls_cert_file, &cert_copy, cert_missing_reason, sizeof(cert_missing_reason), cert_missing_where,
                  sizeof(cert_missing_where));
    char key_name[4096], key_where[1024];
    bounded_copy(key_name, tls_key_file ? tls_key_file : "", sizeof(key_name));
    key_named = tls_key_file != nullptr;
    find_pem_file(&tls_key_file, &key_copy, key_missing, sizeof(key_missing), key_where, sizeof(key_where));
    if (tls_cert_file && !tls_key_file) {
        // The certificate serves instead; a key file named and not found
        // is the likely reason should the certificate hold no key.
        if (key_name[0])
            errorlog("KEY_FILE %s %s%s: the key is read from the certificate file %s", key_name, key_missing,
                     key_where, tls_cert_file);
        tls_key_file = qv_strdup(tls_cert_file);
    }
    checked_dir = remember_dir;
    setup_described = setup_checked = 0;
    if (!tls_cert_file || !remember_dir) {
        set_up_library(1);
        return 0;
    }
    // A set-up checked with a configuration file that set nothing up, and
    // whose file has not changed since, leaves it unread.
    if (describe_setup(&setup, 0) && setup_was_checked(remember_dir, &setup)) {
        set_up_library(0);
        setup_described = setup_checked = 1;
        return 0;
    }
    set_up_library(1);
    if (describe_setup(&setup, 1) && setup_was_checked(remember_dir, &setup)) {
        setup_described = setup_checked = 1;
        return 0;
    }
    // Not checked yet: remembered by tls_init as what it is.
    setup_described = describe_setup(&setup, !config_sets_nothing());
    return 0;
}

static int seed_prng_fallback();

// 1 when the kernel's generator answers at once: it is seeded, and the
// library, seeding itself from it later, will not wait nor fail.
static int kernel_random_ready()
{
    unsigned char probe;
    ssize_t n;
    do
        n = getrandom(&probe, 1, GRND_NONBLOCK);
    while (n < 0 && errno == EINTR);
    return n == 1;
}

int seed_PRNG()
{
    // A remembered set-up saw this library seed its generator by itself
    // under this configuration; the first use seeds it, and only TLS uses it.
    if (setup_checked && kernel_random_ready())
        return 0;
    if (RAND_status() == 1) {
        seeded_by_library = 1;
        return 0;
    }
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

static void apply_tls_protocol(SSL_CTX* ctx)
{
    qv_assert(SSL_CTX_set_min_proto_version(ctx, tls_min_protocol) == 1);
    qv_assert(SSL_CTX_set_max_proto_version(ctx, tls_max_protocol) == 1);
}

static const char* queued_error_text()
{
    return ERR_error_string(ERR_peek_last_error(), nullptr);
}

void ssl_ctx_release::operator()(SSL_CTX* ctx) const
{
    SSL_CTX_free(ctx);
}

void ssl_release::operator()(SSL* ssl) const
{
    SSL_free(ssl);
}

// SSL_CTX_use_certificate_chain_file() over the copy: the library's steps in
// its order, so that a failure leaves the same error last in the queue and
// the log line reads as it would for the file.
// 1 when the text has a PEM block whose label ends in kind ("PRIVATE KEY",
// "CERTIFICATE"): what tells a file without one from one the library
// cannot read.
static int pem_holds(const pem_copy* pem, const char* kind)
{
    static const char BEGIN[] = "-----BEGIN ";
    size_t kind_len = strlen(kind);
    for (const char* p = pem->text ? strstr(pem->text, BEGIN) : nullptr; p; p = strstr(p + 1, BEGIN)) {
        const char* label = p + strlen(BEGIN);
        const char* end = strstr(label, "-----");
        if (end && static_cast<size_t>(end - label) >= kind_len && memcmp(end - kind_len, kind, kind_len) == 0)
            return 1;
    }
    return 0;
}

// 1 when the first error queued, the reader's own under the ones its callers
// add, is the one given.
static int first_error_is(int lib, int reason)
{
    unsigned long err = ERR_peek_error();
    return ERR_GET_LIB(err) == lib && ERR_GET_REASON(err) == reason;
}

static int use_certificate_chain(SSL_CTX* ctx, const pem_copy* pem, const char** cause)
{
    *cause = "holds a certificate that the library refuses";
    pem_password_cb* cb = SSL_CTX_get_default_passwd_cb(ctx);
    void* cb_data = SSL_CTX_get_default_passwd_cb_userdata(ctx);
    BIO* in = BIO_new_mem_buf(pem->text, static_cast<int>(pem->len));
    X509* x = in ? X509_new() : nullptr;
    if (!x) {
        BIO_free(in);
        ERR_raise(ERR_LIB_SSL, in ? ERR_R_MALLOC_FAILURE : ERR_R_BUF_LIB);
        return 0;
    }
    int ret = 0;
    if (PEM_read_bio_X509_AUX(in, &x, cb, cb_data) == nullptr) {
        *cause = !pem->whole                      ? "is not a regular file that can be read"
                 : !pem_holds(pem, "CERTIFICATE") ? "holds no certificate"
                                                  : "holds a certificate that cannot be read";
        ERR_raise(ERR_LIB_SSL, ERR_R_PEM_LIB);
    } else {
        ret = SSL_CTX_use_certificate(ctx, x);
        if (ERR_peek_error() != 0)
            ret = 0;    // a key that does not match: the library counts any queued error
    }
    X509_free(x);
    if (ret && !SSL_CTX_clear_chain_certs(ctx))
        ret = 0;
    while (ret) {
        X509* ca = X509_new();
        if (!ca) {
            ERR_raise(ERR_LIB_SSL, ERR_R_MALLOC_FAILURE);
            ret = 0;
        } else if (PEM_read_bio_X509(in, &ca, cb, cb_data) == nullptr) {
            X509_free(ca);
            // The end of the data is the error that stops the loop.
            unsigned long err = ERR_peek_last_error();
            if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
                ERR_clear_error();
            } else {
                *cause = "holds a chain certificate after the first that cannot be read";
                ret = 0;
            }
            break;
        } else if (!SSL_CTX_add0_chain_cert(ctx, ca)) {
            X509_free(ca);
            ret = 0;
        }
    }
    BIO_free(in);
    return ret;
}

// What the lean decoder below hands its construct hook: the key's type, and
// the key made of the decoded one.
struct plain_key_build {
    const char* type;
    EVP_PKEY* pkey;
};

static int import_plain_key(const OSSL_PARAM* params, void* arg)
{
    auto* build = static_cast<plain_key_build*>(arg);
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, build->type, nullptr);
    int ok = pctx && EVP_PKEY_fromdata_init(pctx) == 1 &&
             EVP_PKEY_fromdata(pctx, &build->pkey, EVP_PKEY_KEYPAIR, const_cast<OSSL_PARAM*>(params)) == 1;
    EVP_PKEY_CTX_free(pctx);
    return ok;
}

// The decoder's object is the provider's own key, which only the library may
// wrap; its parameters, exported, make the same key.
static int construct_plain_key(OSSL_DECODER_INSTANCE* inst, const OSSL_PARAM* params, void* arg)
{
    const OSSL_PARAM* ref = OSSL_PARAM_locate_const(params, OSSL_OBJECT_PARAM_REFERENCE);
    if (!ref || ref->data_type != OSSL_PARAM_OCTET_STRING)
        return 0;
    return OSSL_DECODER_export(inst, ref->data, ref->data_size, import_plain_key, arg);
}

// The key the full reader below would take, when it is of the type of the
// certificate ctx holds and needs no passphrase, decoded from its DER by the
// one decoder of that type and form: the full reader sets up every decoder
// the library has, for every key type and input, and even a reader limited
// to the type matches every decoder against every other, which costs more
// than all the rest of a context. Null otherwise, the error queue as it was,
// and the full reader then runs as it always has.
static EVP_PKEY* read_plain_key(SSL_CTX* ctx, const pem_copy* pem)
{
    X509* cert = SSL_CTX_get0_certificate(ctx);
    EVP_PKEY* cert_key = cert ? X509_get0_pubkey(cert) : nullptr;
    const char* type = cert_key ? EVP_PKEY_get0_type_name(cert_key) : nullptr;
    if (!type)
        return nullptr;
    BIO* in = BIO_new_mem_buf(pem->text, static_cast<int>(pem->len));
    if (!in)
        return nullptr;
    ERR_set_mark();
    plain_key_build build{type, nullptr};
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // The first block naming a private key is the one the full reader takes.
    while (PEM_read_bio(in, &name, &header, &data, &len) == 1) {
        size_t n = strlen(name);
        int is_key = n >= 11 && strcmp(name + n - 11, "PRIVATE KEY") == 0;
        // "PRIVATE KEY" holds any type, tagged; "EC PRIVATE KEY" and the
        // like the type's own form.
        const char* form = strcmp(name, "PRIVATE KEY") == 0 ? "input=der,structure=PrivateKeyInfo"
                           : n == strlen(type) + 12 && strncmp(name, type, strlen(type)) == 0 && name[strlen(type)] == ' '
                               ? "input=der,structure=type-specific"
                               : nullptr;
        OSSL_DECODER* decoder = is_key && form && header[0] == '\0' ? OSSL_DECODER_fetch(nullptr, type, form) : nullptr;
        if (decoder) {
            OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new();
            const unsigned char* p = data;
            size_t left = static_cast<size_t>(len);
            if (!dctx || OSSL_DECODER_CTX_set_selection(dctx, EVP_PKEY_KEYPAIR) != 1 ||
                OSSL_DECODER_CTX_set_input_type(dctx, "DER") != 1 || OSSL_DECODER_CTX_add_decoder(dctx, decoder) != 1 ||
                OSSL_DECODER_CTX_set_construct(dctx, construct_plain_key) != 1 ||
                OSSL_DECODER_CTX_set_construct_data(dctx, &build) != 1 ||
                OSSL_DECODER_from_data(dctx, &p, &left) != 1 || left != 0) {
                EVP_PKEY_free(build.pkey);
                build.pkey = nullptr;
            }
            OSSL_DECODER_CTX_free(dctx);
            OSSL_DECODER_free(decoder);
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_clear_free(data, static_cast<size_t>(len));
        if (is_key)
            break;
    }
    BIO_free(in);
    ERR_pop_to_mark();
    return build.pkey;
}

// SSL_CTX_use_PrivateKey_file() for PEM, over the copy, likewise.
static int use_private_key(SSL_CTX* ctx, const pem_copy* pem, const char** cause)
{
    *cause = "holds a private key that the library refuses";
    EVP_PKEY* pkey = read_plain_key(ctx, pem);
    if (!pkey) {
        BIO* in = BIO_new_mem_buf(pem->text, static_cast<int>(pem->len));
        if (!in) {
            ERR_raise(ERR_LIB_SSL, ERR_R_BUF_LIB);
            return 0;
        }
        pkey = PEM_read_bio_PrivateKey_ex(in, nullptr, SSL_CTX_get_default_passwd_cb(ctx),
                                          SSL_CTX_get_default_passwd_cb_userdata(ctx), nullptr, nullptr);
        BIO_free(in);
    }
    if (!pkey) {
        *cause = !pem->whole                      ? "is not a regular file that can be read"
                 : !pem_holds(pem, "PRIVATE KEY") ? "holds no private key"
                                                  : "holds a private key that cannot be read (one under a passphrase cannot be)";
        ERR_raise(ERR_LIB_SSL, ERR_R_PEM_LIB);
        return 0;
    }
    int ret = SSL_CTX_use_PrivateKey(ctx, pkey);
    if (ret != 1 && (first_error_is(ERR_LIB_X509, X509_R_KEY_VALUES_MISMATCH) ||
                     first_error_is(ERR_LIB_X509, X509_R_KEY_TYPE_MISMATCH)))
        *cause = "does not match the certificate";
    // A key of another type is taken for a certificate of that type, and
    // the one certificate is left without a key.
    if (ret == 1 && SSL_CTX_check_private_key(ctx) != 1) {
        *cause = "does not match the certificate";
        ret = 0;
    }
    EVP_PKEY_free(pkey);
    return ret;
}

// The report names the call as the settings name it, not by the local names.
#define tls_assert(expr, text) ((expr) ? (void) 0 : my_assert_fail(text, __FILE__, __LINE__, __func__))

// 0; 1 context not created; 3 certificate not loaded; 4 key not loaded.
static int tls_session_fetcher_data_cb(SSL* ssl, SSL_SESSION* session);

// The certificate, its chain and the key of a context already built, for
// another: decoded once, from the copies, by the first context. 1, or 0 with
// the library's error queued.
static int use_identity_of(SSL_CTX* ctx, SSL_CTX* built)
{
    X509* cert = SSL_CTX_get0_certificate(built);
    EVP_PKEY* key = SSL_CTX_get0_privatekey(built);
    STACK_OF(X509)* chain = nullptr;
    return cert && key && SSL_CTX_get0_chain_certs(built, &chain) == 1 && SSL_CTX_use_certificate(ctx, cert) == 1 &&
           SSL_CTX_set1_chain(ctx, chain) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
}

static int tls_init_ctx(const char* sid_ctx, SSL_CTX** out, SSL_CTX* built, const char* tls_cipher_list,
                        const char* tls13_cipher_suites)
{
    // Loading the certificate fails on any queued error, and a context built
    // at a first handshake may find one left by earlier traffic.
    ERR_clear_error();
    ssl_ctx_owner ctx(SSL_CTX_new(TLS_method()));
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
    if (built) {
        if (use_identity_of(ctx.get(), built) != 1) {
            errorlog("SSL_CTX_use_certificate_file(%s) %s", tls_cert_file, queued_error_text());
            return 3;
        }
    } else {
        const char* cause = nullptr;
        if (use_certificate_chain(ctx.get(), &cert_copy, &cause) != 1) {
            errorlog("SSL_CTX_use_certificate_file(%s) %s", tls_cert_file, queued_error_text());
            report_file_failure(cert_setting, tls_cert_file, cause);
            return 3;
        }
        if (use_private_key(ctx.get(), key_source(), &cause) != 1) {
            errorlog("SSL_CTX_use_PrivateKey_file(%s) %s", tls_key_file, queued_error_text());
            if (key_copy.text)
                report_file_failure("KEY_FILE", tls_key_file, cause);
            else
                report_file_failure(cert_setting, tls_key_file, cause,
                                    key_named ? ", and the file KEY_FILE names cannot be opened"
                                              : ", and no KEY_FILE names another");
            return 4;
        }
    }
    SSL_CTX_set_dh_auto(ctx.get(), 1);
    if (ecdhe_manual)
        tls_assert(SSL_CTX_set1_groups_list(ctx.get(), ecdhe_curves) == 1,
                   "SSL_CTX_set1_groups_list(ctx.get(), ecdhe_curves) == 1");
    qv_assert(tls_cipher_list);
    tls_assert(SSL_CTX_set_cipher_list(ctx.get(), tls_cipher_list),
               "SSL_CTX_set_cipher_list(ssl_ctx, tls_cipher_list)");
    if (tls13_cipher_suites)
        tls_assert(SSL_CTX_set_ciphersuites(ctx.get(), tls13_cipher_suites),
                   "SSL_CTX_set_ciphersuites(ssl_ctx, tls13_cipher_suites)");
    *out = ctx.release();
    return 0;
}

enum tls_context_kind { TLS_CONTEXT_CTRL, TLS_CONTEXT_DATA, TLS_CONTEXT_DIRLIST };

static SSL_CTX** context_slot(tls_context_kind kind)
{
    return kind == TLS_CONTEXT_CTRL ? &ssl_ctx : kind == TLS_CONTEXT_DATA ? &ssl_data_ctx : &ssl_dirlist_ctx;
}

// A data connection's peer proves it is the client of the control
// connection by resuming that connection's session: anyone may connect to a
// passive port first, but only the client holds the session. Sessions of the
// control connection carry this mark, in their tickets too; sessions that a
// data connection starts afresh do not, nor do those resumed from them. The
// three contexts share the session id context and the ticket keys, so that
// the data contexts can take the control connection's sessions at all.
static const unsigned char CONTROL_SESSION_MARK[] = "control";

static int mark_control_session(SSL* ssl, void*)
{
    SSL_SESSION* session = SSL_get0_session(ssl);
    return session ? SSL_SESSION_set1_ticket_appdata(session, CONTROL_SESSION_MARK, sizeof(CONTROL_SESSION_MARK))
                   : 1;
}

// A data handshake that resumed a session of the control connection.
static int resumed_control_session(SSL* ssl)
{
    SSL_SESSION* session = SSL_get0_session(ssl);
    void* mark = nullptr;
    size_t len = 0;
    return SSL_session_reused(ssl) && session && SSL_SESSION_get0_ticket_appdata(session, &mark, &len) == 1 &&
           len == sizeof(CONTROL_SESSION_MARK) && memcmp(mark, CONTROL_SESSION_MARK, len) == 0;
}

// Session-id resumption (no tickets): the data contexts look the control
// connection's session up, which only the control context caches.
static SSL_SESSION* control_session_by_id(SSL*, const unsigned char* id, int len, int* copy)
{
    *copy = 0;
    SSL_SESSION* session = ctrl_conn.ssl ? SSL_get1_session(ctrl_conn.ssl) : nullptr;
    if (!session)
        return nullptr;
    unsigned int own_len = 0;
    const unsigned char* own = SSL_SESSION_get_id(session, &own_len);
    if (len < 0 || own_len != static_cast<unsigned>(len) || memcmp(own, id, own_len) != 0) {
        SSL_SESSION_free(session);
        return nullptr;
    }
    return session;   // the caller takes the reference
}

static void share_ticket_keys()
{
    unsigned char keys[80];
    if (!ssl_ctx || SSL_CTX_get_tlsext_ticket_keys(ssl_ctx, keys, sizeof(keys)) != 1)
        return;
    for (SSL_CTX* ctx : {ssl_data_ctx, ssl_dirlist_ctx})
        if (ctx)
            qv_assert(SSL_CTX_set_tlsext_ticket_keys(ctx, keys, sizeof(keys)) == 1);
    OPENSSL_cleanse(keys, sizeof(keys));
}

// Set by make_heap_ahead; freed by tls_cleanup.
static void* heap_ahead_guard = nullptr;

// The first context's set-up makes some half a megabyte of small objects
// (the library's algorithm tables, names and locks), each new page of heap a
// page fault; on a virtual machine a fault costs as much as tens of thousands
// of instructions. The pages are made here with one call a piece instead,
// and left as one free block below an allocated guard, so that the allocator
// carves the small objects from them rather than trimming them away or
// growing the heap. Pieces stay below the size the allocator maps apart.
// Nothing depends on it: should the allocator place things otherwise, the
// pages fault as before.
static void make_heap_ahead()
{
    constexpr size_t PIECE = 120 * 1024;
    constexpr int PIECES = 4;
    if (heap_ahead_guard)
        return;
    char* piece[PIECES];
    for (auto& p : piece)
        p = static_cast<char*>(malloc(PIECE));
    heap_ahead_guard = malloc(PIECE);   // only its first page is ever touched
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    for (char* p : piece) {
        if (!p)
            continue;
        uintptr_t start = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
        uintptr_t end = (reinterpret_cast<uintptr_t>(p) + PIECE) & ~(page - 1);
        // Best effort: a kernel without the advice (before 5.14) faults them in later.
        (void) madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
    }
    for (char* p : piece)
        free(p);
}

// Builds one context, logging a failure as start-up always has: 0, or the
// code of tls_init_ctx.
static int build_context(tls_context_kind kind)
{
    static const char* const sid_ctx[] = {"qorvex-tls", "qorvex-tls", "qorvex-tls"};
    static const char* const name[] = {"main", "data", "dirlist"};
    const char* ciphers[] = {tls_cipher_ctrl_list, tls_cipher_data_list, tls_cipher_dir_list};
    const char* suites[] = {tls13_cipher_ctrl_suites, tls13_cipher_data_suites, tls13_cipher_dir_suites};
    SSL_CTX** slot = context_slot(kind);
    SSL_CTX* built = ssl_ctx ? ssl_ctx : ssl_data_ctx ? ssl_data_ctx : ssl_dirlist_ctx;
    if (!built)
        make_heap_ahead();
    int res = tls_init_ctx(sid_ctx[kind], slot, built, ciphers[kind], suites[kind]);
    if (res != 0) {
        errorlog("error creating %s ssl ctx %d", name[kind], res);
        return res;
    }
    qv_assert(SSL_CTX_set_num_tickets(*slot, 1) == 1);
    if (kind == TLS_CONTEXT_CTRL)
        qv_assert(SSL_CTX_set_session_ticket_cb(*slot, mark_control_session, nullptr, nullptr) == 1);
    else
        SSL_CTX_sess_set_get_cb(*slot, control_session_by_id);
    if (kind == TLS_CONTEXT_DATA) {
        SSL_CTX_set_read_ahead(*slot, 1);
        SSL_CTX_sess_set_new_cb(*slot, tls_session_fetcher_data_cb);
    }
    share_ticket_keys();
    // The other contexts take the certificate and key from this one.
    drop_pem_copy(&cert_copy);
    drop_pem_copy(&key_copy);
    return 0;
}

// The context a handshake needs, built now when start-up left it for first
// use; null when that fails (logged).
static SSL_CTX* context_for(tls_context_kind kind)
{
    SSL_CTX** slot = context_slot(kind);
    if (!*slot)
        (void) build_context(kind);   // null stays in the slot; the caller answers
    return *slot;
}

int tls_init()
{
    if (!tls_cert_file) {
        if (cert_missing_reason[0])
            report_file_failure(cert_setting, cert_missing_name, cert_missing_reason, cert_missing_where);
        errorlog("No certificate files found!");
        return 2;
    }
    if (setup_checked)
        return 0;
    for (tls_context_kind kind : {TLS_CONTEXT_CTRL, TLS_CONTEXT_DATA, TLS_CONTEXT_DIRLIST}) {
        int res = build_context(kind);
        if (res != 0)
            return res;
    }
    // Only a generator the library seeded by itself is remembered as such.
    if (setup_described && seeded_by_library)
        (void) remember_checked_setup(checked_dir, &setup);  // best effort: the next start-up checks again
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
        if (handshake_expired || watchdog_expired) {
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

// A session of ctx, or none with errbuf saying why (no context, or the
// library's refusal).
static ssl_owner new_session(SSL_CTX* ctx, char* errbuf, size_t errsize)
{
    if (!ctx) {
        snprintf(errbuf, errsize, "no TLS context");
        return nullptr;
    }
    ssl_owner made(SSL_new(ctx));
    if (!made)
        snprintf(errbuf, errsize, "SSL_new() %s", queued_error_text());
    return made;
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
    ssl_owner made = new_session(context_for(TLS_CONTEXT_CTRL), errbuf, errsize);
    if (!made)
        return 2;
    if (!ctrl_conn.buffering)
        my_assert_fail("buffering", __FILE__, __LINE__, __func__);
    qv_activate_buffer(&ctrl_conn, 0);
    // A write returns after each record, so that its count is what went out
    // whole when a later record is cut short.
    SSL_set_mode(made.get(), SSL_MODE_ENABLE_PARTIAL_WRITE);
    SSL* ssl = made.release();   // the connection's now: tls_close_session frees it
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
    // Without tickets the session is only cached, never marked on its way out.
    (void) mark_control_session(ssl, nullptr);
    qv_activate_buffer(&ctrl_conn, 1);
    return 0;
}

// A download's records go out through a buffer that qv_write_all empties after
// each chunk: one system call carries a whole chunk's records instead of one
// each, which is most of the cost of sending over TLS. Without the buffer
// (no memory) the records go out one by one, as before.
static void gather_records(SSL* ssl)
{
    BIO* sock = SSL_get_wbio(ssl);
    BIO* buffer = BIO_new(BIO_f_buffer());
    if (!sock || !buffer || BIO_set_write_buffer_size(buffer, TLS_GATHER_BYTES) != 1 || BIO_up_ref(sock) != 1) {
        BIO_free(buffer);
        return;
    }
    // The socket's reference held by the buffer now; the library drops the
    // one it held as the write side.
    SSL_set0_wbio(ssl, BIO_push(buffer, sock));
}

// The data handshakes run under the transfer watchdog: the session is in
// data_conn before the first byte moves, so that however the step ends,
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
    SSL_CTX* ctx = context_for(server && data_conn_direction == DATA_CONN_DIRECTION_LIST ? TLS_CONTEXT_DIRLIST
                                                                                       : TLS_CONTEXT_DATA);
    ssl_owner made = new_session(ctx, errbuf, errsize);
    if (!made)
        return 2;
    if (server) {
        // An uploading client reads nothing on this connection, so a ticket
        // sent to it would only sit in its buffer.
        if (data_conn_direction == DATA_CONN_DIRECTION_UPLOAD)
            qv_assert(SSL_set_num_tickets(made.get(), 0) == 1);
    } else {
        if (ssl_session_data) {
            // The session holds its own reference now; a refused one
            // costs only the resumption.
            (void) SSL_set_session(made.get(), ssl_session_data);
            SSL_SESSION_free(ssl_session_data);
            ssl_session_data = nullptr;
        }
        SSL_set_options(made.get(), SSL_OP_NO_COMPRESSION);
    }
    // A write returns after each record, so that its count is what went out
    // whole when a later record is cut short.
    SSL_set_mode(made.get(), SSL_MODE_ENABLE_PARTIAL_WRITE);
    SSL* ssl = made.release();   // the connection's now: tls_close_session frees it
    data_conn.ssl = ssl;
    qv_assert(data_conn.rsock == data_conn.wsock);
    qv_assert(SSL_set_fd(ssl, data_conn.rsock) == 1);
    int saved_errno;
    int err = run_handshake(ssl, server, &saved_errno);
    if (err == SSL_ERROR_NONE && server && !allow_unresumed_data && !resumed_control_session(ssl)) {
        snprintf(errbuf, errsize, "the control connection's TLS session was not resumed");
        tls_close_session(&data_conn);
        return 3;
    }
    if (err == SSL_ERROR_NONE) {
        if (server && data_conn_direction == DATA_CONN_DIRECTION_DOWNLOAD)
            gather_records(ssl);
        return 0;
    }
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
    ssl_owner(std::exchange(conn->ssl, nullptr)).reset();
    conn->ssl_failed = 0;
}

void tls_cleanup()
{
    free(std::exchange(heap_ahead_guard, nullptr));
    drop_pem_copy(&cert_copy);
    drop_pem_copy(&key_copy);
    setup_described = setup_checked = seeded_by_library = 0;
    checked_dir = nullptr;
    for (SSL_CTX** slot : {&ssl_ctx, &ssl_data_ctx, &ssl_dirlist_ctx})
        ssl_ctx_owner(std::exchange(*slot, nullptr)).reset();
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
