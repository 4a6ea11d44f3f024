// The game double as the modification meets it: entries that can be hooked inline,
// patch sites whose routines show what the written word does, name interning, and the
// start-up path through the veneers.
#include <gtest/gtest.h>

#include <string>

#include "game/game.h"
#include "harness/boot.h"
#include "machine/memory.h"
#include "machine/ppc_words.h"
#include "machine/veneers.h"

namespace {

std::string trace;

class Game : public ::testing::Test {
  protected:
    void SetUp() override {
        char error[BOOT_ERROR_SIZE];
        ASSERT_TRUE(boot_reset(error, sizeof error)) << error;
        trace.clear();
    }
};

u32 hookCalls;
u32 currentTrampoline;
u32 hookArguments[3];

// An inline hook as Korvane's are: it records the call, then calls the trampoline with
// the arguments it received.
extern "C" u32 testHook(u32 a0, u32 a1, u32 a2) {
    hookCalls++;
    hookArguments[0] = a0;
    hookArguments[1] = a1;
    hookArguments[2] = a2;
    return boot_call(currentTrampoline, a0, a1, a2) + 1;
}

constexpr u32 TRAMPOLINE = MEM_GAME_OBJECTS + 0x10000;

// Hooks the function at `address` as HookFunction does: trampoline first, then the
// branch over the entry's first word.
void hook(u32 address, u32 target) {
    memory_write_code(TRAMPOLINE, memory_read32(address));
    memory_write_code(TRAMPOLINE + 4, ppc_b(TRAMPOLINE + 4, address + 4));
    memory_write_code(address, ppc_b(address, target));
    currentTrampoline = TRAMPOLINE;
}

TEST_F(Game, EntriesAndRoutinesOccupyDisjointGameMemory) {
    u32 n = game_region_count();
    ASSERT_GT(n, game_function_count());
    for (u32 i = 0; i < n; i++) {
        GameRegion a = game_region(i);
        EXPECT_GE(a.start, (u32)MEM_BASE);
        EXPECT_LE(a.start + 4 * a.words, (u32)MEM_GAME_END);
        EXPECT_EQ(a.start % 4, 0u);
        for (u32 j = i + 1; j < n; j++) {
            GameRegion b = game_region(j);
            EXPECT_TRUE(a.start + 4 * a.words <= b.start || b.start + 4 * b.words <= a.start)
                << std::hex << a.start << " overlaps " << b.start;
        }
    }
    u32 hooked = 0, called = 0, whole = 0;
    for (u32 i = 0; i < game_function_count(); i++) {
        const GameFunction* f = game_function(i);
        hooked += f->binding == GAME_HOOK;
        called += f->binding == GAME_CALL;
        whole += f->binding == GAME_REPLACED_WHOLE;
    }
    // 27 hooked rows (SetAddress among them), 13 more call-only rows, 2 replaced whole.
    EXPECT_EQ(hooked, 27u);
    EXPECT_EQ(called, 13u);
    EXPECT_EQ(whole, 2u);
}

// Every entry: the game's callers enter a branch written over its first word, and the
// trampoline [displaced word, branch to entry + 4] still runs the game's code.
TEST_F(Game, EveryEntryCanBeHookedInlineAndReachedThroughItsTrampoline) {
    for (u32 i = 0; i < game_function_count(); i++) {
        const GameFunction* f = game_function(i);
        SCOPED_TRACE(f->name);
        char error[BOOT_ERROR_SIZE];
        ASSERT_TRUE(boot_reset(error, sizeof error)) << error;
        u32 first = memory_read32(f->address);
        EXPECT_FALSE(ppc_is_relative_branch(first)) << "first word depends on its place";
        EXPECT_EQ(first & 0xFFFF0000u, ppc_lis(12, 0)) << std::hex << first;

        // SymbolConstruct's arguments are valid for every other entry too: the second is
        // a text and also a name handle (its first word points at a text), as Localize
        // and SetVenue take it.
        u32 handle = 0;
        static u32 textHandle[2];
        textHandle[0] = (u32)(uintptr_t) "hooked";
        u32 args[3] = {(u32)(uintptr_t)&handle, (u32)(uintptr_t)textHandle, 0};
        u32 gameBefore = game_calls(f->address);
        boot_call(f->address, args[0], args[1], args[2]);
        ASSERT_EQ(game_calls(f->address), gameBefore + 1) << "entry reaches the game's code";

        hook(f->address, (u32)(uintptr_t)&testHook);
        hookCalls = 0;
        u32 direct = boot_call(f->address, args[0], args[1], args[2]);
        EXPECT_EQ(hookCalls, 1u);
        EXPECT_EQ(hookArguments[0], args[0]);
        EXPECT_EQ(hookArguments[1], args[1]);
        EXPECT_EQ(game_calls(f->address), gameBefore + 2) << "trampoline reaches the game";
        EXPECT_EQ(direct, boot_call(TRAMPOLINE, args[0], args[1], args[2]) + 1);
    }
}

// Floating-point arguments pass through an entry and its trampoline untouched
// (SetMusicSpeed takes the speed as its first floating-point argument).
float hookedSpeed;
extern "C" u32 testSpeedHook(u32 object, float speed) {
    hookedSpeed = speed;
    return boot_call_float(currentTrampoline, speed * 2, 0, object) + 1;
}
float gameSpeed;
u32 gameObject;
extern "C" u32 testGameSpeed(u32 object, float speed) {
    gameObject = object;
    gameSpeed = speed;
    return 7;
}

TEST_F(Game, FloatArgumentsPassThroughEntryAndTrampoline) {
    u32 entry = 0x801130D0; // SetMusicSpeed
    ASSERT_STREQ(game_function_at(entry)->name, "SetMusicSpeed");
    // The game's code here is the test's, reached through the entry's own words.
    u32 code = (u32)(uintptr_t)&testGameSpeed;
    memory_write_code(entry, ppc_lis(12, code >> 16));
    memory_write_code(entry + 4, ppc_ori(12, 12, code & 0xFFFF));
    hook(entry, (u32)(uintptr_t)&testSpeedHook);
    EXPECT_EQ(boot_call_float(entry, 1.25f, 0, 0x80920040), 8u);
    EXPECT_EQ(hookedSpeed, 1.25f);
    EXPECT_EQ(gameSpeed, 2.5f);
    EXPECT_EQ(gameObject, 0x80920040u);
}

TEST_F(Game, SymbolConstructStoresOneCopyPerText) {
    u32 entry = 0x80363F60;
    u32 a = 0, b = 0, c = 0;
    u32 namesBefore = game_symbol_count(); // the game's own names
    char text[16];
    strcpy(text, "venue");
    boot_call(entry, (u32)(uintptr_t)&a, (u32)(uintptr_t)text);
    strcpy(text, "venue"); // the same text from another call
    boot_call(entry, (u32)(uintptr_t)&b, (u32)(uintptr_t) "venue");
    boot_call(entry, (u32)(uintptr_t)&c, (u32)(uintptr_t) "venues");
    ASSERT_NE(a, 0u);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_NE(a, (u32)(uintptr_t)text) << "the handle holds the game's own copy";
    strcpy(text, "changed");
    EXPECT_STREQ((const char*)(uintptr_t)a, "venue");
    EXPECT_STREQ((const char*)(uintptr_t)c, "venues");
    EXPECT_EQ(game_symbol_lookup("venue"), a);
    EXPECT_EQ(game_symbol_lookup("never interned"), 0u);
    EXPECT_EQ(game_symbol_count(), namesBefore + 2);
}

u32 handleOf(const char* text) {
    u32 handle = 0;
    boot_call(0x80363F60, (u32)(uintptr_t)&handle, (u32)(uintptr_t)text); // SymbolConstruct
    return handle;
}

// HmxFactoryFuncAt: one slot per name, created on first use; what a module stores there
// is the game's handler for that name.
TEST_F(Game, ScriptFunctionTableKeepsOneSlotPerName) {
    const u32 table = 0x8091A528, entry = 0x8031B2F8;
    u32 a = handleOf("krvn_set_venue"), b = handleOf("krvn_set_venue"), c = handleOf("x");
    u32 slotA = boot_call(entry, table, (u32)(uintptr_t)&a);
    ASSERT_NE(slotA, 0u);
    EXPECT_EQ(memory_read32(slotA), 0u) << "a new slot holds no handler";
    EXPECT_EQ(boot_call(entry, table, (u32)(uintptr_t)&b), slotA);
    u32 slotC = boot_call(entry, table, (u32)(uintptr_t)&c);
    EXPECT_NE(slotC, slotA);
    *(u32*)(uintptr_t)slotA = 0x80A01234;
    EXPECT_EQ(game_script_handler("krvn_set_venue"), 0x80A01234u);
    EXPECT_EQ(game_script_handler("x"), 0u);
    EXPECT_EQ(game_script_handler("never"), 0u);
}

// ModifierActive: never null, the same record for the same name; byte 4 is the switch.
TEST_F(Game, ModifierRecordsAreStableAndSwitchable) {
    const u32 manager = 0x808FDA68, entry = 0x8022C830;
    u32 mirror = handleOf("mod_mirror"), bass = handleOf("mod_double_bass");
    u32 record = boot_call(entry, manager, (u32)(uintptr_t)&mirror, 0);
    ASSERT_NE(record, 0u);
    EXPECT_EQ(((const u8*)(uintptr_t)record)[4], 0) << "off until switched on";
    EXPECT_EQ(boot_call(entry, manager, (u32)(uintptr_t)&mirror, 0), record);
    u32 other = boot_call(entry, manager, (u32)(uintptr_t)&bass, 0);
    EXPECT_NE(other, record);
    ASSERT_TRUE(game_set_modifier("mod_mirror", true));
    EXPECT_NE(((const u8*)(uintptr_t)record)[4], 0);
    EXPECT_EQ(((const u8*)(uintptr_t)other)[4], 0);
}

TEST_F(Game, RandomIntStaysInItsRangeAndNodesEvaluateToThemselves) {
    struct Row {
        s32 low, high;
    } rows[] = {{0, 1}, {0, 6}, {-3, 3}, {10, 12}, {5, 5}, {7, 2}};
    for (const Row& r : rows) {
        for (int i = 0; i < 50; i++) {
            s32 v = (s32)boot_call(0x802DDD60, (u32)r.low, (u32)r.high);
            if (r.high > r.low) {
                EXPECT_GE(v, r.low);
                EXPECT_LT(v, r.high);
            } else {
                EXPECT_EQ(v, r.low) << "an empty range gives its low end";
            }
        }
    }
    u32 node[2] = {5, 6};
    EXPECT_EQ(boot_call(0x80322E9C, (u32)(uintptr_t)node), (u32)(uintptr_t)node);
}

// The image patches of start-up and the clothing patches, with the words Korvane
// writes: each routine's result changes exactly when its word is written.
TEST_F(Game, PatchSiteRoutinesShowWhetherTheWordWasWritten) {
    struct Row {
        u32 site;
        u32 word;
        u32 before;
        u32 after;
    } rows[] = {
        {0x8030CE7C, 0x4E800020, 2, 1}, {0x80242AB4, 0x4E800020, 2, 1},
        {0x8024A4E8, 0x42800140, 0, 1}, {0x801CEDAC, 0x38601F40, 100, 8000},
        {0x801D2148, 0x38600000, 1, 0}, {0x8000E2F0, 0x60000000, 1, 0},
        {0x8000E40C, 0x60000000, 1, 0}, {0x8000E41C, 0x60000000, 1, 0},
        {0x807E94A0, 0x60000000, 1, 0}, {0x80188194, 0x60000000, 1, 0},
        {0x80018A78, 0x486D3670, 0, 1}, {0x80227E34, 0x38600001, 0, 1},
        {0x801FD9C4, 0x38600001, 0, 1}, {0x801FD9A8, 0x38600001, 0, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << r.site);
        u32 routine = game_site_routine(r.site);
        ASSERT_NE(routine, 0u);
        EXPECT_EQ(boot_call(routine), r.before);
        memory_write_code(r.site, r.word);
        EXPECT_EQ(boot_call(routine), r.after);
    }
}

TEST_F(Game, ClothingRoutineReturnsOneOnceBothWordsAreWritten) {
    ASSERT_EQ(game_site_routine(0x802607C0), (u32)GAME_CLOTHING_ROUTINE);
    ASSERT_EQ(game_site_routine(0x802607BC), (u32)GAME_CLOTHING_ROUTINE);
    EXPECT_EQ(boot_call(GAME_CLOTHING_ROUTINE), 0u);
    memory_write_code(0x802607C0, 0x4E800020);
    EXPECT_EQ(boot_call(GAME_CLOTHING_ROUTINE), 0u);
    memory_write_code(0x802607BC, 0x38600001);
    EXPECT_EQ(boot_call(GAME_CLOTHING_ROUTINE), 1u);
}

extern "C" u32 testSymbolsEnd(void) {
    trace += 'S';
    return 0;
}
extern "C" u32 testDtaFunctions(void) {
    trace += 'T';
    return 0;
}
u32 defineCalls;
extern "C" const char* testDefines(void) {
    trace += 'D';
    const char* names[] = {"KRVN", "KRVN_EMULATOR"};
    return defineCalls < 2 ? names[defineCalls++] : nullptr;
}
extern "C" u32 testFrame(void) {
    trace += 'F';
    return 0;
}

// The start-up path as the modification's words see it: the symbol set-up ends in the
// branch at its last word, the constructor's game code runs the script-function set-up
// and the defines loop, then each main-loop frame passes its call point.
TEST_F(Game, StartUpPathRunsThroughTheDirectWordSites) {
    const u32 sites[] = {GAME_SYMBOL_SETUP_END, GAME_DTA_FUNCTIONS_END, GAME_DEFINES_SITE,
                         GAME_MAIN_LOOP_SITE};
    for (u32 s : sites)
        EXPECT_NE(game_site_routine(s), 0u) << std::hex << s;
    boot_start(2);
    EXPECT_EQ(trace, "") << "nothing is patched yet";
    EXPECT_EQ(game_frames_run(), 2u);
    EXPECT_EQ(game_define_count(), 0u);

    ASSERT_TRUE(boot_reset(nullptr, 0));
    memory_write_code(GAME_SYMBOL_SETUP_END,
                      ppc_b(GAME_SYMBOL_SETUP_END, (u32)(uintptr_t)&testSymbolsEnd));
    memory_write_code(GAME_DTA_FUNCTIONS_END,
                      ppc_b(GAME_DTA_FUNCTIONS_END, (u32)(uintptr_t)&testDtaFunctions));
    memory_write_code(GAME_DEFINES_SITE, ppc_bl(GAME_DEFINES_SITE, (u32)(uintptr_t)&testDefines));
    memory_write_code(GAME_MAIN_LOOP_SITE, ppc_bl(GAME_MAIN_LOOP_SITE, (u32)(uintptr_t)&testFrame));
    defineCalls = 0;
    boot_start(3);
    EXPECT_EQ(trace, "STDDDFFF");
    ASSERT_EQ(game_define_count(), 2u);
    EXPECT_STREQ(game_define(0), "KRVN");
    EXPECT_STREQ(game_define(1), "KRVN_EMULATOR");
    EXPECT_EQ(game_frames_run(), 3u);
    u32 object, arg1, arg2;
    ASSERT_TRUE(game_constructed(&object, &arg1, &arg2));
    EXPECT_EQ(object, (u32)GAME_APP_OBJECT);
    EXPECT_EQ(arg1, (u32)GAME_APP_ARG1);
    EXPECT_EQ(arg2, (u32)GAME_APP_ARG2);
}

// The start-up reaches AppConstructor, and the game's file code the disc functions,
// through their veneers: a branch over the veneer's first word takes every call.
u32 constructorArgs[3];
extern "C" u32 testConstructor(u32 object, u32 a1, u32 a2) {
    constructorArgs[0] = object;
    constructorArgs[1] = a1;
    constructorArgs[2] = a2;
    return object;
}
extern "C" BOOL testOpen(const char* path, DVDFileInfo* info) {
    trace += std::string("open ") + path + ";";
    info->length = 5;
    return 1;
}
extern "C" s32 testRead(DVDFileInfo*, void* buffer, s32 length, s32 offset, s32) {
    trace += "read " + std::to_string(length) + " at " + std::to_string(offset) + ";";
    memcpy(buffer, "hello", 5);
    return 5;
}
extern "C" BOOL testClose(DVDFileInfo*) {
    trace += "close;";
    return 1;
}

void redirect(const char* name, const void* function) {
    u32 v = veneer_address(name);
    ASSERT_NE(v, 0u) << name;
    memory_write_code(v, ppc_b(v, (u32)(uintptr_t)function));
}

TEST_F(Game, StartUpAndFileCodeCallThroughTheVeneers) {
    redirect("AppConstructor", (const void*)&testConstructor);
    boot_start(0);
    EXPECT_FALSE(game_constructed(nullptr, nullptr, nullptr)) << "the game's own was bypassed";
    EXPECT_EQ(constructorArgs[0], (u32)GAME_APP_OBJECT);
    EXPECT_EQ(constructorArgs[1], (u32)GAME_APP_ARG1);
    EXPECT_EQ(constructorArgs[2], (u32)GAME_APP_ARG2);

    char buffer[16] = {};
    EXPECT_EQ(game_read_file("/songs/a.mid", buffer, sizeof buffer), -1)
        << "no disc file without a disc";
    redirect("DVDOpen", (const void*)&testOpen);
    redirect("DVDReadPrio", (const void*)&testRead);
    redirect("DVDClose", (const void*)&testClose);
    EXPECT_EQ(game_read_file("/songs/a.mid", buffer, sizeof buffer), 5);
    EXPECT_STREQ(buffer, "hello");
    EXPECT_EQ(trace, "open /songs/a.mid;read 5 at 0;close;");
}

} // namespace
