/*
 * Boots the module for a test and gives access to its memory and log. BootKorvane comes first: it
 * resets the console, loads the modules, hands over the text and starts the game, then clears the
 * log so that KorvaneLines returns what later calls print. The other functions work on that one
 * running console, and a new boot replaces its state.
 */
#include "tests/labels/booted.h"

#include <gtest/gtest.h>

#include <cstring>

#include "console/printf.h"
#include "game/game.h"
#include "harness/boot.h"
#include "harness/loader.h"

void BootKorvane(const char* ini) {
    char error[BOOT_ERROR_SIZE];
    ASSERT_TRUE(boot_reset(error, sizeof error)) << error;
    ASSERT_TRUE(boot_load_modules(KRVN_MODULE_DIR, error, sizeof error)) << error;
    if (ini) {
        ASSERT_TRUE(boot_hand_launcher_text(ini, strlen(ini), error, sizeof error)) << error;
    }
    console_printf_set_echo(false);
    boot_start(0);
    ASSERT_TRUE(game_constructed(nullptr, nullptr, nullptr)) << "the game never started";
    console_printf_clear();
}

u32 ModuleSymbol(const char* name) {
    u32 address = loader_symbol("Korvane", name);
    EXPECT_NE(address, 0u) << "Korvane has no symbol " << name;
    return address;
}

ConfigRecord& ModuleConfig() {
    return *(ConfigRecord*)(uintptr_t)ModuleSymbol("config");
}

u32 Word(u32 address) {
    return *(volatile u32*)(uintptr_t)address;
}

u32 BranchTarget(u32 at, u32 word) {
    // Shifting left and back by 6 extends the sign of the 26-bit displacement: 0x48000010 gives at
    // + 16, 0x4BFFFFFC gives at - 4.
    return at + (u32)((s32)((word & 0x03FFFFFCu) << 6) >> 6);
}

std::vector<std::string> KorvaneLines() {
    std::vector<std::string> lines;
    const char* log = console_printf_log();
    for (const char* at = log; *at;) {
        const char* end = strchr(at, '\n');
        std::string line = end ? std::string(at, end + 1) : std::string(at);
        if (line.rfind("[KRVN:MSG] ", 0) == 0)
            lines.push_back(line);
        at = end ? end + 1 : at + line.size();
    }
    return lines;
}

void ClearLog() {
    console_printf_clear();
}

u32 GameSymbol(const char* text) {
    u32 handle = 0;
    boot_call(0x80363F60, (u32)(uintptr_t)&handle, (u32)(uintptr_t)text); // SymbolConstruct
    EXPECT_NE(handle, 0u) << text;
    return handle;
}
