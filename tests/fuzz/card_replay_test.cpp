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
    // FAT32 of 268 million clusters on a 64 KiB medium, FS information to rebuild: the
    // count at mount used to try every entry past the medium's end, one failing read
    // each (a hang). It stops at the first unreadable entry; entries 2 ... 12287 lie in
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

} // namespace
