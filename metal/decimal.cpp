// Decimal text to double for the C library's strtod and atof.
#include "metal/decimal.h"

#include <stdint.h>

namespace {

bool isSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

const double powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

bool matchWord(const char* p, const char* word) {
    for (; *word; p++, word++)
        if ((*p | 0x20) != *word)
            return false;
    return true;
}

} // namespace

// Decimal texts of up to 19 significant digits with a power of ten up to 22 either way
// convert exactly (both factors are exact doubles, one rounding); longer or larger ones
// go through repeated scaling, within a few units in the last place.
extern "C" double metal_strtod(const char* text, char** end, bool* outOfRange) {
    const char* p = text;
    while (isSpace(*p))
        p++;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    if (matchWord(p, "inf")) {
        p += matchWord(p, "infinity") ? 8 : 3;
        if (end)
            *end = (char*)p;
        return negative ? -__builtin_inf() : __builtin_inf();
    }
    if (matchWord(p, "nan")) {
        if (end)
            *end = (char*)(p + 3);
        return negative ? -__builtin_nan("") : __builtin_nan("");
    }
    uint64_t mantissa = 0;
    int digits = 0, exponent = 0;
    bool any = false;
    // Digits beyond the 19th count only for the exponent (before the point) or not at all.
    bool afterPoint = false;
    for (;; p++) {
        if (*p == '.' && !afterPoint) {
            afterPoint = true;
            continue;
        }
        if (*p < '0' || *p > '9')
            break;
        any = true;
        if (digits < 19) {
            mantissa = mantissa * 10 + (uint64_t)(*p - '0');
            if (mantissa)
                digits++;
            if (afterPoint)
                exponent--;
        } else if (!afterPoint) {
            exponent++;
        }
    }
    if (!any) {
        if (end)
            *end = (char*)text;
        return 0.0;
    }
    if (*p == 'e' || *p == 'E') {
        const char* q = p + 1;
        bool expNegative = false;
        if (*q == '+' || *q == '-')
            expNegative = *q++ == '-';
        if (*q >= '0' && *q <= '9') {
            int e = 0;
            for (; *q >= '0' && *q <= '9'; q++)
                if (e < 100000)
                    e = e * 10 + (*q - '0');
            exponent += expNegative ? -e : e;
            p = q;
        }
    }
    if (end)
        *end = (char*)p;
    double value;
    if (mantissa == 0) {
        value = 0.0;
    } else if (mantissa < (1ull << 53) && exponent >= -22 && exponent <= 22) {
        value = exponent < 0 ? (double)mantissa / powers_of_ten[-exponent]
                             : (double)mantissa * powers_of_ten[exponent];
    } else {
        value = (double)mantissa;
        int e = exponent;
        while (e > 22 && value < 1e308) {
            value *= 1e22;
            e -= 22;
        }
        while (e < -22 && value > 1e-300) {
            value /= 1e22;
            e += 22;
        }
        if (e > 22 || e < -22)
            value = e > 0 ? __builtin_inf() : 0.0;
        else
            value = e < 0 ? value / powers_of_ten[-e] : value * powers_of_ten[e];
        if (value == __builtin_inf() || value == 0.0)
            *outOfRange = true;
    }
    return negative ? -value : value;
}
