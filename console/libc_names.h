/* The C library functions a module may import, by name, at the C library's own entry
 * points. Kept in C: C++ declares some of them (strchr, memrchr) as overload sets. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ConsoleSymbol {
    const char* name;
    const void* address;
} ConsoleSymbol;

extern const ConsoleSymbol console_libc_symbols[];
extern const unsigned console_libc_symbol_count;

#ifdef __cplusplus
}
#endif
