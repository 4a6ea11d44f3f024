// Banner, modifier names, language and song-origin labels in the booted Korvane.mod:
// every call enters the hook through the game's own entry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "game/game.h"
#include "game/labels.h"
#include "harness/boot.h"
#include "tests/support/booted.h"

namespace {

// Apart from LOCALE, which is passed as an argument, these are entry addresses in the game. An
// unscoped enum over u32 lets them go to boot_call and game_calls without a cast.
enum : u32 {
    LOCALIZE = 0x803506F4,
    SET_SYSTEM_LANGUAGE = 0x8030F308,
    IS_SUPPORTED_LANGUAGE = 0x8030F280,
    SYMBOL_BY_ORIGIN = 0x8027DD3C,
    ORIGIN_BY_SYMBOL = 0x8027DC58,
    INIT_SONG_METADATA = 0x805147A4,
    SET_DISPLAY_TEXT = 0x803B1858,
    LOCALE = 0x80920800,
};

const char kIconsOn[] = "[General]\nGameOriginIcons = true\n";

// Localize as the game calls it: a handle of the interned token. Null comes back as
// "(null)".
std::string localized(const char* token, u32 third = 0) {
    // The call takes the handle's address as a 32-bit word, so that address has to fit in 32 bits.
    // The static is shared by successive calls and is therefore set again each time.
    static u32 handle;
    handle = GameSymbol(token);
    const char* text =
        (const char*)(uintptr_t)boot_call(LOCALIZE, LOCALE, (u32)(uintptr_t)&handle, third);
    return text ? text : "(null)";
}

TEST(Banner, MessageOfTheDayWithoutAndWithAModString) {
    const std::string plain = "Korvane 0.7 is active. Thank you for playing!";
    // The two sides of the length limit: a mod string of 31 characters is still shown, one of 32
    // makes the banner fall back to the plain text.
    const std::string thirtyOne(31, 'x'), thirtyTwo(32, 'y');
    const struct {
        const char* modString; // null: the game cannot localise "krvn_mod_string"
        std::string banner;
    } cases[] = {
        {nullptr, plain},
        {"abc", "Korvane 0.7 (with abc) is active. Thank you for playing!"},
        {thirtyOne.c_str(),
         "Korvane 0.7 (with " + thirtyOne + ") is active. Thank you for playing!"},
        {thirtyTwo.c_str(), plain}, // would not fit BannerText
        {"", "Korvane 0.7 (with ) is active. Thank you for playing!"},
    };
    ASSERT_TRUE(BootKorvane(nullptr, StartupLog::DROP));
    // Gives one of the tokens below a text of the game's own, to show that the banner wins over
    // it.
    ASSERT_TRUE(game_set_localization("message_motd_news", "Today's news from the game"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.modString ? c.modString : "(none)");
        // The mod string changes without a new boot, so the banner has to be put together again on
        // each request; one kept from the first call would fail the second case.
        ASSERT_TRUE(game_set_localization("krvn_mod_string", c.modString));
        // One token the game can localise, the bare prefix, and one the game has no text for: the
        // prefix "message_motd_" alone decides.
        for (const char* token : {"message_motd_news", "message_motd_", "message_motd_other"}) {
            // 77 is an arbitrary mark for the third argument. The game is still called, although
            // its answer is replaced by the banner.
            EXPECT_EQ(localized(token, 77), c.banner) << token;
            EXPECT_EQ(game_localize_third(), 77u) << "the third argument reaches the game";
        }
    }
    // The formatted banner lives in BannerText.
    ASSERT_TRUE(game_set_localization("krvn_mod_string", "abc"));
    // localized() copies the text into a string and loses its address, so this call goes to the
    // entry directly to compare the returned pointer.
    static u32 handle;
    handle = GameSymbol("message_motd_x");
    EXPECT_EQ(boot_call(LOCALIZE, LOCALE, (u32)(uintptr_t)&handle, 0), KorvaneSymbol("BannerText"));
}

TEST(Banner, TokensTheGameLocalisesAndModifierNames) {
    const struct {
        const char* token;
        const char* gameText; // the game's localisation, or null
        bool icons;
        const char* expected;
    } cases[] = {
        {"mod_black_background", nullptr, false, "Black Background"},
        {"mod_force_hopos", nullptr, false, "Force HOPOs"},
        {"mod_mirror_mode", nullptr, false, "Mirror Mode"},
        {"mod_color_shuffle", nullptr, false, "Gem Color Shuffle"},
        {"mod_gem_shuffle", nullptr, false, "Note Shuffle"},
        {"mod_double_bass", nullptr, false, "Double Bass Pedal"},
        {"mod_mirror_mode", "Spiegelmodus", false, "Spiegelmodus"}, // the game's own wins
        {"mod_mirror", nullptr, false, "(null)"},
        {"other_token", nullptr, false, "(null)"},
        {"other_token", "Other", false, "Other"},
        {"song_artist_fmt", nullptr, true, "%s <it>%s</it>"},
        {"song_artist_fmt", "%s - %s", true, "%s <it>%s</it>"},
        {"song_artist_fmt", "%s - %s", false, "%s - %s"},
        {"song_artist_fmt", nullptr, false, "(null)"},
        {"message_mot", nullptr, false, "(null)"}, // not a message of the day
    };
    // The icon setting comes from the launcher text given at boot, so there is one boot for each
    // setting and the cases are filtered by it.
    for (bool icons : {false, true}) {
        ASSERT_TRUE(BootKorvane(icons ? kIconsOn : nullptr, StartupLog::DROP));
        for (const auto& c : cases) {
            if (c.icons != icons)
                continue;
            SCOPED_TRACE(c.token);
            // Texts of the case before must go: the last song_artist_fmt case expects "(null)" and
            // would otherwise find the "%s - %s" set just ahead of it.
            game_clear_localizations();
            if (c.gameText) {
                ASSERT_TRUE(game_set_localization(c.token, c.gameText));
            }
            EXPECT_EQ(localized(c.token), c.expected);
        }
    }
}

TEST(Banner, NullTokenGetsTheGamesAnswerUntouched) {
    ASSERT_TRUE(BootKorvane(kIconsOn, StartupLog::DROP));
    static u32 handle;
    handle = 0; // a handle without a text
    // Taken after the boot, so the check below counts the two calls made here and none that came
    // earlier.
    u32 calls = game_calls(LOCALIZE);
    EXPECT_EQ(boot_call(LOCALIZE, LOCALE, (u32)(uintptr_t)&handle, 5), 0u);
    // The hook must not write a text back through the handle when it finds none.
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(boot_call(LOCALIZE, LOCALE, 0, 5), 0u); // no handle at all
    EXPECT_EQ(game_calls(LOCALIZE), calls + 2) << "both went to the game";
}

TEST(Language, OverrideAndActiveLocale) {
    const struct {
        const char* ini;
        const char* caller;
        const char* game; // what the game's SetSystemLanguage receives
        const char* locale;
    } cases[] = {
        {nullptr, "eng", "eng", "eng"},
        {"[General]\nLanguageOverride = fre\n", "eng", "fre", "fre"},
        {"[General]\nLanguageOverride = xyz\n", "deu", "xyz", "xyz"},
        {"[General]\nLanguageOverride = fr\n", "deu", "deu", "deu"}, // not three letters
        {nullptr, "english", "english", "eng"},
        {nullptr, "de", "de", "de"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.ini ? c.ini : "") << c.caller);
        // A boot for each case brings the game's call count back to zero, which is why exactly one
        // call is expected each time.
        ASSERT_TRUE(BootKorvane(c.ini, StartupLog::DROP));
        static u32 handle;
        handle = GameSymbol(c.caller);
        boot_call(SET_SYSTEM_LANGUAGE, (u32)(uintptr_t)&handle, 0x55);
        EXPECT_EQ(game_language_calls(), 1u);
        EXPECT_STREQ(game_language(), c.game);
        EXPECT_EQ(game_language_second(), 0x55u);
        // The active locale keeps at most three characters: "english" reaches the game whole but
        // is stored as "eng", while "de" is stored as it is.
        EXPECT_STREQ((const char*)(uintptr_t)KorvaneSymbol("KRVN_ActiveLocale"), c.locale);
        // With the override "fre" the game sees "fre", yet the caller's handle must still hold
        // "eng", so the hook has to pass the new text by some other handle.
        EXPECT_EQ(handle, game_symbol_lookup(c.caller)) << "the caller's handle is not changed";
    }
}

TEST(Language, EveryLanguageIsSupported) {
    ASSERT_TRUE(BootKorvane(nullptr, StartupLog::DROP));
    // Neither the length nor the content matters: a made-up code, a long word and the empty text
    // are all answered with 1.
    for (const char* language : {"eng", "fre", "jpn", "xyz", "klingon", ""}) {
        SCOPED_TRACE(language);
        static u32 handle;
        handle = GameSymbol(language);
        EXPECT_EQ(boot_call(IS_SUPPORTED_LANGUAGE, (u32)(uintptr_t)&handle), 1u);
    }
    EXPECT_FALSE(game_language_supported("xyz")) << "the game's own test would refuse it";
    EXPECT_EQ(game_calls(IS_SUPPORTED_LANGUAGE), 0u) << "the game's own test never runs";
}

u32 originOf(const char* origin) {
    static u32 handle;
    // A null origin gives a handle holding 0, whereas "" gives a handle of the interned empty
    // text. The tests rely on these being two different inputs.
    handle = origin ? GameSymbol(origin) : 0;
    return boot_call(ORIGIN_BY_SYMBOL, (u32)(uintptr_t)&handle);
}

// The text of the symbol GetSymbolByGameOrigin gives, "(null)" for an empty one.
std::string symbolOf(s32 origin) {
    static u32 out;
    // A nonzero start value, so that "(null)" can come out only if the hook really stored 0.
    out = 0xDEAD;
    u32 result = boot_call(SYMBOL_BY_ORIGIN, (u32)(uintptr_t)&out, (u32)origin);
    EXPECT_EQ(result, (u32)(uintptr_t)&out) << "the hook returns the pointer it filled";
    return out ? (const char*)(uintptr_t)out : "(null)";
}

u32 CustomOriginCount() {
    // Read from the module's memory on each call, so it follows registrations made since the last
    // look.
    return Word(KorvaneSymbol("CustomOriginCount"));
}

TEST(Origins, CustomOriginsAreNumberedFromTenInOrderOfFirstRequest) {
    ASSERT_TRUE(BootKorvane(nullptr, StartupLog::DROP));
    // A number is 10 plus the position in the order of first requests: "rb4" is at position 0 and
    // gets 10, "gh2" at 1 gets 11. Asking again finds the entry and adds none, so the count stays
    // 2.
    EXPECT_EQ(originOf("rb4"), 10u);
    EXPECT_EQ(originOf("gh2"), 11u);
    EXPECT_EQ(originOf("rb4"), 10u);
    EXPECT_EQ(originOf("gh2"), 11u);
    EXPECT_EQ(CustomOriginCount(), 2u);
    EXPECT_EQ(symbolOf(10), "rb4");
    EXPECT_EQ(symbolOf(11), "gh2");
    // symbolOf compares characters; this compares the stored word itself, which must be the
    // interned symbol and not a copy of its text.
    static u32 out;
    boot_call(SYMBOL_BY_ORIGIN, (u32)(uintptr_t)&out, 10);
    EXPECT_EQ(out, game_symbol_lookup("rb4")) << "the game's interned symbol";
    // Numbers no custom origin has yet are answered like the game's origin 0.
    for (s32 n : {12, 521, 600, 0x7FFFFFFF})
        EXPECT_EQ(symbolOf(n), game_origin_name(0)) << n;
}

TEST(Origins, TheGamesOwnOriginsStayTheGames) {
    ASSERT_TRUE(BootKorvane(nullptr, StartupLog::DROP));
    originOf("rb4"); // one custom origin exists
    // Starts at 1 because 0 is also the answer for "no such origin"; its name is checked
    // separately below.
    for (u32 n = 1; n < GAME_ORIGIN_COUNT; n++) {
        SCOPED_TRACE(game_origin_name(n));
        EXPECT_EQ(originOf(game_origin_name(n)), n);
        EXPECT_EQ(symbolOf((s32)n), game_origin_name(n));
    }
    EXPECT_EQ(symbolOf(0), game_origin_name(0));
    EXPECT_EQ(symbolOf(-1), "(null)") << "the game's answer for a number it does not know";
    EXPECT_EQ(originOf(""), 0u);
    EXPECT_EQ(originOf(nullptr), 0u);
    EXPECT_EQ(CustomOriginCount(), 1u) << "built-in, empty and null symbols are not registered";
    // One call for each built-in name from 1 up, plus the empty and the null symbol. The request
    // for "rb4" adds nothing to the game's count.
    EXPECT_EQ(game_calls(ORIGIN_BY_SYMBOL), GAME_ORIGIN_COUNT - 1 + 2);
}

TEST(Origins, The513thNewOriginIsRefused) {
    ASSERT_TRUE(BootKorvane(nullptr, StartupLog::DROP));
    // Fills the table to its end: "pack0" gets 10 and "pack511" gets 10 + 511 = 521. ASSERT stops
    // at the first wrong number, as the later ones would be off too.
    for (u32 i = 0; i < 512; i++) {
        std::string name = "pack" + std::to_string(i);
        ASSERT_EQ(originOf(name.c_str()), 10 + i) << name;
    }
    // Drops what was logged while filling, so the comparison below sees just the two refusals.
    ClearLog();
    EXPECT_EQ(originOf("pack512"), 0u);
    // A second refused name gets its own message, and neither of them raises the count.
    EXPECT_EQ(originOf("pack513"), 0u);
    EXPECT_EQ(KorvaneLines(), (std::vector<std::string>{
                                  "[KRVN:MSG] Over the origin limit trying to add pack512..!?\n",
                                  "[KRVN:MSG] Over the origin limit trying to add pack513..!?\n"}));
    EXPECT_EQ(CustomOriginCount(), 512u);
    EXPECT_EQ(originOf("pack511"), 521u) << "the registered ones keep their numbers";
    EXPECT_EQ(originOf("pack0"), 10u);
    EXPECT_EQ(symbolOf(521), "pack511");
    // 522 is the number "pack512" would have had. It was never given out, so it reads as origin 0.
    EXPECT_EQ(symbolOf(522), game_origin_name(0));
    EXPECT_EQ(originOf("rb3"), 3u) << "the game's own still answer";
}

// A song of `origin` shown on a fresh label through the game's SetSongAndArtistName.
struct Shown {
    std::string text;
    u32 sets; // BandLabelSetDisplayText calls through its entry
    u32 flag;
};

Shown showSong(const char* origin, const char* title = "Korvane Test Song") {
    // A new label for each call starts without sets or text from an earlier song, so the counts
    // returned belong to this call alone.
    u32 label = game_label_new("");
    u32 song = game_song_new(title, "The Doubles", origin);
    EXPECT_NE(label, 0u);
    EXPECT_NE(song, 0u);
    if (!label || !song)
        return {"(no room for the label or song)", 0, 0};
    game_song_label(label, song);
    return {game_label_text(label), game_label_sets(label), game_label_flag(label)};
}

TEST(SongLabels, EveryOriginIcon) {
    const struct {
        const char* origin;
        const char* icon;
    } cases[] = {
        {"rb1", "<alt>Y</alt> "},
        {"rb2", "<alt>2</alt> "},
        {"rb3", "<alt>B</alt> "},
        {"rb4", "<alt>1</alt> "},
        {"rb_blitz", "<alt>X</alt> "},
        {"ugc", "<alt>U</alt> "},
        {"ugc_c3", "<alt>y</alt> "},
        {"ugc_plus", "<alt>U</alt> "},
        {"ugc1", "<alt>U</alt> "},
        {"ugc2", "<alt>U</alt> "},
        {"lego", "<alt>A</alt> "},
        {"greenday", "<alt>0</alt> "},
        {"beatles", "<alt>b</alt> "},
        {"gh1", "<alt>R</alt> "},
        {"gh2", "<alt>S</alt> "},
        {"gh3", "<alt>s</alt> "},
        {"veltrim", "<alt>G</alt> "},
        {"pearljam", "<alt>0</alt> "}, // the game's own origin, without an icon of its own
        {"rb3_dlc", "<alt>0</alt> "},
        {"unknown_pack", "<alt>0</alt> "},
        {"", "<alt>0</alt> "},
        {nullptr, "<alt>0</alt> "}, // no origin text
        {"gh", "<alt>0</alt> "},
        {"RB3", "<alt>0</alt> "}, // exact matches only
    };
    ASSERT_TRUE(BootKorvane(kIconsOn, StartupLog::DROP));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin ? c.origin : "(null)");
        Shown s = showSong(c.origin);
        // With icons on, the game's format is the hook's "%s <it>%s</it>".
        EXPECT_EQ(s.text, std::string(c.icon) + "Korvane Test Song <it>The Doubles</it>");
        // One call through the display text entry puts the icon and the text on the label
        // together.
        EXPECT_EQ(s.sets, 1u);
        EXPECT_EQ(s.flag, 1u);
    }
}

TEST(SongLabels, IconsOffKeepTheGamesText) {
    // "yes" is not accepted as true, so it must behave like a boot without the setting. The cast
    // gives both list elements one type, which the loop needs.
    for (const char* ini : {(const char*)nullptr, "[General]\nGameOriginIcons = yes\n"}) {
        ASSERT_TRUE(BootKorvane(ini, StartupLog::DROP));
        Shown s = showSong("gh2");
        EXPECT_EQ(s.text, "Korvane Test Song - The Doubles");
        // Zero sets shows that the hook left the label alone, not that it set the same text again.
        EXPECT_EQ(s.sets, 0u);
    }
}

TEST(SongLabels, LongLabelTextsKeepTheGamesText) {
    ASSERT_TRUE(BootKorvane(kIconsOn, StartupLog::DROP));
    // The suffix is 21 characters, so the titles below are 978 and 979 long and the finished texts
    // 999 and 1000.
    const std::string suffix = " <it>The Doubles</it>";
    // Label texts of 999 and 1000 characters.
    std::string title999(999 - suffix.size(), 't'), title1000(1000 - suffix.size(), 't');
    Shown s = showSong("gh2", title999.c_str());
    EXPECT_EQ(s.text, "<alt>S</alt> " + title999 + suffix);
    // 13 is the length of "<alt>S</alt> ". The limit applies to the text before the icon goes in
    // front, so a result of 1012 characters is still shown.
    EXPECT_EQ(s.text.size(), 999u + 13u);
    s = showSong("gh2", title1000.c_str());
    EXPECT_EQ(s.text, title1000 + suffix);
    EXPECT_EQ(s.sets, 0u);
}

TEST(SongMetadata, EveryInitialisationCounts) {
    ASSERT_TRUE(BootKorvane(nullptr, StartupLog::DROP));
    u32 counter = KorvaneSymbol("KRVN_LoadedSongCount");
    EXPECT_EQ(Word(counter), 0u);
    for (u32 i = 1; i <= 3; i++) {
        // The first argument differs on each round, so a result left over from the round before
        // would be noticed.
        EXPECT_EQ(boot_call(INIT_SONG_METADATA, 0x80920900 + i, 7), 0x80920900 + i)
            << "the game's result comes back";
        EXPECT_EQ(Word(counter), i);
    }
    // The hook counts in addition to the game's own function, which must still run once for each
    // call.
    EXPECT_EQ(game_calls(INIT_SONG_METADATA), 3u);
}

} // namespace
