// Scope owners of the account locks (a user file, a group file, the passwd
// list): the lock taken through one is released on every way out of its
// scope, so a refusal returns without an unlock of its own. The command's
// replies go out once the last lock is released (see hold_reply_flush).
#pragma once

#include "accounts/groupfile.h"
#include "accounts/userfile.h"

// Never a local of a function that a long jump can cross (see STYLE.md).
// The name is copied, so the caller's buffer may change while the lock is held.
struct userfile_lock {
    userfile_lock() = default;
    userfile_lock(const userfile_lock&) = delete;
    userfile_lock& operator=(const userfile_lock&) = delete;
    ~userfile_lock() { unlock(); }

    // As lock_userfile, lockload_userfile and lockload_userfile_answered;
    // after a failed load (the first two) the lock is held, as there.
    int lock(const char* name);
    int lockload(const char* name);
    int lockload_answered(int code, const char* name, int continued);
    // update_user, which releases the lock of the record's name.
    int update(userfile* record);
    void unlock();
    bool held() const { return name[0] != '\0'; }

private:
    char name[256] = "";   // a file name: a longer one has no lock file
};

struct groupfile_lock {
    groupfile_lock() = default;
    groupfile_lock(const groupfile_lock&) = delete;
    groupfile_lock& operator=(const groupfile_lock&) = delete;
    ~groupfile_lock() { unlock(); }

    // As lock_groupfile and lockload_groupfile; after a failed load the lock
    // is held, as there.
    int lock(const char* name);
    int lockload(const char* name);
    // Takes over a lock this process already holds: the one is_gadmin_of
    // hands back with its 1.
    void adopt(const char* name);
    // Leaves the lock held for a caller that takes it over with adopt.
    void release();
    // update_groupfile, which releases the lock of the record's name.
    int update(const groupfile& record);
    void unlock();
    bool held() const { return name[0] != '\0'; }

private:
    char name[256] = "";
};

// The passwd list's lock (pw_lock, as effective id 0): the list is closed
// unwritten and the lock removed at the end of the scope unless unlock()
// was called first, whose result a writer checks.
struct passwd_lock {
    passwd_lock() = default;
    passwd_lock(const passwd_lock&) = delete;
    passwd_lock& operator=(const passwd_lock&) = delete;
    ~passwd_lock();

    int lock();                      // pw_lock: 1 held, 0 not, with errno
    int unlock();                    // pw_unlock when held, else 1
    bool held() const { return taken; }

private:
    bool taken = false;
};
