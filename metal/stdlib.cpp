// The C library's number parsing, errno, and the process-level names (exit, abort) for
// bare-metal programs.
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "loader/platform.h"
#include "metal/decimal.h"
#include "metal/runtime.h"

namespace {

// The integer functions share parseUnsigned, which hands back magnitude, sign and an overflow flag
// separately; each caller then applies the limit of its own type, and strtol narrows what strtoll
// returns. exit, abort and a failed assertion end the program through metal_exit or metal_fail.
// This one variable stands behind errno, and no function here sets it back to 0, so a caller that
// tests for ERANGE must clear it first.
int error_number;

bool isSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

int digitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    // Higher than the largest base, 36, so one comparison with the base ends the digits at any
    // other character.
    return 99;
}

// The magnitude of an integer text; *negative for a leading '-'. *end after the digits,
// or at `text` when there are none.
unsigned long long parseUnsigned(const char* text, char** end, int base, bool* negative,
                                 bool* overflow) {
    const char* p = text;
    while (isSpace(*p))
        p++;
    *negative = false;
    *overflow = false;
    if (*p == '+' || *p == '-')
        *negative = *p++ == '-';
    // The prefix counts only with a hexadecimal digit after it: "0xg" gives 0, with *end at the
    // 'x'.
    if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
        digitValue(p[2]) < 16) {
        p += 2;
        base = 16;
    } else if (base == 0) {
        // The leading 0 is left to be read as a digit, so a plain "0" is still a number; "010"
        // gives 8.
        base = p[0] == '0' ? 8 : 10;
    }
    const char* digits = p;
    unsigned long long value = 0;
    // Runs through the last digit even after an overflow, so *end lands behind the whole number.
    for (; digitValue(*p) < base; p++) {
        unsigned long long next = value * (unsigned)base + (unsigned)digitValue(*p);
        if ((next - (unsigned)digitValue(*p)) / (unsigned)base != value)
            *overflow = true;
        value = next;
    }
    if (end)
        *end = (char*)(p == digits ? text : p);
    return value;
}

} // namespace

extern "C" int* __errno_location(void) {
    return &error_number;
}

extern "C" unsigned long long strtoull(const char* text, char** end, int base) {
    bool negative, overflow;
    unsigned long long v = parseUnsigned(text, end, base, &negative, &overflow);
    if (overflow) {
        errno = ERANGE;
        return ULLONG_MAX;
    }
    // Negation wraps, so "-1" gives ULLONG_MAX without an error.
    return negative ? 0 - v : v;
}

extern "C" long long strtoll(const char* text, char** end, int base) {
    bool negative, overflow;
    unsigned long long v = parseUnsigned(text, end, base, &negative, &overflow);
    // Adding the sign raises the limit by one for negative numbers: 9223372036854775808 is out of
    // range, but with a minus it is LLONG_MIN.
    if (overflow || v > (unsigned long long)LLONG_MAX + negative) {
        errno = ERANGE;
        return negative ? LLONG_MIN : LLONG_MAX;
    }
    return negative ? (long long)(0 - v) : (long long)v;
}

extern "C" unsigned long strtoul(const char* text, char** end, int base) {
    bool negative, overflow;
    unsigned long long v = parseUnsigned(text, end, base, &negative, &overflow);
    // The test is on the magnitude, so "-1" passes and becomes ULONG_MAX.
    if (overflow || v > ULONG_MAX) {
        errno = ERANGE;
        return ULONG_MAX;
    }
    return negative ? 0 - (unsigned long)v : (unsigned long)v;
}

extern "C" long strtol(const char* text, char** end, int base) {
    long long v = strtoll(text, end, base);
    // Where long has 32 bits, "3000000000" ends up here and becomes LONG_MAX.
    if (v > LONG_MAX || v < LONG_MIN) {
        errno = ERANGE;
        return v < 0 ? LONG_MIN : LONG_MAX;
    }
    return (long)v;
}

extern "C" int atoi(const char* text) {
    return (int)strtol(text, nullptr, 10);
}

extern "C" long atol(const char* text) {
    return strtol(text, nullptr, 10);
}

extern "C" double strtod(const char* text, char** end) {
    bool range = false;
    double value = metal_strtod(text, end, &range);
    if (range)
        errno = ERANGE;
    return value;
}

extern "C" float strtof(const char* text, char** end) {
    return (float)strtod(text, end);
}

extern "C" double atof(const char* text) {
    return strtod(text, nullptr);
}

extern "C" int abs(int v) {
    return v < 0 ? -v : v;
}

extern "C" void exit(int status) {
    metal_exit(status);
}

extern "C" void abort(void) {
    metal_fail("abort");
}

extern "C" void __assert_fail(const char* what, const char* file, unsigned line, const char*) {
    metal_fail(what);
}

// Dotted IPv4 text only (AF_INET), in network byte order.
extern "C" int inet_pton(int family, const char* text, void* out) {
    if (family != 2)
        return -1;
    u8 bytes[4];
    const char* p = text;
    for (int i = 0; i < 4; i++) {
        if (*p < '0' || *p > '9')
            return 0;
        unsigned v = 0;
        int digits = 0;
        for (; *p >= '0' && *p <= '9'; p++, digits++)
            v = v * 10 + (unsigned)(*p - '0');
        // p[-digits] is the number's first digit: "0" is accepted, "01" is not. A digit run long
        // enough to wrap v is refused by its length.
        if (v > 255 || digits > 3 || (digits > 1 && p[-digits] == '0'))
            return 0;
        bytes[i] = (u8)v;
        if (i < 3 && *p++ != '.')
            return 0;
    }
    if (*p)
        return 0;
    // Reached only when the whole text was valid, so a failure leaves out untouched.
    memcpy(out, bytes, 4);
    return 1;
}
