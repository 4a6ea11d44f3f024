// Card images the fuzzer found, replayed through the fuzz target's steps: each must end
// with the clear result in its row, and with few device reads where the fault was a
// search or count that went on over the whole volume.
#include <gtest/gtest.h>

#include "fuzz/card.h"
#include "fuzz/memdev.h"
#include "tests/fuzz/fixture.h"

namespace {

struct CardCase {
    const char* fixture;
    const char* what;
    u32 mediumBytes;
    bool mounted;
    u32 fsType;
    u32 freeClusters;
    u32 allocated;
    u32 filesIntact;    // of the two created files
    u32 maxFailedReads; // reads past the medium: a few per step that gives up, no more
};

const CardCase cases[] = {
    // FAT32 of 268 million clusters on a 64 KiB medium, FS information to rebuild: a
    // count at mount that tries every entry past the medium's end, one failing read each,
    // hangs. It stops at the first unreadable entry; entries 2 ... 12287 lie in
    // the 96 table sectors the medium holds, all zero. The root's own cluster 2 reads as
    // free there but is never handed out (a file's data would overwrite the root).
    {"card-table-past-medium.img", "free count stops at the medium's end", 64 * 1024, true, 3,
     12286, 3, 0, 64},
    // The same volume with every readable entry in use: the free-cluster search used to
    // walk the whole volume twice. It gives up at the first unreadable entry.
    {"card-full-table-past-medium.img", "allocation stops at the medium's end", 20 * 1024, true, 3,
     0, 0, 0, 24},
    // A FAT12 volume: its table writes went to no copy at all (the copy count was left
    // unset), so an allocated cluster stayed free and was handed out again: the second
    // created file took the first one's clusters.
    {"path-volume.img", "FAT12 allocations reach the table", 4u << 20, true, 1, 467, 6, 2, 0},
    // A FAT12 boot sector naming 144 table copies of 6 sectors each: every table write
    // went to all of them, more pages than the cache holds, and one 20000-byte write made
    // 34077 device calls. Four copies are kept in step, as many as mkfs.fat makes.
    {"card-many-table-copies.img", "table writes keep four copies", 4u << 20, true, 1, 1007, 145, 1,
     0},
};

TEST(CardReplay, FoundImagesEndClearly) {
    for (const CardCase& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + ": " + c.what);
        const std::vector<unsigned char> image = readFixture(c.fixture);
        ASSERT_FALSE(image.empty());
        const CardReport r = card_run(image.data(), image.size(), c.mediumBytes);
        EXPECT_EQ(r.broken, nullptr) << r.broken;
        EXPECT_EQ(r.mounted, c.mounted);
        EXPECT_EQ(r.fsType, c.fsType);
        EXPECT_EQ(r.freeClusters, c.freeClusters);
        EXPECT_EQ(r.allocated, c.allocated);
        EXPECT_EQ(r.filesIntact, c.filesIntact);
        EXPECT_LE(memdev_stats().failedReads, c.maxFailedReads);
    }
}

// The guard over the sectors before the volume's tables: a write that changes one of them
// counts, one that rewrites it unchanged (a whole page written back) or that lands in the
// sector let through or past the guard does not.
TEST(CardGuard, CountsWritesThatChangeProtectedSectors) {
    const std::vector<unsigned char> image = readFixture("path-volume.img");
    ASSERT_GE(image.size(), 32u * 512);
    BlockDevice* device = memdev_load(image.data(), image.size(), true);
    memdev_guard(8, 1);
    std::vector<u8> sector(512);
    ASSERT_TRUE(memdev_peek(0, sector.data()));
    ASSERT_TRUE(device->writeSectors(0, 1, sector.data()));
    sector[100] ^= 0xFF;
    ASSERT_TRUE(device->writeSectors(1, 1, sector.data()));
    ASSERT_TRUE(device->writeSectors(8, 1, sector.data()));
    EXPECT_EQ(memdev_stats().guardViolations, 0u);
    std::vector<u8> three(3 * 512);
    for (u32 i = 0; i < 3; i++)
        ASSERT_TRUE(memdev_peek(5 + i, three.data() + i * 512));
    three[512 + 7] ^= 1; // sector 6
    ASSERT_TRUE(device->writeSectors(5, 3, three.data()));
    EXPECT_EQ(memdev_stats().guardViolations, 1u);
    EXPECT_EQ(memdev_stats().firstViolation, 6u);
}

// A call that makes more device calls than the bound allows breaks the run's rules.
u32 readMany(BlockDevice* device, u32 count) {
    u8 sector[512];
    for (u32 i = 0; i < count; i++)
        device->readSectors(i % 16, 1, sector);
    return count;
}

TEST(CardBound, ACallPastTheDeviceBoundBreaksTheRun) {
    const std::vector<unsigned char> image = readFixture("path-volume.img");
    BlockDevice* device = memdev_load(image.data(), image.size(), true);
    card_resetCalls();
    EXPECT_EQ(CARD_CALL(readMany, device, CARD_CALL_DEVICE_CALLS), CARD_CALL_DEVICE_CALLS);
    EXPECT_EQ(card_callBroken(), nullptr);
    CARD_CALL(readMany, device, CARD_CALL_DEVICE_CALLS + 1);
    ASSERT_NE(card_callBroken(), nullptr);
    EXPECT_NE(std::string(card_callBroken()).find("readMany"), std::string::npos)
        << card_callBroken();
    card_resetCalls();
}

} // namespace
