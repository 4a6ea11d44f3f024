// Boot of the console double: what the console does from power-on to the game's loop.
#include "harness/boot.h"

#include "game/game.h"
#include "korvane/config/launcher.h"
#include "harness/loader.h"
#include "machine/memory.h"
#include "machine/veneers.h"

// Brings up the console double, loads modules into it and calls code by its address. The steps
// build on each other: boot_reset prepares memory and the game, boot_load_modules adds the modules
// in this list's order, boot_hand_launcher_text needs their exports, and boot_start runs the game.
// The steps that can fail return false and leave a message in the caller's buffer.
static const char* const MODULE_ORDER[] = {"mirrok", "cordvol", "tamberl", "Korvane"};

bool boot_reset(char* error, u32 errorSize) {
    if (!memory_map()) {
        snprintf(error, errorSize, "cannot map main memory at 0x%08X", (u32)MEM_BASE);
        return false;
    }
    // Both resets come before game_install, which registers veneers such as `_start` that a later
    // reset would drop.
    loader_reset();
    veneers_reset();
    if (!game_install()) {
        snprintf(error, errorSize, "cannot install the game double");
        return false;
    }
    return true;
}

bool boot_load_modules(const char* dir, char* error, u32 errorSize) {
    for (const char* name : MODULE_ORDER) {
        char path[512];
        snprintf(path, sizeof path, "%s/%s.mod", dir, name);
        if (!loader_load(path, error, errorSize))
            return false;
    }
    return true;
}

bool boot_hand_launcher_text(const char* text, u32 length, char* error, u32 errorSize) {
    u32 config = loader_export("KRVN_Launcher_Config");
    u32 marker = loader_export("KRVN_Launcher_HasConfig");
    if (!config || !marker) {
        snprintf(error, errorSize,
                 "no module exports KRVN_Launcher_Config and "
                 "KRVN_Launcher_HasConfig");
        return false;
    }
    // Refusing an equal length keeps at least one byte for the NUL.
    if (length >= KRVN_LAUNCHER_CONFIG_SIZE) {
        snprintf(error, errorSize, "launcher text of %u bytes does not fit in %u", length,
                 (u32)KRVN_LAUNCHER_CONFIG_SIZE - 1);
        return false;
    }
    char* buffer = (char*)(uintptr_t)config;
    memcpy(buffer, text, length);
    // Clearing the whole rest ends the text and removes what a longer earlier text left behind.
    memset(buffer + length, 0, KRVN_LAUNCHER_CONFIG_SIZE - length);
    *(volatile u32*)(uintptr_t)marker = KRVN_LAUNCHER_MARKER;
    return true;
}

void boot_start(u32 frames) {
    // Set first, because the game's loop reads the frame count while `_start` runs.
    game_set_frames(frames);
    boot_call(veneer_address("_start"));
}

u32 boot_call(u32 address, u32 a0, u32 a1, u32 a2, u32 a3, u32 a4, u32 a5, u32 a6, u32 a7) {
    auto f = (u32(*)(u32, u32, u32, u32, u32, u32, u32, u32))(uintptr_t)address;
    return f(a0, a1, a2, a3, a4, a5, a6, a7);
}

u32 boot_call_float(u32 address, float f1, float f2, u32 a0, u32 a1, u32 a2) {
    // The called type takes the integers before the floats, unlike this function's own parameter
    // list.
    auto f = (u32(*)(u32, u32, u32, float, float))(uintptr_t)address;
    return f(a0, a1, a2, f1, f2);
}
