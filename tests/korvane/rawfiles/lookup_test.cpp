// Raw-file paths through the loaded Korvane: which game paths are looked up and where,
// the NewFile hook's replacement, length limits and access log, the emulator question,
// and where the configuration comes from.
#include "tests/korvane/rawfiles/rawfiles_fixture.h"

#include "console/ios.h"
#include "console/sdio.h"
#include "game/game.h"
#include "harness/boot.h"
#include "korvane/config/config.h"

namespace {

std::string repeat(char c, size_t n) {
    return std::string(n, c);
}

// A game path of exactly `length` characters: "a/" and a long name.
std::string longPath(size_t length) {
    return "a/" + repeat('n', length - 2);
}

const ConfigRecord& moduleConfig() {
    return *(const ConfigRecord*)(uintptr_t)KorvaneSymbol("config");
}

const char* const kLogOn = "[General]\nLogFileAccess = 1\n";

FileList cardFiles() {
    return {
        {"rb3/songs/xx/ui/x.dta", "dots"},
        {"rb3/songs/song.mid", "song"},
        {"rb3/DLC/x", "upper"},
        {"rb3/DLC/songs/x.mid", "never"}, // FAT names ignore case: also rb3/dlc/songs
        {"rb3/nand/x", "never"},
        {"rb3/" + longPath(255), "255"},
        {"rb3/" + longPath(256), "256"},
        {"mods/songs/song.mid", "mods"},
    };
}

struct LookupCase {
    const char* note;
    std::string path;
    int allowRoot;
    const char* result; // null: none
};

const char* lookupPath(const std::string& path, int allowRoot) {
    u32 r = CallKorvane("KRVN_GetRawfilePath", Address(path.c_str()), (u32)allowRoot);
    return r ? (const char*)(uintptr_t)r : nullptr;
}

TEST(RawfilePath, LookupTable) {
    Scratch s;
    FileList files = cardFiles();
    files.push_back({"rb3.ini", ""});
    files.push_back({"rb3/rb3.ini", ""});
    files.push_back({"rb3/only.ini", ""});
    ASSERT_TRUE(MakeCard(s.file("card.img"), files));
    Boot({s.file("card.img"), "", nullptr});
    ASSERT_EQ(KorvaneMounted(), 1);
    const std::string long255 = "sd:/rb3/" + longPath(255);
    const LookupCase cases[] = {
        {"the dot rule", "songs/../ui/x.dta", 0, "sd:/rb3/songs/xx/ui/x.dta"},
        {"dots inside names stay", "songs/song.mid", 0, "sd:/rb3/songs/song.mid"},
        {"missing", "songs/none.mid", 0, nullptr},
        {"DLC/ is looked up", "DLC/x", 0, "sd:/rb3/DLC/x"},
        {"dlc/ never, though the card has it", "dlc/songs/x.mid", 0, nullptr},
        {"the same path as DLC/", "DLC/songs/x.mid", 0, "sd:/rb3/DLC/songs/x.mid"},
        {"nand/ never", "nand/x", 0, nullptr},
        {"255 characters", longPath(255), 0, long255.c_str()},
        {"256 characters", longPath(256), 0, nullptr},
        {"root first with allowRoot", "rb3.ini", 1, "sd:/rb3.ini"},
        {"no root without allowRoot", "rb3.ini", 0, "sd:/rb3/rb3.ini"},
        {"then the directory", "only.ini", 1, "sd:/rb3/only.ini"},
        {"no climbing out", "../rb3.ini", 0, nullptr},
        {"no climbing out twice", "songs/../../rb3.ini", 0, nullptr},
        {"a second device prefix", "x:/songs/song.mid", 0, nullptr},
    };
    for (const LookupCase& c : cases) {
        SCOPED_TRACE(c.note);
        const char* got = lookupPath(c.path, c.allowRoot);
        if (c.result) {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, c.result);
        } else {
            EXPECT_EQ(got, nullptr) << got;
        }
    }
}

// Results stay valid while later lookups run (the game may call NewFile from several
// threads): each call gets a buffer of its own from a ring.
TEST(RawfilePath, EarlierResultsSurviveLaterLookups) {
    Scratch s;
    ASSERT_TRUE(MakeCard(s.file("card.img"), cardFiles()));
    Boot({s.file("card.img"), "", nullptr});
    const char* first = lookupPath("songs/song.mid", 0);
    const char* second = lookupPath("DLC/x", 0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_STREQ(first, "sd:/rb3/songs/song.mid");
    EXPECT_STREQ(second, "sd:/rb3/DLC/x");
}

TEST(RawfilePath, RawfilesDirFromTheConfiguration) {
    Scratch s;
    ASSERT_TRUE(MakeCard(s.file("card.img"), cardFiles()));
    Boot({s.file("card.img"), "", "[General]\nRawfilesDir = mods\n"});
    EXPECT_STREQ(lookupPath("songs/song.mid", 0), "sd:/mods/songs/song.mid");
    EXPECT_EQ(lookupPath("DLC/x", 0), nullptr);
}

TEST(RawfilePath, NoCardNoRawFile) {
    Scratch s;
    ASSERT_TRUE(MakeDisc(s.dir, {{"songs/song.mid", "disc"}}));
    Boot({"", s.dir, kLogOn});
    EXPECT_EQ(KorvaneMounted(), 0);
    EXPECT_EQ(lookupPath("songs/song.mid", 0), nullptr);
    EXPECT_EQ(lookupPath("rb3.ini", 1), nullptr);
    // NewFile gets the game's path and mode unchanged.
    u32 file = boot_call(GAME_NEW_FILE, Address("songs/song.mid"), 0x123);
    ASSERT_NE(file, 0u);
    EXPECT_STREQ(game_file_path(file), "songs/song.mid");
    EXPECT_EQ(game_file_mode(file), 0x123u);
    EXPECT_TRUE(game_close_file(file));
    std::vector<std::string> access = {"[KRVN:MSG] File: songs/song.mid (ARK)\n"};
    EXPECT_EQ(AccessLines(), access);
}

struct NewFileCase {
    const char* note;
    std::string path;
    int mode;
    const char* launcher;
    bool gameCalled;
    std::string opened; // the path the game's NewFile received
    u32 openedMode;
    const char* log; // the last log line, or null for none
};

TEST(NewFileHook, Table) {
    Scratch s;
    const std::string p250 = longPath(250), p251 = longPath(251);
    FileList card = cardFiles();
    card.push_back({"rb3/" + p250, "raw"});
    ASSERT_TRUE(MakeCard(s.file("card.img"), card));
    ASSERT_TRUE(MakeDisc(
        s.file(""),
        {{"songs/song.mid", "disc"}, {"songs/other.mid", "disc"}, {"dlc/songs/x.mid", "disc"}}));
    const char* disabled = "[General]\nDisableRawfiles = 1\nLogFileAccess = 1\n";
    const std::string long250raw = "sd:/rb3/" + p250;
    const std::string log250 = "[KRVN:MSG] File: " + long250raw + " (Raw)\n";
    const NewFileCase cases[] = {
        {"raw file replaces the path and mode", "songs/song.mid", 0x5, kLogOn, true,
         "sd:/rb3/songs/song.mid", 0x10002, "[KRVN:MSG] File: sd:/rb3/songs/song.mid (Raw)\n"},
        {"no raw file", "songs/other.mid", 0x5, kLogOn, true, "songs/other.mid", 0x5,
         "[KRVN:MSG] File: songs/other.mid (ARK)\n"},
        {"the game's own outside-archive flag logs Raw", "songs/other.mid", 0x10000, kLogOn, true,
         "songs/other.mid", 0x10000, "[KRVN:MSG] File: songs/other.mid (Raw)\n"},
        {"dlc/ passes through", "dlc/songs/x.mid", 0, kLogOn, true, "dlc/songs/x.mid", 0,
         "[KRVN:MSG] File: dlc/songs/x.mid (ARK)\n"},
        {"raw files disabled", "songs/song.mid", 0x5, disabled, true, "songs/song.mid", 0x5,
         "[KRVN:MSG] File: songs/song.mid (ARK)\n"},
        {"no log line without LogFileAccess", "songs/song.mid", 0, nullptr, true,
         "sd:/rb3/songs/song.mid", 0x10002, nullptr},
        {"250 characters are processed", p250, 0, kLogOn, true, long250raw, 0x10002,
         log250.c_str()},
        {"251 characters fail", p251, 0, kLogOn, false, "", 0, nullptr},
        {"251 characters fail with raw files disabled", p251, 0, disabled, false, "", 0, nullptr},
        {"300 characters fail", repeat('z', 300), 0, kLogOn, false, "", 0, nullptr},
    };
    for (const NewFileCase& c : cases) {
        SCOPED_TRACE(c.note);
        Boot({s.file("card.img"), s.dir, c.launcher});
        // The disc has no file for a long path; the game's NewFile still receives it.
        u32 before = game_calls(GAME_NEW_FILE);
        size_t linesBefore = KorvaneLines().size();
        u32 file = boot_call(GAME_NEW_FILE, Address(c.path.c_str()), (u32)c.mode);
        EXPECT_EQ(game_calls(GAME_NEW_FILE), before + (c.gameCalled ? 1 : 0));
        std::vector<std::string> lines = KorvaneLines();
        if (c.log) {
            ASSERT_EQ(lines.size(), linesBefore + 1);
            EXPECT_EQ(lines.back(), c.log);
        } else {
            EXPECT_EQ(lines.size(), linesBefore);
        }
        if (!c.gameCalled) {
            EXPECT_EQ(file, 0u);
            continue;
        }
        ASSERT_NE(file, 0u) << "the game's NewFile opened nothing";
        EXPECT_EQ(game_file_path(file), c.opened);
        EXPECT_EQ(game_file_mode(file), c.openedMode);
        EXPECT_TRUE(game_close_file(file));
    }
}

// The module's own file API: one record, so a second open while the first is in use
// fails; handles other than the open one (-1 among them) do nothing and report -1.
TEST(ModuleFileApi, OneRecordAndForeignHandles) {
    Scratch s;
    const std::string text = Pattern(3000, 5);
    ASSERT_TRUE(MakeCard(s.file("card.img"), {{"rb3/a.ini", text}, {"rb3/b.ini", "b"}}));
    Boot({s.file("card.img"), "", nullptr});
    auto open = [](const char* path) {
        return (s32)CallKorvane("KRVN_OpenFile", Address(path), 0);
    };
    auto read = [](s32 handle, s32 offset, void* buffer, s32 size) {
        return (s32)CallKorvane("KRVN_ReadFile", (u32)handle, (u32)offset, Address(buffer),
                                (u32)size);
    };
    auto close = [](s32 handle) { return (s32)CallKorvane("KRVN_CloseFile", (u32)handle); };
    EXPECT_EQ(open("sd:/rb3/none.ini"), -1);
    s32 a = open("sd:/rb3/a.ini");
    ASSERT_NE(a, -1);
    EXPECT_EQ(open("sd:/rb3/b.ini"), -1) << "the record is in use";
    static char buffer[4000];
    const struct {
        s32 offset, size, result;
    } reads[] = {{0, 100, 100}, {2900, 500, 100}, {3000, 10, 0}, {1000, 0, 0}, {10, -1, -1}};
    for (const auto& r : reads) {
        SCOPED_TRACE(std::to_string(r.size) + " at " + std::to_string(r.offset));
        EXPECT_EQ(read(a, r.offset, buffer, r.size), r.result);
        if (r.result > 0) {
            EXPECT_EQ(std::string(buffer, (size_t)r.result),
                      text.substr((size_t)r.offset, (size_t)r.result));
        }
    }
    for (s32 foreign : {-1, a + 4, (s32)0x80001000}) {
        SCOPED_TRACE(foreign);
        EXPECT_EQ(read(foreign, 0, buffer, 10), -1);
        EXPECT_EQ(close(foreign), -1);
    }
    EXPECT_EQ(close(a), 0);
    EXPECT_EQ(close(a), -1) << "closed already";
    EXPECT_EQ(read(a, 0, buffer, 10), -1);
    s32 b = open("sd:/rb3/b.ini");
    ASSERT_NE(b, -1) << "the record serves the next file";
    EXPECT_EQ(read(b, 0, buffer, 10), 1);
    EXPECT_EQ(close(b), 0);
}

TEST(Emulator, DeviceAskedOnEveryCall) {
    for (bool present : {false, true}) {
        SCOPED_TRACE(present ? "emulator" : "console");
        BootOptions o;
        o.emulator = present;
        Boot(o);
        IosCounters before = console_ios_counters();
        EXPECT_EQ(CallKorvane("KRVN_IsEmulator") & 0xFF, present ? 1u : 0u);
        EXPECT_EQ(CallKorvane("KRVN_IsEmulator") & 0xFF, present ? 1u : 0u);
        IosCounters after = console_ios_counters();
        EXPECT_EQ(after.opens - before.opens, 2u) << "never cached";
        EXPECT_EQ(after.closes - before.closes, present ? 2u : 0u) << "each handle closed";
        EXPECT_EQ((s32)CallKorvane("KRVN_RelaunchGame"), -1);
    }
}

// Where the configuration comes from, and the start-up lines that say so.
struct ConfigCase {
    const char* note;
    FileList card; // empty: no card
    const char* launcher;
    std::vector<std::string> lines; // between the hooks line and the starting line
    std::string venue;              // config.ForcedVenue afterwards
};

TEST(ConfigLoading, Sources) {
    const std::string loaded = "[KRVN:MSG] Successfully loaded config!\n";
    const std::string fromLauncher = "[KRVN:MSG] Loading config from launcher...\n";
    const ConfigCase cases[] = {
        {"rb3.ini in the root",
         {{"rb3.ini", "[General]\nForcedVenue = root\n"},
          {"rb3/rb3.ini", "[General]\nForcedVenue = dir\n"}},
         nullptr,
         {"[KRVN:MSG] Loading config from sd:/rb3.ini...\n", loaded},
         "root"},
        {"rb3.ini in rb3/",
         {{"rb3/rb3.ini", "[General]\nForcedVenue = dir\n"}},
         nullptr,
         {"[KRVN:MSG] Loading config from sd:/rb3/rb3.ini...\n", loaded},
         "dir"},
        {"no rb3.ini",
         {{"rb3/songs/a.mid", "x"}},
         nullptr,
         {"[KRVN:MSG] No config file found, using default config.\n"},
         ""},
        {"no card", {}, nullptr, {"[KRVN:MSG] No drives mounted, using default config.\n"}, ""},
        {"the launcher text wins over the card's file",
         {{"rb3.ini", "[General]\nForcedVenue = root\n"}},
         "[General]\nForcedVenue = launch\n",
         {fromLauncher, loaded, fromLauncher, loaded},
         "launch"},
        {"an empty rb3.ini loads the defaults",
         {{"rb3.ini", ""}},
         nullptr,
         {"[KRVN:MSG] Loading config from sd:/rb3.ini...\n", loaded},
         ""},
        // The module's own file is a file: a directory of that name does not count.
        {"a directory rb3.ini in the root does not hide rb3/rb3.ini",
         {{"rb3.ini/x", "[General]\nForcedVenue = inside\n"},
          {"rb3/rb3.ini", "[General]\nForcedVenue = dir\n"}},
         nullptr,
         {"[KRVN:MSG] Loading config from sd:/rb3/rb3.ini...\n", loaded},
         "dir"},
        {"directories rb3.ini alone are no configuration",
         {{"rb3.ini/x", "x"}, {"rb3/rb3.ini/y", "y"}},
         nullptr,
         {"[KRVN:MSG] No config file found, using default config.\n"},
         ""},
    };
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.note);
        Scratch s;
        BootOptions o;
        if (!c.card.empty()) {
            ASSERT_TRUE(MakeCard(s.file("card.img"), c.card));
            o.image = s.file("card.img");
        }
        o.launcher = c.launcher;
        Boot(o);
        std::vector<std::string> lines = StartupLines();
        ASSERT_GE(lines.size(), 5u);
        EXPECT_EQ(lines[3], "[KRVN:MSG] Hooks applied!\n");
        std::vector<std::string> middle(lines.begin() + 4, lines.end() - 1);
        EXPECT_EQ(middle, c.lines);
        EXPECT_EQ(lines.back(), "[KRVN:MSG] Starting Rock Band 3...\n");
        EXPECT_EQ(std::string(moduleConfig().ForcedVenue), c.venue);
    }
}

// A card that fails while rb3.ini is read: the file counts as not loaded, the defaults
// stay (the good sectors' settings too), and the parser's failure line says so.
TEST(ConfigLoading, UnreadableFileKeepsTheDefaults) {
    std::string text = "[General]\nForcedVenue = first\nLogFileAccess = 1\n";
    while (text.size() < 1500)
        text += "; filler so that the file spans three sectors\n";
    text += "[Wii]\nNASServer = last\n";
    for (u32 bad : {0u, 1u, 2u}) {
        SCOPED_TRACE(::testing::Message() << "sector " << bad << " of the file fails");
        Scratch s;
        ASSERT_TRUE(MakeCard(s.file("card.img"), {{"rb3.ini", text}}));
        const u32 first = CardSectorOf(s.file("card.img"), text);
        ASSERT_NE(first, 0xFFFFFFFFu);
        BootOptions o;
        o.image = s.file("card.img");
        o.readFailSector = first + bad;
        Boot(o);
        std::vector<std::string> lines = StartupLines();
        ASSERT_GE(lines.size(), 7u);
        std::vector<std::string> middle(lines.begin() + 4, lines.end() - 1);
        EXPECT_EQ(middle, (std::vector<std::string>{
                              "[KRVN:MSG] Loading config from sd:/rb3.ini...\n",
                              "[KRVN:MSG] Failed to load config file, using default config\n"}));
        EXPECT_STREQ(moduleConfig().ForcedVenue, "");
        EXPECT_EQ(moduleConfig().LogFileAccess, 0);
        EXPECT_STREQ(moduleConfig().NASServer, "");
        EXPECT_STREQ(moduleConfig().RawfilesDir, "rb3");
    }
}

// A file of 8192 bytes or more is parsed as its first 8191 bytes.
TEST(ConfigLoading, LongFileIsCutAfter8191Bytes) {
    std::string text = "[General]\nLogFileAccess = 1\n";
    while (text.size() < 8191 - 20)
        text += "; filler comment line\n";
    text.resize(8191 - 20, ';');
    text += "\nForcedVenue = abcdefghijklmnop\n"; // byte 8191 falls inside the value
    size_t cut = 8191 - text.find("ForcedVenue = ") - 14;
    std::string expectedVenue = std::string("abcdefghijklmnop").substr(0, cut);
    text += "[Wii]\nNASServer = tail\n";
    while (text.size() < 10000)
        text += "; more\n";
    ASSERT_GT(cut, 0u);
    ASSERT_LT(cut, 16u);
    Scratch s;
    ASSERT_TRUE(MakeCard(s.file("card.img"), {{"rb3.ini", text}}));
    Boot({s.file("card.img"), "", nullptr});
    std::vector<std::string> lines = StartupLines();
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[5], "[KRVN:MSG] Successfully loaded config!\n");
    EXPECT_EQ(moduleConfig().LogFileAccess, 1);
    EXPECT_EQ(std::string(moduleConfig().ForcedVenue), expectedVenue);
    EXPECT_STREQ(moduleConfig().NASServer, "") << "nothing past the cut applies";
}

} // namespace
