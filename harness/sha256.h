// SHA-256 of a byte range, as 64 lowercase hexadecimal digits (console-sim's read lines).
#pragma once
#include "loader/platform.h"

enum { SHA256_HEX_SIZE = 65 }; // 64 digits and the NUL

void sha256_hex(const void* data, u32 length, char out[SHA256_HEX_SIZE]);
