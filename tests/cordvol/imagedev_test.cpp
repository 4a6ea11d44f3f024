// The file-backed test device: what the FAT tests measure and inject through it.
#include <gtest/gtest.h>

#include "harness/imagedev.h"
#include "tests/cordvol/fatimage.h"

#include <string>
#include <vector>

namespace {

// Drives the image device through its BlockDevice function pointers and checks the outcome against
// the image file, read directly. The fixture makes a 64-sector file of known bytes in a scratch
// directory, and each test opens it in a numbered slot. Statistics and faults are kept per slot
// and reached by slot number, so they can be inspected or set between two device calls. TearDown
// closes the slots before the directory holding their files is removed.
class ImageDevTest : public ::testing::Test {
  protected:
    std::string dir, path;
    void SetUp() override {
        dir = makeScratchDir();
        ASSERT_FALSE(dir.empty());
        path = dir + "/dev.img";
        std::vector<u8> bytes(64 * 512);
        // Byte j of sector k is (k + j) mod 256: sector 5 starts 5, 6, 7. Neighbouring sectors
        // therefore differ, and a transfer at the wrong sector shows.
        for (u32 i = 0; i < bytes.size(); i++)
            bytes[i] = (u8)(i / 512 + i);
        ASSERT_TRUE(makeSparseFile(path, 0));
        ASSERT_TRUE(writeBytes(path, 0, bytes));
    }
    void TearDown() override {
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
    ASSERT_TRUE(d->writeSectors(62, 2, mine.data()));
    EXPECT_EQ(readBytes(path, 62 * 512, 1024), mine);
    EXPECT_FALSE(d->readSectors(63, 2, buf.data())) << "past the end of the image";
    EXPECT_FALSE(d->writeSectors(64, 1, mine.data()));
    // 0xFFFFFFFF + 2 wraps to 1 in 32 bits, so a range check on the plain 32-bit sum would let
    // this read pass.
    EXPECT_FALSE(d->readSectors(0xFFFFFFFF, 2, buf.data()));
    // Refused calls count as well: reads of 3, 2 and 2 sectors make 7, writes of 2 and 1 make 3,
    // and all five calls are in the trace.
    const ImageDevStats& s = imagedev_stats(0);
    EXPECT_EQ(s.readCalls, 3u);
    EXPECT_EQ(s.readSectors, 3u + 2 + 2);
    EXPECT_EQ(s.writeCalls, 2u);
    EXPECT_EQ(s.writeSectors, 3u);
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
    // 64 sectors are 32768 bytes; less the 2048 skipped at the start, 30720 remain, which is 15
    // sectors of 2048.
    EXPECT_EQ(imagedev_sectorCount(1), 15u);
    std::vector<u8> buf(2048);
    ASSERT_TRUE(d->readSectors(1, 1, buf.data()));
    EXPECT_EQ(buf, readBytes(path, 4 * 512 + 2048, 2048));
    EXPECT_FALSE(d->writeSectors(1, 1, buf.data()));
    EXPECT_EQ(imagedev_open(1, path.c_str(), {}), nullptr) << "the slot is taken";
    // Slots are numbered from 0, so IMAGEDEV_SLOTS itself is one past the last.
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
    // The device functions take no slot or device argument, so two slots can be told apart only by
    // having different functions.
    EXPECT_NE(a->readSectors, b->readSectors);
    std::vector<u8> buf(512);
    imagedev_faults(0).failReadSector = 1;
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
    // A reference to the slot's own settings: assigning a fresh ImageDevFaults to it clears the
    // faults in place.
    ImageDevFaults& f = imagedev_faults(0);

    f.failReadSector = 10;
    EXPECT_FALSE(d->readSectors(8, 4, buf.data())) << "the range covers sector 10";
    EXPECT_TRUE(d->readSectors(11, 4, buf.data()));
    f = ImageDevFaults();
    // The read that passed put image bytes into the buffer; the checks below expect 0x99 in what
    // they write.
    buf.assign(buf.size(), 0x99);

    f.failWriteSector = 20;
    const std::vector<u8> before = readBytes(path, 18 * 512, 4 * 512);
    EXPECT_FALSE(d->writeSectors(18, 4, buf.data()));
    EXPECT_EQ(readBytes(path, 18 * 512, 4 * 512), before) << "a failed write writes nothing";
    f = ImageDevFaults();

    // Calls are counted from the last reset: two writes pass, then every one fails.
    imagedev_resetStats(0);
    f.failWritesAfter = 2;
    EXPECT_TRUE(d->writeSectors(30, 1, buf.data()));
    EXPECT_TRUE(d->writeSectors(31, 1, buf.data()));
    EXPECT_FALSE(d->writeSectors(32, 1, buf.data()));
    EXPECT_FALSE(d->writeSectors(33, 1, buf.data()));
    EXPECT_EQ(readBytes(path, 31 * 512, 512), std::vector<u8>(512, 0x99));
    EXPECT_NE(readBytes(path, 32 * 512, 512), std::vector<u8>(512, 0x99));
    f = ImageDevFaults();

    // A power cut after the first write: later writes report success and vanish.
    imagedev_resetStats(0);
    f.dropWritesAfter = 1;
    // Taken before the dropped write, since the device's success result cannot show whether the
    // sector changed.
    const std::vector<u8> untouched = readBytes(path, 41 * 512, 512);
    EXPECT_TRUE(d->writeSectors(40, 1, buf.data()));
    EXPECT_TRUE(d->writeSectors(41, 1, buf.data()));
    EXPECT_EQ(readBytes(path, 40 * 512, 512), std::vector<u8>(512, 0x99));
    EXPECT_EQ(readBytes(path, 41 * 512, 512), untouched);
    EXPECT_EQ(imagedev_stats(0).writeCalls, 2u);
}

} // namespace
