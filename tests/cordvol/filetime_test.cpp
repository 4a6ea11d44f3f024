// File times: the console clock in packed form (the double's clock set to fixed ticks),
// and stored times and dates as ticks, checked against a civil-calendar count of days.
#include <gtest/gtest.h>

#include "console/clock.h"
#include "cordvol/filetime.h"

namespace {

const s64 kTicks = 60750000;

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
s64 daysFromCivil(s64 y, unsigned m, unsigned d) {
    y -= m <= 2;
    const s64 era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = (unsigned)(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + (s64)doe - 719468;
}

s64 expectedTicks(s64 y, unsigned m, unsigned d, s64 hour, s64 min, s64 sec) {
    const s64 days = daysFromCivil(y, m, d) - daysFromCivil(2000, 1, 1);
    return (days * 86400 + hour * 3600 + min * 60 + sec) * kTicks;
}

u16 packDate(u32 year, u32 month, u32 day) {
    return (u16)((year - 1980) * 512 + month * 32 + day);
}
u16 packTime(u32 hour, u32 min, u32 sec) {
    return (u16)(hour * 2048 + min * 32 + sec / 2);
}

TEST(FileTime, ClockToPackedTimeAndDate) {
    struct Case {
        s64 year;
        unsigned month, day;
        s64 hour, min, sec;
        u16 time, date;
    } cases[] = {
        {2026, 12, 22, 13, 45, 31, 28079, packDate(2026, 12, 22)}, // seconds down to 30
        {2000, 1, 1, 0, 0, 0, 0, 10273},
        {1980, 1, 1, 0, 0, 0, 0, 33},
        {2107, 12, 31, 23, 59, 59, 23 * 2048 + 59 * 32 + 29, packDate(2107, 12, 31)},
        {2100, 2, 28, 12, 0, 1, 12 * 2048, packDate(2100, 2, 28)},
        {2100, 3, 1, 12, 0, 1, 12 * 2048, packDate(2100, 3, 1)},
        {1999, 12, 31, 23, 59, 58, packTime(23, 59, 58), packDate(1999, 12, 31)},
        // Outside the packed years the date is no date; the time still is.
        {1979, 12, 31, 10, 0, 0, 10 * 2048, 0},
        {2108, 1, 1, 10, 0, 0, 10 * 2048, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day << " " << c.hour
                                        << ":" << c.min << ":" << c.sec);
        console_clock_set_fixed(expectedTicks(c.year, c.month, c.day, c.hour, c.min, c.sec));
        EXPECT_EQ(_FAT_filetime_getTimeFromRTC(), c.time);
        EXPECT_EQ(_FAT_filetime_getDateFromRTC(), c.date);
    }
    console_clock_set_fixed(-2);
    EXPECT_EQ(_FAT_filetime_getDateFromRTC(), packDate(1999, 12, 31)) << "only -1 means no clock";
    console_clock_set_absent();
    EXPECT_EQ(_FAT_filetime_getTimeFromRTC(), 0) << "no clock";
    EXPECT_EQ(_FAT_filetime_getDateFromRTC(), 0) << "no clock";
    console_clock_use_host();
}

TEST(FileTime, StoredTimesToTicks) {
    struct Case {
        u16 time, date;
        s64 ticks;
    } cases[] = {
        {0, 10273, 0},
        {packTime(23, 59, 58), packDate(1999, 12, 31), -2 * kTicks},
        {0, packDate(2000, 3, 1), 60 * 86400 * kTicks}, // 2000 is a leap year
        {0, packDate(2100, 3, 1), expectedTicks(2100, 3, 1, 0, 0, 0)},
        {0, packDate(1980, 1, 1), -7305LL * 86400 * kTicks},
        {packTime(23, 59, 58), packDate(2107, 12, 31), expectedTicks(2107, 12, 31, 23, 59, 58)},
        {packTime(13, 45, 30), packDate(2026, 12, 22), expectedTicks(2026, 12, 22, 13, 45, 30)},
        // Fields are used as stored: hour 31, minute 63, seconds 62.
        {0xFFFF, packDate(2000, 1, 1), (31 * 3600 + 63 * 60 + 62) * kTicks},
    };
    for (const Case& c : cases)
        EXPECT_EQ(_FAT_filetime_to_time_t(c.time, c.date), c.ticks)
            << "time " << c.time << " date " << c.date;
    // 2100 is no leap year: 1 March follows 28 February directly.
    EXPECT_EQ(_FAT_filetime_to_time_t(0, packDate(2100, 3, 1)) -
                  _FAT_filetime_to_time_t(0, packDate(2100, 2, 28)),
              86400 * kTicks);
}

TEST(FileTime, EveryPackedDateMatchesTheCivilCalendar) {
    for (u32 year = 1980; year <= 2107; year++)
        for (u32 month = 1; month <= 12; month++)
            for (u32 day : {1u, 15u, 28u}) {
                const s64 got =
                    _FAT_filetime_to_time_t(packTime(7, 8, 10), packDate(year, month, day));
                ASSERT_EQ(got, expectedTicks(year, month, day, 7, 8, 10))
                    << year << "-" << month << "-" << day;
            }
}

TEST(FileTime, MonthsOutsideTheTableStayInsideIt) {
    // Months 0 and 13-15 are not rejected; they must not read past the month table (the
    // sanitizers watch) and give some result within the year.
    for (u32 month : {0u, 13u, 14u, 15u}) {
        const s64 ticks = _FAT_filetime_to_time_t(0, (u16)(20 * 512 + month * 32 + 1));
        EXPECT_GE(ticks, -1 * 86400 * kTicks) << month;
        EXPECT_LE(ticks, 367 * 86400 * kTicks) << month;
    }
}

} // namespace
