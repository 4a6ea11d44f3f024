// The real Korvane.mod booted by the console double under qemu-ppc: the words its
// start-up writes into the game and its stubs, the image patches as the game's routines
// see them, the start-up log, and the configuration parsed by the module's own parser.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "console/printf.h"
#include "game/game.h"
#include "harness/boot.h"
#include "harness/loader.h"
#include "korvane/config/launcher.h"
#include "korvane/core/branch.h"
#include "korvane/core/game.h"
#include "tests/korvane/config_cases.h"
#include "tests/support/booted.h"

namespace {

// A fresh console with the four module files loaded; a launcher text when not null.
void loadModules(const char* launcherText) {
    // Assertions that return early need a void function, which is why this helper and startGame
    // return nothing. A failure here leaves the helper, not the test that called it.
    char error[BOOT_ERROR_SIZE];
    ASSERT_TRUE(boot_reset(error, sizeof error)) << error;
    ASSERT_TRUE(boot_load_modules(KRVN_MODULE_DIR, error, sizeof error)) << error;
    // Null and "" are different cases: null hands over nothing, while "" hands over a text of
    // length 0 and so takes the launcher route.
    if (launcherText) {
        ASSERT_TRUE(
            boot_hand_launcher_text(launcherText, strlen(launcherText), error, sizeof error))
            << error;
    }
    console_printf_set_echo(false);
    // Emptying the log last means that korvaneLines later sees what start-up printed and nothing
    // from loading the modules.
    console_printf_clear();
}

// Runs the start-up that binds stubs, places hooks and applies patches. Anything a test wants to
// know about the words before that has to be read between loadModules and this call. The three
// arguments show that the game's constructor still receives its own values.
void startGame() {
    boot_start(0);
    u32 object = 0, arg1 = 0, arg2 = 0;
    ASSERT_TRUE(game_constructed(&object, &arg1, &arg2)) << "the game's AppConstructor never ran";
    EXPECT_EQ(object, (u32)GAME_APP_OBJECT);
    EXPECT_EQ(arg1, (u32)GAME_APP_ARG1);
    EXPECT_EQ(arg2, (u32)GAME_APP_ARG2);
}

// The module's own lines of the log, in order.
std::vector<std::string> korvaneLines() {
    // Cuts the log at newlines and keeps each newline in its line, so a message that lost its line
    // end would not match the expected text.
    std::vector<std::string> lines;
    const char* log = console_printf_log();
    for (const char* at = log; *at;) {
        const char* end = strchr(at, '\n');
        std::string line = end ? std::string(at, end + 1) : std::string(at);
        // With a start position of 0, rfind can match at the beginning of the line alone, so the
        // tag in the middle of a line does not count.
        if (line.rfind("[KRVN:MSG] ", 0) == 0)
            lines.push_back(line);
        // An unterminated last line moves at onto the closing NUL, which ends the loop.
        at = end ? end + 1 : at + line.size();
    }
    return lines;
}

// Refers to the record where it lies in the loaded module, not to a copy: read it after startGame
// to see the parsed values. The symbol's address works as a pointer because module and test share
// one 32-bit address space.
const ConfigRecord& moduleConfig() {
    return *(const ConfigRecord*)(uintptr_t)KorvaneSymbol("config");
}

// These texts are compared whole, line end included, so a changed message or version in the module
// needs the same change here.
const char* const kBanner = "[KRVN:MSG] Loaded! Version 0.7 (master-106c429)\n";
const char* const kFunctions = "[KRVN:MSG] Functions initialized!\n";
const char* const kPatches = "[KRVN:MSG] Patches applied!\n";
const char* const kHooks = "[KRVN:MSG] Hooks applied!\n";
// Lines of the game's own constructor: its script-function set-up and modifier manager.
const char* const kDtaFunctions = "[KRVN:MSG] Added DTA functions!\n";
const char* const kModifiers = "[KRVN:MSG] Adding custom modifiers...\n";
const char* const kFromLauncher = "[KRVN:MSG] Loading config from launcher...\n";
const char* const kLoaded = "[KRVN:MSG] Successfully loaded config!\n";
const char* const kStarting = "[KRVN:MSG] Starting Rock Band 3...\n";

// The start-up log with a launcher text: the text is loaded twice.
std::vector<std::string> launcherLog() {
    // The pair kFromLauncher and kLoaded stands in the list once for each load. Both loads come
    // after the hooks and before the game starts, and the last two lines come from the game's
    // constructor.
    return {kBanner,       kFunctions, kPatches,  kHooks,        kFromLauncher, kLoaded,
            kFromLauncher, kLoaded,    kStarting, kDtaFunctions, kModifiers};
}

// Pairs the module's symbol for a stub with the game function that the stub must branch to after
// start-up.
struct GameAddress {
    const char* stub;
    u32 address;
};

// The call-only bindings, in binding order.
const GameAddress kCallOnly[] = {
    {"GetSongIDFromShortname", 0x801D0B44},
    {"SomeVectorPushBackMaybe", 0x802484A8},
    {"PrepareSomeVectorMaybe", 0x80247C58},
    {"GetSongShortname", 0x80224EDC},
    {"ModifierActive", 0x8022C830},
    {"DataNodeEvaluate", 0x80322E9C},
    {"HmxFactoryFuncAt", 0x8031B2F8},
    {"GetBandUserFromSlot", 0x8010021C},
    {"ExecuteDTA", 0x802CF7E0},
    {"BandLabelSetDisplayText", 0x803B1858},
    {"SymbolConstruct", 0x80363F60},
    {"RandomInt", 0x802DDD60},
    {"SetAddress", 0x8001BF74},
    {"GetMetadata", 0x80515510},
};

// A patch replaces one instruction: site is its address in the game, word the value expected there
// after start-up.
struct Patch {
    u32 site;
    u32 word;
};

// The words are compared literally, and the routine around each site must also return something
// else than before. A new row therefore needs a site for which game_site_routine knows a routine.
const Patch kUnconditional[] = {
    {0x8030CE7C, 0x4E800020}, {0x80242AB4, 0x4E800020}, {0x8024A4E8, 0x42800140},
    {0x801CEDAC, 0x38601F40}, {0x801D2148, 0x38600000}, {0x8000E2F0, 0x60000000},
    {0x8000E40C, 0x60000000}, {0x8000E41C, 0x60000000}, {0x807E94A0, 0x60000000},
    {0x80188194, 0x60000000}, {0x80018A78, 0x486D3670},
};

// Kept apart from the table above because these words depend on UnlockClothing. The first two rows
// are neighbouring words, 0x802607BC and 0x802607C0.
const Patch kClothing[] = {
    {0x802607C0, 0x4E800020}, {0x802607BC, 0x38600001}, {0x80227E34, 0x38600001},
    {0x801FD9C4, 0x38600001}, {0x801FD9A8, 0x38600001},
};

// What the game's routine around each site returns, and the word at the site.
struct SiteState {
    // Holding both lets a test tell that the word was written and that running the code around it
    // gives a different answer.
    u32 word;
    u32 result;
};

// Runs the routine around each site as well as reading its word. The array's length is deduced, so
// either table can be passed, and entry i of the result belongs to row i of the table.
template <size_t N> std::vector<SiteState> siteStates(const Patch (&patches)[N]) {
    std::vector<SiteState> states;
    for (const Patch& p : patches) {
        u32 routine = game_site_routine(p.site);
        EXPECT_NE(routine, 0u) << std::hex << p.site;
        // An unknown routine is reported but not called, and an entry is still added. Without it
        // the before and after lists would no longer line up by index.
        states.push_back({Word(p.site), routine ? boot_call(routine) : 0});
    }
    return states;
}

// Comparing the whole list catches a line that is absent, doubled or out of order. The
// configuration is then expected to be exactly what DefaultRecord fills in.
TEST(KorvaneStartup, LogWithoutLauncherOrCard) {
    loadModules(nullptr);
    startGame();
    // Without a launcher text and without a card: the message for a missing card.
    std::vector<std::string> expected = {kBanner,
                                         kFunctions,
                                         kPatches,
                                         kHooks,
                                         "[KRVN:MSG] No drives mounted, using default config.\n",
                                         kStarting,
                                         kDtaFunctions,
                                         kModifiers};
    EXPECT_EQ(korvaneLines(), expected);
    ConfigRecord defaults;
    DefaultRecord(&defaults);
    EXPECT_EQ(AllValues(moduleConfig()), AllValues(defaults));
    // The comparison of values above gives a readable failure; this one covers each byte of the
    // record, padding included.
    EXPECT_EQ(memcmp(&moduleConfig(), &defaults, sizeof defaults), 0);
}

// Start-up is left out on purpose, since binding overwrites the placeholders. A stub is two words:
// the first carries its number n in the low bits, so RandomInt with number 12 holds 0x3960000C,
// and the second returns.
TEST(KorvaneStartup, StubsArePlaceholdersUntilBound) {
    loadModules(nullptr);
    std::vector<u32> seen;
// Expanded once for each stub in KRVN_GAME_STUBS, with #name giving the symbol to look up. The
// distance to each earlier stub must be at least 8 bytes, the size of two words, so that binding
// one cannot overwrite another. Subtracting the smaller address from the larger keeps the unsigned
// difference from wrapping.
#define KRVN_CHECK_STUB(name, n)                                                                   \
    {                                                                                              \
        u32 stub = KorvaneSymbol(#name);                                                           \
        EXPECT_EQ(Word(stub), 0x39600000u | n) << #name; /* li r11,n */                            \
        EXPECT_EQ(Word(stub + 4), 0x4E800020u) << #name; /* blr */                                 \
        for (u32 other : seen)                                                                     \
            EXPECT_GE(stub > other ? stub - other : other - stub, 8u) << #name;                    \
        seen.push_back(stub);                                                                      \
    }
    KRVN_GAME_STUBS(KRVN_CHECK_STUB)
#undef KRVN_CHECK_STUB
    EXPECT_EQ(seen.size(), (size_t)GAME_STUB_COUNT);
}

// Binding a call-only stub replaces its first word with a branch to the game and leaves the blr
// behind it. The branch does not link, so the game's function returns straight to whoever called
// the stub.
TEST(KorvaneStartup, CallOnlyStubsBranchToTheGame) {
    loadModules(nullptr);
    startGame();
    for (const GameAddress& g : kCallOnly) {
        if (strcmp(g.stub, "SetAddress") == 0)
            continue; // hooked afterwards: its final form is the trampoline
        u32 stub = KorvaneSymbol(g.stub);
        // The word is checked in both directions: encoded from the two addresses, then decoded
        // back to the target. A displacement that did not fit the branch would fail the second
        // check.
        EXPECT_EQ(Word(stub), BranchWord(stub, g.address, false)) << g.stub;
        EXPECT_EQ(BranchTarget(stub, Word(stub)), g.address) << g.stub;
        EXPECT_EQ(Word(stub + 4), 0x4E800020u) << g.stub << ": word 1 stays";
    }
    // Calling a stub runs the game's function: SymbolConstruct interns the name and
    // stores the game's copy into the handle.
    static u32 handle;
    // Cleared first, so that a value found afterwards must have been written by the call.
    handle = 0;
    u32 calls = game_calls(0x80363F60);
    boot_call(KorvaneSymbol("SymbolConstruct"), (u32)(uintptr_t)&handle,
              (u32)(uintptr_t) "krvn_stub_call");
    // The counter proves that the stub reached the game's function, and the lookup that the handle
    // holds the same interned copy the game would find.
    EXPECT_EQ(game_calls(0x80363F60), calls + 1);
    EXPECT_NE(handle, 0u);
    EXPECT_EQ(handle, game_symbol_lookup("krvn_stub_call"));
    // RandomInt through its stub: from low up to but excluding high.
    u32 randomCalls = game_calls(0x802DDD60);
    // The range from 3 to 4 holds one value, which makes the result predictable.
    EXPECT_EQ(boot_call(KorvaneSymbol("RandomInt"), 3, 4), 3u);
    for (int i = 0; i < 20; i++)
        EXPECT_LT((s32)boot_call(KorvaneSymbol("RandomInt"), 0, 5), 5);
    // One call with the fixed answer and 20 in the loop make 21.
    EXPECT_EQ(game_calls(0x802DDD60), randomCalls + 21);
}

// EntryPointSetup is called alone first, to show that it binds SymbolConstruct and leaves
// RandomInt a placeholder. The full start-up then binds again; the word depends on the two
// addresses alone, so the second binding must leave it the same.
TEST(KorvaneStartup, SymbolConstructIsBoundBeforeTheGameStartsAndAgainLater) {
    loadModules(nullptr);
    u32 stub = KorvaneSymbol("SymbolConstruct");
    u32 expected = BranchWord(stub, 0x80363F60, false);
    // The entry point's own binding: this stub only.
    boot_call(KorvaneSymbol("EntryPointSetup"));
    EXPECT_EQ(Word(stub), expected);
    EXPECT_EQ(Word(KorvaneSymbol("RandomInt")), 0x39600000u | 12) << "still a placeholder";
    startGame();
    EXPECT_EQ(Word(stub), expected);
}

// A hook involves three places: the game's entry branches to the hook, the stub keeps the
// displaced first word, and the stub's second word branches to the rest of the game function at
// game + 4. Calling the stub therefore still runs the original.
TEST(KorvaneStartup, DataReadFileIsHookedThroughItsTrampoline) {
    loadModules(nullptr);
    const u32 game = 0x80319BDC;
    // Read before start-up, because the hook's branch then takes this word's place.
    const u32 firstWord = Word(game);
    startGame();
    u32 stub = KorvaneSymbol("DataReadFile");
    u32 hook = KorvaneSymbol("DataReadFileHook");
    EXPECT_EQ(Word(stub), firstWord) << "the game function's former first word";
    EXPECT_EQ(Word(stub + 4), BranchWord(stub + 4, game + 4, false));
    EXPECT_EQ(BranchTarget(stub + 4, Word(stub + 4)), game + 4);
    EXPECT_EQ(Word(game), BranchWord(game, hook, false));
    EXPECT_EQ(BranchTarget(game, Word(game)), hook);
    // The two branches point in opposite directions: one displacement is negative.
    bool stubBackward = (Word(stub + 4) & 0x02000000) != 0;
    // Bit 0x02000000 is the sign of a branch's 26-bit displacement. If the module lies above the
    // game, the stub branches down with the bit set and the game's entry branches up with it
    // clear; if it lies below, the two change places.
    bool gameBackward = (Word(game) & 0x02000000) != 0;
    EXPECT_NE(stubBackward, gameBackward);
    EXPECT_EQ(stubBackward, stub > game);

    // The trampoline runs the game function unchanged, and so does the game's own entry
    // through the hook.
    static const char path[] = "config/rb3.dta";
    // Two routes to the same function: the stub directly, and the game's entry by way of the hook.
    // Each must raise the count by exactly one, so a hook that skipped the original or ran it
    // twice would fail, and both must give the same result.
    u32 calls = game_calls(game);
    u32 direct = boot_call(stub, (u32)(uintptr_t)path, 1);
    EXPECT_EQ(game_calls(game), calls + 1);
    u32 hooked = boot_call(game, (u32)(uintptr_t)path, 1);
    EXPECT_EQ(game_calls(game), calls + 2);
    EXPECT_EQ(hooked, direct);
}

// After start-up every hook and direct word of the game's binding table is in place, in
// the table's order of game functions: the entry branches to its hook and the stub is the
// trampoline of the displaced first word.
TEST(KorvaneStartup, EveryHookAndDirectWordIsInPlace) {
    // The hook's symbol is not listed, because it is formed from the function's name: Localize is
    // served by LocalizeHook.
    struct Hook {
        const char* function;
        u32 address;
    };
    const Hook hooks[] = {
        {"Localize", 0x803506F4},
        {"WillBeNoStrum", 0x80463010},
        {"AddGameGem", 0x80463198},
        {"SetSongAndArtistName", 0x801B68A8},
        {"SetVenue", 0x802282DC},
        {"ModifierManagerConstructor", 0x8022C1B4},
        {"NewFile", 0x802F9ED0},
        {"SetMusicSpeed", 0x801130D0},
        {"UpdateTrackSpeed", 0x80441EE0},
        {"SetAddress", 0x8001BF74},
        {"GetWidgetByName", 0x800D59B0},
        {"GetSlotColor", 0x800E42A4},
        {"SetSystemLanguage", 0x8030F308},
        {"DataReadFile", 0x80319BDC},
        {"GameConstruct", 0x80110F20},
        {"GameDestruct", 0x80111614},
        {"GetSymbolByGameOrigin", 0x8027DD3C},
        {"GetGameOriginBySymbol", 0x8027DC58},
        {"PropAnimSetFrame", 0x80632790},
        {"SymbolPreInit", 0x80364C74},
        {"InitSongMetadata", 0x805147A4},
        {"UpdatePresence", 0x801879D4},
        {"SongParserPitchToSlot", 0x8048E298},
        {"DataSet", 0x8031B86C},
        {"DataSetElem", 0x8031E9A0},
        {"DataOnElem", 0x8031DC40},
        {"StartDNSLookup", 0x8030C3A0},
    };
    // Here one word in the game is replaced by a branch to target and no trampoline is made. With
    // link set the branch is a call that returns to the next instruction.
    struct Direct {
        u32 address;
        const char* target;
        bool link;
    };
    const Direct words[] = {
        {0x8030F280, "IsSupportedLanguageHook", false},
        {0x8030E418, "DefinesHook", true},
        {0x8000F740, "KRVN_RunLoop", true},
        {0x80321B7C, "AddDTAFunctions", false},
        {0x802478A8, "BuildInstrumentSelectionList", false},
        {0x8037A3D4, "InitGlobalSymbols", false},
    };
    loadModules(nullptr);
    // Saved before start-up in the order of hooks; entry i is later expected in the stub of
    // hooks[i].
    std::vector<u32> firstWords;
    for (const Hook& h : hooks)
        firstWords.push_back(Word(h.address));
    startGame();
    for (size_t i = 0; i < sizeof hooks / sizeof hooks[0]; i++) {
        const Hook& h = hooks[i];
        SCOPED_TRACE(h.function);
        const u32 stub = KorvaneSymbol(h.function);
        const u32 hook = KorvaneSymbol((std::string(h.function) + "Hook").c_str());
        // Stops before a symbol that was not found is used as an address to read from.
        ASSERT_NE(stub, 0u);
        ASSERT_NE(hook, 0u);
        EXPECT_EQ(Word(h.address), BranchWord(h.address, hook, false));
        EXPECT_EQ(Word(stub), firstWords[i]);
        EXPECT_EQ(Word(stub + 4), BranchWord(stub + 4, h.address + 4, false));
    }
    for (const Direct& d : words) {
        SCOPED_TRACE(d.target);
        const u32 target = KorvaneSymbol(d.target);
        ASSERT_NE(target, 0u);
        EXPECT_EQ(Word(d.address), BranchWord(d.address, target, d.link));
    }
}

// The before lists have to be taken between loading and start-up. Checking results besides words
// shows that the new instruction is the one being run, and the clothing sites serve as the control
// that stays unchanged.
TEST(KorvaneStartup, UnconditionalPatches) {
    loadModules(nullptr);
    std::vector<SiteState> before = siteStates(kUnconditional);
    std::vector<SiteState> clothingBefore = siteStates(kClothing);
    startGame();
    std::vector<SiteState> after = siteStates(kUnconditional);
    for (size_t i = 0; i < after.size(); i++) {
        EXPECT_EQ(after[i].word, kUnconditional[i].word) << std::hex << kUnconditional[i].site;
        EXPECT_NE(after[i].result, before[i].result)
            << std::hex << kUnconditional[i].site << ": the routine behaves as patched";
    }
    // No clothing patch without UnlockClothing.
    std::vector<SiteState> clothing = siteStates(kClothing);
    for (size_t i = 0; i < clothing.size(); i++) {
        EXPECT_EQ(clothing[i].word, clothingBefore[i].word) << std::hex << kClothing[i].site;
        EXPECT_EQ(clothing[i].result, clothingBefore[i].result);
    }
    EXPECT_EQ(boot_call(GAME_CLOTHING_ROUTINE), 0u);
}

// "1" and "True" turn the setting on; "yes" counts as off, the same as "0".
TEST(KorvaneStartup, ClothingPatchesOnlyWithUnlockClothingOne) {
    const struct {
        const char* text;
        bool patched;
    } cases[] = {
        {"[General]\nUnlockClothing = 1\n", true},
        {"[General]\nUnlockClothing = True\n", true},
        {"[General]\nUnlockClothing = yes\n", false},
        {"[General]\nUnlockClothing = 0\n", false},
    };
    for (const auto& c : cases) {
        // Each case loads a fresh console, otherwise the words patched by the first case would
        // still be there for the later ones.
        loadModules(c.text);
        std::vector<SiteState> before = siteStates(kClothing);
        startGame();
        std::vector<SiteState> after = siteStates(kClothing);
        for (size_t i = 0; i < after.size(); i++)
            EXPECT_EQ(after[i].word, c.patched ? kClothing[i].word : before[i].word)
                << c.text << std::hex << kClothing[i].site;
        EXPECT_EQ(boot_call(GAME_CLOTHING_ROUTINE), c.patched ? 1u : 0u) << c.text;
        // These routines answer 1 when patched and 0 otherwise, so the effect is seen by calling
        // them, not just by reading the words.
        for (u32 site : {0x80227E34u, 0x801FD9C4u, 0x801FD9A8u})
            EXPECT_EQ(boot_call(game_site_routine(site)), c.patched ? 1u : 0u) << c.text;
    }
}

// The second load must not disturb the first one's result. One key from [General] and one from
// [Wii] show that both sections are read.
TEST(KorvaneStartup, LauncherTextIsParsedTwice) {
    loadModules("[General]\nSongSpeedMultiplier = 1.25\n[Wii]\nLegacySDMode = true\n");
    startGame();
    EXPECT_EQ(korvaneLines(), launcherLog());
    EXPECT_EQ(Value(moduleConfig(), "SongSpeedMultiplier"), "1.25");
    EXPECT_EQ(Value(moduleConfig(), "LegacySDMode"), "1");
}

// The log names the launcher as the source even though the text is empty, unlike the run with no
// text, which reports that no drive is mounted.
TEST(KorvaneStartup, EmptyLauncherTextKeepsTheDefaults) {
    loadModules("");
    startGame();
    EXPECT_EQ(korvaneLines(), launcherLog());
    ConfigRecord defaults;
    DefaultRecord(&defaults);
    EXPECT_EQ(memcmp(&moduleConfig(), &defaults, sizeof defaults), 0);
}

// A new console for each case keeps a setting from the case before out of the record.
// RuleMismatches gives an empty string when the record agrees with the case, and its text
// otherwise appears in the failure.
TEST(KorvaneStartup, EachKeyFollowsItsRuleInTheModule) {
    for (const ConfigRuleCase& c : ConfigRuleCases()) {
        loadModules(c.text);
        startGame();
        EXPECT_EQ(RuleMismatches(moduleConfig(), c), "") << c.text;
    }
}

TEST(KorvaneStartup, LauncherTextFillingTheWholeBuffer) {
    // No NUL in the 4096 bytes: the module still reads exactly those bytes.
    loadModules("");
    // The last setting ends on the very last byte, so reading one byte too few would lose its
    // value.
    const std::string last = "\n[Wii]\nLegacySDMode=1";
    std::string full = "[Wii]\nNASServer = host\n";
    // This text is 21 bytes long, so the rest is filled up to 4096 - 21 = 4075 with semicolons,
    // which form one long comment line between the two settings.
    full.resize(KRVN_LAUNCHER_CONFIG_SIZE - last.size(), ';');
    full += last;
    // Written straight into the module's buffer after the empty text was handed over, and before
    // start-up, which parses it.
    memcpy((void*)(uintptr_t)KorvaneSymbol("KRVN_Launcher_Config"), full.data(), full.size());
    startGame();
    EXPECT_EQ(Value(moduleConfig(), "NASServer"), "\"host\"");
    EXPECT_EQ(Value(moduleConfig(), "LegacySDMode"), "1");
}

} // namespace
