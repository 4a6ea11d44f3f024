// The platform's symbol table as the loader double sees it: every SDK and C library name
// a module may import, and the game's own functions and data, by name.
#pragma once
#include "loader/platform.h"

enum {
    CONSOLE_SYMBOLS_REGISTERED = 512, // names added at run time
    CONSOLE_SYMBOL_NAME_MAX = 64      // bytes of such a name, NUL included
};

extern "C" {
// Address of the platform's function or data object `name`, or 0 when there is none.
// Names registered at run time come first, so they may stand in for built-in ones.
u32 console_platform_lookup(const char* name);

// Adds `name` (copied) at `address`, or moves an earlier registration of it. False when
// the name is empty or too long, the address is 0, or the table is full.
bool console_platform_register(const char* name, u32 address);
// Forgets every name added at run time (test set-up).
void console_platform_reset_registered(void);
}
