// PowerPC I-form branch words, and storing instruction words into code.
#pragma once
#include "loader/platform.h"

// The branch from `at` to `target`: 0x48000000 with the displacement, taken modulo 2^32,
// in the low 26 bits (a backward branch is its two's complement); `link` sets bit 0.
constexpr u32 BranchWord(u32 at, u32 target, bool link) {
    return 0x48000000u | ((target - at) & 0x03FFFFFFu) | (link ? 1u : 0u);
}

#if defined(__powerpc__)
// One aligned store, then the data-cache line written back and the instruction-cache
// line dropped, so the next fetch at `at` executes the new word.
inline void WriteCodeWord(u32 at, u32 word) {
    volatile u32* p = (volatile u32*)at;
    *p = word;
    asm volatile("dcbst 0,%0\n\tsync\n\ticbi 0,%0\n\tisync" : : "r"(p) : "memory");
}
#endif
