// Scope owners of the account locks (a user file, a group file, the passwd
// list, the group database): the lock taken through one is released on every way out of its
// scope, so a refusal returns without an unlock of its own. The command's
// replies go out once the last lock is released (see hold_reply_flush).
#pragma once

#include "accounts/groupfile.h"
#include "accounts/userfile.h"

// Never a local of a function that a long jump can cross (see STYLE.md).
// What the user and group file owners share: the name of the lock held,
// copied, so the caller's buffer may change while the lock is held.
class named_lock {
public:
    named_lock(const named_lock&) = delete;
    named_lock& operator=(const named_lock&) = delete;

    bool held() const { return name[0] != '\0'; }
    void unlock();

protected:
    using unlock_fn = void (*)(const char*);
    explicit named_lock(unlock_fn f) : unlock_file(f) {}
    ~named_lock() { unlock(); }

    // lock_fn's result: 0 with the lock now held by this owner.
    int take(int (*lock_fn)(const char*), const char* lock_name);
    void adopt_held(const char* lock_name);   // held already, by this process
    void forget();                            // released or handed on elsewhere
    // After a writer that drops the lock of the record's name.
    void forget_if(const char* written);

private:
    unlock_fn unlock_file;
    char name[256] = "";   // a file name: a longer one has no lock file
};

struct userfile_lock : named_lock {
    userfile_lock() : named_lock(unlock_userfile) {}

    // As lock_userfile, lockload_userfile and lockload_userfile_answered;
    // after a failed load (the first two) the lock is held, as there.
    int lock(const char* user) { return take(lock_userfile, user); }
    int lockload(const char* user);
    // lockload with the take's privileged section left open in raised
    // (lock_userfile_raised), for a short change under the lock that
    // shares one raise: raised is declared before this owner, so that the
    // release at the end of the scope goes in it too.
    int lockload_raised(const char* user, std::optional<priv_section>& raised);
    int lockload_answered(int code, const char* user, int continued);
    // update_user, which releases the lock of the record's name.
    int update(userfile* record);
    // write_user: the lock stays held. 0 written.
    int write(userfile* record) { return write_user(record); }
};

struct groupfile_lock : named_lock {
    groupfile_lock() : named_lock(unlock_groupfile) {}

    // As lock_groupfile and lockload_groupfile; after a failed load the lock
    // is held, as there.
    int lock(const char* group) { return take(lock_groupfile, group); }
    int lockload(const char* group);
    // Takes over a lock this process already holds: the one is_gadmin_of
    // hands back with its 1.
    void adopt(const char* group) { adopt_held(group); }
    // Leaves the lock held for a caller that takes it over with adopt.
    void release() { forget(); }
    // update_groupfile, which releases the lock of the record's name.
    int update(const groupfile& record);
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

// The group database's lock, taken with the database opened for writing
// (open_files). It is root's: taken inside a privileged section, and
// released at the end of the scope with the database dropped unwritten,
// inside a section of its own when the scope ends outside one. So GRPREN
// holds it across the group files' own sections, which cannot nest in it.
struct group_database_lock {
    group_database_lock() = default;
    group_database_lock(const group_database_lock&) = delete;
    group_database_lock& operator=(const group_database_lock&) = delete;
    ~group_database_lock() { unlock(); }

    // As effective id 0. open: 0 with the lock held and the database open;
    // 1 logged, nothing held. write: 0 written and released; 1 logged, and
    // the lock is then left held, as close_files leaves it.
    int open();
    int write();
    void unlock();
    bool held() const { return taken; }

private:
    bool taken = false;
};
