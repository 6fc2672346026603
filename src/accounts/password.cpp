// Passwords and passwd-entry edits.
#include "accounts/password.h"

#include "accounts/pwdb.h"
#include "accounts/state.h"
#include "base/config.h"
#include "base/ending.h"
#include "base/privsec.h"
#include "base/reply.h"
#include "base/sitecall.h"
#include "base/strutil.h"

#include <cstdlib>
#include <cstring>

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
