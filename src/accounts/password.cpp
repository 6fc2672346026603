// Passwords and passwd-entry edits.
#include "accounts/password.h"

#include "accounts/accountlock.h"
#include "accounts/acl.h"
#include "accounts/flags.h"
#include "accounts/pwdb.h"
#include "accounts/rights.h"
#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/config.h"
#include "base/ending.h"
#include "base/log.h"
#include "base/privsec.h"
#include "base/reply.h"
#include "base/sitecall.h"
#include "base/state.h"
#include "base/strutil.h"

#include <crypt.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <optional>
#include <unistd.h>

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

int pw_check(const char* user, const char* pass, const char* stored)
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
    if (differ)
        return 1;
    // Without a fresh salt the old text stays; the next login tries again.
    char hash[PASSWORD_HASH_LEN + 1];
    if (pw_encrypt(pass, hash, nullptr))
        pw_autoconvert(user, hash);
    OPENSSL_cleanse(hash, sizeof(hash));
    return 0;
}

void pw_autoconvert(const char* user, const char* hash)
{
    // PASS calls this as root before login; later callers need a section,
    // and sections do not nest.
    std::optional<priv_section> root;
    if (effective_uid() != 0)
        root.emplace();
    passwd_lock pw;   // a refusal closes the list unwritten
    if (!pw.lock()) {
        errorlog("AutoPassConverter: Lock on password file failed.");
        return;
    }
    if (!pw_open(2)) {
        errorlog("AutoPassConverter: Failed to open password file.");
        return;
    }
    pw_entry* e = pw_locate(user);
    if (!e) {
        errorlog("AutoPassConverter: User Unknown.");
        return;
    }
    char* field = strdup(hash);
    if (field) {
        free(e->pw_passwd);
        e->pw_passwd = field;
    }
    if (!field || !pw_update(e)) {
        errorlog("AutoPassConverter: Failed to update password entry.");
        return;
    }
    (void) qv_endpwent();       // a stream of lookups only; nothing to lose
    if (!pw_close())
        errorlog("AutoPassConverter: Failed to write password file.");
    (void) pw.unlock();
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

static int is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Takes the lock into pw and opens the list read-write; 0 with the reply
// sent (pw then closes the list unwritten).
static int open_passwd_for_writing(int code, passwd_lock& pw)
{
    if (!pw.lock()) {
        stringreply(code, str::passwd_lock_failed, 1);
        return 0;
    }
    if (!pw_open(2)) {
        stringreply(code, str::passwd_open_failed, 1);
        return 0;
    }
    return 1;
}

// Writes the changed list and releases the lock: 1 written; 0 with the reply
// sent, the file as it was.
static int close_passwd_after_writing(int code, passwd_lock& pw)
{
    if (qv_endpwent() != 0) {
        stringreply(code, str::passwd_db_close_failed, 1);
        return 0;
    }
    int written = pw_close();
    (void) pw.unlock();
    if (!written) {
        stringreply(code, str::passwd_close_failed, 1);
        return 0;
    }
    return 1;
}

// The password field of the user's entry becomes field; as root, through the
// writer sequence. 0 written; 1 with the reply sent.
static int store_password_field(int code, const char* user, const char* field)
{
    priv_section root;
    passwd_lock pw;
    if (!open_passwd_for_writing(code, pw))
        return 1;
    pw_entry* e = pw_locate(user);
    if (!e) {
        stringreply(code, str::passwd_entry_missing, 1);
        return 1;
    }
    // A "*" or "@" account is shared by whoever logs in to it: one visitor's
    // password would lock out the next.
    if (strcmp(user, uf.name) == 0 && (strcmp(e->pw_passwd, "*") == 0 || strcmp(e->pw_passwd, "@") == 0)) {
        stringreply(code, str::shared_password_fixed, 1);
        return 1;
    }
    char* copy = strdup(field);
    if (copy) {
        free(e->pw_passwd);
        e->pw_passwd = copy;
    }
    if (!copy || !pw_update(e)) {
        stringreply(code, str::passwd_update_failed, 1);
        return 1;
    }
    return close_passwd_after_writing(code, pw) ? 0 : 1;
}

int userpass(int code, int siteop, const char* text)
{
    const char* p = text;
    while (is_blank(*p))
        ++p;
    const char* name_start = p;
    while (*p && !is_blank(*p))
        ++p;
    auto name_len = static_cast<size_t>(p - name_start);
    while (is_blank(*p))
        ++p;
    const char* given = p;
    if (name_len == 0) {
        stringreply(code, str::password_no_user_name, 1);
        return 1;
    }
    if (!*given) {
        stringreply(code, str::password_missing, 1);
        return 1;
    }
    char name[sizeof(uf.name)];
    if (name_len >= sizeof(name)) {
        stringreply(code, str::user_name_too_long, 1);
        return 1;
    }
    // A second word would be dropped from what the user believes is his password.
    if (strpbrk(given, " \t")) {
        stringreply(code, str::password_has_blank, 1);
        return 1;
    }
    if (strlen(given) > PASSWORD_MAX_LEN) {
        stringreply(code, str::password_too_long, 1, PASSWORD_MAX_LEN);
        return 1;
    }
    memcpy(name, name_start, name_len);
    name[name_len] = '\0';

    int special = (strcmp(given, "*") == 0 || strcmp(given, "@") == 0) && has_type(uf.flags, FLAG_TYPE_SITEOP);
    if (siteop && special)
        stringreply(code, str::special_password_set, 1);
    else if (check_pass_rules(code, given))
        return 1;

    if (invaliduser(name, 0) != 0 || load_userfile(name) != 0) {
        stringreply(code, str::account_load_failed, 1, name);
        return 1;
    }
    int admin = is_gadmin_of(&uf, &ug, 0);
    // A group administrator keeps his hands off siteops and his peers, in
    // his own groups too; his own password is his.
    int peer = admin == 1 && strcmp(ug.name, uf.name) != 0 &&
               (has_type(ug.flags, FLAG_TYPE_SITEOP) || has_type(ug.flags, FLAG_TYPE_GADMIN));
    if (admin == 0 || peer) {
        stringreply(code, str::may_not_act_on_user, 1, name);
        return 1;
    }
    // Another site operator's password, or the master's, is the master's to set.
    if (!may_touch_siteop(&ug)) {
        stringreply(code, str::siteop_master_only, 1);
        return 1;
    }

    char field[PASSWORD_HASH_LEN + 1];
    if (special) {
        qv_strcpy(field, given, sizeof(field));
    } else if (!pw_encrypt(given, field, nullptr)) {
        stringreply(code, str::password_hash_failed, 1);
        return 1;
    }
    int refused = store_password_field(code, name, field);
    OPENSSL_cleanse(field, sizeof(field));
    if (refused)
        return 1;
    if (siteop)
        sysoplog("'%.23s' changed pasword for user '%.23s'.", uf.name, name);
    stringreply(code, str::password_changed, 1);
    return 0;
}

static int below_base(const char* dir, const char* base);

int pw_adduser(int code, const char* name, const char* pass)
{
    if (strlen(name) > 23) {
        stringreply(code, str::user_name_too_long, 1);
        return 1;
    }
    priv_section root;
    passwd_lock pw;   // a refusal closes the list unwritten
    if (!open_passwd_for_writing(code, pw))
        return 1;
    (void) pw_rewind();
    for (pw_entry* e = pw_next(); e; e = pw_next()) {
        if (strcmp(e->pw_name, name) == 0) {
            stringreply(code, str::passwd_name_exists, 1);
            return 1;
        }
        if (e->pw_uid >= user_id)
            user_id = e->pw_uid + 1;
    }
    // Past the top the 16-bit field would wrap to root's uid.
    if (user_id > UINT16_MAX) {
        stringreply(code, str::no_free_uid, 1);
        return 1;
    }

    char auth[PASSWORD_HASH_LEN + 1];
    if (!pw_encrypt(pass, auth, nullptr)) {
        stringreply(code, str::password_hash_failed, 1);
        return 1;
    }
    char user_name[24], added[11], home_dir[sizeof(defhomedir)], shell[] = "/bin/false";
    qv_strcpy(user_name, name, sizeof(user_name));
    time_t now = time(nullptr) + zonecorr;
    struct tm tm;
    if (!localtime_r(&now, &tm) || strftime(added, sizeof(added), "%m-%d-%y", &tm) == 0)
        added[0] = '\0';
    // A new account's root never lies outside the homes the site allows:
    // without a template's home it is the base of them, and "/" (the site
    // root, with its configuration and key) only on a site that sets none.
    config_entry* cursor = nullptr;
    config_entry* base = getaclentry("min_homedir", &cursor);
    const char* floor = base && base->args[0] ? base->args[0] : nullptr;
    qv_strcpy(home_dir, defhomedir[0] ? defhomedir : floor ? floor : "/", sizeof(home_dir));
    defhomedir[0] = '\0';
    if (floor && !below_base(home_dir, floor)) {
        stringreply(code, str::homedir_outside_base, 1);
        return 1;
    }

    pw_entry entry{};
    entry.pw_name = user_name;
    entry.pw_passwd = auth;
    entry.pw_uid = static_cast<uint16_t>(user_id);
    entry.pw_gid = static_cast<uint16_t>(user_gid);
    entry.pw_gecos = added;
    entry.pw_dir = home_dir;
    entry.pw_shell = shell;
    int updated = pw_update(&entry);
    if (!updated) {
        stringreply(code, str::passwd_update_failed, 1);
        return 1;
    }
    return close_passwd_after_writing(code, pw) ? 0 : 1;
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

// 1 when dir is base or lies below it, by whole components: the base "/site"
// admits "/site/x" but not "/sitex".
static int below_base(const char* dir, const char* base)
{
    size_t n = strlen(base);
    while (n > 1 && base[n - 1] == '/')
        --n;
    if (strncmp(dir, base, n) != 0)
        return 0;
    return dir[n] == '\0' || dir[n] == '/' || (n == 1 && base[0] == '/');
}

int homedir(int code, int quiet, const char* user, const char* newdir)
{
    config_entry* cursor = nullptr;
    config_entry* base = getaclentry("min_homedir", &cursor);
    if (!base || !base->args[0]) {
        if (!quiet)
            stringreply(code, str::homedir_base_not_set, 0);
        return 0;
    }
    if (newdir[0] && !below_base(newdir, base->args[0])) {
        if (!quiet)
            stringreply(code, str::homedir_outside_base, 0);
        return 0;
    }

    priv_section root;
    passwd_lock pw;
    if (!pw.lock()) {
        if (!quiet)
            stringreply(code, str::passwd_lock_failed, 0);
        return 0;
    }
    if (!pw_open(2)) {
        if (!quiet)
            stringreply(code, str::passwd_open_failed, 0);
        return 0;
    }
    pw_entry* e = pw_locate(user);
    if (!e) {
        (void) pw_close();    // opened read-write but unchanged: nothing to write
        if (!quiet)
            stringreply(code, str::passwd_entry_missing, 0);
        return 0;
    }
    if (!newdir[0]) {
        if (!quiet)
            stringreply(code, str::home_directory_shown, 0, user, e->pw_dir);
        (void) pw_close();
        return 0;
    }
    char* dir = strdup(newdir);
    if (dir) {
        free(e->pw_dir);
        e->pw_dir = dir;
    }
    if (!dir || !pw_update(e)) {
        (void) pw_close();
        if (!quiet)
            stringreply(code, str::passwd_update_failed, 0);
        return 0;
    }
    (void) qv_endpwent();   // a stream of lookups only; nothing to lose
    // A rewrite that failed left the old file: the change did not happen.
    int written = pw_close();
    (void) pw.unlock();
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
    passwd_lock pw;
    if (!pw.lock()) {
        stringreply(code, str::passwd_lock_failed, 1);
        return 1;
    }
    if (!pw_open(2)) {
        stringreply(code, str::passwd_open_failed, 1);
        return 1;
    }
    pw_entry* e = pw_locate(user);
    if (!e) {
        (void) pw_close();    // opened read-write but unchanged: nothing to write
        stringreply(code, str::passwd_entry_missing, 1);
        return 1;
    }
    e->pw_gid = static_cast<uint16_t>(gid);
    if (!pw_update(e)) {
        (void) pw_close();
        stringreply(code, str::passwd_update_failed, 1);
        return 1;
    }
    (void) qv_endpwent();   // a stream of lookups only; nothing to lose
    int written = pw_close();
    (void) pw.unlock();
    if (!written) {
        stringreply(code, str::passwd_close_failed, 1);
        return 1;
    }
    return 0;
}
