// INI text parser with the call shape of inih's ini_parse_string, for the console build
// (no build of inih exists for the console). Its settings: lines of at most 199
// characters (the rest of a longer line is read as a further line), a UTF-8 byte-order
// mark at the very start skipped, ";" and "#" comment lines, ";" inline comments after
// white space, section names cut to 49 characters, "=" or ":" separators, no
// continuation lines, parsing goes on after a bad line. White space is what the game's
// C library classifies as such (the __ctype table's CTYPE_SPACE bit).
#pragma once
#include "loader/platform.h"

// Called for every name/value pair with NUL-terminated texts; nonzero to go on.
typedef int (*ini_handler)(void* user, const char* section, const char* name, const char* value);

// 0, the number of the first line that could not be parsed (or whose handler call
// returned 0), or -1 when there is no text at all.
int ini_parse_string(const char* string, ini_handler handler, void* user);
