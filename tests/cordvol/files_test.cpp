// Open-file records: the checks of open and their error numbers, the open-file list,
// creation and truncation at open as mtools and fsck.fat see them afterwards, the
// write-back on close and unmount, and failures of the medium during them.
#include <gtest/gtest.h>

#include "console/clock.h"
#include "loader/bytes.h"
#include "cordvol/errors.h"
#include "cordvol/fat.h"
#include "cordvol/file.h"
#include "cordvol/paths.h"
#include "tests/cordvol/fatimage.h"
#include "tests/cordvol/scratch_test.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

s32 lastError() {
    return *OSThreadErrorWord(OSGetCurrentThread());
}
void setError(s32 v) {
    *OSThreadErrorWord(OSGetCurrentThread()) = v;
}
const s64 kTicks = 60750000;
// 2024-02-29 13:14:16 as ticks since 2000-01-01.
const OSTime kNow = ((s64)(8766 + 59) * 86400 + 13 * 3600 + 14 * 60 + 16) * kTicks;

class FilesTest : public ScratchImageTest<> {
  protected:
    void SetUp() override {
        ScratchImageTest::SetUp();
        console_clock_set_fixed(kNow);
    }
    void TearDown() override {
        console_clock_use_host();
        ScratchImageTest::TearDown();
    }
    void put(const std::string& path, u32 size) {
        const std::string src = dir + "/src.bin";
        std::vector<u8> bytes(size, 0x5A);
        ASSERT_TRUE(writeFile(src, bytes));
        ASSERT_TRUE(
            mtool("mcopy -o -i " + shQuote(img) + " " + shQuote(src) + " " + shQuote("::" + path)));
    }
    std::string mdir(const std::string& path) {
        return shOutput(MTOOLS_ENV "mdir -a -i " + shQuote(img) + " " + shQuote("::" + path));
    }
};

bool listed(const FatPartition* p, const FatFile* f) {
    for (const FatFile* x = p->firstOpenFile; x; x = x->next)
        if (x == f)
            return true;
    return false;
}

// The open-file list seen from both ends agrees with openFileCount.
void expectSaneList(const FatPartition* p) {
    s32 n = 0;
    const FatFile* prev = nullptr;
    for (const FatFile* x = p->firstOpenFile; x; x = x->next) {
        EXPECT_EQ(x->prev, prev);
        EXPECT_TRUE(x->isOpen);
        prev = x;
        ASSERT_LE(++n, 100);
    }
    EXPECT_EQ(n, p->openFileCount);
}

TEST_F(FilesTest, OpenRefusesWithTheModulesErrorNumbers) {
    ASSERT_TRUE(mkfsImage(img, 6u << 20, "-F 16 -s 1"));
    ASSERT_TRUE(mtool("mmd -i " + shQuote(img) + " ::d"));
    put("d/f.txt", 100);
    put("ro.txt", 10);
    ASSERT_TRUE(mtool("mattrib -i " + shQuote(img) + " +r ::ro.txt"));
    FatPartition* p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    struct Case {
        const char* path;
        int flags;
        s32 error;
    } cases[] = {
        {"/none", FAT_O_RDONLY, FATERR_ENOENT},
        {"/d/none/x", FAT_O_RDONLY, FATERR_ENOENT},
        {"/d", FAT_O_RDONLY, FATERR_EISDIR},
        {"/", FAT_O_RDONLY, FATERR_EISDIR},
        {"/d/f.txt", 3, FATERR_EACCES},
        {"/d/f.txt", FAT_O_CREAT | FAT_O_EXCL, FATERR_EEXIST},
        {"/ro.txt", FAT_O_WRONLY, FATERR_EROFS},
        {"/ro.txt", FAT_O_RDWR, FATERR_EROFS},
        {"sd:/d:f.txt", FAT_O_RDONLY, FATERR_EINVAL},
        {"/d/f.txt/", FAT_O_RDONLY, FATERR_ENOENT},
        {"/nodir/new.txt", FAT_O_CREAT | FAT_O_WRONLY, FATERR_ENOTDIR},
        {"/d/f.txt/new.txt", FAT_O_CREAT | FAT_O_WRONLY, FATERR_ENOTDIR},
        {"/d/bad*name", FAT_O_CREAT | FAT_O_WRONLY, FATERR_ENOSPC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        FatFile f = {};
        setError(0);
        EXPECT_EQ(FAT_open(&f, p, c.path, c.flags), -1);
        EXPECT_EQ(lastError(), c.error);
        EXPECT_FALSE(f.isOpen);
        EXPECT_EQ(p->openFileCount, 0);
        EXPECT_EQ(p->firstOpenFile, nullptr);
    }
    FatFile f = {};
    EXPECT_EQ(FAT_open(&f, nullptr, "/d/f.txt", FAT_O_RDONLY), -1);
    EXPECT_EQ(lastError(), FATERR_ENODEV);
    // Read-only opens of a read-only file work; O_APPEND there only sets the mode.
    ASSERT_NE(FAT_open(&f, p, "sd:/ro.txt", FAT_O_RDONLY | FAT_O_APPEND), -1);
    EXPECT_TRUE(f.appendMode);
    EXPECT_FALSE(f.canWrite);
    EXPECT_EQ(f.appendPos.byte, 10u);
    EXPECT_EQ(FAT_close(&f), 0);
    // The mutex is released on every failure path: another thread's lock would hang
    // otherwise; here the count shows it.
    EXPECT_EQ(p->lock.count, 0);
    closeAllSlots();

    // A read-only medium refuses write access and creation before looking.
    ImageDevConfig ro;
    ro.readOnly = true;
    p = mountImage(0, img, ro);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->readOnly);
    for (int flags : {(int)FAT_O_WRONLY, (int)FAT_O_RDWR, FAT_O_RDONLY | FAT_O_CREAT}) {
        setError(0);
        f = FatFile{};
        EXPECT_EQ(FAT_open(&f, p, flags & FAT_O_CREAT ? "/new" : "/d/f.txt", flags), -1);
        EXPECT_EQ(lastError(), FATERR_EROFS);
    }
    f = FatFile{};
    EXPECT_NE(FAT_open(&f, p, "/d/f.txt", FAT_O_RDONLY | FAT_O_CREAT), -1);
    EXPECT_EQ(FAT_close(&f), 0);
}

TEST_F(FilesTest, OpenFileListAndRecordsOpenedTwice) {
    ASSERT_TRUE(mkfsImage(img, 6u << 20, "-F 16 -s 1"));
    put("a", 1);
    put("b", 2);
    put("c", 3);
    FatPartition* p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    FatFile a = {}, b = {}, c = {};
    const intptr_t ha = FAT_open(&a, p, "a", FAT_O_RDONLY);
    EXPECT_EQ(ha, (intptr_t)&a);
    ASSERT_NE(FAT_open(&b, p, "b", FAT_O_RDONLY), -1);
    ASSERT_NE(FAT_open(&c, p, "c", FAT_O_RDONLY), -1);
    EXPECT_EQ(p->firstOpenFile, &c);
    expectSaneList(p);
    EXPECT_EQ(b.size, 2u);
    EXPECT_EQ(a.size, 1u); // size is the record's first word
    EXPECT_EQ(*(u32*)(void*)&c, 3u);

    // Opening a record that is still open fails and leaves the list alone.
    setError(0);
    EXPECT_EQ(FAT_open(&b, p, "c", FAT_O_RDONLY), -1);
    EXPECT_EQ(lastError(), FATERR_EBUSY);
    EXPECT_TRUE(b.isOpen);
    EXPECT_EQ(b.size, 2u);
    expectSaneList(p);
    EXPECT_EQ(p->openFileCount, 3);

    // The same for a record open on another volume: its own list stays intact.
    ASSERT_TRUE(sh("cp " + shQuote(img) + " " + shQuote(dir + "/other.img")));
    FatPartition* q = mountImage(1, dir + "/other.img");
    ASSERT_NE(q, nullptr);
    setError(0);
    EXPECT_EQ(FAT_open(&a, q, "b", FAT_O_RDONLY), -1);
    EXPECT_EQ(lastError(), FATERR_EBUSY);
    EXPECT_EQ(q->openFileCount, 0);
    EXPECT_EQ(q->firstOpenFile, nullptr);
    EXPECT_EQ(a.partition, p);
    expectSaneList(p);

    // Unlinking from the middle, the head and the tail.
    EXPECT_EQ(FAT_close(&b), 0);
    expectSaneList(p);
    EXPECT_FALSE(listed(p, &b));
    setError(0);
    EXPECT_EQ(FAT_close(&b), -1);
    EXPECT_EQ(lastError(), FATERR_EBADF);
    EXPECT_EQ(FAT_close(&c), 0);
    EXPECT_EQ(p->firstOpenFile, &a);
    expectSaneList(p);
    // A closed record may be opened again.
    ASSERT_NE(FAT_open(&b, p, "c", FAT_O_RDONLY), -1);
    EXPECT_EQ(b.size, 3u);
    EXPECT_EQ(FAT_close(&a), 0);
    EXPECT_EQ(FAT_close(&b), 0);
    EXPECT_EQ(p->openFileCount, 0);
    EXPECT_EQ(p->firstOpenFile, nullptr);

    // Read access is needed to read; a NULL or closed record is EBADF.
    char buf[4];
    ASSERT_NE(FAT_open(&a, p, "c", FAT_O_WRONLY), -1);
    setError(0);
    EXPECT_EQ(FAT_read(&a, buf, 1), -1);
    EXPECT_EQ(lastError(), FATERR_EBADF);
    EXPECT_EQ(FAT_close(&a), 0);
    setError(0);
    EXPECT_EQ(FAT_read(&a, buf, 1), -1);
    EXPECT_EQ(lastError(), FATERR_EBADF);
    EXPECT_EQ(FAT_read(nullptr, buf, 1), -1);
    EXPECT_EQ(FAT_close(nullptr), -1);
    EXPECT_EQ(FAT_seek(nullptr, 0, SEEK_SET), -1);
    setError(0);
    EXPECT_EQ(FAT_syncToDisc(&a), FATERR_EBADF);
    EXPECT_EQ(FAT_syncToDisc(nullptr), FATERR_EBADF);
    EXPECT_EQ(lastError(), 0); // returned, not stored
}

TEST_F(FilesTest, CreatedEntriesAsMtoolsAndFsckSeeThem) {
    ASSERT_TRUE(mkfsImage(img, 34u << 20, "-F 32 -s 1"));
    ASSERT_TRUE(mtool("mmd -i " + shQuote(img) + " ::sub"));
    FatPartition* p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    FatFile a = {}, b = {};
    // Read-only creation: a readable handle, nothing written on close.
    ASSERT_NE(FAT_open(&a, p, "sd:/sub/Created Long Name.txt", FAT_O_RDONLY | FAT_O_CREAT), -1);
    EXPECT_TRUE(a.isDirty);
    EXPECT_EQ(a.size, 0u);
    char c;
    setError(0);
    EXPECT_EQ(FAT_read(&a, &c, 1), 0);
    EXPECT_EQ(lastError(), FATERR_EOVERFLOW);
    ASSERT_NE(FAT_open(&b, p, "/second.bin", FAT_O_WRONLY | FAT_O_CREAT), -1);
    EXPECT_EQ(FAT_close(&a), 0);
    EXPECT_EQ(FAT_close(&b), 0);
    MslStat st;
    ASSERT_EQ(FAT_stat(p, "sub/created long name.txt", &st), 0);
    EXPECT_EQ(st.st_ctime, kNow); // 13:14:16: an even second is stored exactly
    FAT_partition_destructor(p);
    closeAllSlots();

    const std::string sub = mdir("/sub");
    EXPECT_NE(sub.find("Created Long Name.txt"), std::string::npos) << sub;
    EXPECT_NE(sub.find("CREATE~1 TXT"), std::string::npos) << sub;
    // Only the creation stamp is set on an entry that was never written back.
    EXPECT_NE(sub.find("TXT         0 1980-00-00   0:00  Created"), std::string::npos) << sub;
    const std::string root = mdir("/");
    EXPECT_NE(root.find("SECOND   BIN         0 2024-02-29  13:14"), std::string::npos) << root;
    EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + shQuote(img));
}

TEST_F(FilesTest, TruncatingOpenFreesTheChainAndStampsTheEntry) {
    ASSERT_TRUE(mkfsImage(img, 6u << 20, "-F 16 -s 1"));
    put("three.bin", 3 * 512 - 7);
    put("empty.bin", 0);
    console_clock_set_fixed(0);
    FatPartition* p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    const u32 freeBefore = _FAT_fat_freeClusterCount(p);
    console_clock_set_fixed(kNow);
    FatFile f = {};
    ASSERT_NE(FAT_open(&f, p, "three.bin", FAT_O_WRONLY | FAT_O_CREAT | FAT_O_TRUNC), -1);
    EXPECT_EQ(f.size, 0u);
    EXPECT_EQ(f.firstCluster, 0u);
    EXPECT_TRUE(f.isDirty);
    EXPECT_EQ(_FAT_fat_freeClusterCount(p), freeBefore + 3);
    // fstat sees the record, not yet the entry.
    MslStat st;
    ASSERT_EQ(FAT_fstat(&f, &st), 0);
    EXPECT_EQ(st.st_size, 0u);
    EXPECT_EQ(st.st_ino, 0u);
    EXPECT_EQ(FAT_close(&f), 0);
    // An empty file is not marked dirty by truncation.
    ASSERT_NE(FAT_open(&f, p, "empty.bin", FAT_O_RDWR | FAT_O_TRUNC), -1);
    EXPECT_FALSE(f.isDirty);
    EXPECT_EQ(FAT_close(&f), 0);
    FAT_partition_destructor(p);
    closeAllSlots();

    const std::string out = mdir("/");
    EXPECT_NE(out.find("three    bin         0 2024-02-29  13:14"), std::string::npos) << out;
    EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + shQuote(img));
    const std::string attr = shOutput(MTOOLS_ENV "mattrib -i " + shQuote(img) + " ::three.bin");
    EXPECT_EQ(attr.find('A'), 2u) << attr;
}

// Truncating a file through a second record would leave the first one on a freed chain
// that the next allocation hands to another file.
TEST_F(FilesTest, TruncatingOpenOfAFileOpenElsewhereIsRefused) {
    ASSERT_TRUE(mkfsImage(img, 6u << 20, "-F 16 -s 1"));
    put("song.bin", 3 * 512);
    FatPartition* p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    FatFile reader = {}, writer = {};
    ASSERT_NE(FAT_open(&reader, p, "song.bin", FAT_O_RDONLY), -1);
    const u32 chain = reader.firstCluster;
    EXPECT_EQ(FAT_open(&writer, p, "song.bin", FAT_O_WRONLY | FAT_O_TRUNC), -1);
    EXPECT_EQ(lastError(), FATERR_EBUSY);
    EXPECT_FALSE(writer.isOpen);
    EXPECT_EQ(p->openFileCount, 1);
    EXPECT_EQ(_FAT_fat_nextCluster(p, chain), chain + 1) << "the chain stays allocated";
    // Without truncation the second record opens; once the first is closed, truncation works.
    ASSERT_NE(FAT_open(&writer, p, "song.bin", FAT_O_RDONLY), -1);
    EXPECT_EQ(FAT_close(&writer), 0);
    EXPECT_EQ(FAT_close(&reader), 0);
    ASSERT_NE(FAT_open(&writer, p, "song.bin", FAT_O_WRONLY | FAT_O_TRUNC), -1);
    EXPECT_EQ(writer.size, 0u);
    EXPECT_EQ(FAT_close(&writer), 0);
    FAT_partition_destructor(p);
    closeAllSlots();
    EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + shQuote(img));
}

TEST_F(FilesTest, UnmountWritesBackOpenFilesThatStayUsable) {
    ASSERT_TRUE(mkfsImage(img, 34u << 20, "-F 32 -s 1"));
    put("keep.bin", 700);
    FatPartition* p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    FatFile a = {}, b = {}, r = {};
    ASSERT_NE(FAT_open(&a, p, "one.txt", FAT_O_RDWR | FAT_O_CREAT), -1);
    ASSERT_NE(FAT_open(&b, p, "two.txt", FAT_O_WRONLY | FAT_O_CREAT), -1);
    ASSERT_NE(FAT_open(&r, p, "keep.bin", FAT_O_RDONLY), -1);
    // The free count changed in memory only; unmounting saves it.
    p->freeClusterCount -= 1;
    const u32 expectFree = p->freeClusterCount;
    imagedev_resetStats(0);
    FAT_partition_destructor(p);
    EXPECT_GT(imagedev_stats(0).writeCalls, 0u);
    EXPECT_FALSE(a.isDirty);
    EXPECT_FALSE(b.isDirty);
    EXPECT_TRUE(a.isOpen && b.isOpen && r.isOpen);
    EXPECT_EQ(p->openFileCount, 3);
    const std::string out = mdir("/");
    EXPECT_NE(out.find("ONE      TXT         0 2024-02-29  13:14  one.txt"), std::string::npos)
        << out;
    EXPECT_NE(out.find("TWO      TXT"), std::string::npos) << out;
    EXPECT_EQ(readLe(img, (u64)p->fsInfoSector * 512 + 488, 4), expectFree);
    // Still usable after it.
    char buf[800];
    EXPECT_EQ(FAT_read(&r, buf, sizeof buf), 700);
    EXPECT_EQ(FAT_close(&a), 0);
    EXPECT_EQ(FAT_close(&b), 0);
    EXPECT_EQ(FAT_close(&r), 0);
    EXPECT_EQ(p->openFileCount, 0);
}

TEST_F(FilesTest, CloseWithAFailingMediumStillClosesTheRecord) {
    ASSERT_TRUE(mkfsImage(img, 6u << 20, "-F 16 -s 1"));
    FatPartition* p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    FatFile f = {}, g = {};
    ASSERT_NE(FAT_open(&f, p, "new.txt", FAT_O_WRONLY | FAT_O_CREAT), -1);
    ASSERT_NE(FAT_open(&g, p, "other.txt", FAT_O_WRONLY | FAT_O_CREAT), -1);
    imagedev_addFault(0, {.op = IMAGEDEV_WRITE});
    setError(0);
    EXPECT_EQ(FAT_syncToDisc(&f), FATERR_EIO);
    EXPECT_EQ(lastError(), 0); // sync stores nothing
    EXPECT_TRUE(f.isDirty);
    EXPECT_EQ(FAT_close(&f), -1);
    EXPECT_EQ(lastError(), FATERR_EIO);
    EXPECT_FALSE(f.isOpen);
    EXPECT_FALSE(listed(p, &f));
    expectSaneList(p);
    EXPECT_EQ(p->openFileCount, 1);
    imagedev_clearFaults(0);
    EXPECT_EQ(FAT_close(&g), 0);
    closeAllSlots();
    // Both entries reach the medium with the flush of the second close.
    EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + shQuote(img));
    EXPECT_NE(mdir("/").find("NEW      TXT"), std::string::npos);
}

// A short slot that cannot be read is never written back over.
TEST_F(FilesTest, WriteBackOfAnUnreadableSlotFails) {
    ASSERT_TRUE(mkfsImage(img, 6u << 20, "-F 16 -s 1"));
    put("x.bin", 10);
    FatPartition* p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    FatFile f = {};
    ASSERT_NE(FAT_open(&f, p, "x.bin", FAT_O_RDWR), -1);
    f.isDirty = true;
    f.size = 99;
    // The entry's slot now points past the volume: the cache refuses the read.
    const DirEntryPosition real = f.entryEnd;
    f.entryEnd.cluster = p->lastCluster + 5;
    imagedev_resetStats(0);
    EXPECT_EQ(_FAT_file_writeEntry(&f), FATERR_EIO);
    EXPECT_TRUE(f.isDirty);
    EXPECT_EQ(imagedev_stats(0).writeCalls, 0u);
    f.entryEnd = real;
    f.isDirty = false;
    EXPECT_EQ(FAT_close(&f), 0);
    closeAllSlots();
    EXPECT_NE(mdir("/").find("x        bin        10"), std::string::npos) << mdir("/");
}

} // namespace
