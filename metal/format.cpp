// The formatter. Floating-point values are expanded into their exact decimal digits
// (a double is an integer times a power of two, so its decimal form is finite) and
// rounded from there, so every result equals the correctly rounded one.
#include "metal/format.h"

#include <stdint.h>
#include <string.h>

namespace {

typedef uint32_t u32;
typedef uint64_t u64;

// The integer and float formatters take this by value: they clear `zero` where zero padding must
// not apply, without touching the caller's copy.
struct Spec {
    bool left, plus, space, alt, zero;
    // 0 when no width was given. A negative `*` width is stored as `left` plus its absolute value.
    int width;
    int precision; // -1: none
    char length;   // 'H' hh, 'h', 'l', 'q' ll, 'z', 'j', 't', 'L', 0
    char conv;
};

struct Out {
    FormatSink sink;
    void* context;
    // Characters handed to the sink so far, which metal_vformat returns. The sink reports nothing
    // back, so text it drops still counts.
    int count;
};

// Every piece of output passes through here, which keeps `count` in step with the sink. Empty
// pieces are skipped, so the sink sees lengths of at least 1.
void emit(Out* o, const char* text, size_t n) {
    if (n) {
        o->sink(o->context, text, n);
        o->count += (int)n;
    }
}

void emitRepeat(Out* o, char c, int n) {
    char block[32];
    memset(block, c, sizeof block);
    while (n > 0) {
        int k = n < 32 ? n : 32;
        emit(o, block, (size_t)k);
        n -= k;
    }
}

// Emits prefix (sign, 0x) and body, padded to the width.
void emitPadded(Out* o, const Spec& s, const char* prefix, const char* body, int bodyLength,
                int zeros) {
    // `zeros` are the digits a precision demands and count toward the width; `pad` fills what is
    // left. Zero padding goes after the prefix and space padding before it: -42 has total 3, so
    // %6d gives three spaces and "-42", while %06d gives "-00042".
    int prefixLength = (int)strlen(prefix);
    int total = prefixLength + zeros + bodyLength;
    int pad = s.width > total ? s.width - total : 0;
    if (!s.left && !s.zero)
        emitRepeat(o, ' ', pad);
    emit(o, prefix, (size_t)prefixLength);
    if (!s.left && s.zero)
        emitRepeat(o, '0', pad);
    emitRepeat(o, '0', zeros);
    emit(o, body, (size_t)bodyLength);
    if (s.left)
        emitRepeat(o, ' ', pad);
}

void formatInteger(Out* o, Spec s, u64 value, bool negative) {
    // Filled from the end, since division yields the lowest digit first. The longest case, 64 bits
    // in octal, needs 22 characters.
    char digits[32];
    int n = 0;
    u32 base = s.conv == 'o' ? 8 : (s.conv == 'x' || s.conv == 'X' || s.conv == 'p') ? 16 : 10;
    const char* set = s.conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    // A value of 0 leaves n at 0. The zero digit then comes from `zeros`, so that %.0d of 0 can
    // print nothing at all.
    while (value) {
        digits[sizeof digits - 1 - n++] = set[value % base];
        value /= base;
    }
    const char* body = digits + sizeof digits - n;
    int zeros = 0;
    // A precision switches the zero flag off: %05.3d of 7 gives two spaces and "007".
    if (s.precision >= 0) {
        s.zero = false;
        if (n < s.precision)
            zeros = s.precision - n;
    } else if (n == 0) {
        zeros = 1;
    }
    const char* prefix = "";
    bool isSigned = s.conv == 'd' || s.conv == 'i';
    if (isSigned)
        prefix = negative ? "-" : s.plus ? "+" : s.space ? " " : "";
    // The alternate octal form needs one leading zero, but not a second if the precision already
    // supplied it: 8 gives "010" with both %#o and %#.3o. With n == 0 the test stops before it
    // reads body[0], which would lie past the buffer.
    if (s.conv == 'o' && s.alt && zeros == 0 && (n == 0 || body[0] != '0'))
        zeros = 1;
    if ((s.conv == 'x' || s.conv == 'X') && s.alt && n > 0)
        prefix = s.conv == 'x' ? "0x" : "0X";
    if (s.conv == 'p')
        prefix = "0x";
    if (s.left)
        s.zero = false;
    emitPadded(o, s, prefix, body, n, zeros);
}

// ---- exact decimal digits of a double -------------------------------------------------

enum { LIMBS = 96, DIGIT_CAPACITY = 800 };

// A nonnegative integer in base 10^9, least significant limb first.
struct Big {
    // Each limb stays below 10^9, so it always stands for exactly nine decimal digits.
    u32 limb[LIMBS];
    int used;
};

// The factor may be any u32: a limb below 10^9 times a factor below 2^32, plus the carry, stays
// well inside 64 bits.
void bigMultiply(Big* b, u32 factor) {
    u64 carry = 0;
    for (int i = 0; i < b->used; i++) {
        u64 v = (u64)b->limb[i] * factor + carry;
        b->limb[i] = (u32)(v % 1000000000u);
        carry = v / 1000000000u;
    }
    // The last carry can itself exceed 10^9, as with the factor 5^13 = 1220703125, so one call may
    // append two limbs.
    while (carry && b->used < LIMBS) {
        b->limb[b->used++] = (u32)(carry % 1000000000u);
        carry /= 1000000000u;
    }
}

// Decimal digits of |v| (finite, nonzero): v = 0.D[0..n) x 10^point. Returns n.
int exactDigits(double v, char* digits, int* point) {
    u64 bits;
    memcpy(&bits, &v, 8);
    int exponent = (int)((bits >> 52) & 0x7FF);
    u64 mantissa = bits & ((1ull << 52) - 1);
    // Subnormals have no implicit top bit but share the scale of exponent field 1; other values
    // get bit 52 added.
    if (exponent == 0)
        exponent = 1;
    else
        mantissa |= 1ull << 52;
    exponent -= 1075; // v = mantissa x 2^exponent
    Big b;
    b.used = 0;
    for (u64 m = mantissa; m; m /= 1000000000u)
        b.limb[b.used++] = (u32)(m % 1000000000u);
    int fraction = 0; // decimal digits after the point in b
    if (exponent >= 0) {
        // Multiplies by 2^29 at a time, then by the remaining power.
        for (int e = exponent; e > 0; e -= 29)
            bigMultiply(&b, 1u << (e < 29 ? e : 29));
    } else {
        fraction = -exponent; // m x 2^-k = m x 5^k / 10^k
        // 5^13 is the largest power of five that fits in a u32, hence steps of 13.
        for (int e = fraction; e > 0; e -= 13) {
            u32 f = 1;
            for (int i = 0; i < (e < 13 ? e : 13); i++)
                f *= 5;
            bigMultiply(&b, f);
        }
    }
    char text[LIMBS * 9 + 1];
    int n = 0;
    // Zeros inside a limb are written out too; dropping them would shift all lower digits. Only
    // the top limb can bring leading zeros, which are skipped below.
    for (int i = b.used - 1; i >= 0; i--) {
        u32 limb = b.limb[i];
        char group[9];
        for (int j = 8; j >= 0; j--, limb /= 10)
            group[j] = (char)('0' + limb % 10);
        memcpy(text + n, group, 9);
        n += 9;
    }
    int skip = 0;
    while (skip < n - 1 && text[skip] == '0')
        skip++;
    // n keeps counting the trailing zeros because the point is derived from it, while `keep` is
    // the trimmed length. For 0.25 the integer is 25 followed by 52 zeros: n = 54, fraction = 54,
    // so point = 0 and the digits are "25".
    n -= skip;
    // Trailing zeros carry no information.
    int keep = n;
    while (keep > 1 && text[skip + keep - 1] == '0')
        keep--;
    if (keep > DIGIT_CAPACITY)
        keep = DIGIT_CAPACITY; // beyond any precision the formatter is asked for
    memcpy(digits, text + skip, (size_t)keep);
    *point = n - fraction;
    return keep;
}

// Rounds 0.D x 10^point to `keep` digits after the first (keep may be <= 0), to
// nearest with ties to even. D gets a leading '0' first, which takes the carry.
int roundDigits(char* d, int n, int* point, int keep) {
    // The buffer needs room for one more character than n.
    memmove(d + 1, d, (size_t)n);
    d[0] = '0';
    n++;
    (*point)++;
    keep++;
    // The rounding place lies above even the added zero, so the value is under a tenth of a unit
    // there and becomes 0, as 0.04 does with %.0f.
    if (keep <= 0) {
        d[0] = '0';
        return 1;
    }
    // Nothing is cut off, so the digits stay exact; callers supply the missing places as zeros.
    if (keep >= n)
        return n;
    bool up;
    if (d[keep] > '5') {
        up = true;
    } else if (d[keep] < '5') {
        up = false;
    } else {
        bool rest = false;
        for (int i = keep + 1; i < n; i++)
            rest = rest || d[i] != '0';
        // A 5 followed by anything nonzero is above the tie. On an exact tie the last kept digit
        // decides: 0.5 goes to 0 and 1.5 to 2 with %.0f.
        up = rest || ((d[keep - 1] - '0') & 1);
    }
    n = keep;
    if (up) {
        // The carry runs left through the nines and must stop at the added leading '0' at the
        // latest, so i cannot fall below 0.
        int i = n - 1;
        while (d[i] == '9') {
            d[i] = '0';
            i--;
        }
        d[i]++;
    }
    return n;
}

// Digit at decimal place `place` (0: the units, 1: tenths, -1: tens).
char digitAt(const char* d, int n, int point, int place) {
    // Places outside the stored digits read as '0', which restores trimmed trailing zeros and the
    // zeros between the point and a small value's first digit.
    int index = point - 1 + place;
    return index >= 0 && index < n ? d[index] : '0';
}

// Gives -1 if all digits are zero. The callers use the result as an index unchecked, so they call
// it only for nonzero values rounded to at least one significant digit.
int firstNonzero(const char* d, int n) {
    for (int i = 0; i < n; i++)
        if (d[i] != '0')
            return i;
    return -1;
}

void formatFloat(Out* o, Spec s, double v) {
    u64 bits;
    memcpy(&bits, &v, 8);
    // Taken from the sign bit rather than a comparison, so -0.0 keeps its minus sign.
    bool negative = bits >> 63;
    bool upper = s.conv == 'F' || s.conv == 'E' || s.conv == 'G';
    const char* sign = negative ? "-" : s.plus ? "+" : s.space ? " " : "";
    if (((bits >> 52) & 0x7FF) == 0x7FF) {
        bool nan = bits & ((1ull << 52) - 1);
        const char* text = nan ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
        // Infinities and NaNs are padded with spaces even under the zero flag.
        s.zero = false;
        emitPadded(o, s,
                   nan ? (negative  ? "-"
                          : s.plus  ? "+"
                          : s.space ? " "
                                    : "")
                       : sign,
                   text, 3, 0);
        return;
    }
    if (s.left)
        s.zero = false;
    int precision = s.precision < 0 ? 6 : s.precision;
    // Shared by all calls: the digits last only until the next float conversion.
    static char d[DIGIT_CAPACITY + 2];
    int point = 1, n = 1;
    bool zero = (bits << 1) == 0;
    if (zero)
        d[0] = '0';
    else
        n = exactDigits(negative ? -v : v, d, &point);
    char c = s.conv | 0x20;
    bool strip = false;
    if (c == 'g') {
        int p = precision == 0 ? 1 : precision;
        // The exponent after rounding to p significant digits decides the style.
        int x = 0;
        if (!zero) {
            // The trial rounding works on a copy. Rounding d here and again below would round
            // twice, and the second pass could no longer see the digits cut by the first.
            char t[DIGIT_CAPACITY + 2];
            memcpy(t, d, (size_t)n);
            int tp = point;
            int tn = roundDigits(t, n, &tp, p);
            int f = firstNonzero(t, tn);
            // Rounding can raise the exponent. 99.5 with %.2g becomes "100", so x = 2; p = 2 is
            // not above x and the result is "1e+02", though the value itself is below 100.
            x = tp - 1 - f;
        }
        if (p > x && x >= -4) {
            c = 'f';
            precision = p - 1 - x;
        } else {
            c = 'e';
            precision = p - 1;
        }
        strip = !s.alt;
    }
    static char body[DIGIT_CAPACITY + 400];
    int length = 0;
    if (c == 'f') {
        // There are `point` digits before the decimal point, so this keeps `precision` places
        // after it. The call also raises `point` by one, so `top` must be computed afterwards.
        n = roundDigits(d, n, &point, point + precision);
        // 1234.5 with %.0f is now "01234" with point 5, so places -4 to 0 are copied and the
        // leading zero is dropped below.
        int top = point > 1 ? point - 1 : 0; // places before the units
        for (int place = -top; place <= 0; place++)
            body[length++] = digitAt(d, n, point, place);
        // Leading zeros from the carry digit.
        int lead = 0;
        while (lead < length - 1 && body[lead] == '0')
            lead++;
        memmove(body, body + lead, (size_t)(length - lead));
        length -= lead;
        int fractionStart = length;
        if (precision > 0 || s.alt)
            body[length++] = '.';
        for (int place = 1; place <= precision; place++)
            body[length++] = digitAt(d, n, point, place);
        // Without a fraction there is nothing to strip, and the zeros of a whole number such as
        // "100" must stay.
        if (strip && precision > 0) {
            while (length > fractionStart + 1 && body[length - 1] == '0')
                length--;
            if (body[length - 1] == '.')
                length--;
        }
    } else {
        int exponent = 0;
        if (!zero) {
            int f = firstNonzero(d, n);
            // Round to precision + 1 significant digits.
            int significant = point - f; // places before the point, from the first digit
            // A carry out of the top digit moves the first nonzero digit, so f and the exponent
            // are taken again: 9.75 with %.0e becomes "10", f = 0, point = 2, giving "1e+01".
            n = roundDigits(d, n, &point, point - significant + 1 + precision);
            f = firstNonzero(d, n);
            exponent = point - 1 - f;
            body[length++] = d[f];
            if (precision > 0 || s.alt)
                body[length++] = '.';
            for (int i = 1; i <= precision; i++)
                body[length++] = f + i < n ? d[f + i] : '0';
        } else {
            body[length++] = '0';
            if (precision > 0 || s.alt)
                body[length++] = '.';
            for (int i = 1; i <= precision; i++)
                body[length++] = '0';
        }
        if (strip && precision > 0) {
            while (body[length - 1] == '0')
                length--;
            if (body[length - 1] == '.')
                length--;
        }
        body[length++] = upper ? 'E' : 'e';
        body[length++] = exponent < 0 ? '-' : '+';
        int e = exponent < 0 ? -exponent : exponent;
        // The exponent has at least two digits and a third only when needed, as in e+05 and e+100.
        if (e >= 100)
            body[length++] = (char)('0' + e / 100);
        body[length++] = (char)('0' + e / 10 % 10);
        body[length++] = (char)('0' + e % 10);
    }
    emitPadded(o, s, sign, body, length, 0);
}

} // namespace

extern "C" int metal_vformat(FormatSink sink, void* context, const char* format, va_list args) {
    Out o = {sink, context, 0};
    const char* p = format;
    while (*p) {
        if (*p != '%') {
            const char* q = p;
            while (*q && *q != '%')
                q++;
            emit(&o, p, (size_t)(q - p));
            p = q;
            continue;
        }
        p++;
        Spec s = {};
        s.precision = -1;
        // Flags may come in any order and may repeat. A 0 counts as a flag only here, before the
        // first width digit.
        for (;; p++) {
            if (*p == '-')
                s.left = true;
            else if (*p == '+')
                s.plus = true;
            else if (*p == ' ')
                s.space = true;
            else if (*p == '#')
                s.alt = true;
            else if (*p == '0')
                s.zero = true;
            else
                break;
        }
        if (*p == '*') {
            s.width = va_arg(args, int);
            if (s.width < 0) {
                s.left = true;
                s.width = -s.width;
            }
            p++;
        } else {
            while (*p >= '0' && *p <= '9')
                s.width = s.width * 10 + (*p++ - '0');
        }
        if (*p == '.') {
            p++;
            // A point with no digits means precision 0, while a negative `*` argument counts as no
            // precision.
            s.precision = 0;
            if (*p == '*') {
                s.precision = va_arg(args, int);
                if (s.precision < 0)
                    s.precision = -1;
                p++;
            } else {
                while (*p >= '0' && *p <= '9')
                    s.precision = s.precision * 10 + (*p++ - '0');
            }
        }
        if (*p == 'h') {
            s.length = p[1] == 'h' ? 'H' : 'h';
            p += s.length == 'H' ? 2 : 1;
        } else if (*p == 'l') {
            s.length = p[1] == 'l' ? 'q' : 'l';
            p += s.length == 'q' ? 2 : 1;
        } else if (*p == 'z' || *p == 'j' || *p == 't' || *p == 'L' || *p == 'q') {
            s.length = *p == 'j' ? 'q' : *p;
            p++;
        }
        s.conv = *p;
        // A format that ends inside a conversion stops here, and nothing is printed for the
        // unfinished part.
        if (!*p)
            break;
        p++;
        switch (s.conv) {
        case 'd':
        case 'i': {
            long long v;
            if (s.length == 'q')
                v = va_arg(args, long long);
            else if (s.length == 'l' || s.length == 'z' || s.length == 't')
                v = va_arg(args, long);
            else
                v = va_arg(args, int);
            // Small types arrive promoted to int, so they are cut back to their own width: %hhd of
            // 300 prints 44.
            if (s.length == 'H')
                v = (signed char)v;
            else if (s.length == 'h')
                v = (short)v;
            // Negating in unsigned arithmetic also works for the most negative value, whose
            // magnitude does not fit in a long long.
            formatInteger(&o, s, v < 0 ? 0 - (u64)v : (u64)v, v < 0);
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            u64 v;
            if (s.length == 'q')
                v = va_arg(args, unsigned long long);
            else if (s.length == 'l' || s.length == 'z' || s.length == 't')
                v = va_arg(args, unsigned long);
            else
                v = va_arg(args, unsigned);
            if (s.length == 'H')
                v = (unsigned char)v;
            else if (s.length == 'h')
                v = (unsigned short)v;
            formatInteger(&o, s, v, false);
            break;
        }
        case 'p': {
            void* v = va_arg(args, void*);
            if (!v) {
                Spec t = s;
                t.zero = false;
                emitPadded(&o, t, "", "(nil)", 5, 0);
            } else {
                formatInteger(&o, s, (uintptr_t)v, false);
            }
            break;
        }
        case 'c': {
            char c = (char)va_arg(args, int);
            s.zero = false;
            emitPadded(&o, s, "", &c, 1, 0);
            break;
        }
        case 's': {
            const char* text = va_arg(args, const char*);
            if (!text)
                text = "(null)";
            // With a precision, no more than that many bytes are read, so the text need not end in
            // a NUL.
            int n = (int)(s.precision >= 0 ? strnlen(text, (size_t)s.precision) : strlen(text));
            s.zero = false;
            emitPadded(&o, s, "", text, n, 0);
            break;
        }
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
            formatFloat(&o, s,
                        s.length == 'L' ? (double)va_arg(args, long double) : va_arg(args, double));
            break;
        case '%':
            emit(&o, "%", 1);
            break;
        default:
            // Unknown conversion: shown as written.
            emit(&o, "%", 1);
            emit(&o, &s.conv, 1);
            break;
        }
    }
    return o.count;
}
