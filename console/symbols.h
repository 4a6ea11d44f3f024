// The platform's symbol table as the loader double sees it: every SDK and C library name
// a module may import, and the game's own functions and data, by name.
#pragma once
#include "loader/platform.h"

extern "C" {
// Address of the platform's function or data object `name`, or 0 when there is none.
u32 console_platform_lookup(const char* name);
}
