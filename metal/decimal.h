// Decimal text to double, as strtod reads it: blanks, a sign, "inf", "infinity" or "nan",
// or digits with an optional point and exponent. Texts of up to 19 significant digits with
// a power of ten up to 22 either way convert exactly (both factors are exact doubles, so
// one rounding); longer or larger ones by repeated scaling, within a few units in the
// last place.
#pragma once

extern "C" {
// Sets *outOfRange when the value overflows to infinity or underflows to zero (it is
// not cleared otherwise).
double metal_strtod(const char* text, char** end, bool* outOfRange);
}
