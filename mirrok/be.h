// Big-endian 32-bit words of the IOS request records, read and written byte by byte:
// the records are laid out as in the console's memory, whichever machine runs the code.
#pragma once
#include "loader/platform.h"

static inline u32 be32(const u8* p) {
    return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | (u32)p[3];
}

static inline void putBe32(u8* p, u32 v) {
    p[0] = (u8)(v >> 24);
    p[1] = (u8)(v >> 16);
    p[2] = (u8)(v >> 8);
    p[3] = (u8)v;
}
