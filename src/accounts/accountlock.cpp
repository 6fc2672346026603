// The scope owners of the account locks, on top of the lock functions of the
// user and group files and of the passwd list.
#include "accounts/accountlock.h"

#include "accounts/pwdb.h"
#include "base/ending.h"
#include "base/strutil.h"

#include <cstring>

int userfile_lock::lock(const char* user)
{
    qv_assert(!held());
    if (lock_userfile(user) != 0)
        return 1;
    bounded_copy(name, user, sizeof(name));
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
    bounded_copy(name, user, sizeof(name));
    return 0;
}

int userfile_lock::update(userfile* record)
{
    // A record renamed since the lock leaves this lock held (and the scope
    // releases it); update_user drops the lock of the name it writes.
    if (strcmp(record->name, name) == 0)
        name[0] = '\0';
    return update_user(record);
}

void userfile_lock::unlock()
{
    if (!held())
        return;
    unlock_userfile(name);
    name[0] = '\0';
}

int groupfile_lock::lock(const char* group)
{
    qv_assert(!held());
    if (lock_groupfile(group) != 0)
        return 1;
    bounded_copy(name, group, sizeof(name));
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
    qv_assert(!held());
    bounded_copy(name, group, sizeof(name));
}

int groupfile_lock::update(const groupfile& record)
{
    if (strcmp(record.name, name) == 0)
        name[0] = '\0';
    return update_groupfile(record);
}

void groupfile_lock::unlock()
{
    if (!held())
        return;
    unlock_groupfile(name);
    name[0] = '\0';
}

passwd_lock::~passwd_lock()
{
    (void) unlock();   // a refusal is already answered; the list stays unwritten
}

int passwd_lock::lock()
{
    taken = pw_lock() != 0;
    return taken;
}

int passwd_lock::unlock()
{
    if (!taken)
        return 1;
    taken = false;
    return pw_unlock();
}
