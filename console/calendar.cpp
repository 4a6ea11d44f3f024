// The calendar form of platform ticks (OSTicksToCalendarTime): plain arithmetic, built
// for every target (the console double and the bare-metal platform).
#include "loader/platform.h"

namespace {

const s32 days_before_month[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

bool isLeapYear(s64 year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Division rounding towards minus infinity, so times before 2000 split correctly.
s64 floorDiv(s64 value, s64 divisor, s64* remainder) {
    s64 quotient = value / divisor;
    s64 rest = value % divisor;
    if (rest < 0) {
        quotient--;
        rest += divisor;
    }
    *remainder = rest;
    return quotient;
}

// Year, month (1-12) and day of a day count from 1970-01-01 in the proleptic Gregorian
// calendar (era arithmetic over 400-year cycles of 146097 days).
void civilFromDays(s64 days, s64* year, s32* month, s32* day) {
    days += 719468; // days from 0000-03-01 to 1970-01-01
    s64 rest;
    s64 era = floorDiv(days, 146097, &rest);
    s64 day_of_era = rest;
    s64 year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    s64 day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    s64 month_index = (5 * day_of_year + 2) / 153; // 0 = March
    *day = (s32)(day_of_year - (153 * month_index + 2) / 5 + 1);
    *month = (s32)(month_index < 10 ? month_index + 3 : month_index - 9);
    *year = year_of_era + era * 400 + (*month <= 2 ? 1 : 0);
}

} // namespace

extern "C" void OSTicksToCalendarTime(OSTime ticks, OSCalendarTime* out) {
    s64 sub_second_ticks;
    s64 seconds = floorDiv(ticks, OS_TIMER_CLOCK, &sub_second_ticks);
    s64 microseconds = sub_second_ticks * 4 / 243; // ticks x 10^6 / 60,750,000
    s64 second_of_day;
    s64 days = floorDiv(seconds, 86400, &second_of_day); // days since 2000-01-01

    s64 year;
    s32 month, day;
    civilFromDays(days + 10957, &year, &month, &day); // 10957 days from 1970 to 2000

    out->sec = (s32)(second_of_day % 60);
    out->min = (s32)(second_of_day / 60 % 60);
    out->hour = (s32)(second_of_day / 3600);
    out->mday = day;
    out->mon = month - 1;
    out->year = (s32)year;
    s64 weekday;
    floorDiv(days + 6, 7, &weekday); // 2000-01-01 was a Saturday
    out->wday = (s32)weekday;
    out->yday = days_before_month[month - 1] + day - 1 + (month > 2 && isLeapYear(year));
    out->msec = (s32)(microseconds / 1000);
    out->usec = (s32)(microseconds % 1000);
}
