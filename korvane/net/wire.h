// Big-endian reads and writes of wire values (event datagrams, gateway messages, socket
// address records), the same on the big-endian console and the little-endian host.
#pragma once
#include "loader/platform.h"

static inline u16 wire_get16(const u8* p) {
    return (u16)((u16)p[0] << 8 | p[1]);
}
static inline u32 wire_get32(const u8* p) {
    return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | (u32)p[3];
}
static inline void wire_put16(u8* p, u16 v) {
    p[0] = (u8)(v >> 8);
    p[1] = (u8)v;
}
static inline void wire_put32(u8* p, u32 v) {
    p[0] = (u8)(v >> 24);
    p[1] = (u8)(v >> 16);
    p[2] = (u8)(v >> 8);
    p[3] = (u8)v;
}

// The platform's socket address record: length, family, port, IPv4 address.
enum { SO_ADDR_SIZE = 8, SO_ADDR_LENGTH = 8, SO_AF_INET = 2 };
static inline void wire_put_sockaddr(u8* record, u16 port, u32 address) {
    record[0] = SO_ADDR_LENGTH;
    record[1] = SO_AF_INET;
    wire_put16(record + 2, port);
    wire_put32(record + 4, address);
}
