// Vertical retrace waits: counted, and passed on to the retrace hook.
#include "console/video.h"

#include <pthread.h>
#include <time.h>

namespace {

// Guards the four variables below, and is held neither during the sleep nor while the hook runs.
pthread_mutex_t retrace_lock = PTHREAD_MUTEX_INITIALIZER;
u32 retrace_count = 0;
RetraceHook retrace_hook = nullptr;
void* retrace_context = nullptr;
bool paced = false;

// Integer division gives 16666666 ns, so 60 periods fall 40 ns short of a second.
enum : s64 { NANOSECONDS = 1000000000, RETRACE_NANOSECONDS = NANOSECONDS / 60 };

void waitForBoundary() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    s64 t = (s64)now.tv_sec * NANOSECONDS + now.tv_nsec;
    // Rounds up to a multiple of the period, strictly after now: t = 20000000 gives 33333332.
    s64 next = (t / RETRACE_NANOSECONDS + 1) * RETRACE_NANOSECONDS;
    timespec until = {(time_t)(next / NANOSECONDS), (long)(next % NANOSECONDS)};
    // The deadline is absolute, so a sleep restarted after a signal does not lengthen the wait.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0) {
    }
}

} // namespace

extern "C" void VIWaitForRetrace(void) {
    pthread_mutex_lock(&retrace_lock);
    bool wait = paced;
    pthread_mutex_unlock(&retrace_lock);
    if (wait)
        waitForBoundary();
    pthread_mutex_lock(&retrace_lock);
    retrace_count++;
    // Copied under the lock but called after its release, so the hook may itself call the
    // functions below without deadlock.
    RetraceHook hook = retrace_hook;
    void* context = retrace_context;
    pthread_mutex_unlock(&retrace_lock);
    if (hook != nullptr) {
        hook(context);
    }
}

extern "C" u32 console_video_retrace_count(void) {
    pthread_mutex_lock(&retrace_lock);
    u32 count = retrace_count;
    pthread_mutex_unlock(&retrace_lock);
    return count;
}

extern "C" void console_video_retrace_reset(void) {
    pthread_mutex_lock(&retrace_lock);
    retrace_count = 0;
    pthread_mutex_unlock(&retrace_lock);
}

// Both change under one lock, so no wait pairs a new hook with an old context.
extern "C" void console_video_set_retrace_hook(RetraceHook hook, void* context) {
    pthread_mutex_lock(&retrace_lock);
    retrace_hook = hook;
    retrace_context = context;
    pthread_mutex_unlock(&retrace_lock);
}

extern "C" void console_video_set_paced(bool on) {
    pthread_mutex_lock(&retrace_lock);
    paced = on;
    pthread_mutex_unlock(&retrace_lock);
}
