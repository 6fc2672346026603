// Passwords and passwd-entry edits.
#include "accounts/password.h"

#include "accounts/acl.h"
#include "accounts/pwdb.h"
#include "accounts/state.h"
#include "base/config.h"
#include "base/ending.h"
#include "base/log.h"
#include "base/privsec.h"
#include "base/reply.h"
#include "base/sitecall.h"
#include "base/strutil.h"

#include <crypt.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

static_assert(1 + 2 * PASSWORD_SALT_LEN + 1 + 2 * 20 == PASSWORD_HASH_LEN);

int pw_encrypt(const char* pass, char* out, const unsigned char* salt)
{
    out[0] = '\0';
    unsigned char fresh[PASSWORD_SALT_LEN];
    if (!salt) {
        // No salt is better than a known one: the caller refuses the change.
        if (RAND_bytes(fresh, sizeof(fresh)) != 1) {
            errorlog("No random salt for a password hash: the random generator failed.");
            return 0;
        }
        salt = fresh;
    }
    unsigned char key[20];
    if (PKCS5_PBKDF2_HMAC_SHA1(pass, static_cast<int>(strlen(pass)), salt, PASSWORD_SALT_LEN, 100, sizeof(key),
                               key) != 1) {
        errorlog("Password hash could not be derived.");
        return 0;
    }
    char* p = out;
    *p++ = '$';
    for (size_t i = 0; i < PASSWORD_SALT_LEN; ++i, p += 2)
        snprintf(p, 3, "%02x", salt[i]);
    *p++ = '$';
    for (unsigned char b : key) {
        snprintf(p, 3, "%02x", b);
        p += 2;
    }
    *p = '\0';
    OPENSSL_cleanse(key, sizeof(key));
    return 1;
}

static int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The salt of a stored hash; 0 when its digits are not hexadecimal.
static int read_salt(const char* stored, unsigned char* salt)
{
    for (size_t i = 0; i < PASSWORD_SALT_LEN; ++i) {
        int hi = hex_value(stored[1 + 2 * i]), lo = hex_value(stored[2 + 2 * i]);
        if (hi < 0 || lo < 0)
            return 0;
        salt[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return 1;
}

int pw_check([[maybe_unused]] const char* user, const char* pass, const char* stored)
{
    size_t len = strlen(stored);
    if (len == PASSWORD_HASH_LEN) {
        unsigned char salt[PASSWORD_SALT_LEN];
        char hash[PASSWORD_HASH_LEN + 1];
        if (!read_salt(stored, salt) || !pw_encrypt(pass, hash, salt))
            return 1;
        int differ = CRYPTO_memcmp(hash, stored, sizeof(hash));
        OPENSSL_cleanse(hash, sizeof(hash));
        return differ ? 1 : 0;
    }
    // An older crypt(3) text. crypt_rn gives null for a setting it cannot
    // use, such as a lone "*" or "@".
    auto* data = static_cast<crypt_data*>(calloc(1, sizeof(crypt_data)));
    if (!data)
        return 1;
    const char* result = crypt_rn(pass, stored, data, sizeof(*data));
    int differ = !result || strcmp(result, stored) != 0;
    OPENSSL_cleanse(data, sizeof(*data));
    free(data);
    // XXX: a match is converted to a hash in the passwd file once
    // pw_autoconvert comes with the passwd writer.
    return differ ? 1 : 0;
}

// Counts capitals, lower-case letters, digits and others; a "." counts as
// nothing in a template and as an other in a password.
struct char_classes {
    int upper, lower, digit, other;
};

static char_classes count_classes(const char* text, int dot_counts)
{
    char_classes c{};
    for (const char* p = text; *p; ++p) {
        if (*p >= 'A' && *p <= 'Z')
            ++c.upper;
        else if (*p >= 'a' && *p <= 'z')
            ++c.lower;
        else if (*p >= '0' && *p <= '9')
            ++c.digit;
        else if (*p != '.' || dot_counts)
            ++c.other;
    }
    return c;
}

static const char* plural(int n)
{
    return n == 1 ? "" : "s";
}

char* check_secure_pass(const char* pass, const char* tmpl)
{
    char_classes want = count_classes(tmpl, 0);
    size_t length = strlen(tmpl);
    if (strlen(pass) >= length) {
        char_classes have = count_classes(pass, 1);
        if (have.upper >= want.upper && have.lower >= want.lower && have.digit >= want.digit &&
            have.other >= want.other)
            return nullptr;
    }
    char text[256];
    qv_trunc_sprintf(text, sizeof(text),
                     "%d capital letter%s, %d lowercase letter%s, %d digit%s, %d other%s, %u length.", want.upper, plural(want.upper), want.lower, plural(want.lower), want.digit, plural(want.digit),
                     want.other, plural(want.other), static_cast<unsigned>(length));
    return qv_strdup(text);
}

char* secure_pass(const char* pass, config_entry* entry)
{
    if (!entry || !entry->args[0])
        return nullptr;
    return check_secure_pass(pass, entry->args[0]);
}

static void free_errmsgs()
{
    for (char*& m : errmsgs) {
        free(m);
        m = nullptr;
    }
}

int check_pass_rules(int code, const char* pass)
{
    int applied = 0, held = 0;
    config_entry* cursor = nullptr;
    for (config_entry* e = getaclentry("secure_pass", &cursor); e; e = getaclentry("secure_pass", &cursor)) {
        if (!e->args[0])
            break;
        if (!has_access("secure_pass", 1, 1, e))
            continue;
        applied = 1;
        char* failed = secure_pass(pass, e);
        if (!failed) {
            free_errmsgs();
            return 0;
        }
        if (held < ERRMSGS_MAX)
            errmsgs[held++] = failed;
        else
            free(failed);
    }
    if (!applied)
        return 0;
    stringreply(code, str::password_rules_head, 1);
    lreply(code, "%s", errmsgs[0]);
    for (int i = 1; i < held; ++i)
        lreply(code, "OR %s", errmsgs[i]);
    free_errmsgs();
    return 1;
}

char defhomedir[255];

// XXX: password changes come with the passwd database writer.
int userpass(int, int siteop, const char*)
{
    nack(siteop ? "CHPASS" : "PASSWD");
    return 1;
}

int sitecmd_chpass(const site_call& call)
{
    if (!call.arg) {
        stringreply(call.code, str::chpass_usage, 0);
        return 0;
    }
    if (userpass(call.code, 1, call.arg))
        stringreply(call.code, str::password_not_changed, 0);
    else
        stringreply(call.code, str::done, 0);
    return 0;
}

int passwd_check(const site_call& call)
{
    if (!call.arg || strlen(call.arg) <= PASSWORD_MAX_LEN)
        return -1;
    stringreply(call.code, str::password_too_long, 0, PASSWORD_MAX_LEN);
    return 1;
}

int sitecmd_passwd(const site_call& call)
{
    if (!call.arg) {
        stringreply(call.code, str::passwd_usage, 0);
        return 0;
    }
    char text[8191];
    qv_sprintf(text, sizeof(text), "%s %s", uf.name, call.arg);
    int refused = userpass(call.code, 0, text);
    explicit_bzero(text, sizeof(text));
    if (refused)
        stringreply(call.code, str::password_not_changed, 0);
    else
        stringreply(call.code, str::done, 0);
    return 0;
}

// ---------------------------------------------------------------------------
// Edits of one passwd entry through the database writer sequence, as root.

int homedir(int code, int quiet, const char* user, const char* newdir)
{
    config_entry* cursor = nullptr;
    config_entry* base = getaclentry("min_homedir", &cursor);
    if (!base || !base->args[0]) {
        if (!quiet)
            stringreply(code, str::homedir_base_not_set, 0);
        return 0;
    }
    if (newdir[0] && strncmp(newdir, base->args[0], strlen(base->args[0])) != 0) {
        if (!quiet)
            stringreply(code, str::homedir_outside_base, 0);
        return 0;
    }

    priv_section root;
    if (!pw_lock()) {
        if (!quiet)
            stringreply(code, str::passwd_lock_failed, 0);
        return 0;
    }
    if (!pw_open(2)) {
        (void) pw_unlock();   // the open failure is what is reported
        if (!quiet)
            stringreply(code, str::passwd_open_failed, 0);
        return 0;
    }
    pw_entry* e = pw_locate(user);
    if (!e) {
        (void) pw_close();    // opened read-write but unchanged: nothing to write
        (void) pw_unlock();
        if (!quiet)
            stringreply(code, str::passwd_entry_missing, 0);
        return 0;
    }
    if (!newdir[0]) {
        if (!quiet)
            stringreply(code, str::home_directory_shown, 0, user, e->pw_dir);
        (void) pw_close();
        (void) pw_unlock();
        return 0;
    }
    char* dir = strdup(newdir);
    if (dir) {
        free(e->pw_dir);
        e->pw_dir = dir;
    }
    if (!dir || !pw_update(e)) {
        (void) pw_close();
        (void) pw_unlock();
        if (!quiet)
            stringreply(code, str::passwd_update_failed, 0);
        return 0;
    }
    (void) qv_endpwent();   // a stream of lookups only; nothing to lose
    // A rewrite that failed left the old file: the change did not happen.
    int written = pw_close();
    (void) pw_unlock();
    if (!written) {
        if (!quiet)
            stringreply(code, str::passwd_close_failed, 0);
        return 0;
    }
    return 1;
}

int ch_usergrp(int code, uint32_t gid, const char* user)
{
    qv_assert(user);
    // The field is 16 bits wide: a larger gid would be stored cut, 65536 as
    // 0, root's group.
    if (gid > UINT16_MAX) {
        stringreply(code, str::gid_does_not_fit, 1, static_cast<unsigned long long>(gid));
        return 1;
    }
    priv_section root;
    if (!pw_lock()) {
        stringreply(code, str::passwd_lock_failed, 1);
        return 1;
    }
    if (!pw_open(2)) {
        (void) pw_unlock();   // the open failure is what is reported
        stringreply(code, str::passwd_open_failed, 1);
        return 1;
    }
    pw_entry* e = pw_locate(user);
    if (!e) {
        (void) pw_close();    // opened read-write but unchanged: nothing to write
        (void) pw_unlock();
        stringreply(code, str::passwd_entry_missing, 1);
        return 1;
    }
    e->pw_gid = static_cast<uint16_t>(gid);
    if (!pw_update(e)) {
        (void) pw_close();
        (void) pw_unlock();
        stringreply(code, str::passwd_update_failed, 1);
        return 1;
    }
    (void) qv_endpwent();   // a stream of lookups only; nothing to lose
    int written = pw_close();
    (void) pw_unlock();
    if (!written) {
        stringreply(code, str::passwd_close_failed, 1);
        return 1;
    }
    return 0;
}
