// The platform clock: ticks since 2000-01-01 UTC and their calendar form.
#include "console/clock.h"

#include <gtest/gtest.h>

#include <time.h>

namespace {

// The cast makes the product 64-bit: at 60.75 MHz a day is about 5.2 million million ticks, far
// beyond 32 bits.
const s64 TICKS_PER_DAY = (s64)86400 * OS_TIMER_CLOCK;

// Day 0 is 2000-01-01. Negative days count back, but the time of day still runs forward from that
// day's midnight: at(-306, 6, 0, 0) is 06:00 on 1999-03-01.
s64 at(s64 days, s64 hour, s64 min, s64 sec) {
    return days * TICKS_PER_DAY + (hour * 3600 + min * 60 + sec) * OS_TIMER_CLOCK;
}

// The expected values use the C library's conventions for mon and yday, both from 0, and wday,
// with 0 for Sunday; year is the full year.
struct CalendarCase {
    const char* what;
    OSTime ticks;
    s32 year, mon, mday, hour, min, sec, wday, yday, msec, usec;
};

TEST(Calendar, EdgeDates) {
    // Day numbers can be checked by hand: January's 31 days and 28 of February make day 59 the
    // 29th. 36525 days are 100 years with 25 leap days, so 59 more reach 1 March 2100. Four
    // microseconds are 4 * 60.75 = 243 ticks. The tick before 2000 must round down to 999 ms and
    // 999 us of the previous day, not give negative parts.
    const CalendarCase cases[] = {
        {"epoch, a Saturday", 0, 2000, 0, 1, 0, 0, 0, 6, 0, 0, 0},
        {"leap day 2000", at(59, 12, 34, 56), 2000, 1, 29, 12, 34, 56, 2, 59, 0, 0},
        {"day after the leap day", at(60, 0, 0, 0), 2000, 2, 1, 0, 0, 0, 3, 60, 0, 0},
        {"last day of 2000", at(365, 23, 59, 59), 2000, 11, 31, 23, 59, 59, 0, 365, 0, 0},
        {"2100 has no leap day", at(36525 + 59, 0, 0, 0), 2100, 2, 1, 0, 0, 0, 1, 59, 0, 0},
        {"one tick before 2000", -1, 1999, 11, 31, 23, 59, 59, 5, 364, 999, 999},
        {"two seconds before 2000", -2 * (s64)OS_TIMER_CLOCK, 1999, 11, 31, 23, 59, 58, 5, 364, 0,
         0},
        {"1980-01-01, a Tuesday", at(-7305, 0, 0, 0), 1980, 0, 1, 0, 0, 0, 2, 0, 0, 0},
        {"1999-03-01 in a common year", at(-306, 6, 0, 0), 1999, 2, 1, 6, 0, 0, 1, 59, 0, 0},
        {"half a second", OS_TIMER_CLOCK / 2 * 3, 2000, 0, 1, 0, 0, 1, 6, 0, 500, 0},
        {"243 ticks are 4 microseconds", 243, 2000, 0, 1, 0, 0, 0, 6, 0, 0, 4},
        {"2026-12-31 is month 11", at(9861, 8, 0, 0), 2026, 11, 31, 8, 0, 0, 4, 364, 0, 0},
        {"2000-01-01 plus 400 years", at(146097, 0, 0, 0), 2400, 0, 1, 0, 0, 0, 6, 0, 0, 0},
    };
    for (const CalendarCase& c : cases) {
        OSCalendarTime t;
        // A field the conversion fails to set keeps this pattern and fails its check, where a zero
        // could pass by chance.
        memset(&t, 0x5A, sizeof t);
        OSTicksToCalendarTime(c.ticks, &t);
        SCOPED_TRACE(c.what);
        EXPECT_EQ(t.year, c.year);
        EXPECT_EQ(t.mon, c.mon);
        EXPECT_EQ(t.mday, c.mday);
        EXPECT_EQ(t.hour, c.hour);
        EXPECT_EQ(t.min, c.min);
        EXPECT_EQ(t.sec, c.sec);
        EXPECT_EQ(t.wday, c.wday);
        EXPECT_EQ(t.yday, c.yday);
        EXPECT_EQ(t.msec, c.msec);
        EXPECT_EQ(t.usec, c.usec);
    }
}

// The C library's UTC calendar as the reference, every 7 hours 13 minutes over the span
// this machine's time_t covers around 2000 (1902-2037 with a 32-bit time_t).
TEST(Calendar, AgreesWithCLibrary) {
    // From December 1874 to December 2099, so the span takes in 1900, a century year without a
    // leap day, and 2000, which has one.
    s64 lowest = -3000000000LL;
    s64 highest = 4100000000LL;
    if (sizeof(time_t) < 8) {
        lowest = -(s64)0x7FFFFFFF;
        highest = 0x7FFFFFFF;
    }
    int compared = 0;
    // The step does not divide a day evenly, so the time of day shifts from one sample to the
    // next.
    for (s64 unix_seconds = lowest; unix_seconds < highest; unix_seconds += 7 * 3600 + 13 * 60) {
        time_t t = (time_t)unix_seconds;
        tm expected;
        ASSERT_NE(gmtime_r(&t, &expected), nullptr);
        OSCalendarTime got;
        // Moves the Unix time to the 2000 epoch before scaling to ticks; the largest product,
        // about 2.4e17, fits in 64 bits.
        OSTicksToCalendarTime((unix_seconds - CONSOLE_EPOCH_UNIX_SECONDS) * OS_TIMER_CLOCK, &got);
        bool same = got.year == expected.tm_year + 1900 && got.mon == expected.tm_mon &&
                    got.mday == expected.tm_mday && got.hour == expected.tm_hour &&
                    got.min == expected.tm_min && got.sec == expected.tm_sec &&
                    got.wday == expected.tm_wday && got.yday == expected.tm_yday;
        // An assertion, so that the first mismatch ends the test instead of repeating for a whole
        // range of dates.
        ASSERT_TRUE(same) << "unix time " << unix_seconds << ": got " << got.year << "-" << got.mon
                          << "-" << got.mday << " " << got.hour << ":" << got.min << ":" << got.sec
                          << " wday " << got.wday << " yday " << got.yday;
        compared++;
    }
    // Guards against a loop that compares next to nothing: the full span gives about 273,000
    // samples, the 32-bit one about 165,000.
    EXPECT_GT(compared, 100000);
}

// At the ends of the 64-bit range, negating the ticks or adding an epoch offset could overflow,
// which would show as a field out of range.
TEST(Calendar, ExtremeTicksStayInRange) {
    const OSTime extremes[] = {INT64_MIN, INT64_MIN + 1, INT64_MAX, INT64_MAX - 1};
    for (OSTime ticks : extremes) {
        OSCalendarTime t;
        OSTicksToCalendarTime(ticks, &t);
        SCOPED_TRACE(ticks);
        EXPECT_GE(t.mon, 0);
        EXPECT_LE(t.mon, 11);
        EXPECT_GE(t.mday, 1);
        EXPECT_LE(t.mday, 31);
        EXPECT_GE(t.wday, 0);
        EXPECT_LE(t.wday, 6);
        EXPECT_GE(t.yday, 0);
        EXPECT_LE(t.yday, 365);
        EXPECT_GE(t.msec, 0);
        EXPECT_LE(t.msec, 999);
        EXPECT_GE(t.usec, 0);
        EXPECT_LE(t.usec, 999);
        EXPECT_LE(t.hour, 23);
        EXPECT_GE(t.hour, 0);
    }
    // The years must also lie on the correct side of 2000, near -2811 and 6811; a wrapped value
    // could pass the range checks above.
    OSCalendarTime low, high;
    OSTicksToCalendarTime(INT64_MIN, &low);
    OSTicksToCalendarTime(INT64_MAX, &high);
    // 2^63 ticks at 60.75 MHz are about 4,800 years either side of 2000.
    EXPECT_LT(low.year, -2000);
    EXPECT_GT(high.year, 6000);
}

// An absent clock reads as -1, so the negative fixed time tested is -5, which cannot be mistaken
// for it.
TEST(Clock, Switches) {
    console_clock_set_fixed(at(59, 1, 2, 3));
    EXPECT_EQ(OSGetTime(), at(59, 1, 2, 3));
    EXPECT_EQ(OSGetTime(), at(59, 1, 2, 3)); // a fixed clock stands still
    console_clock_set_fixed(-5);
    EXPECT_EQ(OSGetTime(), -5);
    console_clock_set_absent();
    EXPECT_EQ(OSGetTime(), -1);
    // Ends on the host clock, leaving no fixed or absent clock behind for later tests.
    console_clock_use_host();
    EXPECT_NE(OSGetTime(), -1);
}

TEST(Clock, FollowsHostClockInUtc) {
    console_clock_use_host();
    time_t before = time(nullptr);
    OSTime first = OSGetTime();
    OSTime second = OSGetTime();
    time_t after = time(nullptr);
    EXPECT_GE(second, first);
    // Whole seconds since 2000, moved to the Unix epoch to compare with time().
    s64 seconds = first / OS_TIMER_CLOCK + CONSOLE_EPOCH_UNIX_SECONDS;
    // The two host readings bracket the tested one; a second of slack on each side allows for
    // rounding between the clocks.
    EXPECT_GE(seconds, (s64)before - 1);
    EXPECT_LE(seconds, (s64)after + 1);
    // The calendar of now agrees with the C library's UTC calendar.
    OSCalendarTime now;
    OSTicksToCalendarTime(first, &now);
    tm expected;
    // Derived from the same reading as the calendar above, so midnight passing during the test
    // cannot make the two dates differ.
    time_t t = (time_t)seconds;
    gmtime_r(&t, &expected);
    EXPECT_EQ(now.year, expected.tm_year + 1900);
    EXPECT_EQ(now.yday, expected.tm_yday);
}

} // namespace
