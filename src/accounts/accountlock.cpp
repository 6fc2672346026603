// The scope owners of the account locks, on top of the lock functions of the
// user and group files, of the passwd list and of the group database. While one holds its lock the
// command's replies wait, so that none goes out before the lock is gone.
#include "accounts/accountlock.h"

#include "accounts/pwdb.h"
#include "base/ending.h"
#include "base/privsec.h"
#include "base/reply.h"
#include "base/strutil.h"

#include <cstring>
#include <unistd.h>

int named_lock::take(int (*lock_fn)(const char*), const char* lock_name)
{
    qv_assert(!held());
    int rc = lock_fn(lock_name);
    if (rc == 0)
        adopt_held(lock_name);
    return rc;
}

void named_lock::adopt_held(const char* lock_name)
{
    qv_assert(!held());
    bounded_copy(name, lock_name, sizeof(name));
    hold_reply_flush();
}

void named_lock::forget()
{
    if (!held())
        return;
    name[0] = '\0';
    release_reply_flush();
}

void named_lock::forget_if(const char* written)
{
    if (strcmp(written, name) == 0)
        forget();
}

void named_lock::unlock()
{
    if (!held())
        return;
    unlock_file(name);
    forget();
}

int userfile_lock::lockload(const char* user)
{
    if (lock(user) != 0)
        return 1;
    return load_userfile(user);
}

int userfile_lock::lockload_raised(const char* user, std::optional<priv_section>& raised)
{
    qv_assert(!held());
    if (lock_userfile_raised(user, raised) != 0)
        return 1;
    adopt_held(user);
    return load_userfile(user);
}

int userfile_lock::lockload_answered(int code, const char* user, int continued)
{
    qv_assert(!held());
    if (lockload_userfile_answered(code, user, continued) != 0)
        return 1;
    adopt_held(user);
    return 0;
}

int userfile_lock::update(userfile* record)
{
    // A record renamed since the lock leaves this lock held, for the scope
    // to release.
    int result = update_user(record);
    forget_if(record->name);
    return result;
}

int groupfile_lock::lockload(const char* group)
{
    if (lock(group) != 0)
        return 1;
    return load_groupfile(group);
}

int groupfile_lock::update(const groupfile& record)
{
    int result = update_groupfile(record);
    forget_if(record.name);
    return result;
}

passwd_lock::~passwd_lock()
{
    (void) unlock();   // a refusal is already answered; the list stays unwritten
}

int passwd_lock::lock()
{
    qv_assert(!taken);
    taken = pw_lock() != 0;
    if (taken)
        hold_reply_flush();
    return taken;
}

int passwd_lock::unlock()
{
    if (!taken)
        return 1;
    taken = false;
    int rc = pw_unlock();
    release_reply_flush();
    return rc;
}

int group_database_lock::open()
{
    qv_assert(!taken);
    taken = true;
    hold_reply_flush();
    if (open_files() != 0) {
        unlock();   // a failed open leaves the lock held
        return 1;
    }
    return 0;
}

int group_database_lock::write()
{
    qv_assert(taken);
    int failed = close_files();
    // Written, or left locked after a failed write, as close_files leaves it.
    taken = false;
    release_reply_flush();
    return failed;
}

void group_database_lock::unlock()
{
    if (!taken)
        return;
    if (effective_uid() == 0) {
        (void) gr_unlock();   // the list is dropped unwritten
    } else {
        priv_section root;
        (void) gr_unlock();
    }
    taken = false;
    release_reply_flush();
}
