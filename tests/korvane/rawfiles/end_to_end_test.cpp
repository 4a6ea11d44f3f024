// The whole road of a raw file on a card image made by mkfs.fat and mcopy: start-up with
// the card, a raw file served byte-exact through NewFile and the disc functions, a game
// path without a raw file from the disc folder, legacy SD mode from the card and from a
// launcher, and hostile card contents.
#include "tests/korvane/rawfiles/rawfiles_fixture.h"

#include "console/sdio.h"
#include "game/game.h"
#include "korvane/config/config.h"

namespace {

const std::string kSong = Pattern(150000, 7); // many clusters
const std::string kDiscSong = Pattern(3000, 8);
const std::string kDiscUi = Pattern(1234, 9);

const char* const kIni = "[General]\nLogFileAccess = 1\nForcedVenue = arena\n";

FileList cardFiles(const char* ini) {
    return {{"rb3.ini", ini}, {"rb3/songs/raw/raw.mogg", kSong}};
}
FileList discFiles() {
    return {{"songs/raw/raw.mogg", kDiscSong}, {"ui/menu.dta", kDiscUi}};
}

const ConfigRecord& moduleConfig() {
    return *(const ConfigRecord*)(uintptr_t)KorvaneSymbol("config");
}

TEST(EndToEnd, StartUpLogAndBothSources) {
    Scratch s;
    ASSERT_TRUE(MakeCard(s.file("card.img"), cardFiles(kIni)));
    ASSERT_TRUE(MakeDisc(s.file("disc"), discFiles()));
    Boot({s.file("card.img"), s.file("disc"), nullptr});
    const std::vector<std::string> startup = {
        "[KRVN:MSG] Loaded! Version 0.7 (master-106c429)\n",
        "[KRVN:MSG] Functions initialized!\n",
        "[KRVN:MSG] Patches applied!\n",
        "[KRVN:MSG] Hooks applied!\n",
        "[KRVN:MSG] Loading config from sd:/rb3.ini...\n",
        "[KRVN:MSG] Successfully loaded config!\n",
        "[KRVN:MSG] Starting Rock Band 3...\n",
    };
    EXPECT_EQ(StartupLines(), startup);
    EXPECT_EQ(KorvaneMounted(), 1);
    // Block addressing, all commands in the vector form, in the high-capacity pass.
    EXPECT_EQ(sd_model_counters().plainCommands == 0, sd_model_high_capacity_forced());
    EXPECT_STREQ(moduleConfig().ForcedVenue, "arena");

    for (bool async : {false, true}) {
        SCOPED_TRACE(async ? "asynchronous reads" : "synchronous reads");
        u32 callbacks = game_async_callbacks();
        bool ok = false;
        std::string opened;
        std::string raw = GameRead("songs/raw/raw.mogg", &ok, &opened, async);
        ASSERT_TRUE(ok);
        EXPECT_EQ(opened, "sd:/rb3/songs/raw/raw.mogg");
        EXPECT_TRUE(raw == kSong) << "raw file of " << raw.size() << " bytes differs";
        std::string ui = GameRead("ui/menu.dta", &ok, &opened, async);
        ASSERT_TRUE(ok);
        EXPECT_EQ(opened, "ui/menu.dta");
        EXPECT_TRUE(ui == kDiscUi);
        // Three chunks of the raw file and one of the disc file, one callback each.
        EXPECT_EQ(game_async_callbacks() - callbacks, async ? 4u : 0u);
    }
    std::vector<std::string> access = AccessLines();
    const std::vector<std::string> expected = {
        "[KRVN:MSG] File: sd:/rb3/songs/raw/raw.mogg (Raw)\n",
        "[KRVN:MSG] File: ui/menu.dta (ARK)\n",
        "[KRVN:MSG] File: sd:/rb3/songs/raw/raw.mogg (Raw)\n",
        "[KRVN:MSG] File: ui/menu.dta (ARK)\n",
    };
    EXPECT_EQ(access, expected);
}

TEST(EndToEnd, LegacySDModeFromTheCardIsReadThenGivenBack) {
    Scratch s;
    ASSERT_TRUE(MakeCard(s.file("card.img"),
                         cardFiles("[General]\nLogFileAccess = 1\n[Wii]\nLegacySDMode = true\n")));
    ASSERT_TRUE(MakeDisc(s.file("disc"), discFiles()));
    Boot({s.file("card.img"), s.file("disc"), nullptr});
    std::vector<std::string> lines = StartupLines();
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[4], "[KRVN:MSG] Loading config from sd:/rb3.ini...\n");
    EXPECT_EQ(moduleConfig().LegacySDMode, 1);
    EXPECT_EQ(moduleConfig().LogFileAccess, 1);
    EXPECT_EQ(KorvaneMounted(), 0) << "released after the game's constructor";
    EXPECT_FALSE(sd_model_is_open()) << "the device was shut down";
    // Later reads fail cleanly: no raw file, the disc serves the game path.
    u32 total = sd_model_request_total();
    bool ok = false;
    std::string opened;
    std::string data = GameRead("songs/raw/raw.mogg", &ok, &opened);
    ASSERT_TRUE(ok);
    EXPECT_EQ(opened, "songs/raw/raw.mogg");
    EXPECT_TRUE(data == kDiscSong);
    EXPECT_EQ(sd_model_request_total(), total);
}

TEST(EndToEnd, LegacySDModeFromALauncherNeverMounts) {
    Scratch s;
    ASSERT_TRUE(MakeCard(s.file("card.img"), cardFiles(kIni)));
    ASSERT_TRUE(MakeDisc(s.file("disc"), discFiles()));
    Boot({s.file("card.img"), s.file("disc"), "[Wii]\nLegacySDMode = 1\n"});
    EXPECT_EQ(KorvaneMounted(), 0);
    EXPECT_EQ(sd_model_request_total(), 0u) << "the card was never asked";
    EXPECT_STREQ(moduleConfig().ForcedVenue, "") << "the card's rb3.ini was not read";
    bool ok = false;
    std::string opened;
    EXPECT_TRUE(GameRead("songs/raw/raw.mogg", &ok, &opened) == kDiscSong);
    EXPECT_EQ(opened, "songs/raw/raw.mogg");
}

// Boot sector, allocation table or root directory of the card overwritten: the start-up
// completes, reads stay inside their buffers and files that cannot be used give defaults.
TEST(EndToEnd, CorruptCards) {
    enum Damage { BOOT_SECTOR, ALLOCATION_TABLE, ROOT_DIRECTORY };
    for (Damage damage : {BOOT_SECTOR, ALLOCATION_TABLE, ROOT_DIRECTORY}) {
        SCOPED_TRACE(damage == BOOT_SECTOR        ? "boot sector"
                     : damage == ALLOCATION_TABLE ? "allocation table"
                                                  : "root directory");
        Scratch s;
        std::string image = s.file("card.img");
        ASSERT_TRUE(MakeCard(image, cardFiles(kIni)));
        ASSERT_TRUE(MakeDisc(s.file("disc"), discFiles()));
        FILE* f = fopen(image.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        u8 boot[512];
        ASSERT_EQ(fread(boot, 1, 512, f), 512u);
        u32 reserved = boot[14] | boot[15] << 8, fats = boot[16];
        u32 perFat = boot[22] | boot[23] << 8, rootEntries = boot[17] | boot[18] << 8;
        u32 first = 0, count = 1;
        if (damage == ALLOCATION_TABLE)
            first = reserved, count = fats * perFat;
        if (damage == ROOT_DIRECTORY)
            first = reserved + fats * perFat, count = rootEntries * 32 / 512;
        std::string garbage = Pattern(count * 512, 99 + damage);
        if (damage == ALLOCATION_TABLE)
            garbage = std::string(count * 512, (char)0xA5);
        fseek(f, (long)first * 512, SEEK_SET);
        ASSERT_EQ(fwrite(garbage.data(), 1, garbage.size(), f), garbage.size());
        fclose(f);

        Boot({image, s.file("disc"), nullptr});
        std::vector<std::string> lines = StartupLines();
        ASSERT_GE(lines.size(), 5u);
        EXPECT_EQ(lines.back(), "[KRVN:MSG] Starting Rock Band 3...\n");
        if (damage == BOOT_SECTOR) {
            EXPECT_EQ(KorvaneMounted(), 0);
            EXPECT_EQ(lines[4], "[KRVN:MSG] No drives mounted, using default config.\n");
        }
        bool ok = false;
        std::string opened;
        std::string data = GameRead("songs/raw/raw.mogg", &ok, &opened);
        if (opened.rfind("sd:", 0) == 0) {
            // What the card gives is a prefix of the file, never more.
            EXPECT_LE(data.size(), kSong.size());
            EXPECT_TRUE(data == kSong.substr(0, data.size()));
            if (damage == ALLOCATION_TABLE) {
                EXPECT_LT(data.size(), kSong.size()) << "the chain cannot be followed";
            }
        } else if (ok) {
            EXPECT_TRUE(data == kDiscSong);
        }
        const ConfigRecord& c = moduleConfig();
        EXPECT_EQ(c.RawfilesDir[sizeof c.RawfilesDir - 1], '\0');
        EXPECT_EQ(c.ForcedVenue[sizeof c.ForcedVenue - 1], '\0');
    }
}

} // namespace
