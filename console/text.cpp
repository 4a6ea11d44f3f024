// Text conversions of the platform: UTF-8 decoding one character at a time, and the
// console's ANSI code page, which the double takes to be Windows-1252.
#include "loader/platform.h"

namespace {

bool isContinuation(u8 byte) {
    return (byte & 0xC0) == 0x80;
}

// Unicode code points of Windows-1252 bytes 0x80-0x9F; 0 where the code page leaves the
// byte undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D).
const u16 windows1252_specials[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

} // namespace

// Stops at the first byte that does not continue the sequence, so a NUL inside a
// truncated sequence is never read past.
extern "C" const u8* OSUTF8to32(const u8* utf8, u32* utf32) {
    u8 lead = utf8[0];
    u32 length;
    u32 code;
    u32 smallest;
    if (lead < 0x80) {
        *utf32 = lead;
        return utf8 + 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        code = lead & 0x1F;
        smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        code = lead & 0x0F;
        smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        code = lead & 0x07;
        smallest = 0x10000;
    } else {
        return nullptr; // a continuation byte or 0xF8-0xFF cannot start a character
    }
    for (u32 i = 1; i < length; i++) {
        if (!isContinuation(utf8[i])) {
            return nullptr;
        }
        code = (code << 6) | (utf8[i] & 0x3F);
    }
    if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return nullptr; // overlong form, beyond Unicode, or a surrogate half
    }
    *utf32 = code;
    return utf8 + length;
}

extern "C" u8 OSUTF32toANSI(u32 utf32) {
    if (utf32 < 0x80 || (utf32 >= 0xA0 && utf32 <= 0xFF)) {
        return (u8)utf32;
    }
    for (u32 i = 0; i < 32; i++) {
        if (windows1252_specials[i] != 0 && windows1252_specials[i] == utf32) {
            return (u8)(0x80 + i);
        }
    }
    return 0;
}
