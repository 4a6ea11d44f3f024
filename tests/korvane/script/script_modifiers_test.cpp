// Korvane's custom modifiers and note-highway hooks, through the real Korvane.mod: the
// game's callers enter the hooks at the game functions' entries; modifiers are switched
// as the game's menus do; RandomInt gives the sequence each case fixes.
#include <gtest/gtest.h>

#include "game/game.h"
#include "harness/boot.h"
#include "tests/support/booted.h"

namespace {

// Calls game functions by address in a freshly booted console double and compares what comes out
// with tables of worked cases. Switch turns a modifier on or off, and Queue or a seed fixes the
// random draws. boot_call then enters the game function, where the module's hook may change an
// argument, change the result or answer by itself. The record behind game_highway() holds both the
// answers the game is to give and the calls it received, so a test can tell a changed call from
// one that never reached the game.
constexpr u32 ADD_GAME_GEM = 0x80463198, WILL_BE_NO_STRUM = 0x80463010, GET_WIDGET = 0x800D59B0,
              GET_SLOT_COLOR = 0x800E42A4, PITCH_TO_SLOT = 0x8048E298, PROP_ANIM = 0x80632790,
              RANDOM_INT = 0x802DDD60, EXECUTE_DTA = 0x802CF7E0;

class Modifiers : public ::testing::Test {
  protected:
    // Boots without a launcher text. Clearing the log lets a test compare the whole log with what
    // its own calls wrote. The call counters keep what the start-up added, so tests compare them
    // with a value taken before the call.
    void SetUp() override {
        ASSERT_TRUE(BootKorvane(nullptr));
        ClearLog();
    }
    static void Switch(const char* name, bool on) {
        // A failed assertion leaves just this helper and the calling test runs on, so the message
        // names the modifier.
        ASSERT_TRUE(game_set_modifier(name, on)) << name;
    }
    static void Queue(std::vector<s32> values) {
        game_random_queue(values.data(), (u32)values.size());
    }
    // The lane byte the game's AddGameGem received for a gem added with `lanes`.
    static u8 AddGem(u8 lanes) {
        // The hook rewrites the lane byte at offset 15 of the gem record before the game reads it.
        // The record and the copy the game took must agree after the call, which shows that the
        // change was made in the record itself.
        u32 gem = game_gem_record(lanes);
        u32 calls = game_highway()->addGemCalls;
        boot_call(ADD_GAME_GEM, 0x80920040, gem, 7);
        EXPECT_EQ(game_highway()->addGemCalls, calls + 1) << "the game adds the gem";
        EXPECT_EQ(*(u8*)(uintptr_t)(gem + 15), game_highway()->addedLanes);
        return game_highway()->addedLanes;
    }
};

TEST_F(Modifiers, SixNamesAreAppendedInOrderBeforeTheManagerIsBuilt) {
    const char* const six[] = {"mod_black_background", "mod_force_hopos", "mod_mirror_mode",
                               "mod_color_shuffle",    "mod_gem_shuffle", "mod_double_bass"};
    u32 n = game_modifier_list_count();
    // Stops here if the list is too short: n - 6 is unsigned and would wrap to a huge index.
    ASSERT_GE(n, 6u);
    u32 own = n - 6; // the game's own modifiers come first
    EXPECT_GT(own, 0u);
    for (u32 i = 0; i < 6; i++)
        EXPECT_STREQ(game_modifier_list_name(own + i), six[i]);
    // The manager was built from the list with all six in it.
    ASSERT_EQ(game_modifier_manager_count(), n);
    for (u32 i = 0; i < n; i++)
        EXPECT_STREQ(game_modifier_manager_name(i), game_modifier_list_name(i));
    EXPECT_EQ(game_dta_ignored_count(), 0u) << "every command was a push_back the game ran";
    // One command for each of the six names. The count covers the whole start-up, as this test has
    // made no call of its own.
    EXPECT_EQ(game_calls(EXECUTE_DTA), 6u);
}

// The game's ExecuteDTA runs the push_back commands; other text is ignored.
TEST_F(Modifiers, ExecuteDtaRunsOnlyModifierPushBacks) {
    u32 n = game_modifier_list_count(), ignored = game_dta_ignored_count();
    struct Row {
        const char* text;
        bool runs;
    } rows[] = {
        {"{do{push_back {find $syscfg modifiers modifiers} (mod_extra)}}", true},
        {"{do{push_back {find $syscfg modifiers modifiers} (mod_a mod_b)}}", false},
        {"{do{push_back {find $syscfg modifiers modifiers} ()}}", false},
        {"{do{push_back {find $syscfg modifiers other} (mod_x)}}", false},
        {"{print hello}", false},
        {"", false},
    };
    // A text that runs adds one name, and a text that is ignored adds one to the ignored count, so
    // the two counters together show that it was handled once and in one way. A list of two names
    // is ignored as a whole, not split.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        u32 listBefore = game_modifier_list_count(), ignoredBefore = game_dta_ignored_count();
        boot_call(EXECUTE_DTA, 0x80900870, (u32)(uintptr_t)r.text);
        EXPECT_EQ(game_modifier_list_count(), listBefore + (r.runs ? 1 : 0));
        EXPECT_EQ(game_dta_ignored_count(), ignoredBefore + (r.runs ? 0 : 1));
    }
    // One row runs, so its name sits at the old end of the list, index n; the other five rows make
    // up the ignored count.
    EXPECT_STREQ(game_modifier_list_name(n), "mod_extra");
    EXPECT_EQ(game_dta_ignored_count(), ignored + 5);
}

TEST_F(Modifiers, ManagerConstructorHookLogsAndAppendsEachTimeTheGameBuildsIt) {
    u32 n = game_modifier_list_count();
    // Builds the manager a second time. The hook does not look for names already present, so the
    // six are appended again: n already includes the first six, and both the list and the new
    // manager end at n + 6.
    boot_call(0x8022C1B4, 0x80920200, 0);
    EXPECT_EQ(LogLines(), std::vector<std::string>{"[KRVN:MSG] Adding custom modifiers...\n"});
    EXPECT_EQ(game_modifier_list_count(), n + 6);
    EXPECT_EQ(game_modifier_manager_count(), n + 6);
}

// Bit i of the low five goes to bit 4 - i, and the top three bits are flags that stay. For
// 0b11100011 the lanes 00011 become 11000 under the flags 111, which gives 0b11111000.
TEST_F(Modifiers, MirrorModeSwapsLanesAndKeepsFlags) {
    struct Row {
        u8 in, out;
    } rows[] = {
        {0b00011, 0b11000}, {0b00100, 0b00100}, {0b11100011, 0b11111000}, {0b10101, 0b10101},
        {0b01000, 0b00010}, {0b00000, 0b00000}, {0b11111, 0b11111},       {0b10100000, 0b10100000},
    };
    for (const Row& r : rows)
        EXPECT_EQ(AddGem(r.in), r.in) << "off: unchanged " << (int)r.in;
    Switch("mod_mirror_mode", true);
    u32 draws = game_calls(RANDOM_INT);
    for (const Row& r : rows)
        EXPECT_EQ(AddGem(r.in), r.out) << (int)r.in;
    EXPECT_EQ(game_calls(RANDOM_INT), draws) << "mirroring draws no random numbers";
}

// A Fisher-Yates pass with j = r mod n for n = 5, 4, 3, 2.
TEST_F(Modifiers, NoteShuffleFollowsTheDrawnSequence) {
    // With draws of 0, lane 0 is swapped with lanes 4, 3, 2 and 1 in turn. For 0b00011 the first
    // swap moves lane 0 to lane 4, the next two swap empty lanes, and the last brings lane 1 down
    // to lane 0, which gives 0b10001.
    Switch("mod_gem_shuffle", true);
    struct Row {
        u8 in;
        std::vector<s32> draws;
        u8 out;
    } rows[] = {
        {0b00001, {0, 0, 0, 0}, 0b10000},
        {0b00011, {0, 0, 0, 0}, 0b10001},
        {0b00110, {0, 0, 0, 0}, 0b00011},
        {0b00011, {4, 3, 2, 1}, 0b00011}, // every j = n - 1: nothing moves
        {0b00001, {7, 7, 7, 7}, 0b00001}, // 7 mod 5 = 2, mod 4 = 3, mod 3 = 1, mod 2 = 1
        {0b00100, {7, 7, 7, 7}, 0b10000},
        {0b11100001, {0, 0, 0, 0}, 0b11110000},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE((int)r.in);
        Queue(r.draws);
        u32 before = game_calls(RANDOM_INT);
        EXPECT_EQ(AddGem(r.in), r.out);
        // The four draws are made even when no lane moves, so each row uses up its queue and
        // leaves nothing for the next.
        EXPECT_EQ(game_calls(RANDOM_INT), before + 4) << "one draw for each of n = 5..2";
    }
}

TEST_F(Modifiers, NoteShuffleKeepsTheLaneCountAndTheFlags) {
    Switch("mod_gem_shuffle", true);
    // A permutation keeps the number of lanes whatever the seed draws. The input formula varies
    // lanes and flags together: seed 1 gives 37, 0b00100101, which is two lanes under the flags
    // 001.
    for (u32 seed = 1; seed <= 300; seed++) {
        game_random_seed(seed);
        u8 in = (u8)(seed * 37 + seed / 7);
        u8 out = AddGem(in);
        EXPECT_EQ(__builtin_popcount(out & 0x1F), __builtin_popcount(in & 0x1F)) << (int)in;
        EXPECT_EQ(out & 0xE0, in & 0xE0) << (int)in;
    }
    // With all five lanes set or none, every permutation gives the same byte, so the exact value
    // can be checked.
    for (u8 fixed : {0b11111, 0b00000, 0b11111111, 0b11100000}) {
        game_random_seed(fixed + 5u);
        EXPECT_EQ(AddGem(fixed), fixed);
    }
}

// The order shows in the last row. Mirroring first would turn 00110 into 01100, and the same zero
// draws would then shuffle that back to 00110 instead of giving 11000.
TEST_F(Modifiers, ShuffleThenMirrorWhenBothAreOn) {
    struct Row {
        bool shuffle, mirror;
        u8 out;
    } rows[] = {
        {false, false, 0b00110},
        {true, false, 0b00011},
        {false, true, 0b01100},
        {true, true, 0b11000}, // shuffled to 00011, then mirrored
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.shuffle << r.mirror);
        Switch("mod_gem_shuffle", r.shuffle);
        Switch("mod_mirror_mode", r.mirror);
        // Queued for rows without the shuffle too. All values are 0, so draws left over from one
        // row cannot change another.
        Queue({0, 0, 0, 0});
        EXPECT_EQ(AddGem(0b00110), r.out);
    }
}

TEST_F(Modifiers, ForceHoposAnswersWithoutTheGame) {
    GameHighway* h = game_highway();
    // The answer 5 shows that the game's value comes back as it is when the modifier is off, not
    // reduced to 0 or 1.
    for (s32 answer : {0, 5}) {
        h->noStrumAnswer = answer;
        Switch("mod_force_hopos", false);
        u32 calls = h->noStrumCalls;
        EXPECT_EQ((s32)boot_call(WILL_BE_NO_STRUM, 1, 2), answer);
        EXPECT_EQ(h->noStrumCalls, calls + 1);
        Switch("mod_force_hopos", true);
        EXPECT_EQ(boot_call(WILL_BE_NO_STRUM, 1, 2), 1u);
        EXPECT_EQ(h->noStrumCalls, calls + 1) << "the game is not asked";
    }
}

// The draw picks a colour from the asked widget's own group. Drum pads and cymbals count red,
// yellow, blue, green from 0; guitar gems have five colours, with red at 1 and orange at 4. The
// _hopo ending is kept, so gem_red_hopo.wid with draw 4 becomes gem_orange_hopo.wid.
TEST_F(Modifiers, ColorShuffleOfWidgetsStaysInTheGroup) {
    struct Row {
        const char* asked;
        s32 draw;
        const char* given;
    } rows[] = {
        {"drum_blue.wid", 0, "drum_red.wid"},
        {"drum_blue.wid", 1, "drum_yellow.wid"},
        {"drum_blue.wid", 2, "drum_blue.wid"},
        {"drum_blue.wid", 3, "drum_green.wid"},
        {"gem_orange.wid", 1, "gem_red.wid"},
        {"gem_green.wid", 4, "gem_orange.wid"},
        {"gem_red_hopo.wid", 4, "gem_orange_hopo.wid"},
        {"cymbal_gem_blue.wid", 0, "cymbal_gem_red.wid"},
        {"cymbal_gem_red.wid", 3, "cymbal_gem_green.wid"},
    };
    GameHighway* h = game_highway();
    Switch("mod_color_shuffle", true);
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.asked << " " << r.draw);
        Queue({r.draw});
        u32 got = boot_call(GET_WIDGET, 0x80920040, Handle(r.asked));
        ASSERT_NE(h->widgetName, nullptr);
        EXPECT_STREQ(h->widgetName, r.given);
        EXPECT_EQ(got, game_symbol_lookup(r.given)) << "the game's widget is returned";
    }
    // Free draws: drum_blue.wid always gives a drum pad, never a cymbal or a guitar gem.
    const std::vector<std::string> pads = {"drum_red.wid", "drum_yellow.wid", "drum_blue.wid",
                                           "drum_green.wid"};
    std::vector<int> seen(4);
    // Fixed seeds make the 200 picks repeatable, so the check below that each pad turned up cannot
    // fail by chance on one run and pass on the next.
    for (u32 seed = 1; seed <= 200; seed++) {
        game_random_seed(seed);
        boot_call(GET_WIDGET, 0x80920040, Handle("drum_blue.wid"));
        auto at = std::find(pads.begin(), pads.end(), std::string(h->widgetName));
        ASSERT_NE(at, pads.end()) << h->widgetName;
        seen[at - pads.begin()]++;
    }
    for (int count : seen)
        EXPECT_GT(count, 0) << "every pad can be picked";
    // Other names, and every name with the modifier off, pass through without a draw.
    for (bool on : {true, false}) {
        Switch("mod_color_shuffle", on);
        // Names must match in full: a missing .wid or an unknown colour leaves the request alone.
        // With the modifier on, drum_blue.wid is skipped because it would be shuffled.
        for (const char* name : {"other.wid", "drum_blue", "gem_purple.wid", "drum_blue.wid"}) {
            if (on && strcmp(name, "drum_blue.wid") == 0)
                continue;
            u32 draws = game_calls(RANDOM_INT);
            boot_call(GET_WIDGET, 0x80920040, Handle(name));
            EXPECT_STREQ(h->widgetName, name);
            EXPECT_EQ(game_calls(RANDOM_INT), draws) << name;
        }
    }
}

// Here the game is asked first and its answer is replaced. Draws count green, red, yellow, blue,
// orange from 0, so draw 3 gives blue again. The comparison is case-sensitive, which is why Green
// passes through.
TEST_F(Modifiers, ColorShuffleOfSlotColors) {
    GameHighway* h = game_highway();
    struct Row {
        bool on;
        const char* game;
        std::vector<s32> draws;
        const char* given;
    } rows[] = {
        {true, "blue", {0}, "green"},    {true, "blue", {3}, "blue"},
        {true, "green", {4}, "orange"},  {true, "orange", {2}, "yellow"},
        {true, "purple", {0}, "purple"}, {true, "Green", {0}, "Green"},
        {false, "blue", {0}, "blue"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.on << " " << r.game);
        Switch("mod_color_shuffle", r.on);
        h->slotColor = r.game;
        Queue(r.draws);
        const char* got = (const char*)(uintptr_t)boot_call(GET_SLOT_COLOR, 0x80920040, 2);
        EXPECT_STREQ(got, r.given);
        // Equal text is not enough for the pointer check: blue drawn as blue was still chosen by
        // the shuffle and may be another copy of the word. The pointer is compared just for rows
        // that pass through.
        if (strcmp(r.game, r.given) == 0 &&
            (!r.on || strcmp(r.game, "purple") == 0 || strcmp(r.game, "Green") == 0)) {
            EXPECT_EQ(got, r.game) << "passed through: the game's own text";
        }
    }
}

// Four conditions must hold together: modifier on, parser word 0, pitch 95 and a game out value of
// 4. Then the slot becomes 0 and out becomes 3. The other rows each break one or more of them and
// keep the game's results; 0x100 shows that the low byte of the word alone does not decide.
TEST_F(Modifiers, DoubleBassPedalMovesPitch95OutOfSlot4) {
    GameHighway* h = game_highway();
    struct Row {
        bool on;
        u32 word;
        s32 pitch, gameOut, gameSlot;
        s32 slot, out;
    } rows[] = {
        {true, 0, 95, 4, 2, 0, 3},     {false, 0, 95, 4, 2, 2, 4}, {true, 1, 95, 4, 2, 2, 4},
        {true, 0, 96, 4, 2, 2, 4},     {true, 0, 95, 5, 2, 2, 5},  {true, 0, 95, 3, 7, 7, 3},
        {true, 0x100, 95, 4, 1, 1, 4},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message()
                     << r.on << " word " << r.word << " pitch " << r.pitch << " out " << r.gameOut);
        Switch("mod_double_bass", r.on);
        h->pitchOut = r.gameOut;
        h->pitchSlot = r.gameSlot;
        // No row expects -100, so an out value that was never written would show up.
        s32 out = -100;
        u32 parser = game_parser(r.word);
        s32 slot = (s32)boot_call(PITCH_TO_SLOT, parser, (u32)r.pitch, (u32)(uintptr_t)&out);
        EXPECT_EQ(slot, r.slot);
        EXPECT_EQ(out, r.out);
    }
}

TEST_F(Modifiers, SlotPositionsAnimationIsHeldAtFrameTwo) {
    GameHighway* h = game_highway();
    struct Row {
        const char* name;
        float frame, second;
        float gameFrame, gameSecond;
    } rows[] = {
        {"slot_positions.anim", 0.0f, 0.25f, 0.0f, 0.25f},
        {"slot_positions.anim", 0.5f, 0.25f, 2.0f, 1.0f},
        {"slot_positions.anim", 1.0f, 3.0f, 2.0f, 1.0f},
        {"slot_positions.anim", -1.0f, 0.0f, 2.0f, 1.0f},
        {"other.anim", 0.5f, 0.25f, 0.5f, 0.25f},
        {"slot_positions.anim2", 1.0f, 0.25f, 1.0f, 0.25f},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.name << " " << r.frame);
        u32 anim = game_prop_animation(r.name);
        u32 calls = h->animCalls;
        EXPECT_EQ(boot_call_float(PROP_ANIM, r.frame, r.second, anim), 1u);
        EXPECT_EQ(h->animCalls, calls + 1);
        EXPECT_EQ(h->animFrame, r.gameFrame);
        EXPECT_EQ(h->animSecond, r.gameSecond);
    }
    // An animation without a name passes through.
    u32 unnamed = game_prop_animation(nullptr);
    boot_call_float(PROP_ANIM, 0.5f, 0.25f, unnamed);
    EXPECT_EQ(h->animFrame, 0.5f);
}

} // namespace
