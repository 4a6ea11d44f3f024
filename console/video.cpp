// Vertical retrace waits: counted, and passed on to the retrace hook.
#include "console/video.h"

#include <pthread.h>

namespace {

// Counts retrace waits and runs an optional hook on each, returning without any delay of its own.
// One lock guards the count and the hook with its context.
pthread_mutex_t retrace_lock = PTHREAD_MUTEX_INITIALIZER;
u32 retrace_count = 0;
RetraceHook retrace_hook = nullptr;
void* retrace_context = nullptr;

} // namespace

extern "C" void VIWaitForRetrace(void) {
    pthread_mutex_lock(&retrace_lock);
    retrace_count++;
    // Hook and context are copied together so they always match, and the hook runs after the
    // unlock so that it may call this file's functions without deadlocking.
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

extern "C" void console_video_set_retrace_hook(RetraceHook hook, void* context) {
    pthread_mutex_lock(&retrace_lock);
    retrace_hook = hook;
    retrace_context = context;
    pthread_mutex_unlock(&retrace_lock);
}
