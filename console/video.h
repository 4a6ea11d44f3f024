// VIWaitForRetrace of the console double: no real display, so a retrace passes at once
// (or, paced, at the next 1/60 s of the host's clock). Each wait is counted, and an
// optional hook runs on it (a device model can let time pass per retrace).
#pragma once
#include "loader/platform.h"

typedef void (*RetraceHook)(void* context);

extern "C" {
u32 console_video_retrace_count(void);
void console_video_retrace_reset(void);
// `hook` (or NULL for none) runs on every VIWaitForRetrace, on the waiting thread.
void console_video_set_retrace_hook(RetraceHook hook, void* context);
// Paced, every retrace waits for the next 1/60 s boundary of the host's monotonic
// clock, as the console's display does: a peer on the network then gets the time
// between frames that it gets from a console.
void console_video_set_paced(bool paced);
}
