// The console platform's SDK names on bare metal, where they depend on the machine:
// the thread record, the clock on the time base, the cache instructions, the retrace
// wait (sockets are in sockets.cpp). The rest (text, tables, heaps, the
// disc, printf, the symbol table) is the console double's own code, built again.
#include "loader/platform.h"

#include "console/ios.h"
#include "console/video.h"
#include "metal/hw.h"

namespace {

enum { THREAD_RECORD_SIZE = 0x320, RETRACE_TICKS = HW_TIMEBASE_PER_SECOND / 60 };

// The program's one thread.
alignas(32) u8 thread_record[THREAD_RECORD_SIZE];
u32 retrace_count;
RetraceHook retrace_hook;
void* retrace_context;

} // namespace

extern "C" OSThread* OSGetCurrentThread(void) {
    return (OSThread*)thread_record;
}

// One thread: the lock is always free, so only the owner and the count change.
extern "C" void OSLockMutex(OSMutex* mutex) {
    OSThread* self = OSGetCurrentThread();
    if (mutex->thread == self) {
        mutex->count++;
    } else {
        mutex->thread = self;
        mutex->count = 1;
    }
}

extern "C" void OSUnlockMutex(OSMutex* mutex) {
    if (mutex->thread != OSGetCurrentThread())
        return;
    if (--mutex->count <= 0) {
        mutex->count = 0;
        mutex->thread = nullptr;
    }
}

// The time base counts at the console's rate from the value the boot left in it.
extern "C" OSTime OSGetTime(void) {
    return (OSTime)hw_timebase();
}

extern "C" void DCFlushRange(void* start, u32 length) {
    hw_dc_flush(start, length);
}

extern "C" void DCStoreRange(void* start, u32 length) {
    hw_dc_store(start, length);
}

extern "C" void DCInvalidateRange(void* start, u32 length) {
    hw_dc_invalidate(start, length);
}

extern "C" void ICInvalidateRange(void* start, u32 length) {
    hw_ic_invalidate(start, length);
}

// Returns at the next boundary of 1/60 s on the time base.
extern "C" void VIWaitForRetrace(void) {
    u64 next = (hw_timebase() / RETRACE_TICKS + 1) * RETRACE_TICKS;
    while (hw_timebase() < next) {
    }
    retrace_count++;
    if (retrace_hook)
        retrace_hook(retrace_context);
}

// The retrace is always paced here, on the time base.
extern "C" void console_video_set_paced(bool) {}

extern "C" u32 console_video_retrace_count(void) {
    return retrace_count;
}

extern "C" void console_video_retrace_reset(void) {
    retrace_count = 0;
}

extern "C" void console_video_set_retrace_hook(RetraceHook hook, void* context) {
    retrace_hook = hook;
    retrace_context = context;
}

// On Dolphin, "/dev/dolphin" is there for real; the console double's switch has nothing
// to switch.
extern "C" void console_ios_set_emulator(bool) {}
