// Stand-in for the platform's symbol table, built only while the console's platform
// services are not part of the build: the C library names the modules import.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "console/symbols.h"

namespace {
struct Entry {
    const char* name;
    u32 address;
};
#define E(f)                                                                                       \
    { #f, (u32)(uintptr_t)&f }
} // namespace

extern "C" u32 console_platform_lookup(const char* name) {
    static const Entry table[] = {
        E(printf),
        E(sprintf),
        E(atof),
        E(strcmp),
        E(strncmp),
        E(strcpy),
        E(strncpy),
        E(strcat),
        E(strlen),
        E(strnlen),
        {"strchr", (u32)(uintptr_t) static_cast<const char* (*)(const char*, int)>(&strchr)},
        E(memcpy),
        E(memmove),
        E(memset),
        E(memcmp)};
    for (const Entry& e : table)
        if (strcmp(e.name, name) == 0)
            return e.address;
    return 0;
}
