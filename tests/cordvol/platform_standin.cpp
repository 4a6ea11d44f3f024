/*
 * Both globals start zeroed and are independent: the calendar answer ignores the ticks passed.
 */
#include "tests/cordvol/platform_standin.h"

OSTime standinTicks = 0;
OSCalendarTime standinCalendar = {};

extern "C" {
OSTime OSGetTime(void) {
    return standinTicks;
}
void OSTicksToCalendarTime(OSTime, OSCalendarTime* out) {
    *out = standinCalendar;
}
}
