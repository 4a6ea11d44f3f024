// The bare-metal C library's number text against the host's C library: metal_vformat
// must produce exactly what the GNU C library's snprintf produces (floats included:
// both round the exact binary value to nearest, ties to even), and metal_strtod must read
// short decimal texts to the same double.
#include "metal/decimal.h"
#include "metal/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// The sink metal_vformat hands its text to; context is the std::string that ours() collects into.
// Appending by length keeps a zero byte from %c as part of the text.
void append(void* context, const char* text, size_t n) {
    ((std::string*)context)->append(text, n);
}

// Besides collecting the text, checks that the returned count equals the bytes delivered.
std::string ours(const char* format, ...) {
    std::string out;
    va_list args;
    va_start(args, format);
    int n = metal_vformat(append, &out, format, args);
    va_end(args);
    EXPECT_EQ((size_t)n, out.size());
    return out;
}

// vsnprintf returns the length the full text would need, so a format and value must stay under
// 4096 bytes or the string would be built from past the buffer. The longest text here, %.20f of a
// huge double, needs about 330.
std::string theirs(const char* format, ...) {
    char buffer[4096];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return std::string(buffer, n > 0 ? (size_t)n : 0); // %c of 0 is a byte of its own
}

// A linear congruential step modulo 2^64; with the fixed seeds below every run tests the same
// values.
uint64_t next(uint64_t* state) {
    *state = *state * 6364136223846793005ull + 1442695040888963407ull;
    return *state;
}

// Each entry must consume exactly one double, since the loops pass nothing else; a '*' width would
// read a missing argument.
const char* const kFloatFormats[] = {"%f",    "%.0f",   "%.1f",     "%.3f", "%e",    "%.0e",
                                     "%.3e",  "%g",     "%.0g",     "%.1g", "%.10g", "%#g",
                                     "%#.0f", "%10.3f", "%-12.4e|", "%+g",  "%.17g", "%G",
                                     "%E",    "%.20f",  "%08.2f",   "% f",  "%5.1g"};

TEST(MetalFormat, FloatsAsTheHostPrintsThem) {
    // Values at the edges of the rules: 9.9999995 carries into a new digit (%.3f gives 10.000),
    // and 1e16 stays in plain notation under %.17g while 1e21 takes an exponent.
    const double specials[] = {0.0,         -0.0,  INFINITY, -INFINITY, NAN,         0.5,  1.5,
                               2.5,         1e300, 5e-324,   9.9999995, 0.000099995, 1.25, 0.1,
                               123456789.0, 1e-5,  1e16,     2.5e-5,    99.95,       0.05, 1e21};
    uint64_t state = 17;
    for (int i = 0; i < 20000; i++) {
        double v;
        uint64_t bits = next(&state);
        switch (i % 4) {
        case 0:
            memcpy(&v, &bits, 8);
            // The continue skips to the next i, not just out of the switch; NaN is compared
            // through specials instead.
            if (std::isnan(v))
                continue;
            break;
        case 1:
            v = (double)(bits % 100000) / 1000.0;
            break;
        case 2:
            // Eighths from -125 to 125 are exact in binary, so real ties occur: a remainder of
            // 1020 gives 2.5, which %.0f rounds to 2.
            v = ((double)(bits % 2001) - 1000) / 8.0;
            break;
        default:
            // The shift leaves 53 bits, which a double holds exactly before the scaling.
            v = (double)(bits >> 11) * 1e-9;
            break;
        }
        for (const char* f : kFloatFormats)
            ASSERT_EQ(ours(f, v), theirs(f, v)) << f << " of " << std::hexfloat << v;
    }
    for (double v : specials)
        for (const char* f : kFloatFormats)
            EXPECT_EQ(ours(f, v), theirs(f, v)) << f << " of " << v;
}

TEST(MetalFormat, IntegersTextsAndPointersAsTheHostPrintsThem) {
    uint64_t state = 5;
    for (int i = 0; i < 5000; i++) {
        long long v = (long long)next(&state) >> (i % 60);
        // Cannot overflow: an odd i has an odd i % 60, so v was shifted by at least one bit and is
        // never the smallest long long.
        if (i & 1)
            v = -v;
        for (const char* f : {"%d", "%5d", "%-5d|", "%05d", "%x", "%#x", "%X", "%o", "%#o", "%u",
                              "%+d", "% d", "%.3d", "%.0d", "%hhd", "%hd", "%c", "%%"})
            ASSERT_EQ(ours(f, (int)v), theirs(f, (int)v)) << f;
        for (const char* f : {"%lld", "%llx", "%20llu", "%-+22lld|"})
            ASSERT_EQ(ours(f, v), theirs(f, v)) << f;
        for (const char* f : {"%ld", "%lu", "%zu", "%lx"})
            ASSERT_EQ(ours(f, (long)v), theirs(f, (long)v)) << f;
        ASSERT_EQ(ours("%p", (void*)(uintptr_t)v), theirs("%p", (void*)(uintptr_t)v));
    }
    for (const char* f : {"%s", "%.2s", "%10s|", "%-10s|", "%.0s|", "%*s|", "%-*.*s|"}) {
        // The ".*" case goes first because a search for '*' alone matches it too. A width of -8
        // means left-justified in 8 columns: "hello   |".
        if (strchr(f, '*') && strstr(f, ".*"))
            EXPECT_EQ(ours(f, 9, 3, "hello"), theirs(f, 9, 3, "hello")) << f;
        else if (strchr(f, '*'))
            EXPECT_EQ(ours(f, -8, "hello"), theirs(f, -8, "hello")) << f;
        else
            EXPECT_EQ(ours(f, "hello"), theirs(f, "hello")) << f;
    }
    EXPECT_EQ(ours("%p", (void*)nullptr), theirs("%p", (void*)nullptr));
    // 0.125 is an exact tie at two decimals and goes to the even digit, 0.12.
    EXPECT_EQ(ours("a%sb%dc%.2fd", "x", 7, 0.125), "axb7c0.12d");
}

TEST(MetalDecimal, ShortTextsReadAsTheHostReadsThem) {
    const char* const texts[] = {
        "1.25", "  -2.0", "0.1",  "3.14159", "1e10",      "1E-5",
        "+7",   ".5",     "5.",   "0",       "-0.0",      "123456789012345678",
        "1e22", "1e-22",  "2.5x", "inf",     "-Infinity", "12abc"};
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        char *endOurs, *endTheirs;
        bool range = false;
        double a = metal_strtod(t, &endOurs, &range), b = strtod(t, &endTheirs);
        // Comparing the bytes tells -0.0 from 0.0, which == would not.
        EXPECT_EQ(memcmp(&a, &b, 8), 0) << a << " " << b;
        EXPECT_EQ(endOurs - t, endTheirs - t);
        // Infinity spelled out in the text is a value, not an overflow, so range stays false for
        // it too.
        EXPECT_FALSE(range);
    }
    // No number at all: 0, nothing read.
    for (const char* t : {"", "abc", "-", ".", "e5"}) {
        char* end;
        bool range = false;
        EXPECT_EQ(metal_strtod(t, &end, &range), 0.0) << t;
        EXPECT_EQ(end, t) << t;
    }
    uint64_t state = 3;
    for (int i = 0; i < 20000; i++) {
        // Up to 15 digits with a point somewhere: exact as the host reads them.
        char text[40];
        uint64_t digits = next(&state) % 1000000000000000ull;
        int point = (int)(next(&state) % 16);
        snprintf(text, sizeof text, "%llu", (unsigned long long)digits);
        std::string s = text;
        // point counts digits from the right: "12345" with 2 becomes "123.45", with 0 "12345.".
        // When it reaches the length, the text stays a whole number.
        if (point < (int)s.size())
            s.insert(s.size() - point, ".");
        bool range = false;
        double a = metal_strtod(s.c_str(), nullptr, &range), b = strtod(s.c_str(), nullptr);
        ASSERT_EQ(memcmp(&a, &b, 8), 0) << s;
    }
    bool range = false;
    // Past the largest double, about 1.8e308, the result is infinity and range is set.
    EXPECT_EQ(metal_strtod("1e400", nullptr, &range), INFINITY);
    EXPECT_TRUE(range);
}

} // namespace
