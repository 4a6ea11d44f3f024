// Symbol lookup for the loader double: names registered at run time (the game double's
// functions and data, later pieces of the platform), then the SDK functions and tables
// of this library, then the C library.
#include "console/symbols.h"
#include "console/libc_names.h"
#include "console/printf.h"

#include <pthread.h>
#include <string.h>

namespace {

// Resolves a name to a 32-bit address by searching three tables in turn: names registered at run
// time, the SDK table below, then the C library's. The first match ends the search, and 0 means
// not found in all of them. Only the run-time table changes, so its lock covers that table and its
// count alone.
#define KRVN_SDK(name)                                                                             \
    { #name, (const void*)&name }

const ConsoleSymbol sdk_symbols[] = {
    KRVN_SDK(OSGetCurrentThread),
    KRVN_SDK(OSLockMutex),
    KRVN_SDK(OSUnlockMutex),
    KRVN_SDK(OSGetTime),
    KRVN_SDK(OSTicksToCalendarTime),
    KRVN_SDK(OSUTF8to32),
    KRVN_SDK(OSUTF32toANSI),
    KRVN_SDK(__lcase),
    KRVN_SDK(__ucase),
    KRVN_SDK(__ctype),
    KRVN_SDK(DCFlushRange),
    KRVN_SDK(IOS_Open),
    KRVN_SDK(IOS_Close),
    KRVN_SDK(IOS_Ioctl),
    KRVN_SDK(IOS_Ioctlv),
    KRVN_SDK(iosCreateHeap),
    KRVN_SDK(iosAllocAligned),
    KRVN_SDK(VIWaitForRetrace),
    KRVN_SDK(SOSocket),
    KRVN_SDK(SOClose),
    KRVN_SDK(SOBind),
    KRVN_SDK(SOFcntl),
    KRVN_SDK(SOGetHostID),
    KRVN_SDK(SOiSendTo),
    KRVN_SDK(SOiRecvFrom),
    {"printf", (const void*)&console_printf},
};

struct RegisteredSymbol {
    // Holds its own copy, so the caller's string need not outlive the registration.
    char name[CONSOLE_SYMBOL_NAME_MAX];
    u32 address;
};

pthread_mutex_t registered_lock = PTHREAD_MUTEX_INITIALIZER;
RegisteredSymbol registered[CONSOLE_SYMBOLS_REGISTERED];
// Only entries below this count are live; anything beyond is stale and ignored.
u32 registered_count = 0;

// Console addresses are 32-bit; on the host build the value is only a placeholder.
u32 addressOf(const void* address) {
    // Keeps the low 32 bits: 0x7F0012345678 becomes 0x12345678.
    return (u32)(uintptr_t)address;
}

u32 findIn(const ConsoleSymbol* table, u32 count, const char* name) {
    for (u32 i = 0; i < count; i++) {
        if (strcmp(table[i].name, name) == 0) {
            return addressOf(table[i].address);
        }
    }
    return 0;
}

} // namespace

extern "C" u32 console_platform_lookup(const char* name) {
    if (name == nullptr) {
        return 0;
    }
    pthread_mutex_lock(&registered_lock);
    u32 address = 0;
    // Stopping on a nonzero address works because registration refuses address 0.
    for (u32 i = 0; i < registered_count && address == 0; i++) {
        if (strcmp(registered[i].name, name) == 0) {
            address = registered[i].address;
        }
    }
    pthread_mutex_unlock(&registered_lock);
    if (address == 0) {
        address = findIn(sdk_symbols, sizeof(sdk_symbols) / sizeof(sdk_symbols[0]), name);
    }
    if (address == 0) {
        address = findIn(console_libc_symbols, console_libc_symbol_count, name);
    }
    return address;
}

extern "C" bool console_platform_register(const char* name, u32 address) {
    // A name of 63 characters still fits with its NUL; one of 64 is refused, which keeps the
    // strcpy below in bounds.
    if (name == nullptr || name[0] == '\0' || strlen(name) >= CONSOLE_SYMBOL_NAME_MAX ||
        address == 0) {
        return false;
    }
    pthread_mutex_lock(&registered_lock);
    // Starts as the append position and moves back to a match. With 3 entries, a known name at
    // index 1 gives slot 1 and the count stays 3, while a new name takes slot 3 and the count
    // becomes 4. In a full table a new name fails, but a known one can still be moved.
    u32 slot = registered_count;
    for (u32 i = 0; i < registered_count; i++) {
        if (strcmp(registered[i].name, name) == 0) {
            slot = i;
        }
    }
    bool added = slot < CONSOLE_SYMBOLS_REGISTERED;
    if (added) {
        strcpy(registered[slot].name, name);
        registered[slot].address = address;
        if (slot == registered_count) {
            registered_count++;
        }
    }
    pthread_mutex_unlock(&registered_lock);
    return added;
}

extern "C" void console_platform_reset_registered(void) {
    pthread_mutex_lock(&registered_lock);
    // Dropping the count is enough, since lookups never read past it.
    registered_count = 0;
    pthread_mutex_unlock(&registered_lock);
}
