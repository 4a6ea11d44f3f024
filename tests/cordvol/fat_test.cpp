// The allocation table on volumes made by mkfs.fat, one run per FAT width: entry codes,
// the FAT12 entry split across two sectors, allocation with its wrap and full volume,
// trimming and freeing, corrupt chains, read failures, and chains written by mtools.
#include <gtest/gtest.h>

#include "cordvol/errors.h"
#include "cordvol/fat.h"
#include "tests/cordvol/fatimage.h"

#include <string>
#include <vector>

namespace {

// Checks the FAT entry functions against real volume images, comparing what they return with what
// ends up in the image file. A test usually plants entries straight in the file, mounts it, calls
// the functions, flushes the cache and reads the file again. That order matters: the mounted
// partition works through a cache, so file edits count from the next mount and table changes are
// looked for on disk only after a flush. The fixture is parameterised by width, and two derived
// fixtures narrow it to FAT12 or FAT32.
struct Kind {
    const char* name;
    u32 bits;
    u64 bytes;
    const char* mkfs;
};

// The instantiations at the end pick FAT12 as row 0 and FAT32 as row 2, so the order matters. The
// tests use fixed cluster numbers up to 600, and every volume must be large enough to hold them.
const Kind kKinds[] = {
    {"FAT12", 12, 2 * 1024 * 1024, "-F 12 -s 1"},
    {"FAT16", 16, 8 * 1024 * 1024, "-F 16 -s 1"},
    {"FAT32", 32, 66581ull * 512, "-a -g 1/1 -F 32 -s 1"},
};

class FatTest : public ::testing::TestWithParam<Kind> {
  protected:
    std::string dir, path;
    // Byte offset of the first table copy in the image file, not in the cache.
    u64 fatByte = 0;
    u32 bits = 0;
    // Null until the first mount(), and set again by each later one.
    FatPartition* p = nullptr;

    // Formats the image but does not mount it, so that a test can plant entries first.
    void SetUp() override {
        dir = makeScratchDir();
        ASSERT_FALSE(dir.empty());
        path = dir + "/vol.img";
        bits = GetParam().bits;
        ASSERT_TRUE(mkfsImage(path, GetParam().bytes, GetParam().mkfs));
        // Reserved sector count (0x0E) times bytes per sector (0x0B): one reserved sector of 512
        // bytes puts the table at byte 512. mount() checks that the driver arrives at the same
        // place.
        fatByte = (u64)readLe(path, 0x0E, 2) * readLe(path, 0x0B, 2);
    }
    // Closing the slots also drops injected faults, so none carries over into the next test.
    void TearDown() override {
        closeAllSlots();
        removeTree(dir);
    }
    // Closes every slot first, so the new mount sees entries edited in the file. This also clears
    // faults, so a test must add its faults after mounting.
    void mount() {
        closeAllSlots();
        p = mountImage(0, path);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(entryBits(p), bits);
        ASSERT_EQ((u64)p->fatStart * p->bytesPerSector, fatByte);
    }
    // Reads the file, so changes made through p show up only after flush().
    u32 raw(u32 cluster) { return rawEntry(path, fatByte, bits, cluster); }
    // Changes the first table copy only; a test that needs the mirror to match has to write that
    // itself.
    void setRaw(u32 cluster, u32 value) {
        ASSERT_TRUE(setRawEntry(path, fatByte, bits, cluster, value));
    }
    // The end code expected on disk. It differs from what _FAT_fat_nextCluster returns, which is
    // 0x0FFFFFFF for an end at every width.
    u32 eoc() { return bits == 12 ? 0xFFF : bits == 16 ? 0xFFFF : 0x0FFFFFFF; }
    void flush() { ASSERT_EQ(_FAT_cache_flush(p->cache), 0); }
    // The whole first table copy as bytes.
    std::vector<u8> table() {
        // A zero 16-bit table size at 0x16 means FAT32, where the 32-bit field at 0x24 holds it.
        // Both count sectors, taken here as 512 bytes.
        return readBytes(path, fatByte,
                         readLe(path, 0x16, 2) ? readLe(path, 0x16, 2) * 512
                                               : readLe(path, 0x24, 4) * 512);
    }
    void writeTable(const std::vector<u8>& t) { ASSERT_TRUE(writeBytes(path, fatByte, t)); }
};

// The bad-cluster code and everything above it read as 0x0FFFFFFF, while the value just below,
// such as 0xFF6 on FAT12, is still an ordinary link.
TEST_P(FatTest, EndAndBadCodesEndTheChain) {
    struct Case {
        u32 stored;
        u32 read;
    };
    // The limits depend on the width: 0x0FF7 on FAT16 and 0xFFF7 on FAT32 are plain links,
    // although a narrower table uses those digits as its bad code. On FAT32 the mask comes first,
    // so 0xEFFFFFF8 becomes 0x0FFFFFF8, an end, and 0xF0000000 becomes 0, free.
    std::vector<Case> cases;
    if (bits == 12)
        cases = {{0x000, 0},          {0x123, 0x123},      {0xFF6, 0xFF6},
                 {0xFF7, 0x0FFFFFFF}, {0xFF8, 0x0FFFFFFF}, {0xFFF, 0x0FFFFFFF}};
    else if (bits == 16)
        cases = {{0x0000, 0},          {0x1234, 0x1234},     {0xFFF6, 0xFFF6}, {0xFFF7, 0x0FFFFFFF},
                 {0xFFF8, 0x0FFFFFFF}, {0xFFFF, 0x0FFFFFFF}, {0x0FF7, 0x0FF7}};
    else
        cases = {{0, 0},
                 {0x00012345, 0x00012345},
                 {0x0FFFFFF6, 0x0FFFFFF6},
                 {0x0FFFFFF7, 0x0FFFFFFF},
                 {0x0FFFFFF8, 0x0FFFFFFF},
                 {0x0FFFFFFF, 0x0FFFFFFF},
                 {0x10000005, 0x00000005}, // the top four bits are reserved
                 {0xF0000000, 0},
                 {0xEFFFFFF8, 0x0FFFFFFF},
                 {0xFFF7, 0xFFF7}};
    // Even and odd neighbours, so both FAT12 packings are read.
    for (u32 i = 0; i < cases.size(); i++)
        setRaw(10 + i, cases[i].stored);
    mount();
    for (u32 i = 0; i < cases.size(); i++)
        EXPECT_EQ(_FAT_fat_nextCluster(p, 10 + i), cases[i].read)
            << "stored 0x" << std::hex << cases[i].stored;
    // Entry 0 holds a media code rather than a link, so the answer must be 0 and not the table's
    // content.
    EXPECT_EQ(_FAT_fat_nextCluster(p, 0), 0u);
    EXPECT_EQ(_FAT_fat_nextCluster(p, p->lastCluster + 1), 0xFFFFFFFFu)
        << "no entry past the last cluster is read";
    // With an unknown type the result is the error value 0xFFFFFFFF, which differs from the end
    // value 0x0FFFFFFF only in the top four bits.
    p->fsType = 0;
    EXPECT_EQ(_FAT_fat_nextCluster(p, 10), 0xFFFFFFFFu);
}

TEST_P(FatTest, FirstSectorOfCluster) {
    mount();
    const FsckInfo info = fsckInfo(path);
    ASSERT_TRUE(info.ok);
    // Clusters 0 and 1 have no data sectors; both stand for the start of the root directory.
    EXPECT_EQ(_FAT_fat_firstSectorOfCluster(p, 0), p->rootDirStart);
    EXPECT_EQ(_FAT_fat_firstSectorOfCluster(p, 1), p->rootDirStart);
    // fsck.fat works out the start of the data area independently of the driver.
    EXPECT_EQ((u64)_FAT_fat_firstSectorOfCluster(p, 2) * p->bytesPerSector, info.dataStartByte);
    // Data clusters are numbered from 2, so cluster 7 lies 7 - 2 = 5 clusters into the data area.
    EXPECT_EQ(_FAT_fat_firstSectorOfCluster(p, 7), p->dataStart + 5 * p->sectorsPerCluster);
    const u32 lastSector = _FAT_fat_firstSectorOfCluster(p, p->lastCluster);
    // The whole last cluster has to fit in the volume, not just its first sector.
    EXPECT_LE((u64)lastSector + p->sectorsPerCluster, (u64)p->sectorCount);
    EXPECT_EQ(_FAT_fat_firstSectorOfCluster(p, p->lastCluster + 1), 0xFFFFFFFFu);
}

// A type of its own lets the suite be instantiated for a single width.
class Fat12Test : public FatTest {};

TEST_P(Fat12Test, EntryAcrossTheSectorBoundary) {
    ASSERT_EQ(readLe(path, 0x0B, 2), 512u);
    // Entry 341 occupies the last byte of table sector 0 and the first of sector 1.
    setRaw(340, 0xABC);
    // 341 * 3 / 2 = 511, and as 341 is odd it takes the high nibble of byte 511 and all of byte
    // 512. The low nibble of 511 belongs to entry 340, so neighbours with known values show any
    // spill.
    setRaw(341, 0xFFF);
    setRaw(342, 0x456);
    // Starts at table byte 505, so index 6 is byte 511, which 340 and 341 share, and index 7 is
    // the first byte of the next sector.
    const std::vector<u8> before = readBytes(path, fatByte + 505, 16);
    mount();
    EXPECT_EQ(_FAT_fat_nextCluster(p, 340), 0xABCu);
    EXPECT_EQ(_FAT_fat_nextCluster(p, 341), 0x0FFFFFFFu);
    EXPECT_EQ(_FAT_fat_nextCluster(p, 342), 0x456u);

    ASSERT_EQ(_FAT_fat_clearLinks(p, 341), 0);
    flush();
    EXPECT_EQ(raw(341), 0u);
    EXPECT_EQ(raw(340), 0xABCu);
    EXPECT_EQ(raw(342), 0x456u);
    // Byte 511 was 0xFA, F from 341 and A from 340's 0xABC; clearing 341 must leave 0x0A.
    EXPECT_EQ(readBytes(path, fatByte + 511, 1)[0], before[6] & 0x0F) << "low nibble kept";

    // 341 is free again and first in line; the next allocation links it to 343.
    p->firstFree = 341;
    EXPECT_EQ(_FAT_fat_linkFreeCluster(p, 0), 341u);
    // 342 holds 0x456 and so counts as taken. The link 343 is 0x157, which makes byte 511 0x7A and
    // byte 512 0x15.
    EXPECT_EQ(_FAT_fat_linkFreeCluster(p, 341), 343u);
    flush();
    EXPECT_EQ(raw(341), 343u);
    EXPECT_EQ(raw(343), 0xFFFu);
    EXPECT_EQ(raw(340), 0xABCu);
    EXPECT_EQ(raw(342), 0x456u);
    const std::vector<u8> after = readBytes(path, fatByte + 505, 16);
    for (u32 i : {0u, 1u, 2u, 3u, 4u, 5u})
        EXPECT_EQ(after[i], before[i]) << "byte " << 505 + i << " is not part of 341..343";
}

class Fat32Test : public FatTest {};

// Writing an entry keeps its reserved top four bits, in every copy of the table, and
// the bits never make a chain look longer, shorter or taken.
TEST_P(Fat32Test, ReservedBitsAreKeptWhenAnEntryIsWritten) {
    const u64 secondCopy = fatByte + (u64)readLe(path, 0x24, 4) * 512;
    mount();
    const u32 freeBefore = _FAT_fat_freeClusterCount(p);
    // Closed before the file is edited, so that the next mount reads the planted entries.
    closeAllSlots();
    // The low 28 bits are the link: 0xA0000015 leads to 0x15 = 21, and 0x5FFFFFFF is an end code.
    setRaw(20, 0xA0000015); // 20 -> 21 -> end
    setRaw(21, 0x5FFFFFFF);
    setRaw(30, 0xC0000000); // free
    // Only entry 20 is mirrored. Entry 30 stays 0 in the second copy, so finding 0xC there later
    // proves that the bits came from the first.
    ASSERT_TRUE(writeBytes(path, secondCopy + 20 * 4, readBytes(path, fatByte + 20 * 4, 4)));
    mount();
    EXPECT_EQ(_FAT_fat_freeClusterCount(p), freeBefore - 2) << "30 is still free";
    EXPECT_EQ(_FAT_fat_lastCluster(p, 20), 21u);
    ASSERT_EQ(_FAT_fat_clearLinks(p, 20), 0);
    // Makes 30 the first cluster the search tries.
    p->firstFree = 30;
    EXPECT_EQ(_FAT_fat_linkFreeCluster(p, 0), 30u) << "a free entry with reserved bits is free";
    flush();
    EXPECT_EQ(raw(20), 0xA0000000u);
    EXPECT_EQ(raw(21), 0x50000000u);
    EXPECT_EQ(raw(30), 0xCFFFFFFFu);
    EXPECT_EQ(rawEntry(path, secondCopy, 32, 20), 0xA0000000u) << "the mirror too";
    EXPECT_EQ(rawEntry(path, secondCopy, 32, 30), 0xCFFFFFFFu)
        << "the mirror takes the first copy's bits";
}

TEST_P(FatTest, AllocationWrapsToTheStartAndReportsAFullVolume) {
    // This mount only supplies lastCluster; the table is rewritten with the slots closed.
    mount();
    const u32 last = p->lastCluster;
    closeAllSlots();
    std::vector<u8> t = table();
    // Starts at 2 because entries 0 and 1 are not clusters. Only 7 is left free.
    for (u32 c = 2; c <= last; c++)
        setTableEntry(t, bits, c, c == 7 ? 0 : eoc());
    writeTable(t);
    mount();

    // The clusters from the hint to the end are all taken, so only a wrapped search can reach 7.
    p->firstFree = last - 2;
    // Deliberately not the true count of 1: allocation must take one off the stored number, 5 to
    // 4, rather than recount.
    p->freeClusterCount = 5;
    EXPECT_EQ(_FAT_fat_linkFreeCluster(p, 0), 7u) << "the search wraps to cluster 2";
    // The hint stays on the cluster just allocated and does not move on to 8.
    EXPECT_EQ(p->firstFree, 7u);
    EXPECT_EQ(p->freeClusterCount, 4u);
    EXPECT_EQ(p->lastAllocCluster, 7u);
    flush();
    EXPECT_EQ(raw(7), eoc());

    const std::vector<u8> full = table();
    EXPECT_EQ(_FAT_fat_linkFreeCluster(p, 7), 0xFFFFFFFFu);
    EXPECT_EQ(_FAT_fat_linkFreeCluster(p, 0), 0xFFFFFFFFu);
    // A search that finds nothing leaves the hint one past the last cluster.
    EXPECT_EQ(p->firstFree, last + 1);
    flush();
    EXPECT_EQ(table(), full) << "a failed allocation changes no entry";

    // Freeing one cluster lowers the hint; the next search finds it.
    ASSERT_EQ(_FAT_fat_clearLinks(p, 100), 0);
    EXPECT_EQ(p->firstFree, 100u);
    EXPECT_EQ(_FAT_fat_linkFreeCluster(p, 7), 100u);
    flush();
    EXPECT_EQ(raw(7), 100u) << "the old end links to the new cluster";
    EXPECT_EQ(raw(100), eoc());

    // A hint past the end counts as the one wrap: a free cluster is still found.
    ASSERT_EQ(_FAT_fat_clearLinks(p, last), 0);
    p->firstFree = last + 1;
    EXPECT_EQ(_FAT_fat_linkFreeCluster(p, 0), last);
    // All clusters are taken again by now. An unsigned count of 0 would turn into 0xFFFFFFFF if it
    // were lowered once more.
    p->freeClusterCount = 0;
    p->firstFree = 0;
    EXPECT_EQ(_FAT_fat_linkFreeCluster(p, 0), 0xFFFFFFFFu);
    EXPECT_EQ(p->freeClusterCount, 0u) << "the count never goes below 0";
}

TEST_P(FatTest, ConsecutiveAllocationsBuildAContiguousChain) {
    mount();
    const u32 first = _FAT_fat_linkFreeCluster(p, 0);
    ASSERT_GE(first, 2u);
    u32 end = first;
    for (u32 i = 0; i < 9; i++) {
        const u32 next = _FAT_fat_linkFreeCluster(p, end);
        // The volume is freshly formatted, so each search finds the very next cluster free.
        ASSERT_EQ(next, end + 1);
        end = next;
    }
    // Extending at a cluster that already links onward allocates nothing.
    const u32 hint = p->firstFree, count = p->freeClusterCount;
    // An existing link is returned as it is, so a caller can step along a chain and extend it with
    // the same call.
    EXPECT_EQ(_FAT_fat_linkFreeCluster(p, first + 3), first + 4);
    EXPECT_EQ(p->firstFree, hint);
    EXPECT_EQ(p->freeClusterCount, count);
    EXPECT_EQ(_FAT_fat_linkFreeCluster(p, p->lastCluster + 1), 0xFFFFFFFFu);
    EXPECT_EQ(_FAT_fat_lastCluster(p, first), end);
    // The walk may start anywhere in the chain.
    EXPECT_EQ(_FAT_fat_lastCluster(p, first + 5), end);
    flush();
    for (u32 c = first; c < end; c++)
        EXPECT_EQ(raw(c), c + 1);
    EXPECT_EQ(raw(end), eoc());
}

// The result is the new last cluster, or 0 when nothing is kept; asking for more than the chain
// holds changes nothing.
TEST_P(FatTest, TrimChainKeepsTheRequestedLength) {
    // A scattered chain of five clusters.
    const std::vector<u32> chain = {20, 31, 22, 45, 23};
    struct Case {
        u32 keep;
        u32 result;
        u32 kept;
    } cases[] = {{0, 0, 0}, {1, 20, 1}, {2, 31, 2}, {4, 45, 4}, {5, 23, 5}, {9, 23, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "keep " << c.keep);
        closeAllSlots();
        for (u32 i = 0; i < chain.size(); i++)
            setRaw(chain[i], i + 1 < chain.size() ? chain[i + 1] : eoc());
        // 21 lies between clusters of the chain, and on FAT12 it shares a byte with 20, so a
        // careless write would show here.
        setRaw(21, eoc()); // a neighbour that is not part of the chain
        mount();
        // A known start value, so that the change in the count equals the number of freed
        // clusters.
        p->freeClusterCount = 1000;
        EXPECT_EQ(_FAT_fat_trimChain(p, 20, c.keep), c.result);
        EXPECT_EQ(p->freeClusterCount, 1000 + (u32)chain.size() - c.kept);
        flush();
        for (u32 i = 0; i < chain.size(); i++) {
            // With keep 2, 20 still links to 31, 31 becomes the end, 22, 45 and 23 become 0, and
            // the count is 1000 + 5 - 2 = 1003.
            const u32 expected = i + 1 < c.kept ? chain[i + 1] : i + 1 == c.kept ? eoc() : 0;
            EXPECT_EQ(raw(chain[i]), expected) << "cluster " << chain[i];
        }
        EXPECT_EQ(raw(21), eoc());
    }
}

TEST_P(FatTest, FreeingAChain) {
    for (u32 c : {20u, 21u, 22u})
        setRaw(c, c == 22 ? eoc() : c + 1);
    mount();
    // 0, 1 and numbers past the last cluster cannot start a chain, so they are refused with an
    // error.
    EXPECT_EQ(_FAT_fat_clearLinks(p, 0), FATERR_EIO);
    EXPECT_EQ(_FAT_fat_clearLinks(p, 1), FATERR_EIO);
    EXPECT_EQ(_FAT_fat_clearLinks(p, p->lastCluster + 1), FATERR_EIO);

    p->firstFree = 500;
    const u32 maxFree = p->sectorCount / p->sectorsPerCluster;
    // Freeing three clusters would give maxFree + 2 without the limit.
    p->freeClusterCount = maxFree - 1;
    ASSERT_EQ(_FAT_fat_clearLinks(p, 20), 0);
    EXPECT_EQ(p->firstFree, 20u) << "a chain starting below the hint lowers it";
    EXPECT_EQ(p->freeClusterCount, maxFree) << "the count stops at the volume's clusters";
    flush();
    for (u32 c : {20u, 21u, 22u})
        EXPECT_EQ(raw(c), 0u);

    // Only the first cluster lowers the hint.
    setRaw(600, 30);
    setRaw(30, eoc());
    mount();
    p->firstFree = 100;
    ASSERT_EQ(_FAT_fat_clearLinks(p, 600), 0);
    // 30 is free and below the hint, yet the hint stays at 100. That loses nothing, because an
    // allocation search wraps round.
    EXPECT_EQ(p->firstFree, 100u);
    flush();
    EXPECT_EQ(raw(30), 0u);
    EXPECT_EQ(raw(600), 0u);
}

TEST_P(FatTest, CorruptChainsEndEveryWalk) {
    // 50 <-> 51 and 80 <-> 81 loop; 60 links past the last cluster; 70 links to cluster 1.
    setRaw(50, 51);
    setRaw(51, 50);
    setRaw(80, 81);
    setRaw(81, 80);
    mount();
    // Depends on the volume's size, so a mount is needed before entry 60 can be planted.
    const u32 outside = p->lastCluster + 3;
    closeAllSlots();
    setRaw(60, outside);
    setRaw(70, 1);
    // The bytes at the position of the entry that 60 points to. Any code that followed the link
    // and wrote there would change them.
    const std::vector<u8> tail =
        readBytes(path, fatByte + (bits == 12 ? outside * 3 / 2 : (u64)outside * bits / 8), 4);
    mount();

    EXPECT_EQ(_FAT_fat_lastCluster(p, 50), 0xFFFFFFFFu) << "a loop has no last cluster";
    // An invalid link ends the chain at the cluster holding it; only the loop gives the error
    // value.
    EXPECT_EQ(_FAT_fat_lastCluster(p, 60), 60u);
    EXPECT_EQ(_FAT_fat_lastCluster(p, 70), 70u);
    // Trimming a loop ends, and leaves one end-of-chain cluster in place of the loop.
    const u32 end = _FAT_fat_trimChain(p, 50, 0xFFFFFFFF);
    ASSERT_TRUE(end == 50 || end == 51) << end;
    ASSERT_EQ(_FAT_fat_clearLinks(p, 80), 0);
    ASSERT_EQ(_FAT_fat_clearLinks(p, 60), 0);
    // Asks for three clusters, but the link to 1 is invalid, so the chain is one long and that
    // link becomes an end code.
    EXPECT_EQ(_FAT_fat_trimChain(p, 70, 3), 70u);
    flush();
    EXPECT_EQ(raw(end), eoc());
    EXPECT_EQ(raw(end == 50 ? 51 : 50), 0u);
    EXPECT_EQ(raw(80), 0u);
    EXPECT_EQ(raw(81), 0u);
    EXPECT_EQ(raw(60), 0u);
    EXPECT_EQ(raw(70), eoc());
    EXPECT_EQ(
        readBytes(path, fatByte + (bits == 12 ? outside * 3 / 2 : (u64)outside * bits / 8), 4),
        tail)
        << "the entry past the last cluster is never written";
}

TEST_P(FatTest, UnreadableTableIsNeverTakenForFree) {
    setRaw(40, eoc());
    mount();
    const u32 bps = p->bytesPerSector;
    // Entry 40 starts at byte 60, 80 or 160 of the table for FAT12, FAT16 and FAT32.
    const u32 sectorOf40 = p->fatStart + (u32)((bits == 12 ? 60 : 40 * bits / 8) / bps);
    // A fresh mount, so that the table page is not cached yet.
    closeAllSlots();
    mount();
    // Added after the mount, because mounting clears faults.
    imagedev_addFault(0, {.op = IMAGEDEV_READ, .firstSector = sectorOf40, .sectors = 1});
    // The error value, not 0: a 0 would make a cluster in use look free.
    EXPECT_EQ(_FAT_fat_nextCluster(p, 40), 0xFFFFFFFFu);
    EXPECT_EQ(_FAT_fat_linkFreeCluster(p, 40), 0xFFFFFFFFu)
        << "an unreadable link is not overwritten";
    // When the next link cannot be read, the walk stops at the last cluster it reached.
    EXPECT_EQ(_FAT_fat_lastCluster(p, 40), 40u);
    const u32 countWithFault = _FAT_fat_freeClusterCount(p);
    imagedev_clearFaults(0);
    const u32 count = _FAT_fat_freeClusterCount(p);
    // Had the failing page's entries been taken for free, its used ones would have
    // counted too.
    EXPECT_LT(countWithFault, count) << "unreadable entries are not free";
    flush();
    EXPECT_EQ(raw(40), eoc());
}

TEST_P(FatTest, ClearedClustersAreZeroed) {
    mount();
    // Walks up from the hint to the first free cluster, the one the allocation below must return,
    // so that its sectors can be filled beforehand.
    u32 c = p->firstFree;
    while (_FAT_fat_nextCluster(p, c) != 0)
        c++;
    const u64 at = (u64)_FAT_fat_firstSectorOfCluster(p, c) * p->bytesPerSector;
    const u32 size = p->bytesPerCluster;
    closeAllSlots();
    // The 16 extra bytes belong to whatever follows the cluster and show that zeroing stops at its
    // end.
    ASSERT_TRUE(writeBytes(path, at, std::vector<u8>(size + 16, 0xAA)));
    mount();
    EXPECT_EQ(_FAT_fat_linkFreeClusterCleared(p, 0), c);
    flush();
    EXPECT_EQ(readBytes(path, at, size), std::vector<u8>(size, 0));
    EXPECT_EQ(readBytes(path, at + size, 16), std::vector<u8>(16, 0xAA));
    EXPECT_EQ(raw(c), eoc());
}

TEST_P(FatTest, ChainsWrittenByMtoolsWalkToTheirLength) {
    const std::string src = dir + "/data.bin";
    // The 5 extra bytes need a cluster of their own: with 512-byte clusters, 600 full ones and one
    // more make 601.
    const u32 size = 300 * 1024 + 5;
    ASSERT_TRUE(makeSparseFile(src, size));
    ASSERT_TRUE(sh("mcopy -i '" + path + "' '" + src + "' ::DATA.BIN"));
    const FsckInfo info = fsckInfo(path);
    ASSERT_TRUE(info.ok);
    mount();
    // Find the entry in the root directory.
    const u64 rootByte =
        (u64)_FAT_fat_firstSectorOfCluster(p, p->rootDirCluster) * p->bytesPerSector;
    const std::vector<u8> root = readBytes(path, rootByte, 32 * 16);
    u32 start = 0;
    // Directory entries are 32 bytes with a space-padded 11-byte name. The start cluster is split,
    // with its low half at 26 and its high half at 20.
    for (u32 i = 0; i < 16; i++)
        if (memcmp(&root[i * 32], "DATA    BIN", 11) == 0)
            start = root[i * 32 + 26] | root[i * 32 + 27] << 8 | root[i * 32 + 20] << 16 |
                    root[i * 32 + 21] << 24;
    ASSERT_GE(start, 2u);
    u32 length = 1, c = start;
    // The bound ends the test if the chain loops.
    while (length < 100000) {
        const u32 next = _FAT_fat_nextCluster(p, c);
        if (next == 0x0FFFFFFF)
            break;
        ASSERT_GE(next, 2u);
        ASSERT_LE(next, p->lastCluster);
        c = next;
        length++;
    }
    EXPECT_EQ(length, (size + p->bytesPerCluster - 1) / p->bytesPerCluster);
    EXPECT_EQ(_FAT_fat_lastCluster(p, start), c);
    // The driver's count is checked against the one from fsck.fat, taken before the mount.
    EXPECT_EQ(_FAT_fat_freeClusterCount(p), info.clusters - info.usedClusters);

    // Freeing the file's chain frees exactly its clusters.
    ASSERT_EQ(_FAT_fat_clearLinks(p, start), 0);
    EXPECT_EQ(_FAT_fat_freeClusterCount(p), info.clusters - info.usedClusters + length);
}

// mkfs.fat makes two table copies; every change reaches both, so the volume stays one
// that PC tools accept.
TEST_P(FatTest, ChangesReachEveryTableCopy) {
    mount();
    ASSERT_EQ(p->fatCopies, 2u);
    u32 chain = _FAT_fat_linkFreeCluster(p, 0);
    ASSERT_NE(chain, 0xFFFFFFFFu);
    u32 last = chain;
    for (int i = 0; i < 40; i++) {
        last = _FAT_fat_linkFreeCluster(p, last);
        ASSERT_NE(last, 0xFFFFFFFFu);
    }
    const u32 other = _FAT_fat_linkFreeCluster(p, 0);
    ASSERT_NE(other, 0xFFFFFFFFu);
    // Leaves seven of the 41 clusters, so both copies have seen links, end codes and freed
    // entries.
    ASSERT_NE(_FAT_fat_trimChain(p, chain, 7), 0u);
    ASSERT_EQ(_FAT_fat_clearLinks(p, other), 0);
    flush();
    const std::vector<u8> first = table();
    // The second copy follows the first directly, so its offset is the size of one table.
    const std::vector<u8> second = readBytes(path, fatByte + first.size(), (u32)first.size());
    EXPECT_EQ(first, second);
    EXPECT_EQ(tableEntry(first, bits, chain), chain + 1);
    // With the chain freed again the volume is the one mkfs.fat made, copies included.
    ASSERT_EQ(_FAT_fat_clearLinks(p, chain), 0);
    flush();
    EXPECT_EQ(table(), readBytes(path, fatByte + first.size(), (u32)first.size()));
    EXPECT_TRUE(fsckClean(path));
}

// The name function makes the width, such as FAT12, the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Widths, FatTest, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Widths, Fat12Test, ::testing::Values(kKinds[0]),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Widths, Fat32Test, ::testing::Values(kKinds[2]),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
