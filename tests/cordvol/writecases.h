// What the writing tests share: the calling thread's error word, and one small volume of
// each FAT type, with a single table copy (cordvol keeps only the first one current).
#pragma once
#include "loader/platform.h"
#include "tests/support/bytes.h"

#include <vector>

inline s32 lastError() {
    return *OSThreadErrorWord(OSGetCurrentThread());
}
inline void setError(s32 v) {
    *OSThreadErrorWord(OSGetCurrentThread()) = v;
}

struct Volume {
    const char* options; // mkfs.fat options
    u64 bytes;
};
inline constexpr Volume kVolumes[] = {
    {"-F 12 -s 2 -f 1", 2u << 20},
    {"-F 16 -s 1 -f 1", 6u << 20},
    {"-F 32 -s 1 -f 1", 34u << 20},
};

// `size` bytes that differ from file to file (by `seed`) and along the file.
inline std::vector<u8> seededBytes(u32 size, u32 seed) {
    std::vector<u8> v(size);
    for (u32 i = 0; i < size; i++)
        v[i] = (u8)(seed * 13 + i * 7 + (i >> 9));
    return v;
}
