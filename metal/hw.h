// The console's hardware as bare-metal programs reach it: registers in the uncached
// view, the data and instruction caches, the time base.
#pragma once
#include <stdint.h>

typedef uint8_t u8;
typedef uint32_t u32;
typedef uint64_t u64;

enum : u32 {
    HW_CACHE_LINE = 32,
    HW_PHYSICAL_MASK = 0x3FFFFFFF,
    HW_UNCACHED = 0xC0000000,
    HW_TIMEBASE_PER_SECOND = 60750000,
};

static inline u32 hw_read32(u32 address) {
    return *(volatile u32*)(uintptr_t)address;
}
static inline void hw_write32(u32 address, u32 value) {
    *(volatile u32*)(uintptr_t)address = value;
    __asm__ volatile("eieio" ::: "memory");
}
static inline u32 hw_physical(const void* p) {
    return (u32)(uintptr_t)p & HW_PHYSICAL_MASK;
}

extern "C" {
// dcbf over [start, start + length): dirty lines go to memory and leave the cache.
void hw_dc_flush(const void* start, u32 length);
// dcbst: dirty lines go to memory and stay cached.
void hw_dc_store(const void* start, u32 length);
// After a device wrote memory: lines wholly inside the range are dropped (dcbi); a line
// the range shares with other data at either end is flushed instead, which keeps that
// data and drops the line as well.
void hw_dc_invalidate(void* start, u32 length);
// icbi over the range, then sync and isync.
void hw_ic_invalidate(const void* start, u32 length);
// The 64-bit time base.
u64 hw_timebase(void);
}
