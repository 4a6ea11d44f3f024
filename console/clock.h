// Test switches of the console double's clock (OSGetTime).
#pragma once
#include "loader/platform.h"

extern "C" {
// OSGetTime follows the host clock (UTC); the default.
void console_clock_use_host(void);
// OSGetTime returns `ticks` until another switch is made.
void console_clock_set_fixed(OSTime ticks);
// OSGetTime returns -1, as on a console without a working clock.
void console_clock_set_absent(void);

// Seconds from 1970-01-01 (Unix time) to 2000-01-01, the platform's epoch.
enum { CONSOLE_EPOCH_UNIX_SECONDS = 946684800 };
}
