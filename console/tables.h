// Character classes of the platform's __ctype table. The white-space bit 0x100 is the
// platform's (CTYPE_SPACE in loader/platform.h); the other bits are the double's own.
// Only ASCII is classified: bytes 0x80-0xFF have no class, as in the "C" locale.
#pragma once
#include "loader/platform.h"

constexpr u16 CTYPE_UPPER = 0x001;  // A-Z
constexpr u16 CTYPE_LOWER = 0x002;  // a-z
constexpr u16 CTYPE_DIGIT = 0x004;  // 0-9
constexpr u16 CTYPE_XDIGIT = 0x008; // 0-9, A-F, a-f
constexpr u16 CTYPE_PUNCT = 0x010;  // printable, not a letter, digit or space
constexpr u16 CTYPE_CNTRL = 0x020;  // 0x00-0x1F, 0x7F
constexpr u16 CTYPE_PRINT = 0x040;  // 0x20-0x7E
constexpr u16 CTYPE_BLANK = 0x080;  // space, tab
// CTYPE_SPACE = 0x100: space, \t, \n, \v, \f, \r
