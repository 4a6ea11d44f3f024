// Speed, venue and part selection in the booted Korvane.mod: every call enters the hook
// through the game's own entry, and the game double records what reaches the game.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "console/so.h"
#include "game/game.h"
#include "game/labels.h"
#include "harness/boot.h"
#include "korvane/core/branch.h"
#include "tests/support/booted.h"
#include "tests/korvane/net/loopback.h"

namespace {

// PREPARE_VECTOR is not entered from here: its calls are counted to see that the list builder uses
// it. The other function addresses are called through boot_call or boot_call_float.
enum : u32 {
    SET_MUSIC_SPEED = 0x801130D0,
    UPDATE_TRACK_SPEED = 0x80441EE0,
    SET_VENUE = 0x802282DC,
    SELECTION_LIST = 0x802478A8,
    PREPARE_VECTOR = 0x80247C58,
    OBJECT = 0x80920400, // some game object the game passes along
};

std::string speedIni(float music, float track) {
    char ini[128];
    // %g writes six significant digits, enough for the multipliers used here to come back exactly:
    // 1.25 is written as "1.25" and 0 as "0".
    snprintf(ini, sizeof ini, "[General]\nSongSpeedMultiplier = %g\nTrackSpeedMultiplier = %g\n",
             music, track);
    return ini;
}

TEST(Speed, MusicAtNormalSpeedTakesTheMultiplierOtherSpeedsPass) {
    // The multiplier replaces a speed of exactly 1.0 and is not a factor for the rest: 0.8 stays
    // 0.8 instead of becoming 1.25 * 0.8 = 1.0, and 1.0001 is already a different speed.
    const struct {
        float multiplier, asked, received;
    } cases[] = {
        {1.25f, 1.0f, 1.25f}, {1.25f, 0.8f, 0.8f}, {1.25f, 1.0001f, 1.0001f},
        {0.5f, 1.0f, 0.5f},   {2.0f, 0.0f, 0.0f},  {1.0f, 1.0f, 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.multiplier << " " << c.asked);
        // A boot for each case also restarts the call count, so one call is expected every time.
        ASSERT_TRUE(BootKorvane(speedIni(c.multiplier, 1).c_str(), StartupLog::DROP));
        u32 result = boot_call_float(SET_MUSIC_SPEED, c.asked, 0, OBJECT);
        GameSpeedCall got = game_music_speed();
        EXPECT_EQ(got.calls, 1u);
        // Compared without a tolerance, since the value is either passed on or taken from the
        // setting, and never computed.
        EXPECT_EQ(got.speed, c.received);
        EXPECT_EQ(got.object, (u32)OBJECT);
        EXPECT_EQ(result, (u32)OBJECT) << "the game's result comes back";
    }
}

TEST(Speed, TrackSpeedIsDividedByTheMultiplier) {
    // Each quotient here is exact in binary floating point, as in 1.5 / 2 = 0.75 and 1.0 / 0.5 =
    // 2, so the results can be compared for equality.
    const struct {
        float multiplier, value, received;
    } cases[] = {
        {2.0f, 1.5f, 0.75f},
        {0.5f, 1.0f, 2.0f},
        {1.0f, 1.3f, 1.3f},
        {4.0f, 0.0f, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.multiplier << " " << c.value);
        ASSERT_TRUE(BootKorvane(speedIni(1, c.multiplier).c_str(), StartupLog::DROP));
        EXPECT_EQ(boot_call_float(UPDATE_TRACK_SPEED, c.value, 0, OBJECT), (u32)OBJECT);
        EXPECT_EQ(game_track_speed().speed, c.received);
        EXPECT_EQ(game_track_speed().object, (u32)OBJECT);
    }
    // A multiplier of 0 hands the game an infinite speed, unchanged.
    ASSERT_TRUE(BootKorvane(speedIni(1, 0).c_str(), StartupLog::DROP));
    // 1.5 / 0 is infinity in IEEE arithmetic; it does not trap, and the hook has no special case
    // that would replace it.
    boot_call_float(UPDATE_TRACK_SPEED, 1.5f, 0, OBJECT);
    EXPECT_TRUE(std::isinf(game_track_speed().speed));
}

TEST(Speed, MultipliersChangedAtRunTimeTakeEffectOnTheNextCall) {
    ASSERT_TRUE(BootKorvane(speedIni(1.25f, 2).c_str(), StartupLog::DROP));
    // The first pair of calls shows that the booted settings are in force, so the later change can
    // be told from a value that was there all along.
    boot_call_float(SET_MUSIC_SPEED, 1.0f, 0, OBJECT);
    boot_call_float(UPDATE_TRACK_SPEED, 1.5f, 0, OBJECT);
    EXPECT_EQ(game_music_speed().speed, 1.25f);
    EXPECT_EQ(game_track_speed().speed, 0.75f);
    // What krvn_change_music_speed and krvn_change_track_speed store.
    ModuleConfig().SongSpeedMultiplier = 1.5f;
    // ModuleConfig() gives the record the hooks read, not a copy. They must look the multiplier up
    // on each call: 1.5 / 3 = 0.5 replaces the earlier 1.5 / 2 = 0.75.
    ModuleConfig().TrackSpeedMultiplier = 3.0f;
    boot_call_float(SET_MUSIC_SPEED, 1.0f, 0, OBJECT);
    boot_call_float(UPDATE_TRACK_SPEED, 1.5f, 0, OBJECT);
    EXPECT_EQ(game_music_speed().speed, 1.5f);
    EXPECT_EQ(game_track_speed().speed, 0.5f);
    EXPECT_EQ(game_music_speed().calls, 2u);
}

// The console at 127.0.0.42 sends its events to a listener on this machine.
class Venue : public ::testing::Test {
  protected:
    // Boot writes the port of this listener into the launcher text, so SetUp has to open it before
    // a test boots the module.
    Listener events = {-1, 0};
    void SetUp() override {
        console_so_reset();
        // The address with its first number in the top byte: 0x7F is 127 and 0x2A is 42.
        console_so_set_host_id(0x7F00002A);
        ASSERT_TRUE(listener_open(&events, 0));
    }
    void TearDown() override {
        listener_close(&events);
        console_so_reset();
    }
    // A failed ASSERT in here leaves only this helper, not the test that called it. An empty
    // `forced` writes the ForcedVenue line without a value, which means no forced venue.
    void Boot(const char* forced, bool blackBackground) {
        std::string ini = "[Events]\nEnableEvents = true\nBroadcastTarget = 127.0.0.1:" +
                          std::to_string(events.port) + "\n[General]\nForcedVenue = " + forced +
                          "\n";
        ASSERT_TRUE(BootKorvane(ini.c_str(), StartupLog::DROP));
        // The modifier is state of the game and not a launcher setting, so it is switched on once
        // the boot is done.
        if (blackBackground) {
            ASSERT_TRUE(game_set_modifier("mod_black_background", true));
        }
    }
    // Sets the venue as the game does: a handle of the game's interned name.
    u32 SetGameVenue(const char* venue) {
        static u32 handle;
        handle = GameSymbol(venue);
        return boot_call(SET_VENUE, OBJECT, (u32)(uintptr_t)&handle);
    }
    // The payload of the next venue event, skipping the version event.
    std::string NextVenueEvent() {
        Datagram d;
        // Each call takes datagrams off the listener until a venue event turns up, so repeated
        // calls give the events in the order they arrived. When nothing more comes, the text
        // returned below matches no venue.
        while (listener_receive(&events, &d, 2000)) {
            // Byte 5 is the event type and byte 6 the payload size, with the payload after the 8
            // header bytes. For "arena" they are 8 and 5. The length check comes first, so that a
            // short datagram's header is not read.
            if (d.length >= 8 && d.bytes[5] == 8)
                return std::string((const char*)d.bytes + 8, d.bytes[6]);
        }
        return "(no venue event)";
    }
};

TEST_F(Venue, BlackBackgroundAndForcedVenue) {
    const struct {
        bool blackBackground;
        const char* forced;
        const char* expected;
    } cases[] = {
        {false, "", "arena"},
        {true, "", "none"},
        {true, "big_club", "big_club"}, // a forced venue wins over Black Background
        {false, "big_club", "big_club"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.blackBackground << " '" << c.forced << "'");
        Boot(c.forced, c.blackBackground);
        // Interning the same name again gives the same address, so this can be compared with the
        // text the game receives.
        u32 gameText = GameSymbol("arena");
        EXPECT_EQ(SetGameVenue("arena"), (u32)OBJECT) << "the game's result comes back";
        GameVenueCall got = game_venue();
        EXPECT_EQ(got.calls, 1u);
        EXPECT_EQ(got.object, (u32)OBJECT);
        EXPECT_STREQ(got.venue, c.expected);
        // With Black Background alone neither branch applies: the text "none" is checked above,
        // but where it is stored is left open.
        if (c.forced[0]) {
            EXPECT_EQ(got.text, (u32)(uintptr_t)ModuleConfig().ForcedVenue)
                << "the handle points at the configured text itself";
        } else if (!c.blackBackground) {
            EXPECT_EQ(got.text, gameText) << "the game's own text passes";
        }
        // The startup lines were dropped at boot, so the whole log must be this one line, naming
        // the venue passed on and not the one asked for.
        EXPECT_EQ(KorvaneLines(),
                  std::vector<std::string>{std::string("[KRVN:MSG] Setting venue: ") + c.expected +
                                           "\n"});
        // The event carries the replaced venue as well: with Black Background on, a request for
        // "arena" is reported as "none".
        EXPECT_EQ(NextVenueEvent(), c.expected);
    }
}

TEST_F(Venue, AHandleWithoutTextIsPassedOn) {
    Boot("", false);
    static u32 handle;
    handle = 0;
    EXPECT_EQ(boot_call(SET_VENUE, OBJECT, (u32)(uintptr_t)&handle), (u32)OBJECT);
    EXPECT_EQ(game_venue().calls, 1u);
    EXPECT_EQ(game_venue().text, 0u);
    // A null text is logged as an empty name, without "(null)" and without a crash.
    EXPECT_EQ(KorvaneLines(), std::vector<std::string>{"[KRVN:MSG] Setting venue: \n"});
    // An event with an empty payload was sent. Had there been none, the helper would have answered
    // "(no venue event)".
    EXPECT_EQ(NextVenueEvent(), "");
    // Black Background still applies.
    ASSERT_TRUE(game_set_modifier("mod_black_background", true));
    // The replacement does not look at the incoming text, so a handle holding 0 also becomes
    // "none".
    boot_call(SET_VENUE, OBJECT, (u32)(uintptr_t)&handle);
    EXPECT_STREQ(game_venue().venue, "none");
}

TEST_F(Venue, ForcedVenueChangedAtRunTimeTakesEffectOnTheNextCall) {
    Boot("", false);
    SetGameVenue("arena");
    EXPECT_STREQ(game_venue().venue, "arena");
    // Written straight into the module's record, so the name has to fit the field together with
    // its NUL.
    strcpy(ModuleConfig().ForcedVenue, "small_club"); // what krvn_set_venue stores
    SetGameVenue("arena");
    EXPECT_STREQ(game_venue().venue, "small_club");
    // A NUL in the first byte is enough to turn forcing off; the remaining characters stay in the
    // field unread.
    ModuleConfig().ForcedVenue[0] = 0; // krvn_set_venue with the empty text
    ASSERT_TRUE(game_set_modifier("mod_black_background", true));
    SetGameVenue("arena");
    EXPECT_STREQ(game_venue().venue, "none");
    // The three events are read only now; they waited in the listener in the order of the calls
    // above.
    EXPECT_EQ(NextVenueEvent(), "arena");
    EXPECT_EQ(NextVenueEvent(), "small_club");
    EXPECT_EQ(NextVenueEvent(), "none");
}

// What one list entry should contain: the text behind its name handle, the part number and the
// letter shown for it.
struct Part {
    const char* name;
    s32 part;
    char letter;
};

// A list type together with the entries it must produce, in order; an empty `parts` stands for a
// type without a list.
struct SelectionCase {
    u32 type;
    std::vector<Part> parts;
};

// For types 0 to 4 the position in this array equals the type, and BuildingAgainReplacesTheList
// relies on that when it picks kSelectionLists[4]. Put new types after them.
const SelectionCase kSelectionLists[] = {
    {0, {{"overshell_drums", 0, 'D'}, {"overshell_drums_pro", 0, 'd'}}},
    {1, {{"overshell_guitar", 1, 'G'}, {"overshell_bass", 2, 'B'}, {"overshell_keys", 4, 'K'}}},
    {2,
     {{"overshell_vocal_solo", 3, 'V'},
      {"overshell_vocal_harmony", 7, '2'},
      {"overshell_guitar", 1, 'G'},
      {"overshell_bass", 2, 'B'},
      {"overshell_keys", 4, 'K'},
      {"overshell_drums", 0, 'D'}}},
    {3,
     {{"overshell_keys", 4, 'K'},
      {"overshell_real_keys", 5, 'k'},
      {"overshell_guitar", 1, 'G'},
      {"overshell_bass", 2, 'B'},
      {"overshell_drums", 0, 'D'}}},
    {4,
     {{"overshell_real_guitar", 6, 'g'},
      {"overshell_real_bass", 8, 'b'},
      {"overshell_guitar", 1, 'G'},
      {"overshell_bass", 2, 'B'}}},
    {5, {}},
    {7, {}},
    {0xFFFFFFFF, {}}, // -1 taken unsigned is above 4
};

// The owner's words used below: 0x20 the list type, 0x24 and 0x28 the start and end of the
// entries, 0x2C the third argument of the call.
u32 ownerWord(u32 owner, u32 offset) {
    return Word(owner + offset);
}

// The owner's vector, entry by entry, as (name, part, letter).
std::vector<std::string> entriesOf(u32 owner) {
    std::vector<std::string> out;
    // An entry is 12 bytes: the name handle at 0, the part number at 4 and the letter at 8, so six
    // entries span 72 bytes. A start of 0 means nothing was ever stored and gives an empty result.
    for (u32 at = ownerWord(owner, 0x24); at && at < ownerWord(owner, 0x28); at += 12) {
        const char* name = (const char*)(uintptr_t)Word(at);
        out.push_back(std::string(name ? name : "(null)") + " " +
                      std::to_string((s32)Word(at + 4)) + " " +
                      std::string(1, *(const char*)(uintptr_t)(at + 8)));
    }
    return out;
}

std::vector<std::string> expectedEntries(const SelectionCase& c) {
    std::vector<std::string> out;
    for (const Part& p : c.parts)
        out.push_back(std::string(p.name) + " " + std::to_string(p.part) + " " +
                      std::string(1, p.letter));
    return out;
}

TEST(Selection, EveryListEntryByEntry) {
    ASSERT_TRUE(BootKorvane(nullptr, StartupLog::DROP));
    for (const SelectionCase& c : kSelectionLists) {
        SCOPED_TRACE(::testing::Message() << "type " << c.type);
        // A new owner for each type, so entries of the list before cannot hide a type that writes
        // nothing.
        u32 owner = game_selection_owner_new();
        ASSERT_NE(owner, 0u);
        // The third argument differs from case to case, so a stale word shows. For type 0xFFFFFFFF
        // the sum wraps to 0x1233, and the check below wraps the same way.
        boot_call(SELECTION_LIST, owner, c.type, 0x1234 + c.type);
        EXPECT_EQ(entriesOf(owner), expectedEntries(c));
        EXPECT_EQ(ownerWord(owner, 0x20), c.type);
        EXPECT_EQ(ownerWord(owner, 0x2C), 0x1234 + c.type) << "stored even for an empty list";
        // Each name handle holds the game's interned name.
        for (u32 i = 0, at = ownerWord(owner, 0x24); i < c.parts.size(); i++, at += 12)
            EXPECT_EQ(Word(at), game_symbol_lookup(c.parts[i].name)) << c.parts[i].name;
        GameVectorPrepare prepared = game_vector_prepare();
        EXPECT_EQ(prepared.vector, owner + 0x24) << "the vector is emptied first";
    }
    // The entry branches to the module's own builder, so a count of 0 holds even after all the
    // calls above.
    EXPECT_EQ(game_calls(SELECTION_LIST), 0u) << "the game's own function never runs";
}

TEST(Selection, BuildingAgainReplacesTheList) {
    ASSERT_TRUE(BootKorvane(nullptr, StartupLog::DROP));
    u32 owner = game_selection_owner_new();
    ASSERT_NE(owner, 0u);
    boot_call(SELECTION_LIST, owner, 2, 0);
    ASSERT_EQ(entriesOf(owner).size(), 6u);
    // Read before the second call, because building again changes both words and the check needs
    // the old ones.
    u32 first = ownerWord(owner, 0x24), end = ownerWord(owner, 0x28);
    u32 prepares = game_calls(PREPARE_VECTOR);
    boot_call(SELECTION_LIST, owner, 4, 9);
    GameVectorPrepare prepared = game_vector_prepare();
    EXPECT_EQ(game_calls(PREPARE_VECTOR), prepares + 1);
    EXPECT_EQ(prepared.vector, owner + 0x24);
    // The game was handed the old start and end, so the emptying took place before the new entries
    // were stored.
    EXPECT_EQ(prepared.first, first);
    EXPECT_EQ(prepared.end, end);
    EXPECT_EQ(entriesOf(owner), expectedEntries(kSelectionLists[4]));
    // A type without a list must clear the four entries of type 4 and still store its type and
    // third argument.
    boot_call(SELECTION_LIST, owner, 7, 3);
    EXPECT_TRUE(entriesOf(owner).empty());
    EXPECT_EQ(ownerWord(owner, 0x20), 7u);
    EXPECT_EQ(ownerWord(owner, 0x2C), 3u);
}

// After start-up every hook row and direct word of these tweaks and labels is in place.
TEST(Binding, HooksAndDirectWordsAreInPlace) {
    // `stub` and `hook` are symbols of the module; `address` is the game's entry whose first word
    // the hook takes over.
    struct Hooked {
        const char* stub;
        u32 address;
        const char* hook;
    };
    const Hooked hooks[] = {
        {"Localize", 0x803506F4, "LocalizeHook"},
        {"SetSongAndArtistName", 0x801B68A8, "SetSongAndArtistNameHook"},
        {"SetVenue", 0x802282DC, "SetVenueHook"},
        {"SetMusicSpeed", 0x801130D0, "SetMusicSpeedHook"},
        {"UpdateTrackSpeed", 0x80441EE0, "UpdateTrackSpeedHook"},
        {"SetSystemLanguage", 0x8030F308, "SetSystemLanguageHook"},
        {"GetSymbolByGameOrigin", 0x8027DD3C, "GetSymbolByGameOriginHook"},
        {"GetGameOriginBySymbol", 0x8027DC58, "GetGameOriginBySymbolHook"},
        {"InitSongMetadata", 0x805147A4, "InitSongMetadataHook"},
    };
    // The game's first words before the module touches them.
    char error[512];
    // Booting overwrites the first word of each hooked function, so the game is reset and those
    // words are saved before BootKorvane runs.
    ASSERT_TRUE(boot_reset(error, sizeof error)) << error;
    u32 firstWords[sizeof hooks / sizeof hooks[0]];
    for (size_t i = 0; i < sizeof hooks / sizeof hooks[0]; i++)
        firstWords[i] = Word(hooks[i].address);
    ASSERT_TRUE(BootKorvane(nullptr, StartupLog::DROP));
    for (size_t i = 0; i < sizeof hooks / sizeof hooks[0]; i++) {
        const Hooked& h = hooks[i];
        SCOPED_TRACE(h.hook);
        u32 stub = KorvaneSymbol(h.stub), hook = KorvaneSymbol(h.hook);
        // The entry must hold a branch that leaves the link register alone, so the hook returns
        // straight to the game's caller.
        EXPECT_EQ(Word(h.address), BranchWord(h.address, hook, false));
        EXPECT_EQ(Word(stub), firstWords[i]) << "the trampoline runs the displaced word";
        // The trampoline is two words: the displaced first instruction, then a branch to the
        // second instruction of the function. Going back to the entry itself would run into the
        // hook again.
        EXPECT_EQ(BranchTarget(stub + 4, Word(stub + 4)), h.address + 4);
        // The mask keeps the six opcode bits and the two lowest bits. 0x48000000 is the PowerPC
        // branch with both low bits clear, so it is relative and does not set the link register.
        EXPECT_EQ(Word(stub + 4) & 0xFC000003u, 0x48000000u) << "a plain branch back";
    }
    // These two have no trampoline to check, as their hooks never go on to the game's function.
    const struct {
        u32 address;
        const char* target;
    } words[] = {{0x8030F280, "IsSupportedLanguageHook"},
                 {0x802478A8, "BuildInstrumentSelectionList"}};
    for (const auto& w : words) {
        SCOPED_TRACE(w.target);
        EXPECT_EQ(Word(w.address), BranchWord(w.address, KorvaneSymbol(w.target), false))
            << "a plain branch: the game's function is replaced whole";
    }
}

} // namespace
