// Wire values (event datagrams, gateway messages, socket address records) are big-endian,
// written with the byte helpers of loader/bytes.h.
#pragma once
#include "loader/bytes.h"

// The platform's socket address record: length, family, port, IPv4 address.
enum { SO_ADDR_SIZE = 8, SO_ADDR_LENGTH = 8, SO_AF_INET = 2 };
static inline void wire_put_sockaddr(u8* record, u16 port, u32 address) {
    record[0] = SO_ADDR_LENGTH;
    record[1] = SO_AF_INET;
    putBe16(record + 2, port);
    putBe32(record + 4, address);
}
