// The C library's case and class tables. Case mapping covers the ASCII letters only:
// every other byte, including 0x80-0xFF, maps to itself, so names in the console's ANSI
// code page are folded exactly as far as ASCII goes.
#include "console/tables.h"

namespace {

constexpr u8 lowerOf(int c) {
    return (u8)(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

constexpr u8 upperOf(int c) {
    return (u8)(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c);
}

constexpr u16 classOf(int c) {
    u16 bits = 0;
    if (c >= 'A' && c <= 'Z') {
        bits |= CTYPE_UPPER;
    }
    if (c >= 'a' && c <= 'z') {
        bits |= CTYPE_LOWER;
    }
    if (c >= '0' && c <= '9') {
        bits |= CTYPE_DIGIT | CTYPE_XDIGIT;
    }
    if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) {
        bits |= CTYPE_XDIGIT;
    }
    if (c < 0x20 || c == 0x7F) {
        bits |= CTYPE_CNTRL;
    }
    if (c >= 0x20 && c <= 0x7E) {
        bits |= CTYPE_PRINT;
    }
    if (c == ' ' || c == '\t') {
        bits |= CTYPE_BLANK;
    }
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
        bits |= CTYPE_SPACE;
    }
    if (c > 0x20 && c < 0x7F && !(bits & (CTYPE_UPPER | CTYPE_LOWER | CTYPE_DIGIT))) {
        bits |= CTYPE_PUNCT;
    }
    return bits;
}

} // namespace

// Each table is written out through its rule at compile time (constant-initialised).
#define KRVN_ROW(F, b)                                                                             \
    F(b + 0x0), F(b + 0x1), F(b + 0x2), F(b + 0x3), F(b + 0x4), F(b + 0x5), F(b + 0x6),            \
        F(b + 0x7), F(b + 0x8), F(b + 0x9), F(b + 0xA), F(b + 0xB), F(b + 0xC), F(b + 0xD),        \
        F(b + 0xE), F(b + 0xF)
#define KRVN_TABLE(F)                                                                              \
    KRVN_ROW(F, 0x00), KRVN_ROW(F, 0x10), KRVN_ROW(F, 0x20), KRVN_ROW(F, 0x30), KRVN_ROW(F, 0x40), \
        KRVN_ROW(F, 0x50), KRVN_ROW(F, 0x60), KRVN_ROW(F, 0x70), KRVN_ROW(F, 0x80),                \
        KRVN_ROW(F, 0x90), KRVN_ROW(F, 0xA0), KRVN_ROW(F, 0xB0), KRVN_ROW(F, 0xC0),                \
        KRVN_ROW(F, 0xD0), KRVN_ROW(F, 0xE0), KRVN_ROW(F, 0xF0)

extern "C" {
const u8 __lcase[256] = {KRVN_TABLE(lowerOf)};
const u8 __ucase[256] = {KRVN_TABLE(upperOf)};
const u16 __ctype[256] = {KRVN_TABLE(classOf)};
}
