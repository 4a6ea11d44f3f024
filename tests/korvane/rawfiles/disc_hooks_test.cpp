// The disc replacements of the loaded Korvane on a card made by the real tools: which
// calls are served from the card, reads and their flushes, the asynchronous call, the
// entry-number route, the record pool, the fallback to the disc, and SD files after the
// card was given back.
#include "tests/korvane/rawfiles/rawfiles_fixture.h"

#include "console/cache.h"
#include "console/disc.h"
#include "console/sdio.h"
#include "korvane/config/config.h"

namespace {

const std::string kFifty = Pattern(50, 1);
const std::string kBig = Pattern(70000, 2);

struct Card {
    Scratch s;
    Card(const char* launcher = nullptr) {
        FileList card = {{"rb3/songs/fifty.bin", kFifty}, {"rb3/songs/big.bin", kBig}};
        for (int i = 0; i < 20; i++)
            card.push_back({"rb3/many/f" + std::to_string(i), Pattern(100 + i, 10 + i)});
        EXPECT_TRUE(MakeCard(s.file("card.img"), card));
        EXPECT_TRUE(MakeDisc(s.file("disc"), {{"songs/gone.mid", "from the disc"},
                                              {"rb3/songs/fifty.bin", "disc file"},
                                              {"songs/fifty.bin", "disc fifty"},
                                              {"many/f19", "disc copy"}}));
        Boot({s.file("card.img"), s.file("disc"), launcher});
    }
};

BOOL fakeOpen(const char* path, DVDFileInfo* info) {
    return CallKorvane("DVDOpenHook", Address(path), Address(info)) & 0xFF;
}
s32 fakeRead(DVDFileInfo* info, void* buffer, s32 length, s32 offset) {
    return (s32)CallKorvane("DVDReadPrioHook", Address(info), Address(buffer), (u32)length,
                            (u32)offset, 2);
}
BOOL fakeClose(DVDFileInfo* info) {
    return CallKorvane("DVDCloseHook", Address(info)) & 0xFF;
}
s32 fakeStatus(DVDFileInfo* info) {
    return (s32)CallKorvane("DVDGetCommandBlockStatusHook", Address(&info->cb));
}

TEST(DiscHooks, OpenFromTheCardOrThePlatform) {
    Card card;
    struct Case {
        const char* path;
        bool opens;
        bool fromCard;
        u32 length;
    } cases[] = {
        {"sd:/rb3/songs/fifty.bin", true, true, 50},
        {"sd:/rb3/songs/big.bin", true, true, 70000},
        // No ':' as third character: the platform's, though the card has the file.
        {"rb3/songs/fifty.bin", true, false, 9},
        {"/rb3/songs/fifty.bin", true, false, 9},
        // Vanished from the card: the disc file of the game path.
        {"sd:/rb3/songs/gone.mid", true, false, 13},
        {"sd:/rb3/songs/none.mid", false, false, 0},
        {"sd", false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        DVDFileInfo info = {};
        EXPECT_EQ(fakeOpen(c.path, &info), c.opens);
        if (!c.opens)
            continue;
        EXPECT_EQ(info.length, c.length);
        EXPECT_EQ(info.startAddr > 0x80000000u, c.fromCard) << std::hex << info.startAddr;
        EXPECT_TRUE(fakeClose(&info));
    }
}

// Only "sd:/" paths, as the raw-file lookup hands them out, are the card's: a path with
// any other device prefix goes to the platform exactly as given, on both open routes,
// and the card is not read, though it holds the file under the same name.
TEST(DiscHooks, OtherDevicePrefixesAreThePlatformsPaths) {
    Scratch s;
    ASSERT_TRUE(MakeCard(s.file("card.img"),
                         {{"secret.txt", "the card's secret"}, {"rb3/songs/fifty.bin", kFifty}}));
    const char* const paths[] = {"ab:/secret.txt", "SD:/secret.txt", "sd:secret.txt",
                                 "ab:/rb3/songs/fifty.bin", "xsd:/secret.txt"};
    FileList disc;
    for (const char* path : paths)
        disc.push_back({path, std::string("disc ") + path});
    ASSERT_TRUE(MakeDisc(s.file("disc"), disc));
    Boot({s.file("card.img"), s.file("disc"), "[General]\nDisableRawfiles = 1\n"});
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        const u32 blocks = sd_model_counters().blocksRead;
        char asked[CONSOLE_DISC_PATH_MAX];
        DVDFileInfo info = {};
        ASSERT_TRUE(fakeOpen(path, &info));
        console_disc_last_path(asked, sizeof asked);
        EXPECT_STREQ(asked, path);
        EXPECT_LT(info.startAddr, 0x80000000u);
        EXPECT_EQ(info.length, strlen(path) + 5);
        static u8 buffer[64];
        ASSERT_EQ(fakeRead(&info, buffer, (s32)info.length, 0), (s32)info.length);
        EXPECT_EQ(std::string((char*)buffer, info.length), std::string("disc ") + path);
        EXPECT_TRUE(fakeClose(&info));
        DVDOpen("reset", &info);
        EXPECT_GE((s32)CallKorvane("DVDConvertPathToEntrynumHook", Address(path)), 0);
        console_disc_last_path(asked, sizeof asked);
        EXPECT_STREQ(asked, path);
        EXPECT_EQ(sd_model_counters().blocksRead, blocks) << "the card was read";
    }
}

TEST(DiscHooks, ReadsAndFlushes) {
    Card card;
    DVDFileInfo info = {};
    ASSERT_TRUE(fakeOpen("sd:/rb3/songs/fifty.bin", &info));
    struct Case {
        s32 length, offset, result;
    } cases[] = {
        {100, 10, 40}, {50, 0, 50}, {10, 45, 5}, {10, 50, 0}, {0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " at " + std::to_string(c.offset));
        u8 buffer[128];
        memset(buffer, 0xEE, sizeof buffer);
        console_cache_flush_clear();
        u32 discReads = console_disc_counters().reads;
        EXPECT_EQ(fakeRead(&info, buffer, c.length, c.offset), c.result);
        EXPECT_EQ(std::string((char*)buffer, (size_t)std::max(c.result, 0)),
                  kFifty.substr((size_t)c.offset, (size_t)std::max(c.result, 0)));
        EXPECT_EQ(buffer[std::max(c.result, 0)], 0xEE);
        ASSERT_EQ(console_cache_flush_count(), 1u);
        CacheFlush flush;
        ASSERT_TRUE(console_cache_flush_get(0, &flush));
        EXPECT_EQ(flush.start, (uintptr_t)buffer);
        EXPECT_EQ(flush.length, (u32)c.length) << "the whole requested range";
        EXPECT_EQ(console_disc_counters().reads, discReads) << "never the disc";
    }
    // Reads at offsets across clusters of a larger file.
    DVDFileInfo big = {};
    ASSERT_TRUE(fakeOpen("sd:/rb3/songs/big.bin", &big));
    static u8 buffer[70000];
    for (s32 offset : {0, 511, 4096, 33333, 69999}) {
        s32 n = fakeRead(&big, buffer, 4000, offset);
        s32 want = std::min(4000, 70000 - offset);
        ASSERT_EQ(n, want) << offset;
        EXPECT_EQ(std::string((char*)buffer, (size_t)n), kBig.substr((size_t)offset, (size_t)n));
    }
    EXPECT_EQ(fakeRead(&big, buffer, 10, -1), -1) << "a negative offset reads nothing";
    EXPECT_TRUE(fakeClose(&big));
    EXPECT_TRUE(fakeClose(&info));
}

struct Completion {
    s32 result;
    u32 info;
    u32 statusInside; // the block's status while the callback runs
};
std::vector<Completion> completions;
extern "C" void testOnRead(s32 result, DVDFileInfo* info) {
    completions.push_back({result, Address(info), (u32)fakeStatus(info)});
}

TEST(DiscHooks, AsynchronousReadCallsBackBeforeReturning) {
    Card card;
    DVDFileInfo info = {};
    ASSERT_TRUE(fakeOpen("sd:/rb3/songs/fifty.bin", &info));
    u8 buffer[100] = {};
    completions.clear();
    console_cache_flush_clear();
    u32 accepted = CallKorvane("DVDReadAsyncPrioHook", Address(&info), Address(buffer), 100, 10,
                               Address(&testOnRead), 2);
    EXPECT_EQ(accepted & 0xFF, 1u);
    ASSERT_EQ(completions.size(), 1u) << "once, before the call returned";
    EXPECT_EQ(completions[0].result, 40);
    EXPECT_EQ(completions[0].info, Address(&info));
    EXPECT_EQ(completions[0].statusInside, 0u);
    EXPECT_EQ(std::string((char*)buffer, 40), kFifty.substr(10));
    CacheFlush flush;
    ASSERT_TRUE(console_cache_flush_get(0, &flush));
    EXPECT_EQ(flush.length, 100u);
    EXPECT_EQ(fakeStatus(&info), 0);
    // Without a callback it just accepts.
    EXPECT_EQ(CallKorvane("DVDReadAsyncPrioHook", Address(&info), Address(buffer), 10, 0, 0, 2) &
                  0xFF,
              1u);
    EXPECT_EQ(completions.size(), 1u);
    EXPECT_TRUE(fakeClose(&info));
    EXPECT_EQ(console_disc_counters().asyncReads, 0u);
}

TEST(DiscHooks, DiscFilesGoToThePlatform) {
    Card card;
    DiscCounters before = console_disc_counters();
    DVDFileInfo info = {};
    info.startAddr = 0x80000000; // exactly the floor: a disc file
    u8 buffer[16];
    EXPECT_EQ(fakeRead(&info, buffer, 16, 0), -1) << "the disc double knows no such start";
    EXPECT_EQ(fakeStatus(&info), 0);
    EXPECT_FALSE(fakeClose(&info));
    EXPECT_EQ(CallKorvane("DVDFastOpenHook", (u32)-1, Address(&info)) & 0xFF, 0u);
    DiscCounters after = console_disc_counters();
    EXPECT_EQ(after.reads, before.reads + 1);
    EXPECT_EQ(after.statusPolls, before.statusPolls + 1);
    EXPECT_EQ(after.closes, before.closes + 1);
    EXPECT_EQ(after.opens, before.opens + 1) << "entry number -1 went to the platform";
    // A start word above the floor that is no open SD file never reaches the file system.
    DVDFileInfo stray = {};
    stray.startAddr = 0x80000004;
    SdCounters sd = sd_model_counters();
    EXPECT_EQ(fakeRead(&stray, buffer, 16, 0), -1);
    EXPECT_FALSE(fakeClose(&stray));
    EXPECT_EQ(sd_model_counters().blocksRead, sd.blocksRead);
}

TEST(DiscHooks, EntryNumberRoute) {
    Card card;
    s32 entry = (s32)CallKorvane("DVDConvertPathToEntrynumHook", Address("sd:/rb3/songs/big.bin"));
    EXPECT_LT(entry, 0) << "an SD handle";
    DVDFileInfo info = {};
    ASSERT_EQ(CallKorvane("DVDFastOpenHook", (u32)entry, Address(&info)) & 0xFF, 1u);
    EXPECT_EQ(info.startAddr, (u32)entry);
    EXPECT_EQ(info.length, 70000u);
    static u8 buffer[1000];
    ASSERT_EQ(fakeRead(&info, buffer, 1000, 5000), 1000);
    EXPECT_EQ(std::string((char*)buffer, 1000), kBig.substr(5000, 1000));
    EXPECT_TRUE(fakeClose(&info));
    // Closed: the entry number no longer opens.
    DVDFileInfo again = {};
    EXPECT_EQ(CallKorvane("DVDFastOpenHook", (u32)entry, Address(&again)) & 0xFF, 0u);
    // Game paths and vanished files: the platform's entry numbers.
    s32 disc = (s32)CallKorvane("DVDConvertPathToEntrynumHook", Address("sd:/rb3/songs/gone.mid"));
    EXPECT_GE(disc, 0);
    EXPECT_EQ((s32)CallKorvane("DVDConvertPathToEntrynumHook", Address("songs/gone.mid")), disc);
    EXPECT_EQ((s32)CallKorvane("DVDConvertPathToEntrynumHook", Address("songs/none.mid")), -1);
}

// The disc is asked for exactly the game path of an SD path that cannot be opened: the
// SD path without "sd:/", the raw-file directory and its slash, on both open routes.
TEST(DiscHooks, FallbackAsksTheDiscForTheGamePath) {
    const struct {
        const char* launcher;
        const char* sdPath;
    } cases[] = {
        {nullptr, "sd:/rb3/songs/gone.mid"},
        {"[General]\nRawfilesDir = other_dir\n", "sd:/other_dir/songs/gone.mid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sdPath);
        Card card(c.launcher);
        char asked[CONSOLE_DISC_PATH_MAX];
        DVDFileInfo info = {};
        ASSERT_TRUE(fakeOpen(c.sdPath, &info));
        EXPECT_LT(info.startAddr, 0x80000000u);
        console_disc_last_path(asked, sizeof asked);
        EXPECT_STREQ(asked, "songs/gone.mid");
        EXPECT_TRUE(fakeClose(&info));
        DVDOpen("reset", &info);
        EXPECT_GE((s32)CallKorvane("DVDConvertPathToEntrynumHook", Address(c.sdPath)), 0);
        console_disc_last_path(asked, sizeof asked);
        EXPECT_STREQ(asked, "songs/gone.mid");
    }
}

// A read the card fails part-way is a failed read (-1, to the callback too), never a
// short good one; a read that stops at the end of the file keeps its count.
TEST(DiscHooks, CardFailuresFailTheRead) {
    Scratch s;
    const std::string big = Pattern(300000, 7), small = Pattern(5000, 8);
    const std::string huge = Pattern(400000, 9);
    static u8 hugeBuffer[400000];
    ASSERT_TRUE(MakeCard(s.file("card.img"), {{"rb3/songs/big.bin", big},
                                              {"rb3/songs/small.bin", small},
                                              {"rb3/songs/huge.bin", huge}}));
    const u32 first = CardSectorOf(s.file("card.img"), big);
    ASSERT_NE(first, 0xFFFFFFFFu);
    BootOptions o;
    o.image = s.file("card.img");
    o.readFailSector = first + 100; // bytes 51,200 to 51,711 of big.bin
    Boot(o);
    DVDFileInfo info = {}, other = {};
    ASSERT_TRUE(fakeOpen("sd:/rb3/songs/big.bin", &info));
    ASSERT_GT(info.startAddr, 0x80000000u);
    ASSERT_TRUE(fakeOpen("sd:/rb3/songs/small.bin", &other));
    static u8 buffer[300000];
    const struct {
        s32 length, offset;
    } failing[] = {{100, 51300}, {200000, 0}, {1000, 50900}, {300000, 0}};
    for (const auto& c : failing) {
        SCOPED_TRACE(std::to_string(c.length) + " at " + std::to_string(c.offset));
        console_cache_flush_clear();
        EXPECT_EQ(fakeRead(&info, buffer, c.length, c.offset), -1);
        CacheFlush flush;
        ASSERT_TRUE(console_cache_flush_get(0, &flush));
        EXPECT_EQ(flush.length, (u32)c.length) << "flushed all the same";
        completions.clear();
        EXPECT_EQ(CallKorvane("DVDReadAsyncPrioHook", Address(&info), Address(buffer),
                              (u32)c.length, (u32)c.offset, Address(&testOnRead), 2) &
                      0xFF,
                  1u);
        ASSERT_EQ(completions.size(), 1u);
        EXPECT_EQ(completions[0].result, -1);
    }
    // Reads clear of the bad sector, and reads cut at the end of the file, keep their count.
    EXPECT_EQ(fakeRead(&info, buffer, 40000, 0), 40000);
    EXPECT_EQ(std::string((char*)buffer, 40000), big.substr(0, 40000));
    EXPECT_EQ(fakeRead(&info, buffer, 10000, 295000), 5000);
    EXPECT_EQ(std::string((char*)buffer, 5000), big.substr(295000));
    EXPECT_EQ(fakeRead(&info, buffer, 10, 300000), 0);
    EXPECT_EQ(fakeRead(&other, buffer, 8000, 1000), 4000);
    EXPECT_EQ(std::string((char*)buffer, 4000), small.substr(1000));
    // The game's reader sees the failure.
    bool ok = true;
    GameRead("songs/big.bin", &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(fakeClose(&info));
    EXPECT_TRUE(fakeClose(&other));

    // A card pulled while the game runs: a file opened again from the cached directory
    // fails its read, which the cache cannot serve (the file is larger than the cache).
    sd_model_eject();
    DVDFileInfo again = {};
    ASSERT_TRUE(fakeOpen("sd:/rb3/songs/huge.bin", &again));
    EXPECT_GT(again.startAddr, 0x80000000u);
    EXPECT_EQ(again.length, (u32)huge.size());
    EXPECT_EQ(fakeRead(&again, hugeBuffer, (s32)huge.size(), 0), -1);
    EXPECT_TRUE(fakeClose(&again));
}

// Entry numbers the game asks for and never opens or closes (to learn that a file exists)
// take records of their own part of the pool: opens by path still come from the card.
// Their own part ends at SD_ENTRY_RECORDS; past it the disc's entry number is given.
TEST(DiscHooks, UnopenedEntryNumbersLeaveOpensByPathAlone) {
    Card card;
    std::vector<s32> entries;
    for (int i = 0; i < 20; i++) {
        std::string path = "sd:/rb3/many/f" + std::to_string(i);
        entries.push_back((s32)CallKorvane("DVDConvertPathToEntrynumHook", Address(path.c_str())));
    }
    for (int i = 0; i < 8; i++)
        EXPECT_LT(entries[(size_t)i], 0) << i << ": an SD handle";
    for (int i = 8; i < 19; i++)
        EXPECT_EQ(entries[(size_t)i], -1) << i << ": not on the disc";
    EXPECT_GE(entries[19], 0) << "the disc's entry number of many/f19";
    // Sixteen files open by path, all from the card.
    DVDFileInfo infos[16] = {};
    for (int i = 0; i < 16; i++) {
        std::string path = "sd:/rb3/many/f" + std::to_string(i);
        ASSERT_TRUE(fakeOpen(path.c_str(), &infos[i])) << i;
        EXPECT_GT(infos[i].startAddr, 0x80000000u) << i;
        EXPECT_EQ(infos[i].length, (u32)(100 + i));
    }
    // An entry number opened and closed gives its record back.
    DVDFileInfo fast = {};
    ASSERT_EQ(CallKorvane("DVDFastOpenHook", (u32)entries[2], Address(&fast)) & 0xFF, 1u);
    EXPECT_EQ(fast.length, 102u);
    EXPECT_TRUE(fakeClose(&fast));
    EXPECT_LT((s32)CallKorvane("DVDConvertPathToEntrynumHook", Address("sd:/rb3/songs/big.bin")),
              0);
    for (DVDFileInfo& i : infos)
        EXPECT_TRUE(fakeClose(&i));
}

// Files open at the same time get records of their own; the pool's end falls back to the
// disc.
TEST(DiscHooks, SimultaneousFilesHaveRecordsOfTheirOwn) {
    Card card;
    DVDFileInfo infos[20] = {};
    for (int i = 0; i < 16; i++) {
        std::string path = "sd:/rb3/many/f" + std::to_string(i);
        ASSERT_TRUE(fakeOpen(path.c_str(), &infos[i])) << i;
        EXPECT_GT(infos[i].startAddr, 0x80000000u);
        for (int j = 0; j < i; j++)
            EXPECT_NE(infos[i].startAddr, infos[j].startAddr);
    }
    // Every file still reads its own bytes.
    for (int i = 0; i < 16; i++) {
        u8 buffer[200];
        ASSERT_EQ(fakeRead(&infos[i], buffer, 200, 0), 100 + i);
        EXPECT_EQ(std::string((char*)buffer, (size_t)(100 + i)), Pattern(100 + i, 10 + i));
    }
    // No record left: the game path opens from the disc; a missing disc file fails.
    ASSERT_TRUE(fakeOpen("sd:/rb3/many/f19", &infos[19]));
    EXPECT_LT(infos[19].startAddr, 0x80000000u);
    EXPECT_EQ(infos[19].length, 9u);
    EXPECT_FALSE(fakeOpen("sd:/rb3/many/f17", &infos[17]));
    EXPECT_TRUE(fakeClose(&infos[19]));
    // A closed record serves the next open.
    EXPECT_TRUE(fakeClose(&infos[3]));
    ASSERT_TRUE(fakeOpen("sd:/rb3/many/f17", &infos[17]));
    EXPECT_GT(infos[17].startAddr, 0x80000000u);
    EXPECT_EQ(infos[17].length, 117u);
    for (int i = 0; i < 18; i++) {
        if (i != 3 && i != 16) {
            EXPECT_TRUE(fakeClose(&infos[i])) << i;
        }
    }
}

// Files the game still holds when the card is given back (legacy SD mode: the release
// that AppConstructorHook runs) fail without a single request to the card; an SD path
// handed out before opens the disc file of its game path.
TEST(DiscHooks, HeldFilesFailAfterTheCardWasGivenBack) {
    Card card;
    DVDFileInfo held = {}, async = {};
    ASSERT_TRUE(fakeOpen("sd:/rb3/songs/fifty.bin", &held));
    ASSERT_TRUE(fakeOpen("sd:/rb3/songs/big.bin", &async));
    u8 buffer[64];
    ASSERT_EQ(fakeRead(&held, buffer, 64, 0), 50);
    ((ConfigRecord*)(uintptr_t)KorvaneSymbol("config"))->LegacySDMode = 1;
    CallKorvane("KRVN_ReleaseFileSystems");
    EXPECT_EQ(KorvaneMounted(), 0);
    u32 total = sd_model_request_total();
    EXPECT_EQ(fakeRead(&held, buffer, 64, 0), -1);
    completions.clear();
    EXPECT_EQ(CallKorvane("DVDReadAsyncPrioHook", Address(&async), Address(buffer), 64, 0,
                          Address(&testOnRead), 2) &
                  0xFF,
              1u);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].result, -1);
    EXPECT_EQ(fakeStatus(&held), 0);
    EXPECT_FALSE(fakeClose(&held));
    EXPECT_FALSE(fakeClose(&async));
    EXPECT_EQ(CallKorvane("KRVN_GetRawfilePath", Address("songs/fifty.bin"), 0), 0u);
    DVDFileInfo later = {};
    ASSERT_TRUE(fakeOpen("sd:/rb3/songs/fifty.bin", &later));
    EXPECT_LT(later.startAddr, 0x80000000u);
    EXPECT_EQ(later.length, 10u);
    EXPECT_EQ(sd_model_request_total(), total) << "the card was not touched";
    // The release runs once.
    CallKorvane("KRVN_ReleaseFileSystems");
    EXPECT_EQ(sd_model_request_total(), total);
}

} // namespace
