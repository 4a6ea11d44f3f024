// Stand-ins for the console's clock while the platform services are not in this tree:
// OSGetTime answers `standinTicks`, OSTicksToCalendarTime answers `standinCalendar`.
#pragma once
#include "loader/platform.h"

extern OSTime standinTicks;
extern OSCalendarTime standinCalendar;
