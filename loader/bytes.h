// Multi-byte values of disk, wire and module-file formats, read and written byte by byte
// so that the same code is right on the big-endian console and the little-endian host.
// FAT values are little-endian; IOS records, datagrams and module files big-endian.
#pragma once
#include "loader/platform.h"

static inline u16 le16(const u8* p) {
    return (u16)(p[0] | (p[1] << 8));
}

static inline u32 le32(const u8* p) {
    return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24);
}

static inline void putLe16(u8* p, u16 v) {
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
}

static inline void putLe32(u8* p, u32 v) {
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
    p[2] = (u8)(v >> 16);
    p[3] = (u8)(v >> 24);
}

static inline u16 be16(const u8* p) {
    return (u16)((p[0] << 8) | p[1]);
}

static inline u32 be32(const u8* p) {
    return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | (u32)p[3];
}

static inline void putBe16(u8* p, u16 v) {
    p[0] = (u8)(v >> 8);
    p[1] = (u8)v;
}

static inline void putBe32(u8* p, u32 v) {
    p[0] = (u8)(v >> 24);
    p[1] = (u8)(v >> 16);
    p[2] = (u8)(v >> 8);
    p[3] = (u8)v;
}
