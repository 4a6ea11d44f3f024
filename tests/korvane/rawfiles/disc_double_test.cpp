// The console double's disc over a host folder: which paths name disc files, their start
// addresses and lengths, reads at offsets, and asynchronous reads that complete at a later
// status poll through the game's callback.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "console/disc.h"
#include "tests/support/scratch.h"

namespace {

// Each test builds its own copy of this folder; the constructor only creates the files, so a test
// must still hand `dir` to console_disc_set_root before any open can succeed.
struct DiscFolder {
    std::string dir;
    DiscFolder() {
        dir = makeScratchDir();
        put("songs/a.mid", 3000);
        put("ui/x.dta", 5);
        put("empty.bin", 0);
        put("big.bin", 100000);
        mkdir_p("folder/inner");
    }
    ~DiscFolder() {
        // The root is dropped before the folder is deleted, so the double is not left pointing at
        // a folder that no longer exists.
        console_disc_set_root(nullptr);
        std::string command = "rm -rf '" + dir + "'";
        (void)!system(command.c_str());
    }
    void mkdir_p(const std::string& sub) {
        std::string command = "mkdir -p '" + dir + "/" + sub + "'";
        (void)!system(command.c_str());
    }
    // A file of `size` bytes whose byte i is (i * 7 + size) mod 251.
    void put(const std::string& name, u32 size) {
        // fopen creates no folders, so the part before the last slash is made first: "songs/a.mid"
        // needs "songs", while "empty.bin" goes straight into `dir`.
        auto slash = name.rfind('/');
        if (slash != std::string::npos)
            mkdir_p(name.substr(0, slash));
        FILE* f = fopen((dir + "/" + name).c_str(), "wb");
        // A failed ASSERT returns from put alone; the constructor goes on with its next file.
        ASSERT_NE(f, nullptr);
        for (u32 i = 0; i < size; i++)
            fputc((int)((i * 7 + size) % 251), f);
        fclose(f);
    }
};

// Must stay the same formula as in put. `size` is the length of the whole file and `i` the
// position in the file, not in the buffer: for 3000 bytes the values start 239, 246, 2. The
// pattern repeats after 251 bytes, so data taken 512 bytes off does not match.
u8 expected(u32 size, u32 i) {
    return (u8)((i * 7 + size) % 251);
}

TEST(DiscDouble, WhichPathsAreDiscFiles) {
    DiscFolder disc;
    ASSERT_TRUE(console_disc_set_root(disc.dir.c_str()));
    const struct {
        const char* path;
        bool found;
        u32 length;
    } cases[] = {
        {"songs/a.mid", true, 3000},
        {"/songs/a.mid", true, 3000}, // leading slash
        {"ui/x.dta", true, 5},
        {"empty.bin", true, 0},
        {"songs/b.mid", false, 0},   // missing
        {"folder/inner", false, 0},  // a folder is no file
        {"../etc/passwd", false, 0}, // never outside the folder
        {"songs/../ui/x.dta", false, 0},
        {"./ui/x.dta", false, 0},
        {"songs//a.mid", false, 0},
        {"", false, 0},
        {"sd:/rb3/songs/a.mid", false, 0}, // the disc knows no device prefix
    };
    // Gets one entry per found row, in table order: 0 and 1 are the two spellings of songs/a.mid,
    // 2 is ui/x.dta, 3 is empty.bin. Reordering the rows breaks the index checks after the loop.
    std::vector<u32> starts;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        char asked[CONSOLE_DISC_PATH_MAX];
        DVDFileInfo info = {};
        EXPECT_EQ(DVDOpen(c.path, &info) != 0, c.found);
        // Each call keeps the path exactly as it was handed, found or not.
        console_disc_last_path(asked, sizeof asked);
        EXPECT_STREQ(asked, c.path);
        DVDFileInfo other = {};
        // Overwrites the remembered path, so the next check proves that DVDConvertPathToEntrynum
        // recorded its own argument and not that DVDOpen's was left over.
        EXPECT_FALSE(DVDOpen("x", &other));
        s32 entry = DVDConvertPathToEntrynum(c.path);
        EXPECT_EQ(entry >= 0, c.found);
        console_disc_last_path(asked, sizeof asked);
        EXPECT_STREQ(asked, c.path);
        if (!c.found)
            continue;
        EXPECT_EQ(info.length, c.length);
        EXPECT_GE(info.startAddr, (u32)CONSOLE_DISC_FIRST);
        // The hook tests tell files served from the card by a start address above 0x80000000, so
        // disc files have to stay below it.
        EXPECT_LT(info.startAddr, 0x80000000u);
        DVDFileInfo fast = {};
        EXPECT_TRUE(DVDFastOpen(entry, &fast));
        EXPECT_EQ(fast.startAddr, info.startAddr);
        EXPECT_EQ(fast.length, info.length);
        starts.push_back(info.startAddr);
    }
    // The same file keeps its start address; different files have different ones.
    EXPECT_EQ(starts[0], starts[1]);
    EXPECT_NE(starts[0], starts[2]);
    // Even a file of length 0 has a start address of its own.
    EXPECT_NE(starts[2], starts[3]);
    DVDFileInfo info = {};
    EXPECT_FALSE(DVDFastOpen(-1, &info));
    EXPECT_FALSE(DVDFastOpen(1000, &info));

    // Without a disc nothing opens.
    ASSERT_TRUE(console_disc_set_root(nullptr));
    EXPECT_FALSE(DVDOpen("songs/a.mid", &info));
    EXPECT_FALSE(console_disc_set_root((disc.dir + "/songs/a.mid").c_str()));
}

TEST(DiscDouble, ReadsAtOffsets) {
    DiscFolder disc;
    ASSERT_TRUE(console_disc_set_root(disc.dir.c_str()));
    DVDFileInfo info = {};
    ASSERT_TRUE(DVDOpen("big.bin", &info));
    // A read is cut at the end of the file: 500 bytes at 99900 give 100000 - 99900 = 100. Starting
    // exactly at the end gives 0, one byte further gives -1, as does a negative length or offset.
    const struct {
        s32 length, offset, result;
    } cases[] = {
        {100, 0, 100},   {4096, 50000, 4096}, {500, 99900, 100},
        {10, 100000, 0}, {10, 100001, -1},    {-1, 0, -1},
        {0, 0, 0},       {10, -5, -1},        {100000, 0, 100000},
    };
    static u8 buffer[100000];
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " at " + std::to_string(c.offset));
        memset(buffer, 0xEE, sizeof buffer);
        EXPECT_EQ(DVDReadPrio(&info, buffer, c.length, c.offset, 2), c.result);
        for (s32 i = 0; i < c.result; i++)
            ASSERT_EQ(buffer[i], expected(100000, (u32)(c.offset + i))) << i;
        // The full-length read leaves no byte behind it to check, and index 100000 would lie
        // outside the buffer; a result of -1 has no valid index either.
        if (c.result >= 0 && c.result < (s32)sizeof buffer) {
            EXPECT_EQ(buffer[c.result], 0xEE) << "nothing written past the bytes read";
        }
    }
    DVDFileInfo unknown = {};
    unknown.startAddr = 0x12345678;
    EXPECT_EQ(DVDReadPrio(&unknown, buffer, 10, 0, 2), -1);
    EXPECT_TRUE(DVDClose(&info));
    EXPECT_FALSE(DVDClose(&unknown));
}

struct Completion {
    s32 result;
    DVDFileInfo* info;
};
// The callback receives only the result and the file block, so it reports through this shared
// vector, which the test clears before its first read.
std::vector<Completion> completions;
void onRead(s32 result, DVDFileInfo* info) {
    completions.push_back({result, info});
}

TEST(DiscDouble, AsynchronousReadCompletesAtALaterPoll) {
    DiscFolder disc;
    ASSERT_TRUE(console_disc_set_root(disc.dir.c_str()));
    completions.clear();
    console_disc_reset_counters();
    DVDFileInfo info = {};
    ASSERT_TRUE(DVDOpen("songs/a.mid", &info));
    u8 buffer[64] = {};
    ASSERT_TRUE(DVDReadAsyncPrio(&info, buffer, 64, 10, &onRead, 2));
    EXPECT_TRUE(completions.empty()) << "not complete when the call returns";
    // The first byte of the read will be (10 * 7 + 3000) mod 251 = 58, so a zero here shows that
    // no data has arrived yet.
    EXPECT_EQ(buffer[0], 0);
    EXPECT_FALSE(DVDReadAsyncPrio(&info, buffer, 64, 10, &onRead, 2)) << "one read per block";
    // The poll that completes the read and runs the callback still answers busy; only the
    // following poll answers end.
    EXPECT_EQ(DVDGetCommandBlockStatus(&info.cb), (s32)DVD_STATE_BUSY);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].result, 64);
    EXPECT_EQ(completions[0].info, &info);
    for (u32 i = 0; i < 64; i++)
        ASSERT_EQ(buffer[i], expected(3000, 10 + i));
    EXPECT_EQ(DVDGetCommandBlockStatus(&info.cb), (s32)DVD_STATE_END);
    EXPECT_EQ(completions.size(), 1u) << "the callback runs once";

    // Closing a file with a read in flight cancels it.
    ASSERT_TRUE(DVDReadAsyncPrio(&info, buffer, 64, 0, &onRead, 2));
    EXPECT_TRUE(DVDClose(&info));
    EXPECT_EQ(DVDGetCommandBlockStatus(&info.cb), (s32)DVD_STATE_END);
    EXPECT_EQ(completions.size(), 1u);

    // A read past the end completes with -1.
    ASSERT_TRUE(DVDReadAsyncPrio(&info, buffer, 64, 4000, &onRead, 2));
    // Offset 4000 lies beyond the 3000 bytes, yet the request is accepted; the failure arrives
    // through the callback at this poll.
    EXPECT_EQ(DVDGetCommandBlockStatus(&info.cb), (s32)DVD_STATE_BUSY);
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(completions[1].result, -1);
    DiscCounters n = console_disc_counters();
    // The refused second request counts too: one completed, one refused, one cancelled and one
    // failed make 4. Only the completed and the failed read ran the callback.
    EXPECT_EQ(n.asyncReads, 4u);
    EXPECT_EQ(n.callbacks, 2u);
}

} // namespace
