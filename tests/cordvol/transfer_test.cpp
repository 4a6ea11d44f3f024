// File transfers on the medium: FAT_read and FAT_write move runs of whole clusters in
// single device calls, never read a sector that the write then replaces whole, and a
// device failure inside a run ends the call with EIO after the runs before it really
// reached the caller's memory or the medium. Every device call is logged by wrapping the
// image device's operations.
#include <gtest/gtest.h>

#include "cordvol/cache.h"
#include "cordvol/errors.h"
#include "cordvol/fat.h"
#include "cordvol/file.h"
#include "cordvol/outcome.h"
#include "cordvol/write.h"
#include "tests/cordvol/fatimage.h"
#include "tests/cordvol/scratch_test.h"
#include "tests/cordvol/writecases.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

struct Call {
    bool write;
    u32 sector, count;
};
std::vector<Call> calls;
BOOL (*realRead)(u32, u32, void*);
BOOL (*realWrite)(u32, u32, const void*);

BOOL logRead(u32 sector, u32 count, void* buffer) {
    calls.push_back({false, sector, count});
    return realRead(sector, count, buffer);
}
BOOL logWrite(u32 sector, u32 count, const void* buffer) {
    calls.push_back({true, sector, count});
    return realWrite(sector, count, buffer);
}

class TransferTest : public ScratchImageTest<> {
  protected:
    FatPartition* p = nullptr;
    void format(const char* options, u64 bytes) {
        ASSERT_TRUE(mkfsImage(img, bytes, options));
        attach();
    }
    // Mounts the image as it is, every device call logged.
    void attach() {
        p = mountImage(0, img);
        ASSERT_NE(p, nullptr);
        // The partition holds its device read-only; the record itself is the image
        // device's slot, which the test may rewrite.
        BlockDevice* d = const_cast<BlockDevice*>(p->device);
        realRead = d->readSectors;
        realWrite = d->writeSectors;
        d->readSectors = logRead;
        d->writeSectors = logWrite;
        calls.clear();
    }
    // Device sector of every sector of the file, in file order.
    std::vector<u32> fileSectors(const FatFile& f) {
        std::vector<u32> out;
        for (u32 c = f.firstCluster; _FAT_fat_isDataCluster(p, c); c = _FAT_fat_nextCluster(p, c))
            for (u32 s = 0; s < p->sectorsPerCluster; s++)
                out.push_back(_FAT_fat_firstSectorOfCluster(p, c) + s);
        return out;
    }
};

// Clusters of a page, of one sector and of half a page.
const Volume kTransferVolumes[] = {
    {"-F 16 -s 8 -f 1", 24u << 20},
    {"-F 32 -s 1 -f 1", 34u << 20},
    {"-F 12 -s 4 -f 1", 8u << 20},
};

TEST_F(TransferTest, WritesNeverReadTheSectorsTheyReplaceAndReadsTakeRunsWhole) {
    struct Case {
        const char* what;
        s32 seekClusters, seekBytes; // where the write starts; seekClusters < 0: at the end
        u32 clusters, bytes;         // how much it writes
    } cases[] = {
        {"new file, whole clusters and a tail", 0, 0, 10, 100},
        {"inside the file, whole sectors", 5, 3 * 512, 2, 0},
        {"past the end: zero fill, then one byte", -1, 2 * 4096 + 700, 0, 1},
        {"from inside a sector, over clusters, ending inside one", 0, 1000, 3, 10},
        {"appending whole clusters at the end", -1, 0, 4, 0},
    };
    for (const Volume& v : kTransferVolumes) {
        SCOPED_TRACE(v.options);
        format(v.options, v.bytes);
        const u32 bps = p->bytesPerSector;
        const u32 bpc = p->bytesPerCluster;
        static FatFile f;
        ASSERT_EQ(FAT_open(&f, p, "/file.bin", FAT_O_RDWR | FAT_O_CREAT), (intptr_t)&f);
        std::vector<u8> model;
        u32 seed = 1;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const u32 oldSize = f.size;
            const u32 at =
                c.seekClusters < 0 ? oldSize + c.seekBytes : c.seekClusters * bpc + c.seekBytes;
            ASSERT_EQ(FAT_seek(&f, (int)at, SEEK_SET), (int)at);
            const std::vector<u8> data = scatteredBytes(c.clusters * bpc + c.bytes, seed++);
            calls.clear();
            ASSERT_EQ(FAT_write(&f, (const char*)data.data(), data.size()), (int)data.size());
            if (model.size() < at)
                model.resize(at, 0);
            if (model.size() < at + data.size())
                model.resize(at + data.size());
            std::copy(data.begin(), data.end(), model.begin() + at);

            // The sectors this write replaced whole: those of the write itself, the
            // zero-filled ones of a gap before it, and the sector an extending write ends
            // in (its rest lies past the end and becomes zero). None may be read from the
            // device before the call has written it there, wherever the write starts or
            // ends and however its clusters lie across the cache's pages: a page that
            // keeps sectors of its own is loaded without the replaced ones at its ends.
            // Only replaced sectors strictly between kept ones are read with them, in the
            // same single call.
            const std::vector<u32> sectors = fileSectors(f);
            const u32 end = at + (u32)data.size();
            std::set<u32> replaced;
            for (u32 k = 0; k < sectors.size(); k++) {
                const u32 from = k * bps, to = from + bps;
                const bool inWrite = from >= at && to <= end;
                const bool inGap = from >= oldSize && to <= at;
                const bool extendingTail = end > oldSize && from < end && to > end && from >= at;
                if (inWrite || inGap || extendingTail)
                    replaced.insert(sectors[k]);
            }
            EXPECT_FALSE(replaced.empty() && data.size() >= 2 * bps);
            const auto betweenKept = [&](u32 s) {
                const u32 page = s - s % CACHE_SECTORS_PER_PAGE;
                bool before = false, after = false;
                for (u32 t = page; t < page + CACHE_SECTORS_PER_PAGE; t++)
                    if (!replaced.count(t)) {
                        before = before || t < s;
                        after = after || t > s;
                    }
                return before && after;
            };
            std::set<u32> written;
            for (const Call& call : calls) {
                for (u32 s = call.sector; s < call.sector + call.count; s++) {
                    if (call.write)
                        written.insert(s);
                    else
                        EXPECT_FALSE(replaced.count(s) && !written.count(s) && !betweenKept(s))
                            << "device read of sector " << s << " (call " << call.sector << "+"
                            << call.count << "), which the write replaces whole";
                }
            }
        }
        ASSERT_EQ(f.size, model.size());
        ASSERT_EQ(FAT_fsync(&f), 0);

        // The file read whole into an aligned buffer, the bytes as written: one device
        // call per stretch of consecutive data sectors that no cache page holds, besides
        // the page a partial last sector loads.
        const std::vector<u32> sectors = fileSectors(f);
        std::set<u32> held;
        for (u32 i = 0; i < p->cache->pageCount; i++)
            for (u32 k = 0; k < p->cache->pages[i].sectorCount; k++)
                held.insert(p->cache->pages[i].firstSector + k);
        u32 stretches = 0;
        for (u32 k = 0; k < sectors.size(); k++)
            if (!held.count(sectors[k]) &&
                (k == 0 || held.count(sectors[k - 1]) || sectors[k - 1] + 1 != sectors[k]))
                stretches++;
        alignas(32) static u8 got[16 * 4096 + 4096];
        ASSERT_LE(model.size(), sizeof got);
        ASSERT_EQ(FAT_seek(&f, 0, SEEK_SET), 0);
        calls.clear();
        ASSERT_EQ(FAT_read(&f, (char*)got, model.size()), (int)model.size());
        EXPECT_TRUE(std::equal(model.begin(), model.end(), got));
        const std::set<u32> fileSet(sectors.begin(), sectors.end());
        u32 dataCalls = 0;
        for (const Call& call : calls)
            if (!call.write && fileSet.count(call.sector + call.count - 1))
                dataCalls++;
        EXPECT_LE(dataCalls, stretches + 1);
        ASSERT_EQ(FAT_close(&f), 0);
        FAT_partition_destructor(p);
        closeAllSlots();
        EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + shQuote(img));
    }
}

// A file of two runs; the device fails inside the second. The read returns the first
// run's bytes (in the caller's buffer) with EIO; the write returns the first run's count
// with EIO, and those bytes are on the medium already, before any sync.
TEST_F(TransferTest, AFailureInsideARunEndsTheCallWithEioAfterTheEarlierRunsMoved) {
    format("-F 16 -s 8 -f 1", 24u << 20);
    const u32 bpc = p->bytesPerCluster;
    static FatFile a, b;
    const std::vector<u8> first = scatteredBytes(8 * bpc, 1);
    ASSERT_EQ(FAT_open(&a, p, "/a.bin", FAT_O_RDWR | FAT_O_CREAT), (intptr_t)&a);
    ASSERT_EQ(FAT_write(&a, (const char*)first.data(), 4 * bpc), (int)(4 * bpc));
    ASSERT_EQ(FAT_open(&b, p, "/b.bin", FAT_O_WRONLY | FAT_O_CREAT), (intptr_t)&b);
    ASSERT_EQ(FAT_write(&b, "b", 1), 1);
    ASSERT_EQ(FAT_close(&b), 0);
    ASSERT_EQ(FAT_write(&a, (const char*)first.data() + 4 * bpc, 4 * bpc), (int)(4 * bpc));
    ASSERT_EQ(FAT_fsync(&a), 0);
    std::vector<u32> chain;
    for (u32 c = a.firstCluster; _FAT_fat_isDataCluster(p, c); c = _FAT_fat_nextCluster(p, c))
        chain.push_back(c);
    ASSERT_EQ(chain.size(), 8u);
    for (u32 k = 1; k < 4; k++)
        ASSERT_EQ(chain[k], chain[0] + k);
    ASSERT_NE(chain[4], chain[3] + 1) << "b's cluster lies between the two runs";
    const u32 secondRun = _FAT_fat_firstSectorOfCluster(p, chain[4]);
    const u32 bps = p->bytesPerSector;

    alignas(32) static u8 got[8 * 4096];
    memset(got, 0xEE, sizeof got);
    imagedev_addFault(0, {.op = IMAGEDEV_READ, .firstSector = secondRun + 9, .sectors = 1});
    ASSERT_EQ(FAT_seek(&a, 0, SEEK_SET), 0);
    setError(0);
    EXPECT_EQ(FAT_read(&a, (char*)got, 8 * bpc), (int)(4 * bpc));
    EXPECT_EQ(lastError(), FATERR_EIO);
    EXPECT_TRUE(std::equal(first.begin(), first.begin() + 4 * bpc, got));
    EXPECT_EQ(a.position, 4 * bpc);
    imagedev_clearFaults(0);

    const std::vector<u8> second = scatteredBytes(8 * bpc, 2);
    imagedev_addFault(0, {.op = IMAGEDEV_WRITE, .firstSector = secondRun + 9, .sectors = 1});
    ASSERT_EQ(FAT_seek(&a, 0, SEEK_SET), 0);
    setError(0);
    EXPECT_EQ(FAT_write(&a, (const char*)second.data(), 8 * bpc), (int)(4 * bpc));
    EXPECT_EQ(lastError(), FATERR_EIO);
    EXPECT_EQ(a.position, 4 * bpc);
    // Straight from the image file, not through cordvol: the first run is there.
    const u32 firstRun = _FAT_fat_firstSectorOfCluster(p, chain[0]);
    EXPECT_EQ(readBytes(img, (u64)firstRun * bps, 4 * bpc),
              std::vector<u8>(second.begin(), second.begin() + 4 * bpc));
    EXPECT_EQ(readBytes(img, (u64)secondRun * bps, 4 * bpc),
              std::vector<u8>(first.begin() + 4 * bpc, first.end()));
    imagedev_clearFaults(0);
    ASSERT_EQ(FAT_close(&a), 0);
    FAT_partition_destructor(p);
    closeAllSlots();
    EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + shQuote(img));
}

} // namespace

// A file whose chain ends (an end mark where its fifth cluster should follow) while bytes
// of its size remain, read in one long read that spans the cut: the read hands back the
// four clusters the chain has and ends with EIO, and nothing past them reaches the
// buffer: no sector number reckoned from the end mark may be read (it would wrap onto the
// page that holds sector 0).
TEST_F(TransferTest, AChainThatEndsInsideALongReadEndsItWithEio) {
    format("-F 32 -s 8 -f 1", 300u << 20);
    const u32 bpc = p->bytesPerCluster;
    static FatFile a;
    const std::vector<u8> bytes = scatteredBytes(8 * bpc, 3);
    ASSERT_EQ(FAT_open(&a, p, "/a.bin", FAT_O_RDWR | FAT_O_CREAT), (intptr_t)&a);
    ASSERT_EQ(FAT_write(&a, (const char*)bytes.data(), 8 * bpc), (int)(8 * bpc));
    ASSERT_EQ(FAT_close(&a), 0);
    std::vector<u32> chain;
    u32 first = 0;
    {
        DirEntry e;
        ASSERT_EQ(_FAT_directory_entryFromPath(p, &e, "/a.bin", nullptr), 0);
        first = _FAT_directory_entryGetCluster(p, e.entryData);
    }
    for (u32 c = first; _FAT_fat_isDataCluster(p, c); c = _FAT_fat_nextCluster(p, c))
        chain.push_back(c);
    ASSERT_EQ(chain.size(), 8u);
    FAT_partition_destructor(p);
    closeAllSlots();
    const FsckInfo info = fsckInfo(img);
    ASSERT_TRUE(info.ok);
    const u64 fatByte = (u64)readLe(img, 14, 2) * info.bytesPerSector;
    ASSERT_TRUE(setRawEntry(img, fatByte, 32, chain[3], 0x0FFFFFFF));
    for (u32 k = 4; k < 8; k++)
        ASSERT_TRUE(setRawEntry(img, fatByte, 32, chain[k], 0));
    attach();

    alignas(32) static u8 got[8 * 4096];
    memset(got, 0xEE, sizeof got);
    ASSERT_EQ(FAT_open(&a, p, "/a.bin", FAT_O_RDONLY), (intptr_t)&a);
    setError(0);
    EXPECT_EQ(FAT_read(&a, (char*)got, 8 * bpc), (int)(4 * bpc));
    EXPECT_EQ(lastError(), FATERR_EIO);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 4 * bpc, got));
    EXPECT_TRUE(std::all_of(got + 4 * bpc, got + 8 * bpc, [](u8 b) { return b == 0xEE; }));
    for (const Call& c : calls)
        EXPECT_GE(c.sector, p->fatStart) << "read below the volume's table: sector " << c.sector;
    ASSERT_EQ(FAT_close(&a), 0);
}
