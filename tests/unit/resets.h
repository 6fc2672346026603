// The resets that fixtures share: each puts one group of the daemon's
// globals back as the program starts with it, so that every fixture that
// touches the group leaves it the same way.
#pragma once

#include "accounts/pwdb.h"
#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/privsec.h"
#include "base/state.h"
#include "base/strutil.h"
#include "core/state.h"
#include "files/dataaddr.h"
#include "files/listing.h"
#include "files/transfer.h"

#include <csignal>
#include <cstdint>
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

// The file service's records of the connection as a new connection starts
// them: the transfer, its data connection's settings and the listing.
inline void reset_file_records()
{
    reset_transfer_record();
    reset_data_settings();
    reset_listing();
}

// Root again, no privileged section open, nothing blocked: as a test that
// logged in, changed ids or masked signals found the process. Gives what
// raising to root gave.
inline int restore_root_and_signals()
{
    const int raised = set_effective_uid(0);
    userid = 0;
    delaying = 0;
    sigemptyset(&block_sigmask);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    return raised;
}

// No online table attached and no slot of the process's own.
inline void detach_online_table()
{
    online = nullptr;
    online_ext = nullptr;
    own_slot = -1;
    max_users = 1;
}

// The rate limiter's clock in a test: it moves only when the limiter sleeps,
// so a throttle's sleeps are exact and take no time.
inline int64_t fake_now;         // microseconds
inline int64_t fake_slept;       // slept since the fake clock was set
inline int64_t fake_clock()
{
    return fake_now;
}
inline void fake_sleep(int64_t usec)
{
    fake_now += usec;
    fake_slept += usec;
}

// The fake clock set in the daemon's place for a test, starting at a fixed
// time, and the daemon's own clock put back after it.
class test_rate_clock {
public:
    void set()
    {
        if (!saved_clock) {
            saved_clock = rate_clock_usec;
            saved_sleep = rate_sleep_usec;
        }
        fake_now = 1700000000LL * 1000000;
        fake_slept = 0;
        rate_clock_usec = fake_clock;
        rate_sleep_usec = fake_sleep;
    }

    void restore()
    {
        if (!saved_clock)
            return;
        rate_clock_usec = saved_clock;
        rate_sleep_usec = saved_sleep;
    }

private:
    int64_t (*saved_clock)() = nullptr;
    void (*saved_sleep)(int64_t) = nullptr;
};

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
