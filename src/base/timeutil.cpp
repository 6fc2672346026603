// Calendar starts and age texts.
#include "base/timeutil.h"

#include "base/state.h"

#include <cstdio>
#include <cstring>

// Shared by every hms_format call, so each call overwrites the text the previous call returned.
static char dhmbuf[20];          // hms_format's result

// Fills out with today's local date at 00:00:00 in the corrected time. tm_isdst -1 lets mktime
// choose daylight saving. mktime works on a copy, so out keeps the fields as set here for
// monthstart to change.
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
    // Matches strftime's abbreviated weekday name against the chosen order. For example, Wednesday
    // with euro set gives i = 2, so the result is midnight minus 2 × 86400. A name matching none,
    // such as under a locale with other abbreviations, falls through to midnight itself.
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
    // A future time gives a negative age. Then days and hours are at most 0, so the last branch
    // prints 0 minutes and the raw negative seconds. For example, age 3725 gives " 1h  2m".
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

void utc_ctime_text(time_t t, char* out)
{
    static const char days[] = "ThuFriSatSunMonTueWed";   // from 1970-01-01, a Thursday
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    long long secs = static_cast<long long>(t);
    long long day = secs / 86400;
    long long rest = secs % 86400;
    // Floors the division for times before the epoch. For example, t = -1 gives day -1 and rest
    // 86399, so the weekday is (6 + 7) % 7 = 6, "Wed", and the time is 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --day;
    }
    int weekday = static_cast<int>(((day % 7) + 7) % 7);
    // Days to year, month and day over 400-year eras that begin on March 1st.
    long long z = day + 719468;
    // For day 0: z = 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, so mday is 1, month 1 and
    // year 1970.
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    int mday = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    // Years before 0 print as 0.
    if (year < 0)
        year = 0;
    int hour = static_cast<int>(rest / 3600), minute = static_cast<int>(rest / 60 % 60),
        second = static_cast<int>(rest % 60);

    char* p = out;
    auto three = [&p](const char* s) { *p++ = s[0]; *p++ = s[1]; *p++ = s[2]; };
    auto two = [&p](int v, char pad) { *p++ = v >= 10 ? static_cast<char>('0' + v / 10) : pad;
                                       *p++ = static_cast<char>('0' + v % 10); };
    three(days + 3 * weekday);
    *p++ = ' ';
    three(months + 3 * (month - 1));
    *p++ = ' ';
    two(mday, ' ');
    *p++ = ' ';
    two(hour, '0');
    *p++ = ':';
    two(minute, '0');
    *p++ = ':';
    two(second, '0');
    *p++ = ' ';
    // The year goes out as two zero-padded halves, so 1970 gives "19" then "70".
    two(static_cast<int>(year / 100 % 100), '0');
    two(static_cast<int>(year % 100), '0');
    *p = '\0';
}
