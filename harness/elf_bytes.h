// Big-endian field access for module files and for words the loader patches in main
// memory; the loader never lays a record over file bytes.
#pragma once
#include "loader/platform.h"

static inline u16 be16_at(const u8* p) {
    return (u16)(p[0] << 8 | p[1]);
}
static inline u32 be32_at(const u8* p) {
    return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
}
static inline void be16_put(u8* p, u16 v) {
    p[0] = (u8)(v >> 8);
    p[1] = (u8)v;
}
static inline void be32_put(u8* p, u32 v) {
    p[0] = (u8)(v >> 24);
    p[1] = (u8)(v >> 16);
    p[2] = (u8)(v >> 8);
    p[3] = (u8)v;
}
