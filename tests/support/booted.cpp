/*
 * Boots the module inside the console double and gives tests ways to look at it and call into it.
 * BootKorvane has to succeed first, because the symbol, log and script helpers all work on the
 * state it leaves in the loader, the game and the console log. A failed lookup or call is recorded
 * as a test failure without ending the test, so callers still receive a value.
 */
#include "tests/support/booted.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>

#include "console/ios.h"
#include "console/printf.h"
#include "game/game.h"
#include "harness/boot.h"
#include "harness/loader.h"
#include "korvane/core/game.h"

bool BootKorvane(const char* ini, StartupLog log, bool emulator) {
    char error[BOOT_ERROR_SIZE];
    console_ios_set_emulator(emulator);
    bool ok =
        boot_reset(error, sizeof error) && boot_load_modules(KRVN_MODULE_DIR, error, sizeof error);
    if (ok && ini)
        ok = boot_hand_launcher_text(ini, strlen(ini), error, sizeof error);
    EXPECT_TRUE(ok) << error;
    if (!ok)
        return false;
    // Cleared before the start-up run, so with KEEP the log holds what was printed from here on,
    // without output from loading.
    console_printf_set_echo(false);
    console_printf_clear();
    boot_start(0);
    if (log == StartupLog::DROP)
        console_printf_clear();
    const bool started = game_constructed(nullptr, nullptr, nullptr);
    EXPECT_TRUE(started) << "the game never started";
    return started;
}

u32 KorvaneSymbol(const char* name) {
    u32 address = loader_symbol("Korvane", name);
    EXPECT_NE(address, 0u) << "Korvane has no symbol " << name;
    return address;
}

ConfigRecord& ModuleConfig() {
    return *(ConfigRecord*)(uintptr_t)KorvaneSymbol("config");
}

u32 Word(u32 address) {
    return *(volatile u32*)(uintptr_t)address;
}

// Sign-extends the 26-bit byte offset: shifting left by 6 puts its top bit in bit 31, and the
// signed shift back copies that bit down. For example, word 0x4BFFFFFC at 0x1000 gives offset -4
// and target 0x0FFC.
u32 BranchTarget(u32 at, u32 word) {
    return at + (u32)((s32)((word & 0x03FFFFFCu) << 6) >> 6);
}

std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    for (const char* at = console_printf_log(); *at;) {
        const char* end = strchr(at, '\n');
        std::string line = end ? std::string(at, end + 1) : std::string(at);
        lines.push_back(line);
        // The line includes its line feed, so this steps past both; a last line without one is
        // kept as it is.
        at += line.size();
    }
    return lines;
}

std::vector<std::string> KorvaneLines() {
    std::vector<std::string> lines;
    for (const std::string& line : LogLines())
        if (line.rfind("[KRVN:MSG] ", 0) == 0)
            lines.push_back(line);
    return lines;
}

void ClearLog() {
    console_printf_clear();
}

GameNode Call(const char* name, std::vector<GameNode> args) {
    GameNode result{0xDEAD, 0xDEAD};
    EXPECT_TRUE(game_script_call(name, args.data(), (u32)args.size(), &result))
        << "no handler for " << name;
    return result;
}

u32 GameSymbol(const char* text) {
    u32 handle = 0;
    boot_call(GAME_SYMBOL_CONSTRUCT, (u32)(uintptr_t)&handle, (u32)(uintptr_t)text);
    EXPECT_NE(handle, 0u) << text;
    return handle;
}

// Returns the slot's address, where GameSymbol returns the value stored in it. The slots are
// static so the address outlives the call, but the 257th call reuses the first slot.
u32 Handle(const char* text) {
    static u32 handles[256];
    static u32 next;
    u32* handle = &handles[next++ % 256];
    boot_call(GAME_SYMBOL_CONSTRUCT, (u32)(uintptr_t)handle, (u32)(uintptr_t)text);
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
