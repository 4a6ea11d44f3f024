// The platform clock of the console double: ticks since 2000-01-01 00:00:00 UTC at
// OS_TIMER_CLOCK per second, from the host clock. Their calendar form is in calendar.cpp.
#include "console/clock.h"

#include <pthread.h>
#include <time.h>

namespace {

enum ClockMode { CLOCK_HOST, CLOCK_FIXED, CLOCK_ABSENT };

// Guarded by clock_lock: a 64-bit atomic would need libatomic on the 32-bit console build.
pthread_mutex_t clock_lock = PTHREAD_MUTEX_INITIALIZER;
int clock_mode = CLOCK_HOST;
s64 clock_fixed_ticks = 0;

void setClock(int mode, s64 ticks) {
    pthread_mutex_lock(&clock_lock);
    clock_mode = mode;
    clock_fixed_ticks = ticks;
    pthread_mutex_unlock(&clock_lock);
}

} // namespace

extern "C" void console_clock_use_host(void) {
    setClock(CLOCK_HOST, 0);
}

extern "C" void console_clock_set_fixed(OSTime ticks) {
    setClock(CLOCK_FIXED, ticks);
}

extern "C" void console_clock_set_absent(void) {
    setClock(CLOCK_ABSENT, 0);
}

extern "C" OSTime OSGetTime(void) {
    pthread_mutex_lock(&clock_lock);
    int mode = clock_mode;
    s64 fixed = clock_fixed_ticks;
    pthread_mutex_unlock(&clock_lock);
    if (mode == CLOCK_FIXED) {
        return fixed;
    }
    if (mode == CLOCK_ABSENT) {
        return -1;
    }
    timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        return -1;
    }
    s64 seconds = (s64)now.tv_sec - CONSOLE_EPOCH_UNIX_SECONDS;
    // 60,750,000 ticks per 10^9 ns = 243 / 4000.
    return seconds * OS_TIMER_CLOCK + (s64)now.tv_nsec * 243 / 4000;
}
