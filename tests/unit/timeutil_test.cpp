// Age texts and the day, week and month starts, in UTC so the calendar is fixed,
// with and without the time-zone correction and the Monday-first week.
#include "resets.h"

#include "base/state.h"
#include "base/timeutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

class TimeUtil : public ::testing::Test {
protected:
    void SetUp() override
    {
        zone.set("UTC");
    }

    void TearDown() override
    {
        zone.restore();
        euro = 0;
        zonecorr = 0;
    }

    test_timezone zone;
};

// Calls f until no second boundary passed during the call, so a result and the
// "now" it is compared with belong to the same second.
template <typename F>
auto same_second(F f)
{
    for (;;) {
        time_t before = time(nullptr);
        auto r = f(before);
        if (time(nullptr) == before)
            return r;
    }
}

TEST_F(TimeUtil, HmsFormatPicksTheTwoLargestUnits)
{
    struct age_case {
        long long age;
        const char* want;
    };
    const age_case cases[] = {
        {86400 + 3600 + 1, " 1d  1h"},
        {3700, " 1h  1m"},
        {65, " 1m  5s"},
        {0, " 0m  0s"},
        {59, " 0m 59s"},
        {3599, "59m 59s"},
        {3600, " 1h  0m"},
        {86399, "23h 59m"},
        {86400, " 1d  0h"},
        {10 * 86400 + 23 * 3600 + 59 * 60, "10d 23h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.age);
        std::string got = same_second([&](time_t now) { return std::string(hms_format(now - c.age)); });
        EXPECT_EQ(got, c.want);
    }
}

TEST_F(TimeUtil, HmsFormatAgesStoredTimesInCorrectedTime)
{
    // Stored times carry the correction, so a time stored 65 seconds ago is 65 s old.
    zonecorr = 3600;
    std::string got = same_second([](time_t now) { return std::string(hms_format(now + 3600 - 65)); });
    EXPECT_EQ(got, " 1m  5s");
}

struct calendar {
    time_t day, week, month;
};

// The starts computed from the corrected "now", the plain way.
calendar reference(time_t now)
{
    time_t t = now + zonecorr;
    struct tm tm;
    gmtime_r(&t, &tm);
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    time_t day = timegm(&tm);          // also fills tm_wday
    int back = euro ? (tm.tm_wday + 6) % 7 : tm.tm_wday;
    tm.tm_mday = 1;
    return {day, day - 86400 * static_cast<time_t>(back), timegm(&tm)};
}

TEST_F(TimeUtil, StartsOfDayWeekAndMonth)
{
    struct start_case {
        int euro;
        time_t zonecorr;
    };
    const start_case cases[] = {
        {0, 0}, {1, 0}, {0, 3 * 86400 + 7200}, {1, -5 * 86400}, {1, 86400 * 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("euro " + std::to_string(c.euro) + " zonecorr " + std::to_string(c.zonecorr));
        euro = c.euro;
        zonecorr = c.zonecorr;
        auto [want, got] = same_second([](time_t now) {
            return std::pair(reference(now), calendar{daystart(), weekstart(), monthstart()});
        });
        EXPECT_EQ(got.day, want.day);
        EXPECT_EQ(got.week, want.week);
        EXPECT_EQ(got.month, want.month);

        struct tm w;
        gmtime_r(&got.week, &w);
        EXPECT_EQ(w.tm_wday, c.euro ? 1 : 0);
        EXPECT_EQ(w.tm_hour + w.tm_min + w.tm_sec, 0);
        EXPECT_LE(got.week, got.day);
        EXPECT_GT(got.week, got.day - 7 * 86400);

        struct tm m;
        gmtime_r(&got.month, &m);
        EXPECT_EQ(m.tm_mday, 1);
        EXPECT_EQ(m.tm_hour + m.tm_min + m.tm_sec, 0);
    }
}

// The signal handlers' ctime text against the C library's, every day from
// 1900 to 2200 at a second that moves through the day, and the edges.
TEST(UtcCtimeText, AgreesWithTheLibraryOnEveryDay)
{
    auto library = [](time_t t) {
        struct tm tm;
        gmtime_r(&t, &tm);
        char text[32];
        asctime_r(&tm, text);
        return std::string(text, 24);
    };
    auto ours = [](time_t t) {
        char text[25];
        utc_ctime_text(t, text);
        return std::string(text);
    };
    const time_t first = -2208988800;   // 1900-01-01
    const time_t last = 7258118400;     // 2200-01-01
    int failures = 0;
    for (time_t day = first; day <= last && failures < 5; day += 86400) {
        time_t t = day + (day / 86400 * 7919 % 86400 + 86400) % 86400;
        if (ours(t) != library(t)) {
            ADD_FAILURE() << t << ": " << ours(t) << " != " << library(t);
            ++failures;
        }
    }
    for (time_t t : {time_t{0}, time_t{-1}, time_t{951782400}, time_t{951868799}, time_t{4107542399}})
        EXPECT_EQ(ours(t), library(t)) << t;
}

}   // namespace
