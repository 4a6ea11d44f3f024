// End to end on the libraries: a card image made by mkfs.fat and filled by mcopy is
// mounted with SD_Mount through __io_wiisd and the SD slot model, and every file read
// through FAT_open and FAT_read on sd_partition equals its source. SD_Mount keeps its
// state for the whole process, so ctest runs each test in a process of its own.
#include "cordvol/errors.h"
#include "cordvol/fat.h"
#include "cordvol/file.h"
#include "mirrok/sdio.h"
#include "tamberl/mount.h"
#include "tests/tamberl/sd_card.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

s32 lastError() {
    return *OSThreadErrorWord(OSGetCurrentThread());
}

class SdReadTest : public SdCardTest {
  protected:
    void readsEveryFile(const CardCase& c);
};

// Reads a file through an open record in pieces of `chunk` bytes into `buffer`; returns
// what was read, stopping at the first result that is not a full piece.
std::vector<u8> readAll(FatFile* f, u8* buffer, u32 capacity, u32 chunk) {
    std::vector<u8> got;
    for (;;) {
        const int n = FAT_read(f, (char*)buffer, chunk < capacity ? chunk : capacity);
        if (n <= 0)
            break;
        got.insert(got.end(), buffer, buffer + n);
        if ((u32)n < chunk)
            break;
    }
    return got;
}

void SdReadTest::readsEveryFile(const CardCase& c) {
    ASSERT_TRUE(makeCard(image, dir, c, kCardFiles, kCardFileCount));
    ASSERT_TRUE(insertCard(image, c));
    ASSERT_EQ(SD_Mount(), 0);
    ASSERT_EQ(sd_partition.fsType, c.fsType);

    // Room for the largest file, 32-byte aligned, and the same one byte off.
    u32 largest = 0;
    for (const CardFile& f : kCardFiles)
        largest = f.size > largest ? f.size : largest;
    std::vector<u8> storage(largest + 64);
    u8* aligned = (u8*)(((uintptr_t)storage.data() + 31) & ~(uintptr_t)31);

    struct Pass {
        const char* name;
        u32 misalign;
        u32 chunk; // bytes per FAT_read
    };
    const Pass passes[] = {
        {"whole file in one read, aligned buffer", 0, largest + 1},
        {"1000-byte reads, unaligned buffer", 3, 1000},
        {"64 KiB reads, aligned buffer", 0, 65536},
        {"4 KiB + 1 reads, unaligned buffer", 1, 4097},
    };
    for (u32 i = 0; i < kCardFileCount; i++) {
        const CardFile& file = kCardFiles[i];
        SCOPED_TRACE(file.path);
        const std::vector<u8> want = cardBytes(file.size, i + 1);
        static FatFile f;
        // The device prefix is skipped; both forms name the same file.
        const std::string path = (i % 2 ? "sd:" : "") + std::string(file.path);
        ASSERT_EQ(FAT_open(&f, &sd_partition, path.c_str(), 0), (intptr_t)&f);
        EXPECT_EQ(f.size, file.size);
        MslStat st;
        ASSERT_EQ(FAT_fstat(&f, &st), 0);
        EXPECT_EQ((u32)st.st_size, file.size);
        for (const Pass& p : passes) {
            SCOPED_TRACE(p.name);
            ASSERT_EQ(FAT_seek(&f, 0, 0), 0);
            std::vector<u8> got = readAll(&f, aligned + p.misalign, largest + 1, p.chunk);
            ASSERT_EQ(got.size(), want.size());
            EXPECT_TRUE(got == want);
            // At the end: 0 with EOVERFLOW.
            *OSThreadErrorWord(OSGetCurrentThread()) = 0;
            EXPECT_EQ(FAT_read(&f, (char*)aligned, 1), 0);
            EXPECT_EQ(lastError(), FATERR_EOVERFLOW);
        }
        // A read from the middle of the file, across page and cluster boundaries.
        if (file.size > 10000) {
            const u32 at = file.size / 2 - 777;
            ASSERT_EQ(FAT_seek(&f, (int)at, 0), (int)at);
            ASSERT_EQ(FAT_read(&f, (char*)aligned + 5, 9000), 9000);
            EXPECT_EQ(memcmp(aligned + 5, want.data() + at, 9000), 0);
        }
        EXPECT_EQ(FAT_close(&f), 0);
    }

    // Reading wrote nothing, every request was well formed, and every transfer address
    // lies inside the card in the card's addressing.
    const SdCounters n = sd_model_counters();
    EXPECT_EQ(n.badRequests, 0u);
    EXPECT_EQ(n.commands[SD_CMD_WRITE_MULTIPLE_BLOCK], 0u);
    EXPECT_EQ(n.blocksWritten, 0u);
    EXPECT_GT(n.blocksRead, (u32)((3 * 1048576 + 5 * 1048576) / 512));
    const u64 cardSectors = (c.mib << 20) / 512;
    for (u32 i = 0; i < sd_model_log_count(); i++) {
        const SdLoggedCommand l = sd_model_log(i);
        if (l.index != 18)
            continue;
        EXPECT_EQ(l.result, 0);
        if (!c.highCapacity) {
            EXPECT_EQ(l.argument % 512, 0u);
        }
        const u64 sector = c.highCapacity ? l.argument : l.argument / 512;
        EXPECT_LE(sector + l.blocks, cardSectors);
    }
}

// Standard-capacity cards take byte addresses, high-capacity cards sector numbers; a card
// IOS did not bring up is identified by the driver itself.
const CardCase kFat16Standard = {
    "FAT16, standard capacity, IOS-initialised", "-F 16", 64, false, true, FS_FAT16};
const CardCase kFat32StandardIdentified = {
    "FAT32, standard capacity, identified by the driver", "-F 32", 300, false, false, FS_FAT32};
const CardCase kFat32High = {
    "FAT32, high capacity, IOS-initialised", "-F 32", 3072, true, true, FS_FAT32};
const CardCase kFat16HighIdentified = {
    "FAT16, high capacity, identified by the driver", "-F 16 -s 128", 2100, true, false, FS_FAT16};
// Any image can stand for a high-capacity card: block addressing on small images.
const CardCase kFat16HighSmall = {
    "FAT16, small high-capacity card, IOS-initialised", "-F 16", 64, true, true, FS_FAT16};
const CardCase kFat32HighSmallIdentified = {
    "FAT32, small high capacity, identified by the driver", "-F 32", 300, true, false, FS_FAT32};

TEST_F(SdReadTest, Fat16Standard) {
    readsEveryFile(kFat16Standard);
}
TEST_F(SdReadTest, Fat32StandardIdentified) {
    readsEveryFile(kFat32StandardIdentified);
}
TEST_F(SdReadTest, Fat32High) {
    readsEveryFile(kFat32High);
}
TEST_F(SdReadTest, Fat16HighIdentified) {
    readsEveryFile(kFat16HighIdentified);
}
TEST_F(SdReadTest, Fat16HighSmall) {
    readsEveryFile(kFat16HighSmall);
}
TEST_F(SdReadTest, Fat32HighSmallIdentified) {
    readsEveryFile(kFat32HighSmallIdentified);
}

// Another module destroys the partition and shuts the card down; SD_Mount still answers
// 0 (the mounted flag is never cleared) and touches neither the card nor the partition.
// The destructor's final flush put the file created before it on the card.
TEST_F(SdReadTest, CallAfterDestroyAndShutdownStillReturns0) {
    ASSERT_TRUE(makeCard(image, dir, kFat16Standard, kCardFiles, 3));
    ASSERT_TRUE(insertCard(image, kFat16Standard));
    ASSERT_EQ(SD_Mount(), 0);
    static FatFile created;
    ASSERT_EQ(FAT_open(&created, &sd_partition, "sd:/MADE.TXT", FAT_O_CREAT), (intptr_t)&created);
    sd_model_reset_counters();
    FAT_partition_destructor(&sd_partition);
    EXPECT_GT(sd_model_counters().commands[SD_CMD_WRITE_MULTIPLE_BLOCK],
              0u); // the directory page was written
    EXPECT_TRUE(__io_wiisd.shutdown());
    EXPECT_FALSE(sd_model_is_open());

    u8 before[sizeof(FatPartition)];
    memcpy(before, &sd_partition, sizeof before);
    sd_model_reset_counters();
    EXPECT_EQ(SD_Mount(), 0);
    EXPECT_EQ(SD_Mount(), 0);
    EXPECT_EQ(sd_model_request_total(), 0u);
    EXPECT_FALSE(sd_model_is_open());
    EXPECT_EQ(memcmp(before, &sd_partition, sizeof before), 0);

    // The card as the oracles see it: clean, with the new empty file beside mcopy's.
    EXPECT_TRUE(fsckClean(image));
    const std::string listing = shOutput(MTOOLS_ENV "mdir -b -i " + shQuote(image) + " ::/");
    EXPECT_NE(listing.find("::/MADE.TXT"), std::string::npos) << listing;
    EXPECT_NE(listing.find("::/SECTOR.BIN"), std::string::npos) << listing;
}

// The card fails to read one sector in the middle of a file: the read that needs it ends
// with EIO and counts only the bytes before it, all of them right; once the card reads
// again, reading on from there gives the rest of the file (the page whose fill failed is
// not served from the cache).
TEST_F(SdReadTest, CardReadFailureMidFileEndsTheReadWithEio) {
    const CardCase card = {"FAT32, standard capacity", "-F 32", 300, false, true, FS_FAT32};
    ASSERT_TRUE(makeCard(image, dir, card, kCardFiles, kCardFileCount));
    ASSERT_TRUE(insertCard(image, card));
    ASSERT_EQ(SD_Mount(), 0);
    const u32 index = kCardFileCount - 1;
    const CardFile& file = kCardFiles[index];
    const std::vector<u8> want = cardBytes(file.size, index + 1);
    static FatFile f;
    ASSERT_EQ(FAT_open(&f, &sd_partition, file.path, 0), (intptr_t)&f);

    // The card sector that holds byte `bad` of the file, found along the chain.
    const u32 bad = 2 * 1048576 + 5000;
    u32 cluster = f.firstCluster;
    for (u32 k = 0; k < bad / sd_partition.bytesPerCluster; k++)
        cluster = _FAT_fat_nextCluster(&sd_partition, cluster);
    const u32 badSector = _FAT_fat_firstSectorOfCluster(&sd_partition, cluster) +
                          bad % sd_partition.bytesPerCluster / sd_partition.bytesPerSector;
    sd_model_set_faults(badSector, SD_NO_SECTOR, false);

    std::vector<u8> got(file.size);
    u32 total = 0;
    int n = 0;
    while ((n = FAT_read(&f, (char*)got.data() + total, 65536)) == 65536)
        total += 65536;
    ASSERT_GE(n, 0);
    EXPECT_EQ(lastError(), FATERR_EIO);
    total += (u32)n;
    EXPECT_LE(total, bad);
    EXPECT_GT(total + 65536 + 8 * 512, bad); // it ended at the read that needed the sector
    EXPECT_EQ(f.position, total);
    EXPECT_EQ(memcmp(got.data(), want.data(), total), 0);

    sd_model_set_faults(SD_NO_SECTOR, SD_NO_SECTOR, false);
    while ((n = FAT_read(&f, (char*)got.data() + total, 65536)) > 0)
        total += (u32)n;
    EXPECT_EQ(total, file.size);
    EXPECT_TRUE(got == want);
    EXPECT_EQ(FAT_close(&f), 0);
}

} // namespace
