// The C library's formatted output for bare-metal programs: one formatter behind every
// printf-family name, with the conversions of the C standard except %a and %n; floats
// are converted exactly and rounded to nearest, ties to even, as the GNU C library does.
#pragma once
#include <stdarg.h>
#include <stddef.h>

// Receives formatted text piece by piece.
typedef void (*FormatSink)(void* context, const char* text, size_t length);

extern "C" {
// Formats into `sink`; returns the number of characters produced.
int metal_vformat(FormatSink sink, void* context, const char* format, va_list args);
}
