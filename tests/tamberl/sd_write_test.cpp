// Writing end to end on the libraries: files created, truncated and written through
// FAT_open, FAT_write and FAT_close on sd_partition reach the card image through
// __io_wiisd and the SD slot model; after the partition and the card are given back,
// fsck.fat -n finds the volume clean and mtools reads back the bytes written. SD_Mount
// keeps its state for the whole process, so ctest runs each test in a process of its own.
#include "cordvol/errors.h"
#include "cordvol/file.h"
#include "cordvol/write.h"
#include "mirrok/sdio.h"
#include "tamberl/mount.h"
#include "tests/support/test_files.h"
#include "tests/tamberl/sd_card.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct WriteCase {
    const char* path;
    int flags;
    u32 size;     // bytes written
    u32 chunk;    // bytes per FAT_write
    u32 misalign; // of the caller's buffer
    u32 seed;
};

const int kCreate = FAT_O_CREAT | FAT_O_WRONLY;
const int kTruncate = FAT_O_WRONLY | FAT_O_TRUNC;

// New files in the root and in mcopy's folders, an empty one, and an mcopy file written
// over after truncation; several MiB, odd sizes and odd pieces.
const WriteCase kWrites[] = {
    {"/songs/new song.mogg", kCreate, 3 * 1048576 + 77, 65536, 0, 101},
    {"/NEW1.BIN", kCreate, 1, 1, 0, 102},
    {"/songs/rb3/written in pieces.dat", kCreate, 5000, 333, 3, 103},
    {"/SECTOR.BIN", kTruncate, 1048576 + 1, 4096, 1, 104},
    {"/made empty.bin", kCreate, 0, 1, 0, 105},
    {"/PAGE.BIN", kTruncate | FAT_O_CREAT, 2 * 1048576, 2 * 1048576, 0, 106},
};

class SdWriteTest : public SdCardTest {
  protected:
    void writesReachTheCard(const CardCase& c);
};

void SdWriteTest::writesReachTheCard(const CardCase& c) {
    ASSERT_TRUE(makeCard(image, dir, c, kCardFiles, kCardFileCount));
    ASSERT_TRUE(insertCard(image, c));
    ASSERT_EQ(SD_Mount(), 0);
    ASSERT_EQ(sd_partition.fsType, c.fsType);

    std::vector<u8> storage(4 * 1048576 + 64);
    u8* aligned = (u8*)(((uintptr_t)storage.data() + 31) & ~(uintptr_t)31);
    u64 written = 0;
    for (const WriteCase& w : kWrites) {
        SCOPED_TRACE(w.path);
        const std::vector<u8> bytes = cardBytes(w.size, w.seed);
        static FatFile f;
        const std::string path = "sd:" + std::string(w.path);
        ASSERT_EQ(FAT_open(&f, &sd_partition, path.c_str(), w.flags), (intptr_t)&f);
        EXPECT_EQ(f.size, 0u);
        u8* buf = aligned + w.misalign;
        for (u32 at = 0; at < w.size; at += w.chunk) {
            const u32 n = w.size - at < w.chunk ? w.size - at : w.chunk;
            memcpy(buf, bytes.data() + at, n);
            ASSERT_EQ(FAT_write(&f, (const char*)buf, n), (int)n) << "at " << at;
        }
        EXPECT_EQ(f.size, w.size);
        EXPECT_EQ(FAT_close(&f), 0);
        written += w.size;

        // Read back through cordvol before the card is given back.
        ASSERT_EQ(FAT_open(&f, &sd_partition, path.c_str(), FAT_O_RDONLY), (intptr_t)&f);
        EXPECT_EQ(f.size, w.size);
        if (w.size > 0) {
            ASSERT_EQ(FAT_read(&f, (char*)aligned, w.size), (int)w.size);
            EXPECT_EQ(memcmp(aligned, bytes.data(), w.size), 0);
        }
        EXPECT_EQ(FAT_close(&f), 0);
    }

    // Every written sector went to the card as a well-formed write inside it.
    const SdCounters n = sd_model_counters();
    EXPECT_EQ(n.badRequests, 0u);
    EXPECT_GT(n.commands[SD_CMD_WRITE_MULTIPLE_BLOCK], 0u);
    EXPECT_GE((u64)n.blocksWritten * 512, written);
    const u64 cardSectors = (c.mib << 20) / 512;
    for (u32 i = 0; i < sd_model_log_count(); i++) {
        const SdLoggedCommand l = sd_model_log(i);
        if (l.index != 25)
            continue;
        EXPECT_EQ(l.result, 0);
        const u64 sector = c.highCapacity ? l.argument : l.argument / 512;
        EXPECT_LE(sector + l.blocks, cardSectors);
    }

    // Given back as Korvane gives it back: the partition, then the card.
    FAT_partition_destructor(&sd_partition);
    EXPECT_TRUE(__io_wiisd.shutdown());

    EXPECT_TRUE(fsckClean(image)) << shOutput("fsck.fat -n " + shQuote(image));
    for (const WriteCase& w : kWrites) {
        SCOPED_TRACE(w.path);
        const std::string out = dir + "/out.bin";
        ASSERT_TRUE(sh(MTOOLS_ENV "mcopy -n -i " + shQuote(image) + " " +
                       shQuote(std::string("::") + w.path) + " " + shQuote(out)));
        EXPECT_TRUE(read_whole_file(out) == cardBytes(w.size, w.seed));
    }
    // Files nobody wrote are as mcopy left them.
    for (u32 i : {1u, 3u, 5u, 6u}) {
        SCOPED_TRACE(kCardFiles[i].path);
        const std::string out = dir + "/out.bin";
        ASSERT_TRUE(sh(MTOOLS_ENV "mcopy -n -i " + shQuote(image) + " " +
                       shQuote(std::string("::") + kCardFiles[i].path) + " " + shQuote(out)));
        EXPECT_TRUE(read_whole_file(out) == cardBytes(kCardFiles[i].size, i + 1));
    }
}

TEST_F(SdWriteTest, Fat16Standard) {
    writesReachTheCard(
        {"FAT16, standard capacity, IOS-initialised", "-F 16", 64, false, true, FS_FAT16});
}
TEST_F(SdWriteTest, Fat32High) {
    writesReachTheCard(
        {"FAT32, high capacity, identified by the driver", "-F 32", 3072, true, false, FS_FAT32});
}
// Block addressing on a small image.
TEST_F(SdWriteTest, Fat16HighSmall) {
    writesReachTheCard(
        {"FAT16, small high-capacity card, IOS-initialised", "-F 16", 64, true, true, FS_FAT16});
}

} // namespace
