// The sector cache over the counting image device: page geometry, LRU replacement,
// write-back and its failures, partial and little-endian access, and requests the cache
// must refuse without touching memory outside its page buffers.
#include <gtest/gtest.h>

#include <algorithm>

#include "cordvol/cache.h"
#include "cordvol/errors.h"
#include "tests/cordvol/fatimage.h"

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// 256 sectors make 32 pages of eight. The count also suits the pattern: its factor 7 is odd, so
// 256 consecutive sector numbers give 256 different values at one byte position, and no two
// sectors of the image are alike.
const u32 kSectors = 256;

// The `i >> 8` term keeps the two halves of a 512-byte sector apart: 256 * 13 is a multiple of
// 256, so without it byte 256 would repeat byte 0. In sector 1, byte 0 is 7 and byte 256 is 8,
// which makes data copied from the wrong half visible.
u8 patternByte(u32 sector, u32 i) {
    return (u8)(sector * 7 + i * 13 + (i >> 8));
}

std::vector<u8> patternSector(u32 sector, u32 bps) {
    std::vector<u8> s(bps);
    for (u32 i = 0; i < bps; i++)
        s[i] = patternByte(sector, i);
    return s;
}

// The smallest buffer that yields `pages` pages: the header, a table entry and eight sectors of
// data for each page, and 32 spare bytes so that the data can start on a 32-byte boundary. The
// constructor test uses this value and one byte less as its limits, so a change to the cache's
// layout has to be followed here.
u32 cacheBytesFor(u32 pages, u32 bps) {
    return sizeof(SectorCache) + 32 + pages * (8 * bps + sizeof(CacheEntry));
}

// Sector that page `i` holds, or -1 when free.
long heldBy(SectorCache* c, u32 i) {
    // The free marker is tested before the cast, because where `long` has 64 bits 0xFFFFFFFF would
    // turn into 4294967295 instead of -1.
    return c->pages[i].firstSector == 0xFFFFFFFF ? -1 : (long)c->pages[i].firstSector;
}

// Puts a patterned image file behind device slot 0 and builds caches over it in buffer 0. Tests
// can compare three views of a sector: the bytes a cache call returns, the cache's own page table,
// and the image file read directly. Slot 1 and buffer 1 are left to tests that need a second
// volume.
class CacheTest : public ::testing::Test {
  protected:
    std::string dir, path;
    BlockDevice* dev = nullptr;
    u32 bps = 512;

    void SetUp() override {
        dir = makeScratchDir();
        ASSERT_FALSE(dir.empty());
        path = dir + "/pattern.img";
        openDevice(512);
    }
    // The slots are closed first, since their devices work on image files inside the directory
    // that is then removed.
    void TearDown() override {
        closeAllSlots();
        removeTree(dir);
    }
    // Writes the whole pattern anew and opens it in slot 0. Table tests call it for each case, so
    // what an earlier case flushed to the image cannot affect the next one. Slot 1 is closed as
    // well, and a device pointer taken before the call must not be used after it.
    void openDevice(u32 sectorSize) {
        closeAllSlots();
        // Set before the image is built: `makeCache` and `onDisk` work with the same `bps`, so
        // image, cache and checks agree on the sector size.
        bps = sectorSize;
        std::vector<u8> image;
        for (u32 s = 0; s < kSectors; s++) {
            std::vector<u8> one = patternSector(s, bps);
            image.insert(image.end(), one.begin(), one.end());
        }
        ASSERT_TRUE(makeSparseFile(path, 0));
        ASSERT_TRUE(writeBytes(path, 0, image));
        ImageDevConfig config;
        config.sectorSize = bps;
        dev = imagedev_open(0, path.c_str(), config);
        ASSERT_NE(dev, nullptr);
    }
    // Each call builds the cache in the same buffer, so an earlier cache from here is gone, along
    // with dirty pages that were not flushed. An `endSector` below `kSectors` gives a volume whose
    // last page is cut short: 203 leaves sectors 200 to 202 in the last one.
    SectorCache* makeCache(u32 pages, u32 endSector = kSectors) {
        SectorCache* c = _FAT_cache_constructor(cacheBufferOf(0), cacheBytesFor(pages, bps), dev,
                                                endSector, bps);
        // Counting starts after construction, so a test sees only the device calls of its own
        // requests, and `trace[0]` is the first of them.
        imagedev_resetStats(0);
        return c;
    }
    ImageDevStats& stats() { return imagedev_stats(0); }
    // Reads the image file past the cache and the device, so a dirty page does not show here until
    // it has been written back. The offset is computed in 64 bits.
    std::vector<u8> onDisk(u32 sector) { return readBytes(path, (u64)sector * bps, bps); }
};

// Sizes come in pairs one byte apart around a limit. Two pages are the minimum: a buffer with room
// for just one is refused, whether sectors have 512 or 4096 bytes. The sector sizes 256 and 8192
// are refused although the buffer is large.
TEST_F(CacheTest, ConstructorSizesAndRefusals) {
    struct Case {
        const char* what;
        u32 size;
        u32 bps;
        u32 pages; // 0: refused
    } cases[] = {
        {"19 bytes", 19, 512, 0},
        {"room for one page", cacheBytesFor(2, 512) - 1, 512, 0},
        {"exactly two pages", cacheBytesFor(2, 512), 512, 2},
        {"just short of three", cacheBytesFor(3, 512) - 1, 512, 2},
        {"256 KiB", 256 * 1024, 512,
         (256 * 1024 - (u32)sizeof(SectorCache) - 32) / (4096 + (u32)sizeof(CacheEntry))},
        {"4 KiB sectors, two pages", cacheBytesFor(2, 4096), 4096, 2},
        {"4 KiB sectors, one page", cacheBytesFor(2, 4096) - 1, 4096, 0},
        {"sector size 256", 256 * 1024, 256, 0},
        {"sector size 8192", 256 * 1024, 8192, 0},
    };
    u8* buffer = cacheBufferOf(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The end sector 1000 lies beyond the 256 sectors of the image, which does no harm because
        // this test makes no transfer; it only has to come back unchanged in `endSector`.
        SectorCache* cache = _FAT_cache_constructor(buffer, c.size, dev, 1000, c.bps);
        if (c.pages == 0) {
            EXPECT_EQ(cache, nullptr);
            continue;
        }
        // The header sits at the very start of the caller's buffer. That is why the misaligned
        // buffer below is refused instead of being rounded up to the next boundary.
        ASSERT_EQ(cache, (SectorCache*)buffer);
        EXPECT_EQ(cache->pageCount, c.pages);
        EXPECT_EQ(cache->sectorsPerPage, 8u);
        EXPECT_EQ(cache->bytesPerSector, c.bps);
        EXPECT_EQ(cache->endSector, 1000u);
        EXPECT_EQ(cache->device, dev);
        // First byte after the entry table. Page data may start here at the earliest, or loading a
        // page would overwrite the entries that describe the pages.
        const u8* tableEnd = (const u8*)&cache->pages[cache->pageCount];
        for (u32 i = 0; i < cache->pageCount; i++) {
            const CacheEntry& e = cache->pages[i];
            EXPECT_EQ(e.firstSector, 0xFFFFFFFFu);
            EXPECT_EQ(e.sectorCount, 0u);
            EXPECT_EQ(e.lastUse, 0u);
            EXPECT_FALSE(e.dirty);
            EXPECT_EQ((uintptr_t)e.data % 32, 0u);
            EXPECT_GE(e.data, tableEnd);
            // The end of the page's data is checked, not its start: with the smallest sufficient
            // buffer the last page may reach exactly to the end of the buffer, but not past it.
            EXPECT_LE(e.data + 8 * c.bps, buffer + c.size) << "page " << i;
            if (i > 0) {
                EXPECT_EQ(e.data, cache->pages[i - 1].data + 8 * c.bps);
            }
        }
    }
    EXPECT_EQ(_FAT_cache_constructor(nullptr, 256 * 1024, dev, 1000, 512), nullptr);
    EXPECT_EQ(_FAT_cache_constructor(buffer + 1, 256 * 1024, dev, 1000, 512), nullptr)
        << "a misaligned buffer cannot hold the header";
}

// A page starts at the sector number rounded down to a multiple of eight and stops at the volume's
// end. With end 203, sector 201 gives a page at 200 with 203 - 200 = 3 sectors, while sector 199
// still gets the full page from 192.
TEST_F(CacheTest, PagesAreAlignedToEightSectorsAndCutAtTheEnd) {
    struct Case {
        u32 endSector;
        u32 sector;
        u32 pageStart;
        u32 pageSectors;
    } cases[] = {
        {203, 201, 200, 3}, {203, 200, 200, 3}, {203, 199, 192, 8},
        {256, 5, 0, 8},     {256, 255, 248, 8}, {9, 8, 8, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "end " << c.endSector << " sector " << c.sector);
        // A new cache for each case means that the load goes into page 0 and is the first call in
        // the trace.
        SectorCache* cache = makeCache(4, c.endSector);
        ASSERT_NE(cache, nullptr);
        std::vector<u8> got(bps);
        ASSERT_EQ(_FAT_cache_readSectors(cache, c.sector, 1, got.data()), 0);
        EXPECT_EQ(got, patternSector(c.sector, bps));
        // Asserted, not just expected, because the next lines look at `trace[0]`, which describes
        // this load only if a call was made.
        ASSERT_EQ(stats().readCalls, 1u);
        EXPECT_EQ(stats().trace[0].sector, c.pageStart);
        EXPECT_EQ(stats().trace[0].count, c.pageSectors);
        EXPECT_EQ(cache->pages[0].firstSector, c.pageStart);
        EXPECT_EQ(cache->pages[0].sectorCount, c.pageSectors);
    }
}

// The limit between the two paths is the page size of eight sectors. Four sectors from 6 are short
// and touch the pages at 0 and 8, so both are loaded whole; twenty sectors from 6 bypass the
// pages.
TEST_F(CacheTest, ShortTransfersSplitAtPagesLongOnesGoStraightToTheDevice) {
    SectorCache* cache = makeCache(4);
    ASSERT_NE(cache, nullptr);
    // Fewer sectors than a page: through the pages, one load per page touched.
    std::vector<u8> got(20 * bps);
    // Sectors 6 to 9 cross the page boundary at 8, which is what makes two loads out of four
    // sectors.
    ASSERT_EQ(_FAT_cache_readSectors(cache, 6, 4, got.data()), 0);
    for (u32 i = 0; i < 4; i++)
        EXPECT_TRUE(std::equal(got.begin() + i * bps, got.begin() + (i + 1) * bps,
                               patternSector(6 + i, bps).begin()))
            << "sector " << 6 + i;
    ASSERT_EQ(stats().readCalls, 2u);
    EXPECT_EQ(stats().trace[0].sector, 0u);
    EXPECT_EQ(stats().trace[0].count, 8u);
    EXPECT_EQ(stats().trace[1].sector, 8u);
    EXPECT_EQ(stats().trace[1].count, 8u);

    // A page or more, nothing of it cached: one device call for the whole span, and no
    // page is filled by it.
    SectorCache* fresh = makeCache(4);
    ASSERT_EQ(_FAT_cache_readSectors(fresh, 6, 20, got.data()), 0);
    for (u32 i = 0; i < 20; i++)
        EXPECT_TRUE(std::equal(got.begin() + i * bps, got.begin() + (i + 1) * bps,
                               patternSector(6 + i, bps).begin()))
            << "sector " << 6 + i;
    ASSERT_EQ(stats().readCalls, 1u);
    EXPECT_EQ(stats().trace[0].sector, 6u);
    EXPECT_EQ(stats().trace[0].count, 20u);
    for (u32 i = 0; i < fresh->pageCount; i++)
        EXPECT_EQ(heldBy(fresh, i), -1) << "page " << i;

    // The same span written: on the medium at once, in one call; neighbours untouched.
    std::vector<u8> src(20 * bps);
    for (u32 i = 0; i < src.size(); i++)
        src[i] = (u8)(i * 31 + 1);
    // Clears the counts of the read above, so that the write is `trace[0]` and the zero read count
    // below speaks for the write alone.
    imagedev_resetStats(0);
    ASSERT_EQ(_FAT_cache_writeSectors(fresh, 6, 20, src.data()), 0);
    ASSERT_EQ(stats().writeCalls, 1u);
    EXPECT_EQ(stats().trace[0].sector, 6u);
    EXPECT_EQ(stats().trace[0].count, 20u);
    EXPECT_EQ(stats().readCalls, 0u) << "a sector written whole is never read";
    for (u32 i = 0; i < 20; i++)
        EXPECT_TRUE(
            std::equal(src.begin() + i * bps, src.begin() + (i + 1) * bps, onDisk(6 + i).begin()))
            << "sector " << 6 + i;
    // The write covered sectors 6 to 25, so 5 and 26 are the first ones on either side that must
    // keep their pattern.
    EXPECT_EQ(onDisk(5), patternSector(5, bps));
    EXPECT_EQ(onDisk(26), patternSector(26, bps));
    ASSERT_EQ(_FAT_cache_flush(fresh), 0);
    EXPECT_EQ(stats().writeCalls, 1u) << "nothing was left dirty";
}

// The destination is a single byte with a known value, so that copying even part of a sector would
// show. A null source normally asks a write for zeros; with a count of 0 it must not zero anything
// either.
TEST_F(CacheTest, ZeroCountTransfersTouchNothing) {
    SectorCache* cache = makeCache(2);
    u8 byte = 0x5A;
    EXPECT_EQ(_FAT_cache_readSectors(cache, 10, 0, &byte), 0);
    EXPECT_EQ(_FAT_cache_writeSectors(cache, 10, 0, &byte), 0);
    EXPECT_EQ(_FAT_cache_writeSectors(cache, 10, 0, nullptr), 0);
    EXPECT_EQ(stats().readCalls + stats().writeCalls, 0u);
    EXPECT_EQ(byte, 0x5A);
}

TEST_F(CacheTest, LeastRecentlyUsedPageIsReplaced) {
    SectorCache* cache = makeCache(2);
    u8 b;
    const u32 A = 0, B = 8, C = 16;
    // The second access to A gives it a newer stamp than B: A was 1 and becomes 3, B stays at 2. C
    // then finds no free page and takes the one with the lowest stamp, which is B's.
    for (u32 s : {A, B, A, C})
        ASSERT_EQ(_FAT_cache_readPartialSector(cache, &b, s, 0, 1), 0);
    EXPECT_EQ(stats().readCalls, 3u) << "the second access to A is a hit";
    EXPECT_EQ(heldBy(cache, 0), (long)A);
    EXPECT_EQ(heldBy(cache, 1), (long)C) << "B was least recently used";
    imagedev_resetStats(0);
    // Sector 3 lies in the same page as sector 0, so a hit here proves that the whole page of A
    // survived, not just the sector that was asked for.
    ASSERT_EQ(_FAT_cache_readPartialSector(cache, &b, A + 3, 0, 1), 0);
    EXPECT_EQ(stats().readCalls, 0u);
}

// Three pages and three different page addresses: had the search weighed age before looking for a
// free page, the third access would have thrown out page 0 while page 2 was still empty.
TEST_F(CacheTest, FreePageIsPreferredOverAnOlderPage) {
    SectorCache* cache = makeCache(3);
    u8 b;
    ASSERT_EQ(_FAT_cache_readPartialSector(cache, &b, 0, 0, 1), 0);
    ASSERT_EQ(_FAT_cache_readPartialSector(cache, &b, 8, 0, 1), 0);
    ASSERT_EQ(_FAT_cache_readPartialSector(cache, &b, 16, 0, 1), 0);
    EXPECT_EQ(heldBy(cache, 0), 0);
    EXPECT_EQ(heldBy(cache, 1), 8);
    EXPECT_EQ(heldBy(cache, 2), 16) << "the third page was free, page 0 older";
    EXPECT_LT(cache->pages[0].lastUse, cache->pages[1].lastUse);
    EXPECT_LT(cache->pages[1].lastUse, cache->pages[2].lastUse);
}

// The test sets the counter by hand to reach states that would otherwise take billions of
// accesses. The counter is raised before it is used as a stamp, so each value set here is one
// below the stamp it produces.
TEST_F(CacheTest, EqualUseStampsAfterWrapEvictTheEarlierPage) {
    SectorCache* cache = makeCache(3);
    u8 b;
    cache->useCounter = 0xFFFFFFFE;
    ASSERT_EQ(_FAT_cache_readPartialSector(cache, &b, 0, 0, 1), 0); // stamp 0xFFFFFFFF
    cache->useCounter = 4;
    ASSERT_EQ(_FAT_cache_readPartialSector(cache, &b, 8, 0, 1), 0); // stamp 5
    cache->useCounter = 4;
    ASSERT_EQ(_FAT_cache_readPartialSector(cache, &b, 16, 0, 1), 0); // stamp 5 again
    EXPECT_EQ(cache->pages[1].lastUse, cache->pages[2].lastUse);
    // The stamps are now 0xFFFFFFFF, 5 and 5. The lowest value is shared by pages 1 and 2, and the
    // one with the smaller index is replaced.
    ASSERT_EQ(_FAT_cache_readPartialSector(cache, &b, 24, 0, 1), 0);
    EXPECT_EQ(heldBy(cache, 0), 0) << "0xFFFFFFFF is the newest stamp it can be";
    EXPECT_EQ(heldBy(cache, 1), 24) << "the earlier of two equal stamps goes";
    EXPECT_EQ(heldBy(cache, 2), 16);

    // After the wrap the counter starts over, so the page stamped 0xFFFFFFFF looks
    // newest; every page keeps being hit-tested regardless.
    cache->useCounter = 0xFFFFFFFF;
    // Sector 17 belongs to the page at 16, so this is a hit on page 2; raising 0xFFFFFFFF by one
    // gives it the stamp 0.
    ASSERT_EQ(_FAT_cache_readPartialSector(cache, &b, 17, 0, 1), 0);
    EXPECT_EQ(cache->pages[2].lastUse, 0u) << "the counter wraps silently";
}

// Two volumes used at the same moment from two threads, each under a lock of its own:
// neither volume's accesses may count in the other's replacement order. Every access
// stamps its page with the number of accesses this cache has served so far, and the page
// left out of the last three accesses is the one replaced.
TEST_F(CacheTest, TwoVolumesOnTwoThreadsKeepTheirOwnUseOrder) {
    const std::string secondPath = dir + "/second.img";
    // The second volume is a byte copy of the first, so the same expected pattern serves both
    // threads.
    ASSERT_TRUE(writeFile(secondPath, readBytes(path, 0, kSectors * bps)));
    ImageDevConfig config;
    config.sectorSize = bps;
    BlockDevice* secondDev = imagedev_open(1, secondPath.c_str(), config);
    ASSERT_NE(secondDev, nullptr);
    SectorCache* caches[2] = {
        _FAT_cache_constructor(cacheBufferOf(0), cacheBytesFor(4, bps), dev, kSectors, bps),
        _FAT_cache_constructor(cacheBufferOf(1), cacheBytesFor(4, bps), secondDev, kSectors, bps),
    };
    ASSERT_NE(caches[0], nullptr);
    ASSERT_NE(caches[1], nullptr);

    enum : u32 { ACCESSES = 100000 };
    // Each thread writes only the element with its own index, and the main thread reads the arrays
    // after both joins, so the counts need no lock. Counting also keeps gtest assertions out of a
    // loop that runs 100000 times on each thread.
    u32 wrongStamps[2] = {0, 0};
    u32 wrongBytes[2] = {0, 0};
    auto run = [&](u32 v) {
        SectorCache* cache = caches[v];
        for (u32 n = 1; n <= ACCESSES; n++) {
            // The first part walks through the pages at 8, 16, 24 and 0 in turn, and `n % 7` picks
            // a sector inside the page. For n = 1 this is sector 9, for n = 4 it is sector 4. Four
            // pages are in use and the cache has four, so nothing is evicted during the loop.
            const u32 sector = (n % 4) * 8 + n % 7;
            u8 b;
            if (_FAT_cache_readPartialSector(cache, &b, sector, n % 512, 1) != 0 ||
                b != patternByte(sector, n % 512)) {
                wrongBytes[v]++;
                continue;
            }
            // Pages fill in table order from n = 1: page (n + 3) % 4 holds this sector.
            const CacheEntry& page = cache->pages[(n + 3) % 4];
            // This cache's counter starts at 0 and rises by one per access, so access n must leave
            // exactly the stamp n. A counter shared by the two caches would run ahead as soon as
            // the other thread made an access.
            if (page.lastUse != n)
                wrongStamps[v]++;
        }
    };
    std::thread first(run, 0), second(run, 1);
    first.join();
    second.join();
    for (u32 v = 0; v < 2; v++) {
        SCOPED_TRACE(v == 0 ? "first volume" : "second volume");
        EXPECT_EQ(wrongBytes[v], 0u);
        EXPECT_EQ(wrongStamps[v], 0u) << "stamps counted accesses to the other volume";
        // The last three accesses (ACCESSES % 4 == 0) were to sectors 16, 24 and 0: the
        // page of sector 8 goes.
        u8 b;
        // Sector 40 is in none of the four pages, so one has to go. The oldest stamp is 99997,
        // from the access with n % 4 == 1, and it belongs to page 0, which holds the page at 8.
        ASSERT_EQ(_FAT_cache_readPartialSector(caches[v], &b, 40, 0, 1), 0);
        EXPECT_EQ(heldBy(caches[v], 0), 40);
        EXPECT_EQ(heldBy(caches[v], 1), 16);
        EXPECT_EQ(heldBy(caches[v], 2), 24);
        EXPECT_EQ(heldBy(caches[v], 3), 0);
    }
}

// A dirty page is the only place where its new bytes exist, so an eviction that cannot write them
// back has to leave the page as it is and fail the request that wanted the room.
TEST_F(CacheTest, FailedWriteBackKeepsThePageDirtyAndIntact) {
    SectorCache* cache = makeCache(2);
    std::vector<u8> mine(bps, 0xC3);
    u8 b;
    ASSERT_EQ(_FAT_cache_writeSectors(cache, 3, 1, mine.data()), 0); // page A, dirty
    ASSERT_EQ(_FAT_cache_readPartialSector(cache, &b, 8, 0, 1), 0);  // page B
    // The write-back sends the page in one device call, so a fault on sector 3 alone fails the
    // write of the page at 0. Reads are not affected.
    imagedev_addFault(0, {.op = IMAGEDEV_WRITE, .firstSector = 3, .sectors = 1});
    // C needs a page: A is least recently used and dirty; its write-back fails.
    EXPECT_EQ(_FAT_cache_readPartialSector(cache, &b, 16, 0, 1), FATERR_EIO);
    EXPECT_EQ(heldBy(cache, 0), 0);
    EXPECT_TRUE(cache->pages[0].dirty);
    EXPECT_EQ(heldBy(cache, 1), 8) << "B is not evicted instead";
    std::vector<u8> got(bps);
    // Served from the page that could not be evicted: the caller still gets the bytes written,
    // while the image keeps the old ones until the flush below.
    ASSERT_EQ(_FAT_cache_readSectors(cache, 3, 1, got.data()), 0);
    EXPECT_EQ(got, mine);
    EXPECT_EQ(onDisk(3), patternSector(3, bps));

    imagedev_clearFaults(0);
    // The same page can be written once the fault is gone, and only this successful write clears
    // its dirty flag.
    ASSERT_EQ(_FAT_cache_flush(cache), 0);
    EXPECT_EQ(onDisk(3), mine);
    EXPECT_FALSE(cache->pages[0].dirty);
}

// Three dirty pages at 0, 8 and 16, with a fault inside the second. The flush goes through the
// table in order: page 0 is written and becomes clean, page 1 fails and stays dirty, page 2 is not
// reached.
TEST_F(CacheTest, FlushStopsAtTheFirstFailedPage) {
    SectorCache* cache = makeCache(3);
    for (u32 s : {0u, 8u, 16u})
        ASSERT_EQ(_FAT_cache_writePartialSector(cache, "x", s, 0, 1), 0);
    imagedev_addFault(0, {.op = IMAGEDEV_WRITE, .firstSector = 9, .sectors = 1});
    EXPECT_EQ(_FAT_cache_flush(cache), FATERR_EIO);
    EXPECT_FALSE(cache->pages[0].dirty);
    EXPECT_TRUE(cache->pages[1].dirty);
    EXPECT_TRUE(cache->pages[2].dirty) << "pages after the failure are not tried";
    // The failed call is counted as well: one for page 0 and one for page 1.
    EXPECT_EQ(stats().writeCalls, 2u);
    imagedev_clearFaults(0);
    // The destructor writes what the failed flush left behind, pages 1 and 2. Its result matters
    // for the same reason as that of a flush.
    EXPECT_EQ(_FAT_cache_destructor(cache), 0) << "the destructor is the final flush";
    EXPECT_EQ(onDisk(16)[0], 'x');
    EXPECT_EQ(_FAT_cache_flush(cache), 0) << "nothing dirty is nothing to fail";
}

// A refill overwrites the victim's buffer, so after a failed read the page can stand neither for
// its old sectors nor for the new ones. It must become free, and a dirty victim must have reached
// the medium before that.
TEST_F(CacheTest, FailedRefillFreesThePageInsteadOfServingOldSectors) {
    for (bool dirtyVictim : {false, true}) {
        SCOPED_TRACE(dirtyVictim ? "dirty victim" : "clean victim");
        SectorCache* cache = makeCache(2);
        std::vector<u8> mine(bps, 0x77);
        u8 b;
        if (dirtyVictim)
            ASSERT_EQ(_FAT_cache_writeSectors(cache, 2, 1, mine.data()), 0);
        else
            ASSERT_EQ(_FAT_cache_readPartialSector(cache, &b, 2, 0, 1), 0);
        ASSERT_EQ(_FAT_cache_readPartialSector(cache, &b, 8, 0, 1), 0);
        // Sector 20 lies in the page 16 to 23, which the next access tries to load into page 0,
        // the least recently used one. The write-back of a dirty victim is not hit, as the fault
        // is for reads.
        imagedev_addFault(0, {.op = IMAGEDEV_READ, .firstSector = 20, .sectors = 1});
        EXPECT_EQ(_FAT_cache_readPartialSector(cache, &b, 20, 0, 1), FATERR_EIO);
        EXPECT_EQ(heldBy(cache, 0), -1);
        EXPECT_FALSE(cache->pages[0].dirty);
        EXPECT_EQ(cache->pages[0].sectorCount, 0u);
        imagedev_clearFaults(0);
        // Sector 2 comes from the device again, with what was written before the refill.
        imagedev_resetStats(0);
        std::vector<u8> got(bps);
        ASSERT_EQ(_FAT_cache_readSectors(cache, 2, 1, got.data()), 0);
        EXPECT_EQ(stats().readCalls, 1u);
        EXPECT_EQ(got, dirtyVictim ? mine : patternSector(2, bps));
        EXPECT_EQ(_FAT_cache_flush(cache), 0);
        EXPECT_EQ(stats().writeCalls, 0u) << "the freed page is never written back";
        // Restores sector 2 in the image, which the round with the dirty victim changed, so that
        // no round depends on what another left on the medium.
        ASSERT_TRUE(writeBytes(path, 2 * bps, patternSector(2, bps)));
    }
}

// Several cases are chosen so that a 32-bit sum of sector and count would wrap and look harmless:
// 100 + 0xFFFFFFF0 gives 84 and 0xFFFFFFF8 + 8 gives 0, both below the end at 203. Others simply
// start at the end or, like 200 + 4, run one sector past it.
TEST_F(CacheTest, RequestsAtOrPastTheEndAreRefused) {
    SectorCache* cache = makeCache(2, 203);
    // The fill value 0xEE shows whether a refused read copied something into the buffer before it
    // failed.
    std::vector<u8> big(32 * bps, 0xEE);
    struct Case {
        u32 sector, count;
    } cases[] = {{203, 1},          {204, 1},        {0xFFFFFFFF, 1}, {0xFFFFFFF8, 8},
                 {208, 0xFFFFFFFF}, {0xFFFFFFFF, 2}, {200, 4},        {100, 0xFFFFFFF0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sector);
        EXPECT_EQ(_FAT_cache_readSectors(cache, c.sector, c.count, big.data()), FATERR_EIO);
        // A null source stands for zeros, so the write needs no memory to match the huge counts;
        // the refusal has to come from the range check alone.
        EXPECT_EQ(_FAT_cache_writeSectors(cache, c.sector, c.count, nullptr), FATERR_EIO);
        if (c.sector < 203)
            continue; // the range's first sector alone is inside
        u32 v;
        EXPECT_EQ(_FAT_cache_readLittleEndianValue(cache, &v, c.sector, 0, 4), FATERR_EIO);
        EXPECT_EQ(_FAT_cache_writePartialSector(cache, nullptr, c.sector, 0, 4), FATERR_EIO);
    }
    EXPECT_EQ(stats().readCalls + stats().writeCalls, 0u);
    EXPECT_TRUE(std::all_of(big.begin(), big.end(), [](u8 b) { return b == 0xEE; }));
    // A range that wraps past sector 0xFFFFFFFF or runs into the end is refused whole,
    // before any sector moves: none of it is read, written or copied.
    s32 error;
    EXPECT_EQ(_FAT_cache_moveBytes(cache, 202, 0, 2 * bps, big.data(), CACHE_READ, 0, 0, &error),
              0u);
    EXPECT_EQ(
        _FAT_cache_moveBytes(cache, 0xFFFFFFFF, 10, bps, big.data(), CACHE_WRITE, 0, 0, &error),
        0u);
    // Sector 202 is the last one inside the volume. Reading exactly that sector must work, which
    // shows that the checks above do not refuse one sector too many.
    EXPECT_EQ(_FAT_cache_moveBytes(cache, 202, 0, bps, big.data(), CACHE_READ, 0, 0, &error), bps);
    EXPECT_EQ(std::vector<u8>(big.begin(), big.begin() + bps), patternSector(202, bps));
    EXPECT_TRUE(std::all_of(big.begin() + bps, big.end(), [](u8 b) { return b == 0xEE; }));
    EXPECT_EQ(stats().writeCalls, 0u);
    // The one read is the load of the cut page at 200; the two refused ranges before it caused
    // none.
    EXPECT_EQ(stats().readCalls, 1u) << "only the page of the last read that fits";
}

// The end of the range may equal the sector size but not exceed it, so the empty range at 512 is
// accepted and the one at 513 is not. In the last two cases offset plus size wraps to 1 in 32 bits
// and would pass a check made on the plain sum.
TEST_F(CacheTest, PartialRangesAreCheckedBeforeAnyAccess) {
    struct Case {
        u32 offset, size;
        bool ok;
    } cases[] = {{0, 512, true},  {511, 1, true},  {512, 0, true},         {511, 2, false},
                 {0, 513, false}, {513, 0, false}, {0xFFFFFFFF, 2, false}, {2, 0xFFFFFFFF, false}};
    std::vector<u8> buf(1024, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "+" << c.size);
        SectorCache* cache = makeCache(2);
        EXPECT_EQ(_FAT_cache_readPartialSector(cache, buf.data(), 40, c.offset, c.size) == 0, c.ok);
        EXPECT_EQ(_FAT_cache_writePartialSector(cache, buf.data(), 41, c.offset, c.size) == 0,
                  c.ok);
        EXPECT_EQ(_FAT_cache_eraseWritePartialSector(cache, buf.data(), 42, c.offset, c.size) == 0,
                  c.ok);
        // Sectors 40, 41 and 42 share the page at 40, so the three accepted calls cost a single
        // load. The accepted empty range loads the page too.
        EXPECT_EQ(stats().readCalls, c.ok ? 1u : 0u) << "a bad range never reaches the device";
    }
}

// Shows the difference between the two partial writes: the plain one changes only the given range,
// the erase variant also clears the rest of the sector. In both, a null source means zeros.
TEST_F(CacheTest, PartialWritesZeroExactlyWhatTheyShould) {
    SectorCache* cache = makeCache(2);
    const u32 s = 50;
    const std::vector<u8> before = patternSector(s, bps);
    std::vector<u8> got(bps);

    ASSERT_EQ(_FAT_cache_writePartialSector(cache, nullptr, s, 100, 20), 0);
    ASSERT_EQ(_FAT_cache_readPartialSector(cache, got.data(), s, 0, bps), 0);
    for (u32 i = 0; i < bps; i++)
        ASSERT_EQ(got[i], (i >= 100 && i < 120) ? 0 : before[i]) << i;

    // The earlier contents of sector 50 are partly zeros and partly pattern, so the check that
    // follows proves that the pattern bytes outside 10 to 12 were cleared.
    ASSERT_EQ(_FAT_cache_eraseWritePartialSector(cache, "abc", s, 10, 3), 0);
    ASSERT_EQ(_FAT_cache_readPartialSector(cache, got.data(), s, 0, bps), 0);
    for (u32 i = 0; i < bps; i++)
        ASSERT_EQ(got[i], i >= 10 && i < 13 ? "abc"[i - 10] : 0) << i;

    ASSERT_EQ(_FAT_cache_writePartialSector(cache, "zz", s + 1, 0, 2), 0);
    // With a size of 0 the erase variant still clears the whole sector. The bytes "zz" written
    // just before make sure that there is something to clear at its start.
    ASSERT_EQ(_FAT_cache_eraseWritePartialSector(cache, nullptr, s + 1, 0, 0), 0);
    ASSERT_EQ(_FAT_cache_readPartialSector(cache, got.data(), s + 1, 0, bps), 0);
    EXPECT_EQ(got, std::vector<u8>(bps, 0));
    EXPECT_TRUE(cache->pages[0].dirty);

    // The neighbours in the page are untouched and reach the device unchanged.
    ASSERT_EQ(_FAT_cache_flush(cache), 0);
    // Sectors 49 and 52 share the page at 48 with the changed sectors 50 and 51, so the flush
    // writes them out too, and they must arrive as they were loaded.
    EXPECT_EQ(onDisk(s - 1), patternSector(s - 1, bps));
    EXPECT_EQ(onDisk(s + 2), patternSector(s + 2, bps));
    EXPECT_EQ(onDisk(s + 1), std::vector<u8>(bps, 0));
}

// Values of one, two or four bytes, which must lie within one sector: four bytes at 508 end
// exactly at 512, while 509 is refused. The stored bytes are read back raw, so the order is
// checked apart from the matching read function.
TEST_F(CacheTest, LittleEndianValues) {
    SectorCache* cache = makeCache(2);
    struct Case {
        u32 width, offset, value;
        std::vector<u8> bytes;
    } cases[] = {
        {1, 0, 0xAB, {0xAB}},
        {2, 7, 0xBEEF, {0xEF, 0xBE}},
        {4, 508, 0x12345678, {0x78, 0x56, 0x34, 0x12}},
        {1, 511, 0x1FF, {0xFF}}, // only the low byte is stored
        {2, 100, 0xFFFF1234, {0x34, 0x12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "width " << c.width << " offset " << c.offset);
        ASSERT_EQ(_FAT_cache_writeLittleEndianValue(cache, c.value, 60, c.offset, c.width), 0);
        std::vector<u8> raw(c.width);
        ASSERT_EQ(_FAT_cache_readPartialSector(cache, raw.data(), 60, c.offset, c.width), 0);
        EXPECT_EQ(raw, c.bytes);
        // Starts with bits set in all four bytes, so a read of one or two bytes that left the
        // upper part of the result alone would be noticed.
        u32 v = 0xDEADBEEF;
        ASSERT_EQ(_FAT_cache_readLittleEndianValue(cache, &v, 60, c.offset, c.width), 0);
        // A value of width 2 is compared with its low 16 bits, so 0xFFFF1234 must come back as
        // 0x1234. Width 4 is handled apart because shifting a 32-bit one by 32 is undefined.
        EXPECT_EQ(v, c.width == 4 ? c.value : c.value & ((1u << (8 * c.width)) - 1));
    }
    imagedev_resetStats(0);
    u32 v = 0x5555;
    struct Bad {
        // Widths other than 1, 2 and 4 come first, then ranges that leave the sector. In the last
        // one offset plus width wraps to 2 in 32 bits.
        u32 width, offset;
    } bad[] = {{3, 0}, {0, 0}, {8, 0}, {4, 509}, {2, 511}, {1, 512}, {4, 0xFFFFFFFE}};
    SectorCache* fresh = makeCache(2);
    for (const Bad& c : bad) {
        SCOPED_TRACE(testing::Message() << "width " << c.width << " offset " << c.offset);
        EXPECT_EQ(_FAT_cache_readLittleEndianValue(fresh, &v, 70, c.offset, c.width), FATERR_EIO);
        EXPECT_EQ(_FAT_cache_writeLittleEndianValue(fresh, 1, 70, c.offset, c.width), FATERR_EIO);
    }
    EXPECT_EQ(v, 0x5555u);
    EXPECT_EQ(stats().readCalls, 0u) << "refused before the page is looked up";
    EXPECT_EQ(fresh->pages[0].firstSector, 0xFFFFFFFFu);
}

// Whole sectors written through the pages (short requests, zero fills, the erase variant
// of a partial write): a page loaded for them reads only the rest of the page when they
// reach an end of it, and nothing when they cover it. Sectors strictly inside a page are
// read with the rest in one call, not skipped in two.
TEST_F(CacheTest, WholeSectorWritesReadOnlyTheRestOfTheirPage) {
    struct Case {
        const char* what;
        u32 sector, count;
        bool zeros;     // null source
        bool erase;     // _FAT_cache_eraseWritePartialSector of 3 bytes at offset 10
        u32 reads;      // device reads the load takes
        bool readsThem; // one of them reads the written sectors too
    } cases[] = {
        {"a whole page of zeros", 32, 8, true, false, 0, false},
        {"one zero sector inside a page", 41, 1, true, false, 1, true},
        {"zeros from a page's start", 48, 3, true, false, 1, false},
        {"zeros up to a page's end", 61, 3, true, false, 1, false},
        {"zeros across two pages", 70, 4, true, false, 2, false},
        {"a short write inside a page", 82, 3, false, false, 1, true},
        {"a short write at a page's start", 88, 2, false, false, 1, false},
        {"a short write to a cut last page", 201, 2, false, false, 1, false},
        {"the erase variant inside a page", 90, 1, false, true, 1, true},
        {"the erase variant at a page's end", 103, 1, false, true, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        openDevice(512);
        // The cases from sector 200 on get a volume that ends at 203, which makes 202 the last
        // sector of a page of three. A write to 201 and 202 then reaches the page's end and leaves
        // only 200 to read.
        SectorCache* cache = makeCache(3, c.sector >= 200 ? 203 : kSectors);
        std::vector<u8> src(c.count * bps);
        for (u32 i = 0; i < src.size(); i++)
            src[i] = (u8)(i * 5 + 3);
        if (c.erase)
            ASSERT_EQ(_FAT_cache_eraseWritePartialSector(cache, "abc", c.sector, 10, 3), 0);
        else
            ASSERT_EQ(
                _FAT_cache_writeSectors(cache, c.sector, c.count, c.zeros ? nullptr : src.data()),
                0);
        EXPECT_EQ(stats().readCalls, c.reads);
        for (u32 i = 0; i < stats().traceCount; i++) {
            const ImageDevCall& call = stats().trace[i];
            // Unless the case allows it, a read has to lie wholly before the written sectors or
            // wholly behind them. Writes in the trace are not judged here.
            EXPECT_TRUE(call.write || c.readsThem || call.sector + call.count <= c.sector ||
                        call.sector >= c.sector + c.count)
                << "read of " << call.sector << "+" << call.count;
        }
        ASSERT_EQ(_FAT_cache_flush(cache), 0);
        std::vector<u8> expect = c.zeros ? std::vector<u8>(c.count * bps, 0) : src;
        if (c.erase) {
            expect.assign(bps, 0);
            memcpy(&expect[10], "abc", 3);
        }
        for (u32 i = 0; i < c.count; i++)
            EXPECT_TRUE(std::equal(expect.begin() + i * bps, expect.begin() + (i + 1) * bps,
                                   onDisk(c.sector + i).begin()))
                << c.sector + i;
        // The page's other sectors went back unchanged.
        const u32 pageStart = c.sector - c.sector % 8;
        // First sector after the last page touched: for 70 + 4 sectors the last one is 73, and 73
        // / 8 * 8 + 8 gives 80. On the short volume the page is cut at 203.
        const u32 pageEnd = c.sector >= 200 ? 203 : (c.sector + c.count - 1) / 8 * 8 + 8;
        for (u32 s = pageStart; s < pageEnd; s++)
            if (s < c.sector || s >= c.sector + c.count) {
                EXPECT_EQ(onDisk(s), patternSector(s, bps)) << s;
            }
    }
}

// Byte ranges over consecutive sectors (what a file's walk hands the cache): a write that
// starts inside a sector, or ends in one, or is one piece of a longer write (`before` and
// `after` whole sectors of it around the range, in memory beside it), loads the pages of
// its ends without reading the sectors the write replaces whole there, and a write that
// ends its file erases the rest of its last sector without reading it. The device reads
// are exactly the listed ones; after a flush the medium holds the new bytes (those beside
// the range too, here all in the range's end pages) and, around them, what it held; a read
// of the range returns them.
TEST_F(CacheTest, ByteRangesLoadTheirEndPagesWithoutTheSectorsTheyReplace) {
    struct Read {
        u32 sector, count;
    };
    struct Case {
        const char* what;
        // `offset` and `size` are in bytes, `before` and `after` in whole sectors. Neighbouring
        // sectors can complete a page: with 97 partly written, 98 written whole and five more
        // after it, the write reaches 103, the page's end, and only 96 and 97 are read. With two
        // more it stops inside the page, and all eight are read.
        u32 sector, offset, size, how, before, after;
        std::vector<Read> reads;
    } cases[] = {
        {"from inside a sector past its page's end",
         9,
         100,
         412 + 22 * 512 + 200,
         CACHE_WRITE,
         0,
         0,
         {{8, 2}, {32, 8}}},
        {"long, then the start of a sector", 48, 0, 12 * 512 + 10, CACHE_WRITE, 0, 0, {{60, 4}}},
        {"long, then the end of the file inside a sector",
         48,
         0,
         12 * 512 + 10,
         CACHE_WRITE_LAST,
         0,
         0,
         {{61, 3}}},
        {"from inside a sector to the file's end in the same page",
         65,
         7,
         505 + 2 * 512 + 9,
         CACHE_WRITE_LAST,
         0,
         0,
         {{64, 8}}},
        {"inside one sector", 70, 5, 10, CACHE_WRITE, 0, 0, {{64, 8}}},
        {"a sector's start, to the file's end inside it",
         75,
         0,
         100,
         CACHE_WRITE_LAST,
         0,
         0,
         {{72, 8}}},
        {"a piece whose write covers its page", 83, 0, 2 * 512, CACHE_WRITE, 3, 3, {}},
        {"a piece after others in its page, to the file's end",
         92,
         0,
         512 + 20,
         CACHE_WRITE_LAST,
         4,
         0,
         {{94, 2}}},
        {"a write's start, its next piece to the page's end",
         97,
         300,
         212 + 512,
         CACHE_WRITE,
         0,
         5,
         {{96, 2}}},
        {"a write's start, its next piece inside the page",
         97,
         300,
         212 + 512,
         CACHE_WRITE,
         0,
         2,
         {{96, 8}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        openDevice(512);
        SectorCache* cache = makeCache(4);
        // The whole write: `before` sectors, the range, `after` sectors.
        const u32 begin = c.sector * bps + c.offset - c.before * bps;
        const u32 end = c.sector * bps + c.offset + c.size + c.after * bps;
        // Holds the neighbouring sectors as well as the range. For the piece at 83 with three
        // sectors on either side, `begin` is sector 80 and `end` is sector 88, so the buffer is
        // one full page and nothing has to be read.
        std::vector<u8> bytes(end - begin);
        for (u32 i = 0; i < bytes.size(); i++)
            bytes[i] = (u8)(i * 11 + 1);
        // Points into the middle of the larger buffer. The memory on both sides has to be valid
        // for `before` and `after` sectors, because the bytes beside the range also end up in its
        // end pages.
        u8* range = bytes.data() + c.before * bps;
        s32 error;
        ASSERT_EQ(_FAT_cache_moveBytes(cache, c.sector, c.offset, c.size, range, c.how, c.before,
                                       c.after, &error),
                  c.size);
        // Only reads are collected: the long cases also write their middle part straight to the
        // device, and those calls are not part of the table.
        std::vector<Read> reads;
        for (u32 i = 0; i < stats().traceCount; i++)
            if (!stats().trace[i].write)
                reads.push_back({stats().trace[i].sector, stats().trace[i].count});
        EXPECT_EQ(reads.size(), c.reads.size());
        // Stops at the shorter list; a difference in length has already been reported by the line
        // above.
        for (u32 i = 0; i < reads.size() && i < c.reads.size(); i++)
            EXPECT_TRUE(reads[i].sector == c.reads[i].sector && reads[i].count == c.reads[i].count)
                << "read " << reads[i].sector << "+" << reads[i].count;

        std::vector<u8> back(c.size, 0xEE);
        EXPECT_EQ(_FAT_cache_moveBytes(cache, c.sector, c.offset, c.size, back.data(), CACHE_READ,
                                       0, 0, &error),
                  c.size);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), range));
        ASSERT_EQ(_FAT_cache_flush(cache), 0);
        const u32 last = (end - 1) / bps;
        // Goes from the start of the first page touched to the end of the last, so sectors that
        // were only loaded and written back are compared too.
        for (u32 s = begin / bps / 8 * 8; s < last / 8 * 8 + 8; s++) {
            std::vector<u8> expect = patternSector(s, bps);
            // The rest of the file's last sector is expected to be zero only if the range covers
            // that sector from its first byte. A range that starts and ends inside the same sector
            // leaves the bytes before it in use, and there no erasing is expected.
            for (u32 i = 0; i < bps; i++) {
                const u32 at = s * bps + i;
                if (at >= begin && at < end)
                    expect[i] = bytes[at - begin];
                else if (c.how == CACHE_WRITE_LAST && s == last && at >= end &&
                         (c.offset == 0 || last != c.sector))
                    expect[i] = 0;
            }
            EXPECT_EQ(onDisk(s), expect) << s;
        }
    }
}

// Long transfers beside cached pages, as a table of steps over a model of what every
// sector holds: a read always returns the newest bytes (a dirty page's over the medium's),
// a write leaves no page with stale bytes, and after a flush the medium is the model. The
// device calls of each long transfer are the stretches no page holds.
TEST_F(CacheTest, LongTransfersAndCachedPagesAgree) {
    // Dirty changes four bytes of a sector through its page, Clean reads one byte so that the page
    // is loaded unchanged, and Read and Write move whole sectors. The first two prepare the pages;
    // only the calls of the last two are compared with the table.
    enum class Do { Dirty, Clean, Read, Write };
    struct Step {
        Do what;
        u32 sector, count;
        std::vector<std::pair<u32, u32>> calls; // device calls a Read or Write makes
    };
    struct Case {
        const char* what;
        // In the first case the pages at 8, 24 and 40 are cached and the read covers 4 to 43. That
        // leaves 4 to 7, 16 to 23 and 32 to 39 for the device, which are the three calls listed.
        std::vector<Step> steps;
    } cases[] = {
        {"long read over dirty sectors inside and at the ends",
         {{Do::Dirty, 10, 1, {}},
          {Do::Dirty, 30, 1, {}},
          {Do::Dirty, 43, 1, {}},
          {Do::Read, 4, 40, {{4, 4}, {16, 8}, {32, 8}}}}},
        {"long read starting inside a dirty page",
         {{Do::Dirty, 6, 1, {}}, {Do::Read, 6, 12, {{8, 10}}}}},
        {"long read of cached pages only",
         {{Do::Clean, 8, 1, {}}, {Do::Clean, 16, 1, {}}, {Do::Read, 8, 16, {}}}},
        {"long read, a clean and a dirty page",
         {{Do::Clean, 20, 1, {}},
          {Do::Dirty, 41, 1, {}},
          {Do::Read, 18, 40, {{24, 16}, {48, 10}}}}},
        {"long write over a dirty and a clean page",
         {{Do::Dirty, 9, 1, {}},
          {Do::Dirty, 12, 1, {}},
          {Do::Clean, 20, 1, {}},
          {Do::Write, 10, 16, {{10, 16}}},
          {Do::Read, 8, 8, {}}}},
        {"write after read across page boundaries",
         {{Do::Clean, 6, 1, {}},
          {Do::Clean, 14, 1, {}},
          {Do::Write, 4, 12, {{4, 12}}},
          {Do::Read, 3, 13, {}}}},
        {"a short write at a page's start loads only the rest, then reads of it",
         {{Do::Write, 48, 3, {{51, 5}}}, {Do::Read, 49, 1, {}}, {Do::Read, 44, 12, {{44, 4}}}}},
        {"read after write across page boundaries",
         {{Do::Write, 6, 20, {{6, 20}}},
          {Do::Read, 5, 3, {{0, 8}}},
          {Do::Read, 7, 10, {{8, 9}}},
          {Do::Read, 24, 10, {{24, 10}}}}},
        {"a short write into a dirty page, then a long write over it",
         {{Do::Dirty, 35, 1, {}},
          {Do::Write, 32, 3, {}},
          {Do::Read, 30, 10, {{30, 2}}},
          {Do::Write, 28, 16, {{28, 16}}},
          {Do::Read, 28, 16, {{28, 4}, {40, 4}}}}},
    };
    // Never reset between cases, so successive dirty marks and written buffers differ, and bytes
    // left over from an earlier step do not pass for new ones.
    u32 stamp = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        openDevice(512);
        SectorCache* cache = makeCache(4);
        std::vector<std::vector<u8>> model;
        for (u32 s = 0; s < kSectors; s++)
            model.push_back(patternSector(s, bps));
        for (const Step& step : c.steps) {
            SCOPED_TRACE(testing::Message() << "step at " << step.sector << "+" << step.count);
            // Reset at each step so that the trace starts with this step's first call; the loads
            // made by Dirty and Clean steps drop out this way.
            imagedev_resetStats(0);
            std::vector<u8> buf(step.count * bps);
            switch (step.what) {
            case Do::Dirty: {
                const u8 mark[4] = {0xD1, (u8)stamp, (u8)(stamp >> 8), 0xD2};
                stamp++;
                ASSERT_EQ(_FAT_cache_writePartialSector(cache, mark, step.sector, 4, 4), 0);
                memcpy(&model[step.sector][4], mark, 4);
                break;
            }
            case Do::Clean: {
                u8 b;
                ASSERT_EQ(_FAT_cache_readPartialSector(cache, &b, step.sector, 0, 1), 0);
                break;
            }
            case Do::Read:
                ASSERT_EQ(_FAT_cache_readSectors(cache, step.sector, step.count, buf.data()), 0);
                for (u32 i = 0; i < step.count; i++)
                    EXPECT_TRUE(std::equal(model[step.sector + i].begin(),
                                           model[step.sector + i].end(), buf.begin() + i * bps))
                        << "sector " << step.sector + i;
                break;
            case Do::Write:
                // `i >> 9` adds the sector's index within the buffer. Without it the sectors would
                // be equal, since 512 * 3 is a multiple of 256, and swapped sectors would go
                // unseen.
                for (u32 i = 0; i < buf.size(); i++)
                    buf[i] = (u8)(stamp * 17 + i * 3 + (i >> 9));
                stamp++;
                ASSERT_EQ(_FAT_cache_writeSectors(cache, step.sector, step.count, buf.data()), 0);
                for (u32 i = 0; i < step.count; i++)
                    model[step.sector + i].assign(buf.begin() + i * bps,
                                                  buf.begin() + (i + 1) * bps);
                break;
            }
            if (step.what == Do::Read || step.what == Do::Write) {
                const bool write = step.what == Do::Write;
                ASSERT_EQ(stats().traceCount, step.calls.size());
                for (u32 i = 0; i < step.calls.size(); i++) {
                    // A write of fewer than eight sectors goes through a page, so the call listed
                    // for it is the read that loads the page's rest, such as 51 to 55 for a write
                    // of 48 to 50. From eight sectors on the listed calls are writes.
                    EXPECT_EQ(stats().trace[i].write, write && step.count >= 8) << "call " << i;
                    EXPECT_EQ(stats().trace[i].sector, step.calls[i].first) << "call " << i;
                    EXPECT_EQ(stats().trace[i].count, step.calls[i].second) << "call " << i;
                }
            }
            // Every page holds the model's bytes; a clean one also agrees with the medium.
            for (u32 i = 0; i < cache->pageCount; i++) {
                const CacheEntry& e = cache->pages[i];
                // A free page has a sector count of 0, so the loop passes over it without touching
                // its data.
                for (u32 k = 0; k < e.sectorCount; k++) {
                    const u32 s = e.firstSector + k;
                    EXPECT_TRUE(std::equal(model[s].begin(), model[s].end(), e.data + k * bps))
                        << "page of " << e.firstSector << ", sector " << s;
                    if (!e.dirty) {
                        EXPECT_EQ(onDisk(s), model[s]) << "clean page, sector " << s;
                    }
                }
            }
        }
        ASSERT_EQ(_FAT_cache_flush(cache), 0);
        // The highest sector the steps reach is 57, in the page that ends at 63, so the first 64
        // sectors include all that could have changed.
        for (u32 s = 0; s < 64; s++)
            EXPECT_EQ(onDisk(s), model[s]) << "sector " << s << " after the flush";
    }
}

// A failure in the middle of a long transfer ends it with false after the stretches
// before it really moved: into the caller's memory for a read, onto the medium for a
// write. A page holding sectors of a failed write keeps the new bytes, dirty.
TEST_F(CacheTest, AFailureInsideALongTransferEndsItAfterWhatMoved) {
    SectorCache* cache = makeCache(4);
    const std::vector<u8> mine(bps, 0x5C);
    ASSERT_EQ(_FAT_cache_writePartialSector(cache, mine.data(), 20, 0, bps),
              0); // page 16-23, dirty
    imagedev_addFault(0, {.op = IMAGEDEV_READ, .firstSector = 30, .sectors = 1});
    std::vector<u8> got(40 * bps, 0xEE);
    EXPECT_EQ(_FAT_cache_readSectors(cache, 4, 40, got.data()), FATERR_EIO);
    for (u32 i = 0; i < 12; i++) {
        const std::vector<u8> expect = 4 + i == 20 ? mine : patternSector(4 + i, bps);
        EXPECT_TRUE(std::equal(expect.begin(), expect.end(), got.begin() + i * bps)) << 4 + i;
    }
    // Index 16 of the buffer is sector 20. Its bytes come from the dirty page, which proves that
    // the copy got beyond the first device call.
    EXPECT_TRUE(std::equal(mine.begin(), mine.end(), got.begin() + 16 * bps));
    imagedev_clearFaults(0);

    // A clean page inside a failed write: it takes the new bytes and becomes dirty, so
    // the flush writes them.
    u8 b;
    ASSERT_EQ(_FAT_cache_readPartialSector(cache, &b, 40, 0, 1), 0); // page 40-47, clean
    std::vector<u8> src(24 * bps, 0x3A);
    imagedev_addFault(0, {.op = IMAGEDEV_WRITE, .firstSector = 50, .sectors = 1});
    imagedev_resetStats(0);
    // The write covers 36 to 59 and goes out as one call across the cached page at 40. The fault
    // at 50 lies outside that page, yet it fails the call as a whole.
    EXPECT_EQ(_FAT_cache_writeSectors(cache, 36, 24, src.data()), FATERR_EIO);
    EXPECT_EQ(stats().writeCalls, 1u);
    EXPECT_EQ(onDisk(40), patternSector(40, bps)) << "the failed call wrote nothing";
    // The page was clean and is now the only holder of the new bytes for 40 to 47. Left clean, it
    // would return them to readers but never write them out.
    EXPECT_TRUE(cache->pages[1].dirty);
    EXPECT_EQ(cache->pages[1].firstSector, 40u);
    imagedev_clearFaults(0);
    ASSERT_EQ(_FAT_cache_flush(cache), 0);
    // The first and last sectors of the page are checked, so all of it has taken part in the
    // failed write and reached the medium with the flush.
    EXPECT_EQ(onDisk(40), std::vector<u8>(bps, 0x3A));
    EXPECT_EQ(onDisk(47), std::vector<u8>(bps, 0x3A));
    // The other dirty page, with sector 20, was not touched by either failure and is written by
    // the same flush.
    EXPECT_EQ(onDisk(20), mine);
}

// One device call moves at most CACHE_DIRECT_SECTORS: a longer run is split, and a
// failure in a later call leaves the earlier calls' sectors on the medium.
TEST_F(CacheTest, LongRunsAreSplitAtTheDirectCallLimit) {
    // Forty sectors over the limit make exactly two calls: the first moves CACHE_DIRECT_SECTORS
    // sectors from 3 on, the second the remaining 40.
    const u32 total = CACHE_DIRECT_SECTORS + 40;
    const std::string big = dir + "/big.img";
    ASSERT_TRUE(makeSparseFile(big, (u64)(total + 24) * 512));
    BlockDevice* device = imagedev_open(1, big.c_str(), {});
    ASSERT_NE(device, nullptr);
    SectorCache* cache =
        _FAT_cache_constructor(cacheBufferOf(1), cacheBytesFor(2, 512), device, total + 24, 512);
    ASSERT_NE(cache, nullptr);
    // The size is computed as `size_t`, as are the indexes that fill it, since this buffer is much
    // larger than those of the other tests.
    std::vector<u8> src((size_t)total * 512);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = (u8)(i / 512 * 7 + i);
    // The fault is on the second sector of the second call. The first call succeeds in full, and
    // the sector just before the fault shows whether a failed call leaves something behind.
    imagedev_addFault(
        1, {.op = IMAGEDEV_WRITE, .firstSector = 3 + CACHE_DIRECT_SECTORS + 1, .sectors = 1});
    EXPECT_EQ(_FAT_cache_writeSectors(cache, 3, total, src.data()), FATERR_EIO);
    ASSERT_EQ(imagedev_stats(1).writeCalls, 2u);
    EXPECT_EQ(imagedev_stats(1).trace[0].count, (u32)CACHE_DIRECT_SECTORS);
    EXPECT_EQ(imagedev_stats(1).trace[1].sector, 3u + CACHE_DIRECT_SECTORS);
    EXPECT_EQ(imagedev_stats(1).trace[1].count, 40u);
    EXPECT_EQ(readBytes(big, 3 * 512, CACHE_DIRECT_SECTORS * 512),
              std::vector<u8>(src.begin(), src.begin() + CACHE_DIRECT_SECTORS * 512));
    // The image started out sparse and reads as zeros, so zeros here mean that the failed call did
    // not write its first sector either.
    EXPECT_EQ(readBytes(big, (3 + CACHE_DIRECT_SECTORS) * 512, 512), std::vector<u8>(512, 0));

    imagedev_clearFaults(1);
    ASSERT_EQ(_FAT_cache_writeSectors(cache, 3, total, src.data()), 0);
    std::vector<u8> got(src.size());
    imagedev_resetStats(1);
    ASSERT_EQ(_FAT_cache_readSectors(cache, 3, total, got.data()), 0);
    // The read is split at the same limit as the write: two calls for the same span.
    EXPECT_EQ(imagedev_stats(1).readCalls, 2u);
    EXPECT_TRUE(got == src);
}

// Pages stay at eight sectors whatever their size, so reading 7 to 9 still touches the pages at 0
// and 8, and a page takes 32 KiB when sectors have 4096 bytes.
TEST_F(CacheTest, LargeLogicalSectors) {
    for (u32 size : {1024u, 2048u, 4096u}) {
        SCOPED_TRACE(size);
        openDevice(size);
        SectorCache* cache = makeCache(3);
        ASSERT_NE(cache, nullptr);
        std::vector<u8> got(3 * bps);
        ASSERT_EQ(_FAT_cache_readSectors(cache, 7, 3, got.data()), 0);
        for (u32 i = 0; i < 3; i++)
            EXPECT_TRUE(std::equal(got.begin() + i * bps, got.begin() + (i + 1) * bps,
                                   patternSector(7 + i, bps).begin()));
        ASSERT_EQ(_FAT_cache_writeLittleEndianValue(cache, 0xA1B2C3D4, 9, bps - 4, 4), 0);
        ASSERT_EQ(_FAT_cache_flush(cache), 0);
        // The last four bytes of sector 9 lie just before the start of sector 10. For 4096-byte
        // sectors that is offset 40956, so a cache that mixed up the sector size would write
        // elsewhere.
        EXPECT_EQ(readLe(path, (u64)10 * bps - 4, 4), 0xA1B2C3D4u);
        EXPECT_EQ(onDisk(10), patternSector(10, bps));
    }
}

} // namespace

namespace {

TEST_F(CacheTest, TwoCachesNeverServeEachOthersPages) {
    // A second device whose sectors differ from the first one's.
    const std::string other = dir + "/other.img";
    // Each byte is the complement of the first image's byte at the same place, so the two devices
    // differ everywhere and a page served from the wrong cache cannot pass.
    std::vector<u8> image(kSectors * 512);
    for (u32 i = 0; i < image.size(); i++)
        image[i] = (u8)~patternByte(i / 512, i % 512);
    ASSERT_TRUE(makeSparseFile(other, 0));
    ASSERT_TRUE(writeBytes(other, 0, image));
    BlockDevice* dev2 = imagedev_open(1, other.c_str(), {});
    ASSERT_NE(dev2, nullptr);
    SectorCache* a = makeCache(3);
    SectorCache* b =
        _FAT_cache_constructor(cacheBufferOf(1), cacheBytesFor(3, 512), dev2, kSectors, 512);
    ASSERT_NE(b, nullptr);
    std::vector<u8> got(512);
    for (u32 round = 0; round < 3; round++)
        for (u32 s : {4u, 5u, 12u}) {
            ASSERT_EQ(_FAT_cache_readSectors(a, s, 1, got.data()), 0);
            EXPECT_EQ(got, patternSector(s, 512));
            ASSERT_EQ(_FAT_cache_readSectors(b, s, 1, got.data()), 0);
            EXPECT_EQ(got, std::vector<u8>(image.begin() + s * 512, image.begin() + s * 512 + 512));
        }
    // Sectors 4 and 5 share a page and 12 is in the next one, so each cache loads two pages in the
    // first round and answers the other two rounds from memory.
    EXPECT_EQ(imagedev_stats(0).readCalls, 2u);
    EXPECT_EQ(imagedev_stats(1).readCalls, 2u);

    // A cache built again in the same buffer starts empty, whatever it held before.
    a = makeCache(3);
    // Sector 12 was cached before the rebuild. `makeCache` has reset the counters, so the single
    // read shows that it was fetched from the device again.
    ASSERT_EQ(_FAT_cache_readSectors(a, 12, 1, got.data()), 0);
    EXPECT_EQ(imagedev_stats(0).readCalls, 1u);
}

} // namespace
