// The game's start-up path: `_start` runs the symbol set-up, calls `AppConstructor`
// (whose game code sets up the script functions, builds the modifier manager and
// collects the defines), then runs
// the main loop. Both names are reached through veneers, so a module's replacements
// take them over; the game's file code reaches the disc functions the same way.
#include "console/disc.h"
#include "console/symbols.h"
#include "game/internal.h"
#include "machine/memory.h"
#include "machine/veneers.h"

namespace {

u32 framesWanted = 1;
u32 framesRun;
bool framesPaced;
bool constructed;
u32 constructedArgs[3];
const char* defines[GAME_MAX_DEFINES];
u32 defineCount;
// The game keeps reading defines until null; a bound keeps a faulty hook from hanging it.
constexpr u32 DEFINES_LOOP_LIMIT = 64;

u32 call0(u32 address) {
    return ((u32(*)(void))(uintptr_t)address)();
}

u32 gameAppConstructor(u32 object, u32 arg1, u32 arg2) {
    constructed = true;
    constructedArgs[0] = object;
    constructedArgs[1] = arg1;
    constructedArgs[2] = arg2;
    call0(GAME_DTA_FUNCTIONS_END - 4);
    // The modifier manager, built from the configured list, through its entry.
    ((u32(*)(u32, u32))(uintptr_t)GAME_MODIFIER_MANAGER_CONSTRUCTOR)(GAME_APP_OBJECT + 0x200, 0);
    defineCount = 0;
    for (u32 i = 0; i < DEFINES_LOOP_LIMIT; i++) {
        u32 name = call0(GAME_DEFINES_SITE - 12);
        if (!name)
            break;
        if (defineCount < GAME_MAX_DEFINES)
            defines[defineCount++] = (const char*)(uintptr_t)name;
    }
    return object;
}

u32 gameStart(void) {
    ((u32(*)(u32))(uintptr_t)game_function_at(0x80364C74)->address)(0); // SymbolPreInit
    call0(GAME_SYMBOL_SETUP_END - 4);
    u32 constructor = veneer_address("AppConstructor");
    ((u32(*)(u32, u32, u32))(uintptr_t)constructor)(GAME_APP_OBJECT, GAME_APP_ARG1, GAME_APP_ARG2);
    for (framesRun = 0; framesRun < framesWanted;) {
        call0(GAME_MAIN_LOOP_SITE - 12);
        framesRun++;
        if (framesPaced)
            VIWaitForRetrace();
    }
    return 0;
}

const char* const DISC_NAMES[] = {
    "DVDOpen",     "DVDConvertPathToEntrynum", "DVDFastOpen", "DVDGetCommandBlockStatus",
    "DVDReadPrio", "DVDReadAsyncPrio",         "DVDClose"};

} // namespace

bool game_install(void) {
    framesRun = 0;
    framesPaced = false;
    constructed = false;
    defineCount = 0;
    memory_clear(MEM_BASE, MEM_GAME_OBJECTS_END);
    game_install_functions();
    game_install_routines();
    game_install_net();
    game_script_reset();
    game_install_labels();
    if (!veneer_add("_start", (u32)(uintptr_t)&gameStart) ||
        !veneer_add("AppConstructor", (u32)(uintptr_t)&gameAppConstructor))
        return false;
    if (!console_disc_register())
        return false;
    for (const char* name : DISC_NAMES) {
        u32 function = console_platform_lookup(name);
        if (!function || !veneer_add(name, function))
            return false;
    }
    game_reset_files();
    return true;
}

void game_set_frames(u32 frames) {
    framesWanted = frames;
}
void game_set_frames_paced(bool paced) {
    framesPaced = paced;
}
u32 game_frames_run(void) {
    return framesRun;
}

bool game_constructed(u32* object, u32* arg1, u32* arg2) {
    if (object)
        *object = constructedArgs[0];
    if (arg1)
        *arg1 = constructedArgs[1];
    if (arg2)
        *arg2 = constructedArgs[2];
    return constructed;
}

u32 game_define_count(void) {
    return defineCount;
}
const char* game_define(u32 index) {
    return index < defineCount ? defines[index] : nullptr;
}

u32 game_region_count(void) {
    GameRegion scratch[128];
    return game_function_regions(scratch, 128) + game_routine_regions(scratch, 128);
}

GameRegion game_region(u32 index) {
    GameRegion all[128];
    u32 n = game_function_regions(all, 128);
    n += game_routine_regions(all + n, 128 - n);
    return index < n ? all[index] : GameRegion{0, 0};
}
