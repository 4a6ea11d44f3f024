// Packed FAT times and dates: now, from the console clock, and stored ones as ticks.
#pragma once
#include "loader/platform.h"

extern "C" {

// Packed time (hour << 11 | minute << 5 | seconds / 2) of now; 0 without a usable clock.
u16 _FAT_filetime_getTimeFromRTC(void);
// Packed date ((year - 1980) << 9 | month << 5 | day) of today; 0 without a usable clock.
u16 _FAT_filetime_getDateFromRTC(void);
// A stored time and date as ticks since 2000-01-01 00:00:00 (negative before it).
s64 _FAT_filetime_to_time_t(u16 time, u16 date);

} // extern "C"
