// Pseudo-random test bytes: one linear congruential sequence, so that a file's bytes can
// be made again from its seed wherever a test needs them.
#pragma once
#include "loader/platform.h"

#include <vector>

// `size` bytes of the sequence that starts from `state`.
inline void fillScattered(u8* out, u32 size, u32 state) {
    for (u32 i = 0; i < size; i++) {
        state = state * 1103515245u + 12345u;
        out[i] = (u8)(state >> 16);
    }
}

// `size` pseudo-random bytes (by `seed`): no two stretches alike, so a sector or cluster
// that lands in the wrong place never reads back as the right one.
inline std::vector<u8> scatteredBytes(u32 size, u32 seed) {
    std::vector<u8> v(size);
    fillScattered(v.data(), size, seed * 2654435761u + 1);
    return v;
}
