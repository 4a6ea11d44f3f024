// SHA-256 of a byte range, as 64 lowercase hexadecimal digits (console-sim's read lines),
// over one buffer or over bytes handed in piece by piece.
#pragma once
#include "loader/platform.h"

enum { SHA256_HEX_SIZE = 65 }; // 64 digits and the NUL

struct Sha256 {
    u32 h[8];
    u8 pending[64]; // bytes of the block not yet complete
    u32 used;
    u64 length; // bytes added so far
};
void sha256_start(Sha256* s);
void sha256_add(Sha256* s, const void* data, u32 length);
void sha256_finish_hex(Sha256* s, char out[SHA256_HEX_SIZE]);

void sha256_hex(const void* data, u32 length, char out[SHA256_HEX_SIZE]);
