// The console's main memory as the double lays it out. The double's own program is
// linked at 0x81000000; below it, 0x80000000-0x80FFFFFF is mapped read/write/execute
// for the game image, the veneers and the modules, so that every branch between them
// is within a 24-bit displacement.
#pragma once
#include "loader/platform.h"

enum : u32 {
    MEM_BASE = 0x80000000,
    MEM_SIZE = 0x01000000,
    // Game functions, patch sites and game data words (the highest is 0x8091A528).
    MEM_GAME_END = 0x80920000,
    // Objects the game double keeps in main memory (application object and the like).
    MEM_GAME_OBJECTS = 0x80920000,
    MEM_GAME_OBJECTS_END = 0x809E0000,
    // Entry veneers of replaceable platform names, then the loader's trampolines.
    MEM_VENEERS = 0x809E0000,
    MEM_VENEERS_END = 0x809F0000,
    MEM_TRAMPOLINES = 0x809F0000,
    MEM_TRAMPOLINES_END = 0x80A00000,
    // Module sections.
    MEM_MODULES = 0x80A00000,
    MEM_MODULES_END = MEM_BASE + MEM_SIZE,
};

// Maps main memory (once per process; later calls only clear it). False when the
// mapping fails.
bool memory_map(void);
// Zeroes [start, end) of main memory.
void memory_clear(u32 start, u32 end);

static inline u32 memory_read32(u32 address) {
    return *(volatile u32*)(uintptr_t)address;
}
// Stores one instruction word and makes it visible to instruction fetch.
void memory_write_code(u32 address, u32 word);
void memory_flush_code(u32 start, u32 length);
static inline bool memory_contains(u32 address, u32 length) {
    return address >= MEM_BASE && length <= MEM_BASE + MEM_SIZE - address;
}
