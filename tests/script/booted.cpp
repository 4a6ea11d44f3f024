/*
 * Boots the console double for the script tests, then lets them call into the running game and
 * read what it logged. BootGame comes first, since the symbol lookups, script calls and handles
 * work on the console it sets up. The log is shared by all of them: LogLines reads it without
 * emptying it, so a test calls ClearLog before the step whose lines it wants alone.
 */
#include "tests/script/booted.h"

#include <gtest/gtest.h>

#include <cstdarg>

#include "console/ios.h"
#include "console/printf.h"
#include "harness/boot.h"
#include "harness/loader.h"

bool BootGame(bool emulator) {
    char error[BOOT_ERROR_SIZE];
    console_ios_set_emulator(emulator);
    bool ok =
        boot_reset(error, sizeof error) && boot_load_modules(KRVN_MODULE_DIR, error, sizeof error);
    EXPECT_TRUE(ok) << error;
    if (!ok)
        return false;
    console_printf_set_echo(false);
    // Cleared before the start, so lines printed while loading are dropped and those of the
    // start-up remain.
    console_printf_clear();
    boot_start(0);
    return true;
}

u32 KorvaneSymbol(const char* name) {
    u32 address = loader_symbol("Korvane", name);
    EXPECT_NE(address, 0u) << "Korvane has no symbol " << name;
    return address;
}

std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    for (const char* at = console_printf_log(); *at;) {
        const char* end = strchr(at, '\n');
        std::string line = end ? std::string(at, end + 1) : std::string(at);
        lines.push_back(line);
        at += line.size();
    }
    return lines;
}

void ClearLog() {
    console_printf_clear();
}

GameNode Call(const char* name, std::vector<GameNode> args) {
    // A recognisable filler, so a result that no handler wrote stands out.
    GameNode result{0xDEAD, 0xDEAD};
    EXPECT_TRUE(game_script_call(name, args.data(), (u32)args.size(), &result))
        << "no handler for " << name;
    return result;
}

u32 Handle(const char* text) {
    // Handles are used in rotation: the 257th call refills the first slot, so a test must not hold
    // more than 256 at once.
    static u32 handles[256];
    static u32 next;
    u32* handle = &handles[next++ % 256];
    boot_call(0x80363F60, (u32)(uintptr_t)handle, (u32)(uintptr_t)text);
    return (u32)(uintptr_t)handle;
}

std::string Format(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}
