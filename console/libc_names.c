/* The C library surface of the platform: these names behave as standard C (memrchr as
 * the GNU C library has it), so modules reach the executable's own C library. printf is
 * not here: modules print through the captured console_printf. */
#define _GNU_SOURCE
#include "console/libc_names.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define KRVN_LIBC(name)                                                                            \
    { #name, (const void*)&name }

const ConsoleSymbol console_libc_symbols[] = {
    KRVN_LIBC(sprintf), KRVN_LIBC(atof),    KRVN_LIBC(strcmp),  KRVN_LIBC(strncmp),
    KRVN_LIBC(strcpy),  KRVN_LIBC(strncpy), KRVN_LIBC(strcat),  KRVN_LIBC(strlen),
    KRVN_LIBC(strnlen), KRVN_LIBC(strchr),  KRVN_LIBC(memcpy),  KRVN_LIBC(memmove),
    KRVN_LIBC(memset),  KRVN_LIBC(memcmp),  KRVN_LIBC(memrchr),
};

const unsigned console_libc_symbol_count =
    sizeof(console_libc_symbols) / sizeof(console_libc_symbols[0]);
