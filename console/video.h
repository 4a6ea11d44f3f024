// VIWaitForRetrace of the console double: no real display, so a retrace passes at once.
// Each wait is counted, and an optional hook runs on it (a device model can let time
// pass per retrace).
#pragma once
#include "loader/platform.h"

typedef void (*RetraceHook)(void* context);

extern "C" {
u32 console_video_retrace_count(void);
void console_video_retrace_reset(void);
// `hook` (or NULL for none) runs on every VIWaitForRetrace, on the waiting thread.
void console_video_set_retrace_hook(RetraceHook hook, void* context);
}
