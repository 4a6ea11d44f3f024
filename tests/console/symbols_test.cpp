// The platform's symbol table: every name the modules import from the platform, and
// names added at run time.
#include "console/symbols.h"
#include "console/printf.h"

#include <gtest/gtest.h>

namespace {

// The platform names in the modules' import lists; the other modules' exports, the disc
// and socket functions, _start and AppConstructor come from other pieces.
const char* const cordvol_imports[] = {"OSGetCurrentThread",
                                       "OSGetTime",
                                       "OSLockMutex",
                                       "OSUnlockMutex",
                                       "OSTicksToCalendarTime",
                                       "OSUTF8to32",
                                       "OSUTF32toANSI",
                                       "__lcase",
                                       "__ucase",
                                       "memcmp",
                                       "memcpy",
                                       "memmove",
                                       "memrchr",
                                       "memset",
                                       "strchr",
                                       "strlen",
                                       "strncmp",
                                       "strncpy",
                                       "strnlen"};
const char* const mirrok_imports[] = {"IOS_Open",         "IOS_Close",     "IOS_Ioctl",
                                      "IOS_Ioctlv",       "iosCreateHeap", "iosAllocAligned",
                                      "VIWaitForRetrace", "memcpy"};
const char* const tamberl_imports[] = {"OSGetCurrentThread", "OSLockMutex", "OSUnlockMutex"};
const char* const korvane_imports[] = {
    "DCFlushRange", "IOS_Open", "IOS_Close",   "OSGetCurrentThread",
    "printf",       "sprintf",  "atof",        "__ctype",
    "memcmp",       "memcpy",   "memset",      "strcat",
    "strchr",       "strcmp",   "strcpy",      "strlen",
    "strncmp",      "strncpy",  "SOSocket",    "SOClose",
    "SOBind",       "SOFcntl",  "SOGetHostID", "SOiSendTo",
    "SOiRecvFrom"};

// Addresses are whole only where pointers are 32-bit: the console build.
#if UINTPTR_MAX == 0xFFFFFFFFu
u32 addressOf(const void* p) {
    // Goes through uintptr_t because a pointer may not be cast straight to a narrower integer.
    // With 64-bit pointers the upper half would be lost, hence the condition around these tests.
    return (u32)(uintptr_t)p;
}

TEST(Symbols, EveryPlatformImportIsFound) {
    struct {
        const char* const* names;
        // The lists differ in length and become plain pointers here, so each carries its own
        // count.
        size_t count;
    } lists[] = {{cordvol_imports, std::size(cordvol_imports)},
                 {mirrok_imports, std::size(mirrok_imports)},
                 {tamberl_imports, std::size(tamberl_imports)},
                 {korvane_imports, std::size(korvane_imports)}};
    for (const auto& list : lists) {
        for (size_t i = 0; i < list.count; i++) {
            // Zero is the lookup's answer for an unknown name, so any other value counts as found.
            // Whether it is the right address is checked for a few names in the next test.
            EXPECT_NE(console_platform_lookup(list.names[i]), 0u) << list.names[i];
        }
    }
}

TEST(Symbols, AddressesAreTheImplementations) {
    EXPECT_EQ(console_platform_lookup("OSGetTime"), addressOf((const void*)&OSGetTime));
    EXPECT_EQ(console_platform_lookup("IOS_Ioctlv"), addressOf((const void*)&IOS_Ioctlv));
    // __lcase and __ctype are tables, not functions. The lookup has to give the address of the
    // data itself, which a module then indexes.
    EXPECT_EQ(console_platform_lookup("__lcase"), addressOf(__lcase));
    EXPECT_EQ(console_platform_lookup("__ctype"), addressOf(__ctype));
    // printf as a module sees it is the captured one, not the executable's own.
    EXPECT_EQ(console_platform_lookup("printf"), addressOf((const void*)&console_printf));

    // C library names reach working C library functions.
    typedef void* (*MemcpyFn)(void*, const void*, size_t);
    typedef size_t (*StrnlenFn)(const char*, size_t);
    // Returns a const pointer so that the result can be compared with a position in the const text
    // below.
    typedef const void* (*MemrchrFn)(const void*, int, size_t);
    typedef char* (*StrchrFn)(const char*, int);
    typedef int (*SprintfFn)(char*, const char*, ...);
    typedef double (*AtofFn)(const char*);
    char out[16] = {};
    ((MemcpyFn)(uintptr_t)console_platform_lookup("memcpy"))(out, "abc", 4);
    // The copy took four bytes, the three letters and the NUL, so out is a complete string.
    EXPECT_STREQ(out, "abc");
    // The text has six letters, but the limit of 4 is reached first and becomes the answer.
    EXPECT_EQ(((StrnlenFn)(uintptr_t)console_platform_lookup("strnlen"))("abcdef", 4), 4u);
    const char* text = "a/b/c";
    // The slashes stand at 1 and 3. memrchr searches the five bytes from the end and finds the one
    // at 3, while strchr below finds the one at 1.
    EXPECT_EQ(((MemrchrFn)(uintptr_t)console_platform_lookup("memrchr"))(text, '/', 5), text + 3);
    EXPECT_EQ(((StrchrFn)(uintptr_t)console_platform_lookup("strchr"))(text, '/'), text + 1);
    ((SprintfFn)(uintptr_t)console_platform_lookup("sprintf"))(out, "%d-%s", 7, "x");
    EXPECT_STREQ(out, "7-x");
    EXPECT_DOUBLE_EQ(((AtofFn)(uintptr_t)console_platform_lookup("atof"))("2.5"), 2.5);
}
#endif

TEST(Symbols, UnknownNamesGiveZero) {
    // Names must match in full: a trailing space, an added character or a missing last letter is
    // enough to miss. _start and DVDOpen are found only while registered, so this test relies on
    // the others resetting the table.
    for (const char* name : {"", "NoSuchFunction", "printf ", "memcpy2", "OSGetTim", "FAT_open",
                             "__io_wiisd", "DVDOpen", "SOSockets", "_start"}) {
        EXPECT_EQ(console_platform_lookup(name), 0u) << name;
    }
    EXPECT_EQ(console_platform_lookup(nullptr), 0u);
}

TEST(Symbols, RegisteredNamesComeFirst) {
    // Registered names live in a table shared by all tests, so each test that fills it starts and
    // ends with a reset.
    console_platform_reset_registered();
    EXPECT_TRUE(console_platform_register("AppConstructor", 0x80004000));
    EXPECT_TRUE(console_platform_register("_start", 0x80003100));
    EXPECT_EQ(console_platform_lookup("AppConstructor"), 0x80004000u);
    EXPECT_EQ(console_platform_lookup("_start"), 0x80003100u);
    // Registering again moves the name.
    EXPECT_TRUE(console_platform_register("_start", 0x80003200));
    EXPECT_EQ(console_platform_lookup("_start"), 0x80003200u);
    // A registered name stands in for a built-in one.
    u32 builtin = console_platform_lookup("OSGetTime");
    // The built-in address was read just before this, since the registered one hides it until the
    // reset. Comparing the lookup with itself later works whatever the pointer size.
    EXPECT_TRUE(console_platform_register("OSGetTime", 0x80005000));
    EXPECT_EQ(console_platform_lookup("OSGetTime"), 0x80005000u);
    // The name is copied.
    char name[] = "DVDOpen";
    EXPECT_TRUE(console_platform_register(name, 0x80006000));
    // The buffer now reads "XVDOpen". A table that had kept the pointer would find that name and
    // lose "DVDOpen"; the two lookups below expect the opposite.
    name[0] = 'X';
    EXPECT_EQ(console_platform_lookup("DVDOpen"), 0x80006000u);
    EXPECT_EQ(console_platform_lookup("XVDOpen"), 0u);

    // memset fills all but the last byte, so the name has exactly CONSOLE_SYMBOL_NAME_MAX
    // characters and is already too long.
    char too_long[CONSOLE_SYMBOL_NAME_MAX + 1];
    memset(too_long, 'n', sizeof too_long - 1);
    too_long[sizeof too_long - 1] = '\0';
    EXPECT_FALSE(console_platform_register(too_long, 0x80007000));
    EXPECT_FALSE(console_platform_register("", 0x80007000));
    EXPECT_FALSE(console_platform_register(nullptr, 0x80007000));
    // Address 0 would look the same as an unknown name to whoever calls the lookup, so it cannot
    // be registered.
    EXPECT_FALSE(console_platform_register("zero", 0));
    EXPECT_EQ(console_platform_lookup("zero"), 0u);

    // Dropping the registered names uncovers the built-in OSGetTime again, while _start, which has
    // no built-in entry, goes back to 0.
    console_platform_reset_registered();
    EXPECT_EQ(console_platform_lookup("_start"), 0u);
    EXPECT_EQ(console_platform_lookup("OSGetTime"), builtin);
}

TEST(Symbols, TableHoldsItsCapacity) {
    console_platform_reset_registered();
    // The same buffer is rewritten for every name, which works only because registering copies it.
    char name[32];
    for (u32 i = 0; i < CONSOLE_SYMBOLS_REGISTERED; i++) {
        snprintf(name, sizeof name, "game_%u", i);
        // Each name gets its own address, four bytes after the last, so a lookup that returned a
        // neighbouring entry would show.
        ASSERT_TRUE(console_platform_register(name, 0x80100000 + i * 4)) << i;
    }
    EXPECT_FALSE(console_platform_register("one_more", 0x80200000));
    EXPECT_TRUE(console_platform_register("game_7", 0x80300000)); // moving needs no room
    EXPECT_EQ(console_platform_lookup("game_7"), 0x80300000u);
    // Entry 511 was given 0x80100000 + 2044 = 0x801007FC. This check needs a capacity of at least
    // 512, so it must change if CONSOLE_SYMBOLS_REGISTERED is made smaller.
    EXPECT_EQ(console_platform_lookup("game_511"), 0x80100000u + 511 * 4);
    console_platform_reset_registered();
}

} // namespace
