// Writing open files: writes at every kind of position, zero fill past the end, append
// mode, truncation both ways and sync, checked against a byte model of the file, through
// cordvol's own reads and through mtools and fsck.fat after unmounting; the positions
// the record keeps; running out of space; a medium that refuses writes.
#include <gtest/gtest.h>

#include "cordvol/errors.h"
#include "cordvol/fat.h"
#include "cordvol/file.h"
#include "cordvol/paths.h"
#include "cordvol/outcome.h"
#include "cordvol/write.h"
#include "tests/cordvol/fatimage.h"
#include "tests/cordvol/scratch_test.h"
#include "tests/cordvol/mtoolsview.h"
#include "tests/cordvol/writecases.h"

#include <string>
#include <vector>

namespace {

// Also volumes with two table copies, which every change must keep equal.
const Volume kWriteVolumes[] = {
    {"-F 12 -s 2 -f 1", 2u << 20}, {"-F 16 -s 4 -f 1", 12u << 20}, {"-F 32 -s 1 -f 1", 34u << 20},
    {"-F 12 -s 2", 2u << 20},      {"-F 32 -s 1", 34u << 20},
};

// One step of a scenario; sizes in units of the cluster size plus bytes.
enum class Op { Write, Seek, SeekEnd, Truncate };
struct Step {
    Op op;
    u32 clusters;
    s32 bytes;
};

class WriteTest : public ScratchImageTest<> {
  protected:
    FatPartition* p = nullptr;
    void format(const char* options, u64 bytes) {
        ASSERT_TRUE(mkfsImage(img, bytes, options));
        p = mountImage(0, img);
        ASSERT_NE(p, nullptr);
    }
    void unmount() {
        FAT_partition_destructor(p);
        imagedev_close(0);
        p = nullptr;
    }
    std::vector<u8> readAll(FatFile* f) {
        std::vector<u8> out(f->size + 16);
        EXPECT_EQ(FAT_seek(f, 0, SEEK_SET), 0);
        const int n = FAT_read(f, (char*)out.data(), out.size());
        out.resize(n < 0 ? 0 : (size_t)n);
        return out;
    }
};

// Applies a step to cordvol's file and to the model; the model keeps bytes and position.
void apply(FatFile* f, const Step& s, u32 bpc, std::vector<u8>* model, u32* position, u32 seed) {
    const s64 amount = (s64)s.clusters * bpc + s.bytes;
    switch (s.op) {
    case Op::Write: {
        const std::vector<u8> data = scatteredBytes((u32)amount, seed);
        ASSERT_EQ(FAT_write(f, (const char*)data.data(), data.size()), (int)data.size());
        if (*position > model->size())
            model->resize(*position, 0);
        if (*position + data.size() > model->size())
            model->resize(*position + data.size());
        std::copy(data.begin(), data.end(), model->begin() + *position);
        *position += (u32)data.size();
        break;
    }
    case Op::Seek:
        ASSERT_EQ(FAT_seek(f, (int)amount, SEEK_SET), (int)amount);
        *position = (u32)amount;
        break;
    case Op::SeekEnd:
        ASSERT_EQ(FAT_seek(f, (int)amount, SEEK_END), (int)(model->size() + amount));
        *position = (u32)(model->size() + amount);
        break;
    case Op::Truncate:
        ASSERT_EQ(FAT_ftruncate(f, (int)amount), 0);
        model->resize((size_t)amount, 0);
        break;
    }
    ASSERT_EQ(f->size, model->size());
    ASSERT_EQ(f->position, *position);
}

TEST_F(WriteTest, ScenariosMatchTheModelThroughCordvolMtoolsAndFsck) {
    const std::vector<Step> scenarios[] = {
        // sequential: a head, a cluster boundary, one byte into the next, a long run
        {{Op::Write, 0, 10},
         {Op::Write, 1, -10},
         {Op::Write, 0, 1},
         {Op::Write, 3, 17},
         {Op::Write, 0, 511},
         {Op::Write, 0, 513}},
        // past the end: zero fill inside a sector, across clusters, from a cluster edge
        {{Op::Write, 0, 100},
         {Op::SeekEnd, 0, 600},
         {Op::Write, 0, 1},
         {Op::SeekEnd, 2, 3},
         {Op::Write, 0, 7},
         {Op::Truncate, 4, 0},
         {Op::SeekEnd, 1, 0},
         {Op::Write, 0, 5}},
        // overwrites in the middle, partly past the end
        {{Op::Write, 2, 300},
         {Op::Seek, 0, 3},
         {Op::Write, 0, 100},
         {Op::Seek, 1, -5},
         {Op::Write, 0, 10},
         {Op::SeekEnd, 0, -20},
         {Op::Write, 1, 40},
         {Op::Seek, 0, 0},
         {Op::Write, 1, 0}},
        // truncation down and up, then writes at and past the new end
        {{Op::Write, 3, 100},
         {Op::Truncate, 1, 3},
         {Op::Write, 0, 50},
         {Op::Truncate, 2, 1},
         {Op::Seek, 2, 0},
         {Op::Write, 0, 9},
         {Op::Truncate, 0, 0},
         {Op::Write, 0, 700},
         {Op::Truncate, 0, 700},
         {Op::Truncate, 1, 0},
         {Op::Write, 0, 1}},
    };
    for (const Volume& v : kWriteVolumes) {
        SCOPED_TRACE(v.options);
        format(v.options, v.bytes);
        const u32 bpc = p->bytesPerCluster;
        std::vector<std::vector<u8>> models;
        static FatFile files[4];
        for (u32 i = 0; i < 4; i++) {
            SCOPED_TRACE(i);
            const std::string path = "/scenario " + std::to_string(i) + ".bin";
            FatFile* f = &files[i];
            ASSERT_EQ(FAT_open(f, p, path.c_str(), FAT_O_RDWR | FAT_O_CREAT), (intptr_t)f);
            std::vector<u8> model;
            u32 position = 0;
            u32 seed = i * 100;
            for (const Step& s : scenarios[i])
                ASSERT_NO_FATAL_FAILURE(apply(f, s, bpc, &model, &position, ++seed));
            EXPECT_EQ(readAll(f), model);
            ASSERT_EQ(FAT_close(f), 0);
            models.push_back(model);
        }
        unmount();
        EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + shQuote(img));
        for (u32 i = 0; i < 4; i++) {
            std::vector<u8> seen;
            ASSERT_TRUE(mtoolsRead(img, "/scenario " + std::to_string(i) + ".bin", &seen));
            EXPECT_EQ(seen, models[i]) << "scenario " << i;
        }
    }
}

TEST_F(WriteTest, AppendModeWritesAtTheEndWhateverThePosition) {
    for (const Volume& v : kWriteVolumes) {
        SCOPED_TRACE(v.options);
        format(v.options, v.bytes);
        const u32 bpc = p->bytesPerCluster;
        static FatFile f;
        std::vector<u8> model;
        // Appends onto an empty file, a partial cluster and a file ending on a cluster edge.
        for (u32 round = 0; round < 3; round++) {
            ASSERT_EQ(FAT_open(&f, p, "/log.txt", FAT_O_RDWR | FAT_O_CREAT | FAT_O_APPEND),
                      (intptr_t)&f);
            const u32 n = round == 0 ? 100 : round == 1 ? bpc - 100 : 2 * bpc + 1;
            const std::vector<u8> data = scatteredBytes(n, round);
            ASSERT_EQ(FAT_seek(&f, 0, SEEK_SET), 0);
            ASSERT_EQ(FAT_write(&f, (const char*)data.data(), n), (int)n);
            model.insert(model.end(), data.begin(), data.end());
            EXPECT_EQ(f.position, 0u);
            EXPECT_EQ(f.size, model.size());
            EXPECT_EQ(readAll(&f), model);
            ASSERT_EQ(FAT_close(&f), 0);
        }
        // A shrink in append mode moves the end the next append writes at.
        ASSERT_EQ(FAT_open(&f, p, "/log.txt", FAT_O_RDWR | FAT_O_APPEND), (intptr_t)&f);
        ASSERT_EQ(FAT_ftruncate(&f, (int)bpc), 0);
        model.resize(bpc);
        ASSERT_EQ(FAT_write(&f, "tail", 4), 4);
        model.insert(model.end(), {'t', 'a', 'i', 'l'});
        ASSERT_EQ(FAT_ftruncate(&f, (int)bpc + 10), 0);
        model.resize(bpc + 10, 0);
        ASSERT_EQ(FAT_write(&f, "end", 3), 3);
        model.insert(model.end(), {'e', 'n', 'd'});
        ASSERT_EQ(FAT_close(&f), 0);
        unmount();
        EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + shQuote(img));
        std::vector<u8> seen;
        ASSERT_TRUE(mtoolsRead(img, "/log.txt", &seen));
        EXPECT_EQ(seen, model);
    }
}

TEST_F(WriteTest, RecordPositionsAfterWritesAndTruncation) {
    format("-F 16 -s 2 -f 1", 8u << 20);
    const u32 bpc = p->bytesPerCluster;
    const u32 spc = p->sectorsPerCluster;
    static FatFile f;
    ASSERT_EQ(FAT_open(&f, p, "/a.bin", FAT_O_RDWR | FAT_O_CREAT), (intptr_t)&f);
    EXPECT_EQ(f.firstCluster, 0u);
    ASSERT_EQ(FAT_write(&f, "0123456789", 10), 10);
    ASSERT_NE(f.firstCluster, 0u);
    EXPECT_EQ(f.size, 10u);
    EXPECT_EQ(f.position, 10u);
    EXPECT_EQ(f.rwPos.cluster, f.firstCluster);
    EXPECT_EQ(f.rwPos.sector, 0u);
    EXPECT_EQ(f.rwPos.byte, 10u);

    // Exactly one cluster leaves the position just past it; one byte more links another.
    ASSERT_EQ(FAT_ftruncate(&f, 0), 0);
    EXPECT_EQ(f.firstCluster, 0u);
    ASSERT_EQ(FAT_seek(&f, 0, SEEK_SET), 0);
    const std::vector<u8> one = scatteredBytes(bpc, 1);
    ASSERT_EQ(FAT_write(&f, (const char*)one.data(), bpc), (int)bpc);
    EXPECT_EQ(f.rwPos.cluster, f.firstCluster);
    EXPECT_EQ(f.rwPos.sector, spc);
    EXPECT_EQ(f.rwPos.byte, 0u);
    EXPECT_EQ(_FAT_fat_nextCluster(p, f.firstCluster), CLUSTER_EOF);
    ASSERT_EQ(FAT_write(&f, "x", 1), 1);
    const u32 second = _FAT_fat_nextCluster(p, f.firstCluster);
    EXPECT_TRUE(second >= 2 && second <= p->lastCluster);
    EXPECT_EQ(f.rwPos.cluster, second);
    EXPECT_EQ(f.rwPos.byte, 1u);

    // Growing a file that fills its cluster by one byte links exactly one cluster.
    ASSERT_EQ(FAT_ftruncate(&f, (int)bpc), 0);
    EXPECT_EQ(_FAT_fat_nextCluster(p, f.firstCluster), CLUSTER_EOF);
    ASSERT_EQ(FAT_ftruncate(&f, (int)bpc + 1), 0);
    const u32 grown = _FAT_fat_nextCluster(p, f.firstCluster);
    EXPECT_TRUE(grown >= 2 && grown <= p->lastCluster);
    EXPECT_EQ(_FAT_fat_nextCluster(p, grown), CLUSTER_EOF);
    // Truncation to the same length still marks the entry for rewriting.
    ASSERT_EQ(FAT_fsync(&f), 0);
    EXPECT_FALSE(f.isDirty);
    ASSERT_EQ(FAT_ftruncate(&f, (int)bpc + 1), 0);
    EXPECT_TRUE(f.isDirty);
    ASSERT_EQ(FAT_close(&f), 0);
    unmount();
    EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + shQuote(img));
    std::vector<u8> seen;
    ASSERT_TRUE(mtoolsRead(img, "/a.bin", &seen));
    std::vector<u8> expect = one;
    expect.push_back(0);
    EXPECT_EQ(seen, expect);
}

// A shrink that frees the cluster under the position, another file taking that cluster,
// then a grow and a write at the old position: the write must land in the file's new
// clusters, never in the other file's.
TEST_F(WriteTest, ShrinkBelowThePositionNeverWritesIntoAFreedCluster) {
    for (const Volume& v : kWriteVolumes) {
        SCOPED_TRACE(v.options);
        format(v.options, v.bytes);
        const u32 bpc = p->bytesPerCluster;
        static FatFile a, b;
        ASSERT_EQ(FAT_open(&a, p, "/a.bin", FAT_O_RDWR | FAT_O_CREAT), (intptr_t)&a);
        std::vector<u8> modelA = scatteredBytes(3 * bpc, 7);
        ASSERT_EQ(FAT_write(&a, (const char*)modelA.data(), modelA.size()), (int)modelA.size());
        const u32 at = 2 * bpc + 5;
        ASSERT_EQ(FAT_seek(&a, (int)at, SEEK_SET), (int)at);
        ASSERT_EQ(FAT_ftruncate(&a, 100), 0);
        modelA.resize(100);

        ASSERT_EQ(FAT_open(&b, p, "/b.bin", FAT_O_RDWR | FAT_O_CREAT), (intptr_t)&b);
        const std::vector<u8> modelB = scatteredBytes(4 * bpc, 9);
        ASSERT_EQ(FAT_write(&b, (const char*)modelB.data(), modelB.size()), (int)modelB.size());

        ASSERT_EQ(FAT_ftruncate(&a, (int)(3 * bpc)), 0);
        modelA.resize(3 * bpc, 0);
        ASSERT_EQ(FAT_write(&a, "overwrite", 9), 9);
        std::copy_n("overwrite", 9, modelA.begin() + at);
        EXPECT_EQ(readAll(&a), modelA);
        EXPECT_EQ(readAll(&b), modelB);
        ASSERT_EQ(FAT_close(&a), 0);
        ASSERT_EQ(FAT_close(&b), 0);
        unmount();
        EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + shQuote(img));
        std::vector<u8> seen;
        ASSERT_TRUE(mtoolsRead(img, "/a.bin", &seen));
        EXPECT_EQ(seen, modelA);
        ASSERT_TRUE(mtoolsRead(img, "/b.bin", &seen));
        EXPECT_EQ(seen, modelB);
    }
}

TEST_F(WriteTest, AFullVolumeEndsTheWriteWithTheBytesMovedAndENOSPC) {
    format("-F 12 -s 1 -f 1", 300u << 10);
    const u32 bpc = p->bytesPerCluster;
    const u32 freeClusters = _FAT_fat_freeClusterCount(p);
    ASSERT_GT(freeClusters, 10u);
    static FatFile f, g;
    ASSERT_EQ(FAT_open(&f, p, "/fill.bin", FAT_O_WRONLY | FAT_O_CREAT), (intptr_t)&f);
    const std::vector<u8> data = scatteredBytes((freeClusters + 3) * bpc, 3);
    setError(0);
    const int n = FAT_write(&f, (const char*)data.data(), data.size());
    EXPECT_EQ(n, (int)(freeClusters * bpc));
    EXPECT_EQ(lastError(), FATERR_ENOSPC);
    EXPECT_EQ(f.size, (u32)n);
    EXPECT_EQ(f.position, (u32)n);
    // Nothing left: a new file's first write and a grow both fail whole.
    ASSERT_EQ(FAT_open(&g, p, "/none.bin", FAT_O_RDWR | FAT_O_CREAT), (intptr_t)&g);
    setError(0);
    EXPECT_EQ(FAT_write(&g, "x", 1), -1);
    EXPECT_EQ(lastError(), FATERR_ENOSPC);
    EXPECT_EQ(g.size, 0u);
    EXPECT_EQ(FAT_ftruncate(&f, n + 1), -1);
    EXPECT_EQ(lastError(), FATERR_ENOSPC);
    EXPECT_EQ(f.size, (u32)n);
    // A grow that runs out part-way gives back the clusters it took.
    ASSERT_EQ(FAT_ftruncate(&f, n - 4 * (int)bpc), 0);
    EXPECT_EQ(FAT_ftruncate(&f, n + (int)bpc), -1);
    EXPECT_EQ(f.size, (u32)(n - 4 * bpc));
    EXPECT_EQ(_FAT_fat_freeClusterCount(p), 4u);
    ASSERT_EQ(FAT_close(&f), 0);
    ASSERT_EQ(FAT_close(&g), 0);
    unmount();
    EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + shQuote(img));
    std::vector<u8> seen;
    ASSERT_TRUE(mtoolsRead(img, "/fill.bin", &seen));
    EXPECT_EQ(seen, std::vector<u8>(data.begin(), data.begin() + (n - 4 * bpc)));
}

TEST_F(WriteTest, AccessChecksOfWriteTruncateAndSync) {
    format("-F 16 -s 1 -f 1", 6u << 20);
    static FatFile f;
    ASSERT_EQ(FAT_open(&f, p, "/r.txt", FAT_O_RDONLY | FAT_O_CREAT), (intptr_t)&f);
    // Each call is made with a fresh error word so that the number stored is its own.
    setError(0);
    EXPECT_EQ(FAT_write(&f, "x", 1), -1);
    EXPECT_EQ(lastError(), FATERR_EBADF);
    setError(0);
    EXPECT_EQ(FAT_ftruncate(&f, 0), -1);
    EXPECT_EQ(lastError(), FATERR_EINVAL);
    setError(0);
    EXPECT_EQ(FAT_ftruncate(&f, -1), -1);
    EXPECT_EQ(lastError(), FATERR_EINVAL);
    setError(0);
    EXPECT_EQ(FAT_write(nullptr, "x", 1), -1);
    EXPECT_EQ(lastError(), FATERR_EBADF);
    setError(0);
    EXPECT_EQ(FAT_ftruncate(nullptr, 0), -1);
    EXPECT_EQ(lastError(), FATERR_EBADF);
    setError(0);
    EXPECT_EQ(FAT_fsync(nullptr), -1);
    EXPECT_EQ(lastError(), FATERR_EBADF);
    ASSERT_EQ(FAT_close(&f), 0);
    setError(0);
    EXPECT_EQ(FAT_write(&f, "x", 1), -1);
    EXPECT_EQ(lastError(), FATERR_EBADF);
    setError(0);
    EXPECT_EQ(FAT_fsync(&f), -1);
    EXPECT_EQ(lastError(), FATERR_EBADF);
}

TEST_F(WriteTest, SyncWritesTheEntryAndAFailedSyncStaysDirty) {
    format("-F 16 -s 1 -f 1", 6u << 20);
    static FatFile f;
    ASSERT_EQ(FAT_open(&f, p, "/s.txt", FAT_O_WRONLY | FAT_O_CREAT), (intptr_t)&f);
    ASSERT_EQ(FAT_write(&f, "hello", 5), 5);
    imagedev_addFault(0, {.op = IMAGEDEV_WRITE}); // every write from now on fails
    setError(0);
    EXPECT_EQ(FAT_fsync(&f), -1);
    EXPECT_EQ(lastError(), FATERR_EIO);
    EXPECT_TRUE(f.isDirty);
    imagedev_clearFaults(0);
    ASSERT_EQ(FAT_fsync(&f), 0);
    EXPECT_FALSE(f.isDirty);
    // The entry is on the medium while the file is still open.
    std::vector<u8> seen;
    ASSERT_TRUE(mtoolsRead(img, "/s.txt", &seen));
    EXPECT_EQ(std::string(seen.begin(), seen.end()), "hello");
    EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + shQuote(img));
    ASSERT_EQ(FAT_close(&f), 0);
}

} // namespace

namespace {

// A sector the cache must read before changing part of it, and that cannot be read: the
// write stops there with EIO and counts only the bytes stored; a zero fill that cannot
// reach its sector fails and leaves the file as it was. One sector per cluster; the
// cache reads whole pages, so the unreadable sector takes its page with it.
TEST_F(WriteTest, AnUnreadablePartialSectorEndsTheWriteWithEio) {
    enum : u32 { OLD_BYTES = 5000 };
    format("-F 16 -s 1 -f 1", 6u << 20);
    const std::vector<u8> old = scatteredBytes(OLD_BYTES, 1);
    static FatFile f;
    ASSERT_EQ(FAT_open(&f, p, "/old.bin", FAT_O_WRONLY | FAT_O_CREAT), (intptr_t)&f);
    ASSERT_EQ(FAT_write(&f, (const char*)old.data(), old.size()), (int)old.size());
    ASSERT_EQ(FAT_close(&f), 0);
    // The file's clusters, and one (not the first) that starts a cache page.
    std::vector<u32> chain;
    for (u32 c = f.firstCluster; _FAT_fat_isDataCluster(p, c); c = _FAT_fat_nextCluster(p, c))
        chain.push_back(c);
    ASSERT_EQ(chain.size(), 10u);
    u32 pageStart = 0;
    for (u32 k = 1; k < chain.size() && !pageStart; k++)
        if (_FAT_fat_firstSectorOfCluster(p, chain[k]) % CACHE_SECTORS_PER_PAGE == 0)
            pageStart = k;
    ASSERT_NE(pageStart, 0u);
    unmount();

    struct Case {
        const char* what;
        u32 seekTo;      // where the write starts
        u32 length;      // bytes written
        u32 failCluster; // index in the chain of the cluster that cannot be read
        int result;      // FAT_write's result
    } cases[] = {
        {"head of a sector", 100, 50, 0, 0},
        {"tail after a whole sector", (pageStart - 1) * 512, 512 + 50, pageStart, 512},
        {"zero fill up to a gap's end", OLD_BYTES + 400, 10, 9, -1},
    };
    std::vector<u8> current = old;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh mount: nothing of the file is in the cache.
        p = mountImage(0, img);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(FAT_open(&f, p, "/old.bin", FAT_O_RDWR), (intptr_t)&f);
        imagedev_addFault(0, {.op = IMAGEDEV_READ,
                              .firstSector = _FAT_fat_firstSectorOfCluster(p, chain[c.failCluster]),
                              .sectors = 1});
        ASSERT_EQ(FAT_seek(&f, (int)c.seekTo, SEEK_SET), (int)c.seekTo);
        const std::vector<u8> data = scatteredBytes(c.length, 2);
        setError(0);
        EXPECT_EQ(FAT_write(&f, (const char*)data.data(), data.size()), c.result);
        EXPECT_EQ(lastError(), FATERR_EIO);
        EXPECT_EQ(f.size, OLD_BYTES);
        imagedev_clearFaults(0);
        // What the file holds is what it held, with exactly the counted bytes replaced.
        if (c.result > 0)
            std::copy(data.begin(), data.begin() + c.result, current.begin() + c.seekTo);
        EXPECT_EQ(readAll(&f), current);
        ASSERT_EQ(FAT_close(&f), 0);
        unmount();
        EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + shQuote(img));
    }
}

// A FAT32 root whose own table entry reads as free (a damaged table) is not handed out to
// a new file: its data would overwrite every entry of the root.
TEST_F(WriteTest, ARootClusterMarkedFreeIsNotHandedOut) {
    format("-F 32 -s 1 -f 1", 34u << 20);
    static FatFile f;
    ASSERT_EQ(FAT_open(&f, p, "/KEEP.TXT", FAT_O_WRONLY | FAT_O_CREAT), (intptr_t)&f);
    ASSERT_EQ(FAT_write(&f, "kept", 4), 4);
    ASSERT_EQ(FAT_close(&f), 0);
    const u32 root = p->rootDirCluster;
    const u64 fatByte = (u64)p->fatStart * p->bytesPerSector;
    unmount();
    ASSERT_TRUE(setRawEntry(img, fatByte, 32, root, 0));
    p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    const std::vector<u8> data = scatteredBytes(3 * 512, 3);
    ASSERT_EQ(FAT_open(&f, p, "/NEW.BIN", FAT_O_WRONLY | FAT_O_CREAT), (intptr_t)&f);
    ASSERT_EQ(FAT_write(&f, (const char*)data.data(), data.size()), (int)data.size());
    for (u32 c = f.firstCluster; _FAT_fat_isDataCluster(p, c); c = _FAT_fat_nextCluster(p, c))
        EXPECT_NE(c, root);
    ASSERT_EQ(FAT_close(&f), 0);
    MslStat st;
    EXPECT_EQ(FAT_stat(p, "/KEEP.TXT", &st), 0);
    ASSERT_EQ(FAT_stat(p, "/NEW.BIN", &st), 0);
    EXPECT_EQ(st.st_size, data.size());
}

} // namespace

// Files end at 4 GiB - 1 bytes, the most the entry's size field holds: a write that ends
// there fits, one byte more fails with EFBIG, and a write across the limit writes up to it
// and says EFBIG. (The file's size is set in its entry: a chain of 4 GiB is not needed to
// reach the limit in append mode, which writes at the end the size gives.)
TEST_F(WriteTest, WritesEndAtTheLargestFileSizeWithEfbig) {
    struct Case {
        u32 size;   // the file's size before the write
        u32 length; // bytes asked for
        bool append; // at the end; otherwise at position 0
        int result; // bytes written, or -1
        s32 error;  // stored; 0: none
    };
    const Case cases[] = {
        {0xFFFFFFF0u, 15, true, 15, 0},
        {0xFFFFFFF0u, 16, true, 15, FATERR_EFBIG},
        {0xFFFFFFFFu, 1, true, -1, FATERR_EFBIG},
        {0xFFFFFFFEu, 1, true, 1, 0},
        {0xFFFFFFF0u, 0, true, 0, 0},
        // The limit is on where a write ends: a largest file can still be overwritten.
        {0xFFFFFFFFu, 15, false, 15, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.size << " + " << std::dec << c.length);
        format("-F 32 -s 1 -f 1", 34u << 20);
        static FatFile f;
        ASSERT_EQ(FAT_open(&f, p, "/big.bin", FAT_O_WRONLY | FAT_O_CREAT), (intptr_t)&f);
        ASSERT_EQ(FAT_write(&f, "x", 1), 1);
        ASSERT_EQ(FAT_close(&f), 0);
        DirEntry e;
        ASSERT_EQ(_FAT_directory_entryFromPath(p, &e, "/big.bin", nullptr), 0);
        e.entryData[DIRENT_SIZE] = (u8)c.size;
        e.entryData[DIRENT_SIZE + 1] = (u8)(c.size >> 8);
        e.entryData[DIRENT_SIZE + 2] = (u8)(c.size >> 16);
        e.entryData[DIRENT_SIZE + 3] = (u8)(c.size >> 24);
        ASSERT_EQ(_FAT_directory_writeSlot(p, &e.dataEnd, e.entryData), 0);
        ASSERT_EQ(FAT_open(&f, p, "/big.bin", FAT_O_WRONLY | (c.append ? FAT_O_APPEND : 0)),
                  (intptr_t)&f);
        static const char bytes[16] = "abcdefghijklmno";
        setError(0);
        EXPECT_EQ(FAT_write(&f, bytes, c.length), c.result);
        EXPECT_EQ(lastError(), c.error);
        EXPECT_EQ(f.size, c.append && c.result > 0 ? c.size + (u32)c.result : c.size);
        ASSERT_EQ(FAT_close(&f), 0);
        unmount();
    }
}
