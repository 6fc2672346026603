// Calendar starts and age texts.
#include "base/timeutil.h"

#include "base/state.h"

#include <cstdio>
#include <cstring>

static char dhmbuf[20];          // hms_format's result

static time_t midnight(struct tm* out)
{
    time_t now = time(nullptr) + zonecorr;
    localtime_r(&now, out);
    out->tm_hour = 0;
    out->tm_min = 0;
    out->tm_sec = 0;
    out->tm_isdst = -1;
    struct tm copy = *out;
    return mktime(&copy);
}

time_t daystart()
{
    struct tm tm;
    return midnight(&tm);
}

time_t weekstart()
{
    struct tm tm;
    time_t m = midnight(&tm);
    static const char* const sunday_first[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const monday_first[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    char day[4];
    struct tm mt;
    localtime_r(&m, &mt);
    strftime(day, sizeof(day), "%a", &mt);
    const char* const* order = euro ? monday_first : sunday_first;
    for (int i = 0; i < 7; ++i)
        if (strcmp(order[i], day) == 0)
            return m - 86400 * static_cast<time_t>(i);
    return m;
}

time_t monthstart()
{
    struct tm tm;
    midnight(&tm);
    tm.tm_mday = 1;
    return mktime(&tm);
}

char* hms_format(time_t when)
{
    long long age = static_cast<long long>(time(nullptr) + zonecorr - when);
    long long days = age / 86400, hours = age % 86400 / 3600, minutes = age % 3600 / 60, seconds = age % 60;
    if (days >= 1)
        snprintf(dhmbuf, sizeof(dhmbuf), "%2dd %2dh", static_cast<int>(days), static_cast<int>(hours));
    else if (hours >= 1)
        snprintf(dhmbuf, sizeof(dhmbuf), "%2dh %2dm", static_cast<int>(hours), static_cast<int>(minutes));
    else
        snprintf(dhmbuf, sizeof(dhmbuf), "%2dm %2ds", static_cast<int>(age < 0 ? 0 : minutes),
                 static_cast<int>(age < 0 ? age : seconds));
    return dhmbuf;
}
