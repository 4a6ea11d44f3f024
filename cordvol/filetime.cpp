// File times: the console clock in FAT's packed formats, and back to ticks.
#include "cordvol/filetime.h"

static const u16 daysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

static bool readClock(OSCalendarTime* calendar) {
    const OSTime now = OSGetTime();
    if (now == -1)
        return false;
    OSTicksToCalendarTime(now, calendar);
    return true;
}

u16 _FAT_filetime_getTimeFromRTC(void) {
    OSCalendarTime t;
    if (!readClock(&t))
        return 0;
    if (t.hour < 0 || t.hour > 23 || t.min < 0 || t.min > 59 || t.sec < 0 || t.sec > 59)
        return 0;
    return (u16)(t.hour * 2048 + t.min * 32 + t.sec / 2);
}

u16 _FAT_filetime_getDateFromRTC(void) {
    OSCalendarTime t;
    if (!readClock(&t))
        return 0;
    if (t.mon < 0 || t.mon > 11 || t.mday < 1 || t.mday > 31)
        return 0;
    // The packed field holds 1980 ... 2107; any other year would spill into the month.
    const s32 year = t.year - 1980;
    if (year < 0 || year > 127)
        return 0;
    return (u16)(year * 512 + (t.mon + 1) * 32 + t.mday);
}

static bool isLeapYear(s32 year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

s64 _FAT_filetime_to_time_t(u16 time, u16 date) {
    const s64 hour = time / 2048;
    const s64 minute = (time / 32) % 64;
    const s64 seconds = 2 * (time % 32);
    const s64 secondsOfDay = hour * 3600 + minute * 60 + seconds;

    const s32 year = 1980 + date / 512;
    const u32 month = (date / 32) % 16;
    const s32 day = date % 32;
    // Months 0 and 13 to 15 are stored by broken writers; they count from January.
    const s64 before = month >= 1 && month <= 12 ? daysBeforeMonth[month - 1] : 0;
    s64 days = before + day - 1;
    if (month > 2 && isLeapYear(year))
        days++;
    for (s32 y = 2000; y < year; y++)
        days += isLeapYear(y) ? 366 : 365;
    for (s32 y = year; y < 2000; y++)
        days -= isLeapYear(y) ? 366 : 365;
    return (days * 86400 + secondsOfDay) * OS_TIMER_CLOCK;
}
