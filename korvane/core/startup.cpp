// Start-up: what runs before the game's own entry point and around its application
// constructor.
#include "korvane/core/startup.h"
#include "korvane/net/redirect.h"
#include "korvane/config/config.h"
#include "korvane/core/binding.h"
#include "korvane/core/branch.h"
#include "korvane/core/game.h"
#include "korvane/core/patches.h"
#include "korvane/rawfiles/rawfiles.h"
#include "korvane/script/script.h"

extern "C" void EntryPointSetup(void);

// The game's _start may take arguments the modification knows nothing of: the argument
// registers r3 to r10 are kept across the set-up and handed on, with the return address,
// to the game's _start.
asm(".section .text.krvn_entry,\"ax\",@progbits\n"
    "\t.balign 4\n"
    "\t.globl EntryPointHook\n"
    "\t.type EntryPointHook,@function\n"
    "EntryPointHook:\n"
    "\tstwu 1,-48(1)\n"
    "\tmflr 0\n"
    "\tstw 0,52(1)\n"
    "\tstw 3,8(1)\n"
    "\tstw 4,12(1)\n"
    "\tstw 5,16(1)\n"
    "\tstw 6,20(1)\n"
    "\tstw 7,24(1)\n"
    "\tstw 8,28(1)\n"
    "\tstw 9,32(1)\n"
    "\tstw 10,36(1)\n"
    "\tbl EntryPointSetup\n"
    "\tlwz 3,8(1)\n"
    "\tlwz 4,12(1)\n"
    "\tlwz 5,16(1)\n"
    "\tlwz 6,20(1)\n"
    "\tlwz 7,24(1)\n"
    "\tlwz 8,28(1)\n"
    "\tlwz 9,32(1)\n"
    "\tlwz 10,36(1)\n"
    "\tlwz 0,52(1)\n"
    "\tmtlr 0\n"
    "\taddi 1,1,48\n"
    "\tb _start\n"
    "\t.size EntryPointHook, . - EntryPointHook\n"
    "\t.previous\n");

extern "C" void EntryPointSetup(void) {
    // InitGlobalSymbols, run before InitialiseFunctions, needs it.
    BindStub((u32)&SymbolConstruct, GAME_SYMBOL_CONSTRUCT);
    // The game's symbol set-up ends in InitGlobalSymbols.
    WriteCodeWord(0x8037A3D4, BranchWord(0x8037A3D4, (u32)&InitGlobalSymbols, false));
}

extern "C" void* StartupHook(void* object, u32 second, u32 third) {
    printf("[KRVN:MSG] Loaded! Version 0.7 (master-106c429)\n");
    InitialiseFunctions();
    ApplyImagePatches(kUnconditionalPatches, UNCONDITIONAL_PATCH_COUNT);
    printf("[KRVN:MSG] Patches applied!\n");
    ApplyHooks();
    InitDefaultConfig();
    // A launcher's text is read before the card is mounted, so LegacySDMode from it
    // can keep the card unmounted.
    if (HasLauncherConfig())
        LoadConfig();
    KRVN_MountFileSystems();
    // The launcher's text again, or else rb3.ini from the card.
    LoadConfig();
    if (config.UnlockClothing == 1)
        ApplyImagePatches(kClothingPatches, CLOTHING_PATCH_COUNT);
    printf("[KRVN:MSG] Starting Rock Band 3...\n");
    return AppConstructor(object, second, third);
}

extern "C" void* AppConstructorHook(void* object, u32 second, u32 third) {
    void* result = StartupHook(object, second, third);
    // After the game's constructor: the authentication URL rewrite (EnableOrvenet with a
    // NASServer other than the console's default), then in LegacySDMode the release of a
    // card that was mounted for its rb3.ini.
    KRVN_RewriteAuthURLs();
    KRVN_ReleaseFileSystems();
    return result;
}
