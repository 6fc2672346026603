// The resets that fixtures share: each puts one group of the daemon's
// globals back as the program starts with it, so that every fixture that
// touches the group leaves it the same way.
#pragma once

#include "accounts/pwdb.h"
#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/state.h"
#include "base/strutil.h"
#include "core/state.h"

#include <cstdlib>
#include <ctime>
#include <string>

// Both user records empty: the logged-in user's and the work record.
inline void clear_user_records()
{
    clear_user_struct(&uf);
    clear_user_struct(&ug);
}

// The passwd database: no list read, no lock held, the machine's file.
inline void reset_passwd_database()
{
    (void) pw_unlock();
    pw_free_all();
    qv_strcpy(pwd_path, "/etc/passwd", sizeof(pwd_path));
}

// The group database: no list open, no lock held, the machine's file.
inline void reset_group_database()
{
    (void) gr_unlock();
    qv_strcpy(grp_path, "/etc/group", sizeof(grp_path));
}

// No online table attached and no slot of the process's own.
inline void detach_online_table()
{
    online = nullptr;
    online_ext = nullptr;
    own_slot = -1;
    max_users = 1;
}

// The process's time zone (TZ), set for a test and put back after it.
class test_timezone {
public:
    void set(const char* zone)
    {
        const char* tz = getenv("TZ");
        had_tz = tz != nullptr;
        if (tz)
            saved_tz = tz;
        setenv("TZ", zone, 1);
        tzset();
    }

    void restore()
    {
        if (had_tz)
            setenv("TZ", saved_tz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had_tz = false;
    std::string saved_tz;
};
