// Cache instructions and the time base.
#include "metal/hw.h"

namespace {

// Calls `op` with the address of every cache line that [start, start + length) touches.
template <typename Op> void eachLine(const void* start, u32 length, Op op) {
    // The start is rounded down to a line boundary, which needs HW_CACHE_LINE to be a power of
    // two. With 32-byte lines, start 0x1010 and length 0x20 visit 0x1000 and 0x1020.
    u32 first = (u32)(uintptr_t)start;
    for (u32 at = first & ~(HW_CACHE_LINE - 1); at < first + length; at += HW_CACHE_LINE)
        op(at);
}

} // namespace

extern "C" void hw_dc_flush(const void* start, u32 length) {
    eachLine(start, length, [](u32 at) { __asm__ volatile("dcbf 0, %0" ::"r"(at) : "memory"); });
    // Waits until the write-backs are complete, so memory is up to date on return.
    __asm__ volatile("sync" ::: "memory");
}

// Unlike hw_dc_flush, this leaves the lines valid in the cache.
extern "C" void hw_dc_store(const void* start, u32 length) {
    eachLine(start, length, [](u32 at) { __asm__ volatile("dcbst 0, %0" ::"r"(at) : "memory"); });
    __asm__ volatile("sync" ::: "memory");
}

extern "C" void hw_dc_invalidate(void* start, u32 length) {
    u32 first = (u32)(uintptr_t)start, end = first + length;
    eachLine(start, length, [&](u32 at) {
        // Only lines wholly inside the range are discarded. An edge line may hold a neighbour's
        // unsaved data, so it is written back first.
        if (at >= first && at + HW_CACHE_LINE <= end)
            __asm__ volatile("dcbi 0, %0" ::"r"(at) : "memory");
        else
            __asm__ volatile("dcbf 0, %0" ::"r"(at) : "memory");
    });
    __asm__ volatile("sync" ::: "memory");
}

// New code must be stored from the data cache first, or stale memory is fetched again.
extern "C" void hw_ic_invalidate(const void* start, u32 length) {
    eachLine(start, length, [](u32 at) { __asm__ volatile("icbi 0, %0" ::"r"(at) : "memory"); });
    __asm__ volatile("sync; isync" ::: "memory");
}

extern "C" u64 hw_timebase(void) {
    u32 upper, lower, again;
    // Repeats if the lower half carried into the upper between the reads.
    do {
        __asm__ volatile("mftbu %0" : "=r"(upper));
        __asm__ volatile("mftb %0" : "=r"(lower));
        __asm__ volatile("mftbu %0" : "=r"(again));
    } while (upper != again);
    return ((u64)upper << 32) | lower;
}
