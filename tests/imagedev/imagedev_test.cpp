// The file-backed test device: what the FAT tests measure and inject through it.
#include <gtest/gtest.h>

#include "imagedev/imagedev.h"
#include "tests/cordvol/fatimage.h"

#include <string>
#include <vector>

namespace {

// Drives the file-backed block device against a scratch image and checks the outcome in two ways:
// through the device's own return values and counters, and by reading the image file directly. The
// fixture builds a patterned image of 64 sectors in a fresh folder. A test opens it in a numbered
// slot, may add faults to that slot, then issues reads, writes and syncs. Slots, their statistics
// and their faults live outside the fixture, so teardown has to release them. The last two tests
// repeat a simulated power cut over many seeds and check both the state after every cut and the
// spread of outcomes.
class ImageDevTest : public ::testing::Test {
  protected:
    std::string dir, path;
    void SetUp() override {
        dir = makeScratchDir();
        ASSERT_FALSE(dir.empty());
        path = dir + "/dev.img";
        std::vector<u8> bytes(64 * 512);
        // Adding the sector number keeps sectors distinct: 512 is a multiple of 256, so i alone
        // would give 64 identical sectors. Sector 5 starts at i = 2560, and 5 + 2560 truncates to
        // the byte 5.
        for (u32 i = 0; i < bytes.size(); i++)
            bytes[i] = (u8)(i / 512 + i);
        ASSERT_TRUE(makeSparseFile(path, 0));
        ASSERT_TRUE(writeBytes(path, 0, bytes));
    }
    void TearDown() override {
        // Tests leave slots open when they end or an ASSERT returns early. A slot still taken
        // would make the next test's imagedev_open return null.
        closeAllSlots();
        removeTree(dir);
    }
};

TEST_F(ImageDevTest, ReadsWritesAndCounts) {
    BlockDevice* d = imagedev_open(0, path.c_str(), {});
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->features & BLOCKDEV_CAN_WRITE, (u32)BLOCKDEV_CAN_WRITE);
    EXPECT_TRUE(d->startup());
    EXPECT_TRUE(d->isInserted());
    EXPECT_EQ(imagedev_sectorCount(0), 64u);
    std::vector<u8> buf(3 * 512);
    ASSERT_TRUE(d->readSectors(5, 3, buf.data()));
    EXPECT_EQ(buf, readBytes(path, 5 * 512, 3 * 512));
    std::vector<u8> mine(2 * 512, 0x42);
    // Sectors 62 and 63 are the last two of the 64, so this write ends exactly at the end of the
    // image.
    ASSERT_TRUE(d->writeSectors(62, 2, mine.data()));
    EXPECT_EQ(readBytes(path, 62 * 512, 1024), mine);
    EXPECT_FALSE(d->readSectors(63, 2, buf.data())) << "past the end of the image";
    EXPECT_FALSE(d->writeSectors(64, 1, mine.data()));
    // In 32 bits 0xFFFFFFFF + 2 wraps to 1, so a bounds check on that sum alone would let this
    // read through.
    EXPECT_FALSE(d->readSectors(0xFFFFFFFF, 2, buf.data()));
    const ImageDevStats& s = imagedev_stats(0);
    EXPECT_EQ(s.readCalls, 3u);
    // Refused calls count with the size they asked for: 3 sectors read, then 2 and 2 past the end.
    // The writes likewise give 2 + 1 below.
    EXPECT_EQ(s.readSectors, 3u + 2 + 2);
    EXPECT_EQ(s.writeCalls, 2u);
    EXPECT_EQ(s.writeSectors, 3u);
    // Reads and writes share one trace in call order, refused ones included: three reads and two
    // writes make five entries.
    ASSERT_EQ(s.traceCount, 5u);
    EXPECT_FALSE(s.trace[0].write);
    EXPECT_EQ(s.trace[0].sector, 5u);
    EXPECT_EQ(s.trace[0].count, 3u);
    EXPECT_TRUE(s.trace[1].write);
    EXPECT_EQ(s.trace[1].sector, 62u);
    imagedev_resetStats(0);
    EXPECT_EQ(imagedev_stats(0).readCalls, 0u);
    EXPECT_EQ(imagedev_stats(0).traceCount, 0u);
}

TEST_F(ImageDevTest, OffsetSectorSizeAndReadOnly) {
    ImageDevConfig config;
    config.startOffset = 4 * 512;
    config.sectorSize = 2048;
    config.readOnly = true;
    BlockDevice* d = imagedev_open(1, path.c_str(), config);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->features & BLOCKDEV_CAN_WRITE, 0u);
    // The image holds 32768 bytes; less the 2048 skipped at the start, 30720 remain, which is 15
    // sectors of 2048.
    EXPECT_EQ(imagedev_sectorCount(1), 15u);
    std::vector<u8> buf(2048);
    ASSERT_TRUE(d->readSectors(1, 1, buf.data()));
    // Device sector 1 lies one 2048-byte sector after the start offset, at byte 4096 of the file.
    EXPECT_EQ(buf, readBytes(path, 4 * 512 + 2048, 2048));
    EXPECT_FALSE(d->writeSectors(1, 1, buf.data()));
    EXPECT_EQ(imagedev_open(1, path.c_str(), {}), nullptr) << "the slot is taken";
    // Slots are numbered from 0, so IMAGEDEV_SLOTS itself is the first number out of range.
    EXPECT_EQ(imagedev_open(IMAGEDEV_SLOTS, path.c_str(), {}), nullptr);
    EXPECT_EQ(imagedev_open(2, (dir + "/missing").c_str(), {}), nullptr);
}

TEST_F(ImageDevTest, SlotsAreIndependent) {
    const std::string other = dir + "/other.img";
    ASSERT_TRUE(makeSparseFile(other, 8 * 512));
    BlockDevice* a = imagedev_open(0, path.c_str(), {});
    BlockDevice* b = imagedev_open(3, other.c_str(), {});
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The callbacks take no device argument, so a slot can be told apart only by having its own
    // function.
    EXPECT_NE(a->readSectors, b->readSectors);
    std::vector<u8> buf(512);
    // Both devices read sector 1 below, but the fault belongs to slot 0: slot 3 returns the sparse
    // file's zeros while slot 0 fails.
    imagedev_addFault(0, {.op = IMAGEDEV_READ, .firstSector = 1, .sectors = 1});
    ASSERT_TRUE(b->readSectors(1, 1, buf.data()));
    EXPECT_EQ(buf, std::vector<u8>(512, 0));
    EXPECT_FALSE(a->readSectors(1, 1, buf.data()));
    EXPECT_EQ(imagedev_stats(0).readCalls, 1u);
    EXPECT_EQ(imagedev_stats(3).readCalls, 1u);
}

TEST_F(ImageDevTest, Faults) {
    BlockDevice* d = imagedev_open(0, path.c_str(), {});
    ASSERT_NE(d, nullptr);
    std::vector<u8> buf(4 * 512, 0x99);

    // Where: a read that covers sector 10 fails, one beside it passes.
    ImageDevFault* f = imagedev_addFault(0, {.op = IMAGEDEV_READ, .firstSector = 10, .sectors = 1});
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(d->readSectors(8, 4, buf.data())) << "the range covers sector 10";
    EXPECT_TRUE(d->readSectors(11, 4, buf.data()));
    EXPECT_TRUE(d->writeSectors(10, 1, buf.data())) << "a read fault leaves writes alone";
    // Just the read of sectors 8 to 11 matched. The read from sector 11 and the write to sector 10
    // do not count as calls of this fault.
    EXPECT_EQ(f->calls, 1u);
    EXPECT_EQ(f->hits, 1u);
    imagedev_clearFaults(0);
    // The reads above filled the buffer with image data. The checks below need a value that a
    // sector of the pattern cannot equal.
    buf.assign(buf.size(), 0x99);

    imagedev_addFault(0, {.op = IMAGEDEV_WRITE, .firstSector = 20, .sectors = 1});
    const std::vector<u8> before = readBytes(path, 18 * 512, 4 * 512);
    // The write covers sectors 18 to 21 and the fault sits on 20, so sectors 18 and 19 ahead of it
    // must stay unchanged too.
    EXPECT_FALSE(d->writeSectors(18, 4, buf.data()));
    EXPECT_EQ(readBytes(path, 18 * 512, 4 * 512), before) << "a failed write writes nothing";
    imagedev_clearFaults(0);

    // After how many calls: two writes pass, then every one fails.
    imagedev_addFault(0, {.op = IMAGEDEV_WRITE, .afterCalls = 2});
    EXPECT_TRUE(d->writeSectors(30, 1, buf.data()));
    EXPECT_TRUE(d->writeSectors(31, 1, buf.data()));
    EXPECT_FALSE(d->writeSectors(32, 1, buf.data()));
    EXPECT_FALSE(d->writeSectors(33, 1, buf.data()));
    EXPECT_EQ(readBytes(path, 31 * 512, 512), std::vector<u8>(512, 0x99));
    EXPECT_NE(readBytes(path, 32 * 512, 512), std::vector<u8>(512, 0x99));
    imagedev_clearFaults(0);

    // How many times: the second and third reads of sectors 40 ... 43 fail, the first and
    // fourth pass; reads elsewhere neither count nor fail.
    f = imagedev_addFault(
        0, {.op = IMAGEDEV_READ, .firstSector = 40, .sectors = 4, .afterCalls = 1, .times = 2});
    const bool expected[] = {true, false, false, true};
    for (bool pass : expected) {
        EXPECT_TRUE(d->readSectors(0, 1, buf.data()));
        // Sectors 43 and 44 overlap the fault's range in its last sector alone, which is enough to
        // count and to fail.
        EXPECT_EQ(d->readSectors(43, 2, buf.data()), pass);
    }
    EXPECT_EQ(f->calls, 4u);
    EXPECT_EQ(f->hits, 2u);
    imagedev_clearFaults(0);
    buf.assign(buf.size(), 0x99);

    // A power cut after the first write: later writes report success and vanish.
    imagedev_resetStats(0);
    // No sector range is given, so the write to sector 40 uses up afterCalls and the one to sector
    // 41 is dropped.
    imagedev_addFault(0, {.op = IMAGEDEV_WRITE, .afterCalls = 1, .effect = IMAGEDEV_DROP});
    const std::vector<u8> untouched = readBytes(path, 41 * 512, 512);
    EXPECT_TRUE(d->writeSectors(40, 1, buf.data()));
    EXPECT_TRUE(d->writeSectors(41, 1, buf.data()));
    EXPECT_EQ(readBytes(path, 40 * 512, 512), std::vector<u8>(512, 0x99));
    EXPECT_EQ(readBytes(path, 41 * 512, 512), untouched);
    // A dropped write is still counted, as the caller saw it succeed.
    EXPECT_EQ(imagedev_stats(0).writeCalls, 2u);
    imagedev_clearFaults(0);

    // The cut inside the second write: its first two sectors land, its third and the
    // writes after it vanish; the record keeps the size of the write it cut.
    const std::vector<u8> old = readBytes(path, 44 * 512, 6 * 512);
    f = imagedev_addFault(
        0, {.op = IMAGEDEV_WRITE, .afterCalls = 1, .effect = IMAGEDEV_DROP, .landSectors = 2});
    EXPECT_TRUE(d->writeSectors(40, 1, buf.data()));
    EXPECT_TRUE(d->writeSectors(44, 3, buf.data()));
    EXPECT_TRUE(d->writeSectors(48, 2, buf.data()));
    const std::vector<u8> after = readBytes(path, 44 * 512, 6 * 512);
    EXPECT_EQ(std::vector<u8>(after.begin(), after.begin() + 1024), std::vector<u8>(1024, 0x99));
    EXPECT_TRUE(std::equal(after.begin() + 1024, after.end(), old.begin() + 1024));
    // firstStruck is the full 3 sectors of the cut write, not the 2 that landed. The hits are that
    // write and the one to sector 48.
    EXPECT_EQ(f->firstStruck, 3u);
    EXPECT_EQ(f->hits, 2u);
    imagedev_clearFaults(0);

    // A failing sync; one that drops makes nothing durable but reports success.
    imagedev_addFault(0, {.op = IMAGEDEV_SYNC, .times = 1});
    EXPECT_FALSE(imagedev_sync(0));
    EXPECT_TRUE(imagedev_sync(0));
    // The failed sync counts as well; the statistics were last reset before the drop tests, which
    // did not sync.
    EXPECT_EQ(imagedev_stats(0).syncCalls, 2u);

    // Records are bounded and belong to the open device.
    imagedev_clearFaults(0);
    for (u32 i = 0; i < IMAGEDEV_FAULTS; i++)
        EXPECT_NE(imagedev_addFault(0, {.op = IMAGEDEV_READ, .firstSector = 60 + i}), nullptr);
    EXPECT_EQ(imagedev_addFault(0, {}), nullptr);
    imagedev_close(0);
    EXPECT_EQ(imagedev_addFault(0, {}), nullptr);
    ASSERT_NE(imagedev_open(0, path.c_str(), {}), nullptr);
    // This goes through the pointer from the first open, so it relies on the slot's BlockDevice
    // staying valid across close and reopen. Sectors 60 on carried the faults added before the
    // close.
    EXPECT_TRUE(d->readSectors(60, 4, buf.data())) << "a device opens without faults";
}

// The cut that loses unsynced writes out of order: what was synced stays; of the writes
// since, each lands whole or not at all, and where two wrote the same sector either may
// win; across seeds every outcome shows up.
TEST_F(ImageDevTest, ACutLosesUnsyncedWritesInAnyOrder) {
    const std::vector<u8> original = readBytes(path, 0, 64 * 512);
    const std::vector<u8> synced(512, 0x11), first(2 * 512, 0x22), second(512, 0x33);
    u32 kept[3] = {}; // cuts that kept 0, 1 and 2 writes
    u32 olderWon = 0, newerWon = 0;
    for (u32 seed = 0; seed < 64; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // The previous seed changed the file, and the checks below compare against the original
        // sectors.
        ASSERT_TRUE(writeBytes(path, 0, original));
        BlockDevice* d = imagedev_open(0, path.c_str(), {});
        ASSERT_NE(d, nullptr);
        ASSERT_NE(
            imagedev_addFault(
                0, {.op = IMAGEDEV_WRITE, .afterCalls = 3, .effect = IMAGEDEV_CUT, .seed = seed}),
            nullptr);
        // Synced before the cut, this write is out of the draw: it must survive with every seed
        // and is not among the two unsynced writes counted below.
        ASSERT_TRUE(d->writeSectors(5, 1, synced.data()));
        ASSERT_TRUE(imagedev_sync(0));
        ASSERT_TRUE(d->writeSectors(6, 2, first.data()));  // sectors 6, 7
        ASSERT_TRUE(d->writeSectors(7, 1, second.data())); // sector 7 again
        EXPECT_EQ(readBytes(path, 7 * 512, 512), second) << "before the cut, writes land";
        // The fourth write is the cut: it vanishes, and so may the two before it.
        ASSERT_TRUE(d->writeSectors(9, 1, second.data()));
        ASSERT_TRUE(imagedev_sync(0));
        ASSERT_TRUE(d->writeSectors(10, 1, second.data()));
        EXPECT_EQ(imagedev_unsyncedAtCut(0), 2u);
        const u32 k = imagedev_keptAtCut(0);
        ASSERT_LE(k, 2u);
        kept[k]++;
        // Frees slot 0 for the next seed, since opening a taken slot returns null. The cut's
        // counts are read before this.
        imagedev_close(0);

        const auto originalSector = [&](u32 sector) {
            return std::vector<u8>(original.begin() + sector * 512,
                                   original.begin() + (sector + 1) * 512);
        };
        EXPECT_EQ(readBytes(path, 5 * 512, 512), synced);
        EXPECT_EQ(readBytes(path, 9 * 512, 512), originalSector(9));
        EXPECT_EQ(readBytes(path, 10 * 512, 512), originalSector(10)) << "no sync after a cut";
        const std::vector<u8> s6 = readBytes(path, 6 * 512, 512);
        const std::vector<u8> s7 = readBytes(path, 7 * 512, 512);
        const std::vector<u8> a(512, 0x22);
        if (k == 0) {
            EXPECT_EQ(s6, originalSector(6));
            EXPECT_EQ(s7, originalSector(7));
        } else if (k == 1) {
            // One of the two, whole.
            EXPECT_TRUE((s6 == a && s7 == a) || (s6 == originalSector(6) && s7 == second));
        } else {
            EXPECT_EQ(s6, a);
            // With both writes kept, sector 7 shows which landed last: 0x22 for the older, 0x33
            // for the newer. Sector 6 was written once, so it has one possible value.
            EXPECT_TRUE(s7 == a || s7 == second);
            (s7 == a ? olderWon : newerWon)++;
        }
    }
    // A single seed proves little, so these totals over 64 seeds make sure that each number of
    // kept writes really occurred.
    EXPECT_GT(kept[0], 0u);
    EXPECT_GT(kept[1], 0u);
    EXPECT_GT(kept[2], 0u);
    EXPECT_GT(olderWon, 0u) << "the older write to sector 7 sometimes lands last";
    EXPECT_GT(newerWon, 0u);
}

// Torn, the sectors of one write land or not each on its own.
TEST_F(ImageDevTest, ATornCutKeepsOrLosesEachSectorOnItsOwn) {
    const std::vector<u8> original = readBytes(path, 0, 64 * 512);
    const std::vector<u8> mine(4 * 512, 0x44);
    u32 partly = 0;
    for (u32 seed = 0; seed < 32; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        ASSERT_TRUE(writeBytes(path, 0, original));
        BlockDevice* d = imagedev_open(0, path.c_str(), {});
        ASSERT_NE(d, nullptr);
        ASSERT_NE(imagedev_addFault(0, {.op = IMAGEDEV_WRITE,
                                        .afterCalls = 1,
                                        .effect = IMAGEDEV_CUT,
                                        .seed = seed,
                                        .tornWrites = true}),
                  nullptr);
        ASSERT_TRUE(d->writeSectors(20, 4, mine.data()));
        ASSERT_TRUE(d->writeSectors(30, 1, mine.data())); // the cut
        // With tornWrites the unit is the sector: the one pending write counts as 4 here, and the
        // kept count is in sectors too.
        EXPECT_EQ(imagedev_unsyncedAtCut(0), 4u);
        const u32 kept = imagedev_keptAtCut(0);
        imagedev_close(0);
        u32 landed = 0;
        for (u32 i = 0; i < 4; i++) {
            const std::vector<u8> now = readBytes(path, (20 + i) * 512, 512);
            const std::vector<u8> old(original.begin() + (20 + i) * 512,
                                      original.begin() + (21 + i) * 512);
            // A sector must be wholly old or wholly new. The pattern is not constant within a
            // sector, so old data cannot pass for the 0x44 fill.
            EXPECT_TRUE(now == old || now == std::vector<u8>(512, 0x44)) << 20 + i;
            landed += now == old ? 0 : 1;
        }
        EXPECT_EQ(landed, kept);
        // One to three sectors landed, so this seed really tore the write; 0 or 4 would look the
        // same without tearing.
        if (landed > 0 && landed < 4)
            partly++;
    }
    EXPECT_GT(partly, 0u) << "some cut tears the write";
}

} // namespace
