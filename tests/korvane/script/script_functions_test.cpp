// Korvane's script functions, defines, interned names and argument guards, through the
// real Korvane.mod: the game's interpreter calls them through its function table.
#include <gtest/gtest.h>

#include "game/game.h"
#include "harness/boot.h"
#include "harness/loader.h"
#include "korvane/config/config.h"
#include "korvane/core/branch.h"
#include "tests/support/booted.h"

namespace {

// Boots the real module for each test and calls its script functions through the game double's
// interpreter, then checks the returned node, the log and the data a handler may change. The
// helpers build argument nodes and compare integer results; the Script fixture starts each test
// with a cleared log. The Arguments fixture adds a known starting state and a snapshot of the
// effects, so calls with too few or too many arguments can be compared. Later tests check the
// patched branch words, the defines, the interned names and the guards in front of the game's own
// set, set_elem and on_elem.
GameNode intNode(s32 v) {
    return game_node_int(v);
}
GameNode floatNode(float v) {
    return game_node_float(v);
}
GameNode strNode(const char* text) {
    return game_node_string(text);
}

// The value word is unsigned, so it is compared as signed: a result of -1 is held as 0xFFFFFFFF.
void expectInt(GameNode r, s32 value) {
    EXPECT_EQ(r.type, (u32)GAME_NODE_INT);
    EXPECT_EQ((s32)r.value, value);
}

class Script : public ::testing::Test {
  protected:
    void SetUp() override {
        // ASSERT ends the set-up on a failed boot, so no test body runs against a half-loaded
        // module.
        ASSERT_TRUE(BootKorvane(nullptr));
        ClearLog();
    }
};

// print_debug: the evaluated argument, by its kind; a variable and a nested call print
// their values, not themselves.
TEST_F(Script, PrintDebugPrintsTheEvaluatedArgumentByKind) {
    // An empty array is enough here, since the expected line prints the array's address and not
    // its elements.
    GameNode array = game_node_array(game_script_array(nullptr, 0));
    GameNode variable = game_node_variable("v");
    GameNode seven = intNode(7);
    // The temporary vector lives until the end of the full expression, so its data stays valid for
    // the call. The node seven is both the value assigned and the place for the result.
    game_script_call("set", std::vector<GameNode>{variable, seven}.data(), 2, &seven);
    struct Row {
        GameNode arg;
        std::string line;
    } rows[] = {
        {intNode(3), "[KRVN:MSG] print_debug: 3\n"},
        {intNode(-12), "[KRVN:MSG] print_debug: -12\n"},
        {floatNode(1.5f), "[KRVN:MSG] print_debug: 1.500000\n"},
        {strNode("hello"), "[KRVN:MSG] print_debug: hello\n"},
        {strNode(nullptr), "[KRVN:MSG] print_debug: (null)\n"},
        {array, Format("[KRVN:MSG] print_debug: %p\n", (void*)(uintptr_t)array.value)},
        {variable, "[KRVN:MSG] print_debug: 7\n"},
        {game_node_call("krvn_relaunch_game", nullptr, 0), "[KRVN:MSG] print_debug: -1\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.line);
        ClearLog();
        // The result is 1 for each kind of argument, so the log line alone tells the rows apart.
        expectInt(Call("print_debug", {r.arg}), 1);
        EXPECT_EQ(LogLines(), std::vector<std::string>{r.line});
    }
}

TEST_F(Script, SpeedFunctionsStoreNumbersAndResetOnOtherKinds) {
    struct Function {
        const char* set;
        const char* get;
        // A pointer to the member lets one loop check either multiplier through the same code.
        float ConfigRecord::*field;
    } functions[] = {
        {"krvn_change_music_speed", "krvn_get_music_speed", &ConfigRecord::SongSpeedMultiplier},
        {"krvn_change_track_speed", "krvn_get_track_speed", &ConfigRecord::TrackSpeedMultiplier},
    };
    // Integers are converted and negative ones are kept: -3 is stored as -3.0 with no message. A
    // string (type 18) or an array (type 16) stores 1.0 and logs its type number.
    struct Row {
        GameNode arg;
        float stored;
        int badType; // -1: no message
    } rows[] = {
        {intNode(2), 2.0f, -1},      {intNode(-3), -3.0f, -1},       {floatNode(0.75f), 0.75f, -1},
        {strNode("fast"), 1.0f, 18}, {game_node_array(0), 1.0f, 16},
    };
    for (const Function& f : functions)
        for (const Row& r : rows) {
            SCOPED_TRACE(::testing::Message() << f.set << " type " << r.arg.type);
            ModuleConfig().*f.field = 5.5f; // so a reset to 1.0 shows
            ClearLog();
            // A wrong type still returns 1, so a script cannot tell the reset from a stored number
            // by the result.
            expectInt(Call(f.set, {r.arg}), 1);
            EXPECT_EQ(ModuleConfig().*f.field, r.stored);
            std::vector<std::string> expected;
            if (r.badType >= 0)
                expected.push_back(Format("[KRVN:MSG] Invalid type %d for %s\n", r.badType, f.set));
            EXPECT_EQ(LogLines(), expected);
            // The getter answers with a float node even when the setter was given an integer: 2
            // comes back as 2.0.
            GameNode got = Call(f.get, {});
            EXPECT_EQ(got.type, (u32)GAME_NODE_FLOAT);
            EXPECT_EQ(game_node_float_value(got), r.stored);
        }
    // The two multipliers are separate fields.
    Call("krvn_change_music_speed", {intNode(3)});
    // The second setter must leave the first value alone: after 3 and then 0.5, the getters give
    // 3.0 and 0.5.
    Call("krvn_change_track_speed", {floatNode(0.5f)});
    EXPECT_EQ(game_node_float_value(Call("krvn_get_music_speed", {})), 3.0f);
    EXPECT_EQ(game_node_float_value(Call("krvn_get_track_speed", {})), 0.5f);
}

TEST_F(Script, SetVenueTakesUpTo29Characters) {
    // The two lengths sit on either side of the limit: 29 characters are stored whole, while 30
    // are refused outright and not cut short.
    const std::string v29(29, 'v'), v30(30, 'w');
    const char* refused = "[KRVN:MSG] Invalid venue string value for krvn_set_venue\n";
    struct Row {
        GameNode arg;
        const char* stored; // null: unchanged
        std::string line;
    } rows[] = {
        {strNode("big_club"), "big_club", ""},
        {strNode(v29.c_str()), v29.c_str(), ""},
        {strNode(""), "", ""},
        {strNode(v30.c_str()), nullptr, refused},
        {strNode(nullptr), nullptr, refused},
        {intNode(4), nullptr, "[KRVN:MSG] Invalid type 0 for krvn_set_venue\n"},
        {floatNode(1), nullptr, "[KRVN:MSG] Invalid type 1 for krvn_set_venue\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.stored ? r.stored : r.line);
        // A known old value tells a refusal, which keeps "before", from an accepted empty string,
        // which clears the venue.
        strcpy(ModuleConfig().ForcedVenue, "before");
        ClearLog();
        // The result is 1 for refused venues too; only the log and the unchanged field show the
        // refusal.
        expectInt(Call("krvn_set_venue", {r.arg}), 1);
        EXPECT_STREQ(ModuleConfig().ForcedVenue, r.stored ? r.stored : "before");
        std::vector<std::string> expected;
        if (!r.line.empty())
            expected.push_back(r.line);
        EXPECT_EQ(LogLines(), expected);
    }
}

TEST_F(Script, RelaunchSongCountAndEmulatorResults) {
    expectInt(Call("krvn_relaunch_game", {}), -1);
    expectInt(Call("krvn_is_emulator", {}), 0);
    // This points at the module's own counter, so the test can change it behind the function's
    // back.
    u32* songs = (u32*)(uintptr_t)KorvaneSymbol("KRVN_LoadedSongCount");
    expectInt(Call("krvn_get_song_count", {}), (s32)*songs);
    *songs = 1234;
    // The new value shows that the count is read at each call and not remembered from the first.
    expectInt(Call("krvn_get_song_count", {}), 1234);
    // This check comes before the second boot, because that boot is asked to keep its start-up
    // lines in the log.
    EXPECT_TRUE(LogLines().empty());
    ASSERT_TRUE(BootKorvane(nullptr, StartupLog::KEEP, true));
    expectInt(Call("krvn_is_emulator", {}), 1);
}

// Refusals of krvn_send_event_string: the message names the faulty argument.
TEST_F(Script, SendEventStringRefusesBadArguments) {
    // Each limit is tested from both sides: 10 and 11 characters for the identifier, 240 and 241
    // for the data.
    const std::string id10(10, 'i'), id11(11, 'j'), data240(240, 'd'), data241(241, 'e');
    // These nodes have names because the expected lines print the address of their text, so the
    // node sent and the node formatted must be the same one.
    GameNode longId = strNode(id11.c_str()), longData = strNode(data241.c_str()),
             noText = strNode(nullptr);
    // A string node's value is the address of a word that holds the text pointer, so two steps
    // lead to the pointer the message prints. The rows with null text write a null pointer
    // instead.
    auto text = [](GameNode n) { return (void*)*(u32*)(uintptr_t)n.value; };
    struct Row {
        GameNode id, data;
        std::string line;
    } rows[] = {
        {intNode(1), strNode("x"),
         "[KRVN:MSG] Invalid types for arguments to krvn_send_mod_data! 1st: 0, 2nd: 18\n"},
        {strNode("x"), floatNode(2),
         "[KRVN:MSG] Invalid types for arguments to krvn_send_mod_data! 1st: 18, 2nd: 1\n"},
        {game_node_array(0), intNode(0),
         "[KRVN:MSG] Invalid types for arguments to krvn_send_mod_data! 1st: 16, 2nd: 0\n"},
        {longId, strNode("x"),
         Format("[KRVN:MSG] Invalid identify string value for krvn_send_mod_data! %p\n",
                text(longId))},
        {noText, strNode("x"),
         Format("[KRVN:MSG] Invalid identify string value for krvn_send_mod_data! %p\n",
                (void*)nullptr)},
        {strNode(id10.c_str()), longData,
         Format("[KRVN:MSG] Invalid data string value for krvn_send_mod_data! %p\n",
                text(longData))},
        {strNode(id10.c_str()), noText,
         Format("[KRVN:MSG] Invalid data string value for krvn_send_mod_data! %p\n",
                (void*)nullptr)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.line);
        ClearLog();
        // Unlike the speed and venue functions, this one reports a refusal in its result: 0 in
        // place of 1.
        expectInt(Call("krvn_send_event_string", {r.id, r.data}), 0);
        EXPECT_EQ(LogLines(), std::vector<std::string>{r.line});
    }
}

// Calls `name` with `args`, and right after the argument array's last node a guard node
// that lies outside the array (its element count leaves it out).
GameNode callGuarded(const char* name, std::vector<GameNode> args, GameNode guard) {
    // The guard is built into the array as one more argument, so it lies in memory directly after
    // the last real one.
    args.push_back(guard);
    // A call node's value is the address of its argument array, whose node 0 is the function name.
    u32 array = game_node_call(name, args.data(), (u32)args.size()).value;
    // The address must not be null before the count is overwritten through it. With one real
    // argument the array was built with three nodes (name, argument, guard); the count written is
    // 2, which leaves the guard in memory but outside the array.
    EXPECT_NE(array, 0u);
    *(s16*)(uintptr_t)(array + 8) = (s16)args.size(); // node 0 and the arguments
    // The filler values show up in the checks if the call never writes a result.
    GameNode result{0xDEAD, 0xDEAD};
    EXPECT_TRUE(game_script_call_array(name, array, &result)) << name;
    return result;
}

// What a call leaves behind: its result, the log and everything a handler may change.
struct Outcome {
    GameNode result;
    std::vector<std::string> lines;
    float music, track;
    std::string venue;
    // The value of script variable g, which Reset puts to 0. It becomes 1 if a handler evaluates
    // the nested (set g 1) placed beyond its arguments.
    s32 guardVariable;
    u32 gameCalls; // of the game's set, set_elem and on_elem together
};

class Arguments : public Script {
  protected:
    // Entry addresses of the game's own set, set_elem and on_elem, in that order, used to look up
    // how often each was called.
    static constexpr u32 kGameEntries[] = {0x8031B86C, 0x8031E9A0, 0x8031DC40};
    // Puts the state that a handler may change to known values. The two speeds differ from each
    // other and from 1.0, so a reset, or a store to the wrong one, is visible.
    void Reset() {
        ModuleConfig().SongSpeedMultiplier = 5.5f;
        ModuleConfig().TrackSpeedMultiplier = 6.5f;
        strcpy(ModuleConfig().ForcedVenue, "before");
        GameNode g = game_node_variable("g"), zero = intNode(0);
        // This assignment goes through the game's set and so raises its call count. A baseline for
        // that count has to be taken after Reset, not before.
        game_script_call("set", std::vector<GameNode>{g, zero}.data(), 2, &zero);
        ClearLog();
    }
    // The tested call is written as the argument of Take, so it has finished before the log, the
    // speeds and the counters are read here.
    Outcome Take(GameNode result) {
        // The counters are running totals, so a caller has to compare two snapshots and not read
        // the sum as the calls of one test step.
        u32 calls = 0;
        for (u32 entry : kGameEntries)
            calls += game_calls(entry);
        return {result,
                LogLines(),
                ModuleConfig().SongSpeedMultiplier,
                ModuleConfig().TrackSpeedMultiplier,
                ModuleConfig().ForcedVenue,
                (s32)game_variable_value("g").value,
                calls};
    }
};

// Every handler given fewer arguments than it reads: a missing argument is answered with
// the line and result of an argument of the wrong type (type -1, a code no node has), and
// the guard after the array is neither read nor evaluated, whatever it looks like.
TEST_F(Arguments, MissingArgumentsAreWrongTypesAndNothingPastTheArrayIsRead) {
    GameNode three[3] = {intNode(1), intNode(2), intNode(3)};
    GameNode array = game_node_array(game_script_array(three, 3));
    // As a guard this node would set g to 1 when evaluated, which makes a read past the array
    // leave a trace.
    GameNode setG =
        game_node_call("set", std::vector<GameNode>{game_node_variable("g"), intNode(1)}.data(), 2);
    // Each guard could pass for a real next argument of some handler. With only "id" given and the
    // string guard behind it, a handler reading too far would see type 18 as its second argument;
    // the expected line says -1.
    const GameNode guards[] = {setG, strNode("guard"), game_node_variable("g"), intNode(0)};
    const std::string bad = "[KRVN:MSG] Invalid type -1 for ";
    const std::string modData = "[KRVN:MSG] Invalid types for arguments to krvn_send_mod_data! ";
    struct Row {
        const char* name;
        std::vector<GameNode> args;
        // The expected result is the one each function gives for a wrong type: 1 for printing,
        // speeds and venue, 0 for the event and for the guarded game functions.
        s32 result;
        std::vector<std::string> lines;
        bool music = false, track = false; // whether the speed is reset to 1.0
    } rows[] = {
        {"print_debug", {}, 1, {Format("[KRVN:MSG] print_debug: %p\n", (void*)nullptr)}},
        {"krvn_change_music_speed", {}, 1, {bad + "krvn_change_music_speed\n"}, true, false},
        {"krvn_change_track_speed", {}, 1, {bad + "krvn_change_track_speed\n"}, false, true},
        {"krvn_set_venue", {}, 1, {bad + "krvn_set_venue\n"}},
        {"krvn_send_event_string", {}, 0, {modData + "1st: -1, 2nd: -1\n"}},
        {"krvn_send_event_string", {strNode("id")}, 0, {modData + "1st: 18, 2nd: -1\n"}},
        // The guards of the game's own functions refuse the call.
        {"set", {}, 0, {}},
        {"set", {game_node_variable("g")}, 0, {}}, // a target without its value
        {"set_elem", {}, 0, {}},
        {"set_elem", {array}, 0, {}},
        {"set_elem", {array, intNode(1)}, 0, {}}, // an element without its value
        {"on_elem", {}, 0, {}},
        {"on_elem", {array}, 0, {}},
    };
    // Every row is run with each of the four guards, from a fresh state each time.
    for (const Row& r : rows)
        for (const GameNode& guard : guards) {
            SCOPED_TRACE(::testing::Message() << r.name << " with " << r.args.size()
                                              << " argument(s), guard of type " << guard.type);
            Reset();
            // The empty node is only a placeholder; this snapshot is taken for its call count,
            // after Reset has made its own call of set.
            const Outcome before = Take({});
            const Outcome o = Take(callGuarded(r.name, r.args, guard));
            expectInt(o.result, r.result);
            EXPECT_EQ(o.lines, r.lines);
            // Only the function's own speed may go to 1.0; the other has to keep the value from
            // Reset.
            EXPECT_EQ(o.music, r.music ? 1.0f : 5.5f);
            EXPECT_EQ(o.track, r.track ? 1.0f : 6.5f);
            EXPECT_EQ(o.venue, "before");
            EXPECT_EQ(o.guardVariable, 0) << "the guard was evaluated";
            // The count catches what the other checks cannot: (set g) followed by the integer
            // guard 0 would, if it reached the game, leave g at 0 and return 0, just like a
            // refusal.
            EXPECT_EQ(o.gameCalls, before.gameCalls) << "a refused call reached the game";
        }
}

// Arguments beyond those a handler reads are ignored: the outcome is that of the call
// without them, for every handler.
TEST_F(Arguments, ExtraArgumentsAreIgnored) {
    GameNode three[3] = {intNode(1), intNode(2), intNode(3)};
    GameNode array = game_node_array(game_script_array(three, 3));
    GameNode setG =
        game_node_call("set", std::vector<GameNode>{game_node_variable("g"), intNode(1)}.data(), 2);
    // The first extra argument would set g to 1 if it were evaluated, so ignoring the extras means
    // not evaluating them either.
    const std::vector<GameNode> extra = {setG, strNode("extra"), intNode(9)};
    // Element operations change their array: each call gets a fresh one.
    auto fresh = [&](std::vector<GameNode> args) {
        // The list is a copy, so the row keeps its original nodes. Without a new array, on_elem's
        // second run would find two elements where the first found three, and the two outcomes
        // would differ for that reason alone.
        for (GameNode& n : args)
            if (n.type == GAME_NODE_ARRAY)
                n = game_node_array(game_script_array(three, 3));
        return args;
    };
    struct Row {
        const char* name;
        std::vector<GameNode> args;
    } rows[] = {
        {"print_debug", {intNode(3)}},
        {"krvn_change_music_speed", {floatNode(2.5f)}},
        {"krvn_change_track_speed", {intNode(2)}},
        {"krvn_get_music_speed", {}},
        {"krvn_get_track_speed", {}},
        {"krvn_set_venue", {strNode("big_club")}},
        {"krvn_is_emulator", {}},
        {"krvn_relaunch_game", {}},
        {"krvn_get_song_count", {}},
        {"krvn_send_event_string", {strNode("id"), strNode("data")}},
        {"krvn_send_event_string", {strNode("much too long id"), strNode("data")}},
        {"set", {game_node_variable("x"), intNode(4)}},
        {"set_elem", {array, intNode(1), intNode(7)}},
        {"on_elem", {array, intNode(0)}},
        {"on_elem", {array, intNode(5)}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.name << " with " << r.args.size() << " argument(s)");
        Reset();
        // The call with exactly the needed arguments runs first and its outcome becomes the
        // expectation, so the rows need no expected values of their own.
        const Outcome exact = Take(Call(r.name, fresh(r.args)));
        std::vector<GameNode> more = fresh(r.args);
        more.insert(more.end(), extra.begin(), extra.end());
        // The first call may have changed a speed, the venue or the log, so the state is put back
        // before the second.
        Reset();
        const Outcome o = Take(Call(r.name, more));
        // Result, log, speeds and venue must agree. The game call totals are not compared, because
        // the Reset between the two calls has already raised them.
        EXPECT_EQ(o.result.type, exact.result.type);
        EXPECT_EQ(o.result.value, exact.result.value);
        EXPECT_EQ(o.lines, exact.lines);
        EXPECT_EQ(o.music, exact.music);
        EXPECT_EQ(o.track, exact.track);
        EXPECT_EQ(o.venue, exact.venue);
        // Checked against 0 and not against the first outcome, since 0 is what shows that the
        // extra (set g 1) was not run.
        EXPECT_EQ(o.guardVariable, 0);
    }
}

// Registration: the ten names' slots hold the module's handlers, replacing what they held.
TEST_F(Script, AddDTAFunctionsRegistersTheTenHandlersOverWhatSlotsHeld) {
    struct Row {
        const char* script;
        const char* handler;
    } rows[] = {
        {"print_debug", "PrintToDebugger"},
        {"krvn_change_music_speed", "ChangeMusicSpeed"},
        {"krvn_change_track_speed", "ChangeTrackSpeed"},
        {"krvn_get_music_speed", "GetMusicSpeed"},
        {"krvn_get_track_speed", "GetTrackSpeed"},
        {"krvn_set_venue", "DTASetVenue"},
        {"krvn_is_emulator", "DTAIsEmulator"},
        {"krvn_relaunch_game", "DTARelaunchGame"},
        {"krvn_get_song_count", "DTAGetSongCount"},
        {"krvn_send_event_string", "DTASendModData"},
    };
    u32 entry = KorvaneSymbol("AddDTAFunctions");
    // The word at the patched place must be a branch to the module's function. It is worked out
    // from both addresses, because the target is wherever this boot loaded the module.
    EXPECT_EQ(Word(GAME_DTA_FUNCTIONS_END), BranchWord(GAME_DTA_FUNCTIONS_END, entry, false));
    for (const Row& r : rows) {
        SCOPED_TRACE(r.script);
        EXPECT_EQ(game_script_handler(r.script), KorvaneSymbol(r.handler));
        // What a slot held before registration is replaced.
        u32 handle = Handle(r.script);
        // The game's lookup, given its function table and the name's handle, returns the address
        // of the word that holds the handler.
        u32 slot = boot_call(0x8031B2F8, 0x8091A528, handle);
        *(u32*)(uintptr_t)slot = 0x80001234;
    }
    ClearLog();
    // Registration is run again by hand, over slots that now hold a filler address instead of a
    // handler.
    boot_call(entry);
    EXPECT_EQ(LogLines(), std::vector<std::string>{"[KRVN:MSG] Added DTA functions!\n"});
    // A registration that skipped occupied slots would leave the filler in place and fail here.
    for (const Row& r : rows)
        EXPECT_EQ(game_script_handler(r.script), KorvaneSymbol(r.handler)) << r.script;
}

TEST_F(Script, DefinesOnTheConsoleAndInTheEmulator) {
    u32 hook = KorvaneSymbol("DefinesHook");
    EXPECT_EQ(Word(GAME_DEFINES_SITE), BranchWord(GAME_DEFINES_SITE, hook, true));
    // Each round boots again, since the names are handed out during start-up and depend on whether
    // the emulator device is present.
    for (bool emulator : {false, true}) {
        SCOPED_TRACE(emulator ? "emulator" : "console");
        ASSERT_TRUE(BootKorvane(nullptr, StartupLog::KEEP, emulator));
        // The game's defines loop took names until the first null.
        std::vector<std::string> names;
        for (u32 i = 0; i < game_define_count(); i++)
            names.push_back(game_define(i));
        // The order matters: KRVN comes first on either platform, and the emulator's name is added
        // after it.
        std::vector<std::string> expected = {"KRVN"};
        if (emulator)
            expected.push_back("KRVN_EMULATOR");
        EXPECT_EQ(names, expected);
        // Later calls give null: each name is handed out once per boot.
        EXPECT_EQ(boot_call(hook), 0u);
        EXPECT_EQ(boot_call(hook), 0u);
    }
}

TEST_F(Script, GlobalSymbolsAreBuiltOnceAndRebuiltWhenHandleZeroReadsZero) {
    u32* symbols = (u32*)(uintptr_t)KorvaneSymbol("globalSymbols");
    // A flag separate from the handles. It stays set after the first build, so the test can tell a
    // rebuild caused by handle 0 from a first build.
    const u8* created = (const u8*)(uintptr_t)KorvaneSymbol("globalSymbolsCreated");
    u32 init = KorvaneSymbol("InitGlobalSymbols");
    EXPECT_EQ(Word(GAME_SYMBOL_SETUP_END), BranchWord(GAME_SYMBOL_SETUP_END, init, false));
    // A sample of the table with its first and last entries, 0 and 48. It pins names to indexes,
    // so an entry inserted or moved in between shows up.
    struct Row {
        u32 index;
        const char* text;
    } rows[] = {{0, "print_debug"},
                {9, "krvn_send_event_string"},
                {13, "mod_black_background"},
                {23, "drum_blue.wid"},
                {33, "gem_orange_hopo.wid"},
                {34, "green"},
                {48, "overshell_vocal_harmony"}};
    // Start-up has already built the table, so the calls below test only what happens on later
    // runs.
    EXPECT_EQ(*created, 1);
    for (const Row& r : rows) {
        EXPECT_NE(symbols[r.index], 0u) << r.text;
        EXPECT_EQ(symbols[r.index], game_symbol_lookup(r.text)) << r.text;
    }
    // All 49 entries are checked for a handle, including those whose text the sample above does
    // not name.
    for (u32 i = 0; i < 49; i++)
        EXPECT_NE(symbols[i], 0u) << i;

    const u32 symbolConstruct = 0x80363F60;
    // The number of symbol constructions tells whether a call did any work, which the handles
    // alone could not show.
    u32 before = game_calls(symbolConstruct);
    boot_call(init);
    EXPECT_EQ(game_calls(symbolConstruct), before) << "built already: nothing done";

    // Handle 0 is the one that is tested: reading zero there starts a rebuild although the flag is
    // still set.
    symbols[0] = 0;
    symbols[20] = 0x80001000; // a stale handle is replaced too
    boot_call(init);
    // The whole table is built again, 49 constructions, and not just the two entries changed
    // above.
    EXPECT_EQ(game_calls(symbolConstruct), before + 49);
    EXPECT_EQ(symbols[0], game_symbol_lookup("print_debug"));
    EXPECT_EQ(symbols[20], game_symbol_lookup("gem_orange.wid"));
}

// The game's SymbolPreInit, hooked, ends in InitGlobalSymbols.
TEST_F(Script, SymbolPreInitHookRunsTheGameThenBuildsTheNames) {
    u32* symbols = (u32*)(uintptr_t)KorvaneSymbol("globalSymbols");
    const u32 preInit = 0x80364C74;
    u32 before = game_calls(preInit);
    // The names exist since start-up, so handle 0 is cleared to make the hook's rebuild visible;
    // otherwise it would do nothing.
    symbols[0] = 0;
    boot_call(preInit, 0, 0);
    // The game's own function must still run, and just once, with the module's work following it.
    EXPECT_EQ(game_calls(preInit), before + 1);
    EXPECT_EQ(symbols[0], game_symbol_lookup("print_debug"));
}

// DataSet: only an assignable target as written passes to the game's set.
TEST_F(Script, SetGuardPassesOnlyAssignableTargets) {
    const u32 dataSet = 0x8031B86C;
    GameNode variable = game_node_variable("x");
    GameNode property = game_node_variable("p");
    // There is no separate maker for property nodes here, so a variable node is given the property
    // type. Its value can then be read back by the name p.
    property.type = GAME_NODE_PROPERTY;
    GameNode literal = intNode(5);
    struct Row {
        const char* what;
        GameNode target;
        bool passes;
    } rows[] = {
        {"variable", variable, true},
        {"property", property, true},
        {"integer literal", literal, false},
        {"string literal", strNode("x"), false},
        // The nested call would evaluate to a value; as written it is no target.
        {"nested call", game_node_call("krvn_get_song_count", nullptr, 0), false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Both targets go back to 0 in each round, and before the count is taken, because these
        // assignments are calls of the game's set themselves.
        GameNode zero = intNode(0);
        game_script_call("set", std::vector<GameNode>{variable, zero}.data(), 2, &zero);
        game_script_call("set", std::vector<GameNode>{property, zero}.data(), 2, &zero);
        u32 before = game_calls(dataSet);
        // 9 differs from the starting 0 and from the literal 5, so a passed call shows in the
        // result and in the variable.
        GameNode r9 = Call("set", {r.target, intNode(9)});
        // The count separates a refusal by the guard from a call that reached the game and merely
        // changed nothing.
        EXPECT_EQ(game_calls(dataSet), before + (r.passes ? 1 : 0));
        expectInt(r9, r.passes ? 9 : 0);
        // Just one of the two names may change, and on a refusal neither does; the other must
        // still read 0.
        const char* changed = r.target.type == GAME_NODE_PROPERTY ? "p" : "x";
        expectInt(game_variable_value("x"), r.passes && !strcmp(changed, "x") ? 9 : 0);
        expectInt(game_variable_value("p"), r.passes && !strcmp(changed, "p") ? 9 : 0);
        EXPECT_EQ(literal.value, 5u);
    }
    // Without an argument array the call goes straight to the game.
    u32 before = game_calls(dataSet);
    GameNode result;
    // A null array has no target to judge, so the guard lets it through and the game's count rises
    // by one.
    ASSERT_TRUE(game_script_call_array("set", 0, &result));
    EXPECT_EQ(game_calls(dataSet), before + 1);
}

// set_elem and on_elem: an array (after evaluation) and an index from 0 to count - 1.
TEST_F(Script, ElementGuardsCheckTheArrayAndTheIndex) {
    GameNode indexVariable = game_node_variable("i");
    GameNode one = intNode(1);
    // The variable i holds 1, so the row that uses it must act on the middle element.
    game_script_call("set", std::vector<GameNode>{indexVariable, one}.data(), 2, &one);
    struct Row {
        const char* what;
        bool arrayThroughVariable; // the array argument is a variable holding it
        GameNode index;
        bool passes;
        // The element that a passing call touches; -1 stands for none, and is not read when the
        // row is refused.
        s32 changedIndex;
    } rows[] = {
        {"first", false, intNode(0), true, 0},
        {"last", false, intNode(2), true, 2},
        {"index from a variable", true, indexVariable, true, 1},
        {"minus one", false, intNode(-1), false, -1},
        {"count", false, intNode(3), false, -1},
        {"far past", true, intNode(0x10000), false, -1},
        // The value word counts whatever its type: float 0.0 has value word 0.
        {"float zero", false, floatNode(0.0f), true, 0},
        {"float one", false, floatNode(1.0f), false, -1}, // value word 0x3F800000
    };
    // The two operations share the same rows because their guards apply the same rule for array
    // and index.
    struct Op {
        const char* name;
        u32 entry;
    } ops[] = {{"set_elem", 0x8031E9A0}, {"on_elem", 0x8031DC40}};
    for (const Op& op : ops)
        for (const Row& r : rows) {
            SCOPED_TRACE(::testing::Message() << op.name << ": " << r.what);
            // A new array for each row, since the operations change it: after one removal, index 2
            // would no longer be the last element but past the end.
            GameNode nodes[3] = {intNode(10), intNode(20), intNode(30)};
            u32 array = game_script_array(nodes, 3);
            GameNode arrayArg = game_node_array(array);
            // Here the argument as written is a variable, not an array, so the guard has to
            // evaluate it before judging the type.
            if (r.arrayThroughVariable) {
                GameNode holder = game_node_variable("a");
                GameNode set;
                game_script_call("set", std::vector<GameNode>{holder, arrayArg}.data(), 2, &set);
                arrayArg = holder;
            }
            // Taken after the array has been assigned, right before the call under test, so the
            // difference belongs to that call.
            u32 before = game_calls(op.entry);
            // The third argument, 99, is the new value for set_elem. For on_elem it is an extra
            // one and is ignored.
            GameNode result = Call(op.name, {arrayArg, r.index, intNode(99)});
            EXPECT_EQ(game_calls(op.entry), before + (r.passes ? 1 : 0));
            std::vector<s32> now;
            // The count is read from the array again, because a removal shortens it.
            for (s32 k = 0; k < game_array_count(array); k++)
                now.push_back((s32)game_array_node(array, (u32)k).value);
            std::vector<s32> expected = {10, 20, 30};
            if (!r.passes) {
                // A refusal gives integer 0 and must leave 10, 20, 30 as they were.
                expectInt(result, 0);
            } else if (strcmp(op.name, "set_elem") == 0) {
                expectInt(result, 99);
                expected[(u32)r.changedIndex] = 99;
            } else {
                // on_elem returns the element it removes, so the expected result is read before
                // the erase. With index 1 the result is 20, and 10 and 30 remain.
                expectInt(result, expected[(u32)r.changedIndex]);
                expected.erase(expected.begin() + r.changedIndex);
            }
            EXPECT_EQ(now, expected);
        }
    // Not an array, or an array node without an array object: refused.
    for (const Op& op : ops)
        for (GameNode notArray : {intNode(0), game_node_array(0), strNode("a")}) {
            SCOPED_TRACE(::testing::Message() << op.name << " type " << notArray.type);
            u32 before = game_calls(op.entry);
            // Index 0 and a value are supplied, so the array argument is the only possible reason
            // for the refusal.
            expectInt(Call(op.name, {notArray, intNode(0), intNode(1)}), 0);
            EXPECT_EQ(game_calls(op.entry), before);
        }
    for (const Op& op : ops) {
        u32 before = game_calls(op.entry);
        GameNode result;
        // As with set, a call without an argument array goes straight to the game.
        ASSERT_TRUE(game_script_call_array(op.name, 0, &result));
        EXPECT_EQ(game_calls(op.entry), before + 1) << op.name;
    }
    // The log was last cleared in SetUp, so this covers every call of the test, both passed and
    // refused.
    EXPECT_TRUE(LogLines().empty()) << "a refused call logs nothing";
}

} // namespace
