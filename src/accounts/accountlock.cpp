// The scope owners of the account locks, on top of the lock functions of the
// user and group files and of the passwd list. While one holds its lock the
// command's replies wait, so that none goes out before the lock is gone.
#include "accounts/accountlock.h"

#include "accounts/pwdb.h"
#include "base/ending.h"
#include "base/reply.h"
#include "base/strutil.h"

#include <cstring>

// The name of a lock now held; replies wait until it is dropped.
static void take(char* name, size_t size, const char* taken)
{
    qv_assert(name[0] == '\0');
    bounded_copy(name, taken, size);
    hold_reply_flush();
}

// The lock named is no longer this owner's (released, or handed on).
static void drop(char* name)
{
    name[0] = '\0';
    release_reply_flush();
}

int userfile_lock::lock(const char* user)
{
    qv_assert(!held());
    if (lock_userfile(user) != 0)
        return 1;
    take(name, sizeof(name), user);
    return 0;
}

int userfile_lock::lockload(const char* user)
{
    if (lock(user) != 0)
        return 1;
    return load_userfile(user);
}

int userfile_lock::lockload_answered(int code, const char* user, int continued)
{
    qv_assert(!held());
    if (lockload_userfile_answered(code, user, continued) != 0)
        return 1;
    take(name, sizeof(name), user);
    return 0;
}

int userfile_lock::update(userfile* record)
{
    // update_user drops the lock of the name it writes; a record renamed
    // since the lock leaves this lock held, for the scope to release.
    int result = update_user(record);
    if (held() && strcmp(record->name, name) == 0)
        drop(name);
    return result;
}

void userfile_lock::unlock()
{
    if (!held())
        return;
    unlock_userfile(name);
    drop(name);
}

int groupfile_lock::lock(const char* group)
{
    qv_assert(!held());
    if (lock_groupfile(group) != 0)
        return 1;
    take(name, sizeof(name), group);
    return 0;
}

int groupfile_lock::lockload(const char* group)
{
    if (lock(group) != 0)
        return 1;
    return load_groupfile(group);
}

void groupfile_lock::adopt(const char* group)
{
    take(name, sizeof(name), group);
}

void groupfile_lock::release()
{
    if (held())
        drop(name);
}

int groupfile_lock::update(const groupfile& record)
{
    int result = update_groupfile(record);
    if (held() && strcmp(record.name, name) == 0)
        drop(name);
    return result;
}

void groupfile_lock::unlock()
{
    if (!held())
        return;
    unlock_groupfile(name);
    drop(name);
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
