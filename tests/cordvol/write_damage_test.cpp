// Damaged volumes: an entry naming a cluster the volume does not have, a link out of the
// cluster range, a chain that loops, a directory whose chain loops, and a whole-cluster
// run that fails half-way. Every operation ends with an error and leaves the boot sector,
// the sectors before the volume and (when nothing is to be written) the whole medium
// unchanged; every walk ends.
#include <gtest/gtest.h>

#include "cordvol/dirlist.h"
#include "cordvol/errors.h"
#include "cordvol/fat.h"
#include "cordvol/file.h"
#include "cordvol/paths.h"
#include "cordvol/write.h"
#include "tests/cordvol/fatimage.h"
#include "tests/cordvol/scratch_test.h"
#include "tests/cordvol/writecases.h"
#include "tests/support/test_files.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

enum class Damage {
    FirstCluster, // the entry names a cluster past the last one
    Link,         // the first cluster links past the last one
    Loop,         // the last cluster links back to the first
};
enum class Op { Read, Write, Seek, Append, Grow };

struct Case {
    const char* name;
    const char* options; // mkfs.fat options
    u64 bytes;
    u32 partitionStart; // 0: no partition table
    Damage damage;
    Op op;
    s32 error;        // the error the operation ends with
    bool nothingDone; // the medium must stay exactly as it was
};

// The out-of-range cluster of each type: the largest number below the end codes.
u32 farCluster(u32 bits) {
    return bits == 12 ? 0xFF0 : bits == 16 ? 0xFFF0 : 0x0FFFFFF0;
}

const Case kCases[] = {
    {"fat12_first_read", "-F 12 -s 2 -f 1", 2u << 20, 0, Damage::FirstCluster, Op::Read, FATERR_EIO,
     true},
    {"fat12_first_write", "-F 12 -s 2 -f 1", 2u << 20, 0, Damage::FirstCluster, Op::Write,
     FATERR_EIO, true},
    {"fat16_first_read", "-F 16 -s 1 -f 1", 6u << 20, 0, Damage::FirstCluster, Op::Read, FATERR_EIO,
     true},
    {"fat16_first_write", "-F 16 -s 1 -f 1", 6u << 20, 0, Damage::FirstCluster, Op::Write,
     FATERR_EIO, true},
    {"fat16_first_seek", "-F 16 -s 4 -f 1", 12u << 20, 0, Damage::FirstCluster, Op::Seek,
     FATERR_EIO, true},
    {"fat16_first_append", "-F 16 -s 1 -f 1", 6u << 20, 0, Damage::FirstCluster, Op::Append,
     FATERR_EIO, true},
    {"fat16_first_grow", "-F 16 -s 1 -f 1", 6u << 20, 0, Damage::FirstCluster, Op::Grow, FATERR_EIO,
     true},
    {"fat32_first_read", "-F 32 -s 1 -f 1", 34u << 20, 0, Damage::FirstCluster, Op::Read,
     FATERR_EIO, true},
    {"fat32_first_write", "-F 32 -s 1 -f 1", 34u << 20, 0, Damage::FirstCluster, Op::Write,
     FATERR_EIO, true},
    {"fat32_first_append", "-F 32 -s 1 -f 1", 34u << 20, 0, Damage::FirstCluster, Op::Append,
     FATERR_EIO, true},
    // A partitioned card: the write that reached the partition table.
    {"mbr_fat16_first_write", "-F 16 -s 2", 6u << 20, 63, Damage::FirstCluster, Op::Write,
     FATERR_EIO, true},
    {"mbr_fat16_first_grow", "-F 16 -s 2", 6u << 20, 63, Damage::FirstCluster, Op::Grow, FATERR_EIO,
     true},
    {"mbr_fat32_first_write", "-F 32 -s 1", 40u << 20, 2048, Damage::FirstCluster, Op::Write,
     FATERR_EIO, true},
    // A link out of range: reading and writing stop at it, appending and growing refuse.
    {"fat12_link_read", "-F 12 -s 2 -f 1", 2u << 20, 0, Damage::Link, Op::Read, FATERR_EIO, false},
    {"fat16_link_write", "-F 16 -s 1 -f 1", 6u << 20, 0, Damage::Link, Op::Write, FATERR_EIO,
     false},
    {"fat16_link_seek", "-F 16 -s 1 -f 1", 6u << 20, 0, Damage::Link, Op::Seek, FATERR_EIO, true},
    {"fat32_link_append", "-F 32 -s 1 -f 1", 34u << 20, 0, Damage::Link, Op::Append, FATERR_EIO,
     true},
    {"fat32_link_grow", "-F 32 -s 1 -f 1", 34u << 20, 0, Damage::Link, Op::Grow, FATERR_EIO, true},
    // A looping chain has no end to append at or to grow from.
    {"fat12_loop_append", "-F 12 -s 2 -f 1", 2u << 20, 0, Damage::Loop, Op::Append, FATERR_EIO,
     true},
    {"fat16_loop_append", "-F 16 -s 1 -f 1", 6u << 20, 0, Damage::Loop, Op::Append, FATERR_EIO,
     true},
    {"fat32_loop_append", "-F 32 -s 1 -f 1", 34u << 20, 0, Damage::Loop, Op::Append, FATERR_EIO,
     true},
    {"fat16_loop_grow", "-F 16 -s 1 -f 1", 6u << 20, 0, Damage::Loop, Op::Grow, FATERR_EIO, true},
    {"mbr_fat16_loop_append", "-F 16 -s 2", 6u << 20, 63, Damage::Loop, Op::Append, FATERR_EIO,
     true},
};

class DamageTest : public ScratchImageTest<::testing::TestWithParam<Case>> {
  protected:
    // Formats the volume (behind a partition table when asked) and mounts it.
    FatPartition* format(const Case& c) {
        if (c.partitionStart == 0) {
            if (!mkfsImage(img, c.bytes, c.options))
                return nullptr;
        } else {
            const u64 sectors = c.bytes / 512 - c.partitionStart - 1;
            if (!makeSparseFile(img, c.bytes))
                return nullptr;
            const std::string table = "label: dos\nstart=" + std::to_string(c.partitionStart) +
                                      ", size=" + std::to_string(sectors) + ", type=c\n";
            if (!sh("printf " + shQuote(table) + " | sfdisk -q " + shQuote(img)) ||
                !sh("mkfs.fat --invariant " + std::string(c.options) + " --offset " +
                    std::to_string(c.partitionStart) + " " + shQuote(img) + " " +
                    std::to_string(sectors / 2)))
                return nullptr;
        }
        return mountImage(0, img);
    }
};

TEST_P(DamageTest, EndsWithAnErrorAndWritesNothingOutsideTheVolume) {
    const Case& c = GetParam();
    FatPartition* p = format(c);
    ASSERT_NE(p, nullptr);
    const u32 bpc = p->bytesPerCluster;
    const u32 bps = p->bytesPerSector;
    const u32 bits = entryBits(p);
    const u64 fatByte = (u64)p->fatStart * bps;
    // Three clusters of file.
    const u32 size = 3 * bpc - 100;
    static FatFile f;
    ASSERT_EQ(FAT_open(&f, p, "/victim.bin", FAT_O_WRONLY | FAT_O_CREAT), (intptr_t)&f);
    const std::vector<u8> bytes = seededBytes(size, 1);
    ASSERT_EQ(FAT_write(&f, (const char*)bytes.data(), size), (int)size);
    const u32 first = f.firstCluster;
    const DirEntryPosition slot = f.entryEnd;
    ASSERT_EQ(FAT_close(&f), 0);
    const u64 slotByte = (u64)_FAT_directory_positionSector(p, &slot) * bps + (u64)slot.offset * 32;
    const u32 protectedBytes = p->fatStart * bps; // the boot sector and all before it
    FAT_partition_destructor(p);
    imagedev_close(0);

    switch (c.damage) {
    case Damage::FirstCluster:
        ASSERT_TRUE(writeLe(img, slotByte + 26, 2, farCluster(bits) & 0xFFFF));
        ASSERT_TRUE(writeLe(img, slotByte + 20, 2, bits == 32 ? farCluster(bits) >> 16 : 0));
        break;
    case Damage::Link:
        ASSERT_TRUE(setRawEntry(img, fatByte, bits, first, farCluster(bits)));
        break;
    case Damage::Loop: {
        u32 last = first;
        while (rawEntry(img, fatByte, bits, last) == last + 1)
            last++;
        ASSERT_EQ(last, first + 2);
        ASSERT_TRUE(setRawEntry(img, fatByte, bits, last, first));
        break;
    }
    }
    const std::vector<u8> before = read_whole_file(img);
    ASSERT_FALSE(before.empty());

    p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    setError(0);
    std::vector<u8> got(4 * bpc, 0xCC);
    const int appendFlags = FAT_O_RDWR | FAT_O_APPEND;
    const int flags = c.op == Op::Append ? appendFlags
                      : c.op == Op::Read ? FAT_O_RDONLY
                                         : FAT_O_RDWR;
    const intptr_t h = FAT_open(&f, p, "/victim.bin", flags);
    s32 error = h == -1 ? lastError() : 0;
    if (h != -1) {
        const std::vector<u8> data = seededBytes(64, 2);
        u32 at;
        switch (c.op) {
        case Op::Read:
            // Past the first sector, where the bad cluster's reckoning landed in sector 0.
            if (FAT_seek(&f, (int)bps, SEEK_SET) != (int)bps) {
                error = lastError();
                break;
            }
            {
                const int n = FAT_read(&f, (char*)got.data(), got.size());
                EXPECT_LE(n, (int)(bpc - bps));
                if (n > 0) {
                    EXPECT_TRUE(std::equal(got.begin(), got.begin() + n, bytes.begin() + bps));
                }
                error = lastError();
            }
            break;
        case Op::Write:
            // Into the partition table when sector 0 was reckoned from a bad cluster (958
            // of a 1 KiB cluster), or across the end of the first cluster.
            at = c.damage == Damage::Link ? bpc - 32 : 958 % bpc;
            if (FAT_seek(&f, (int)at, SEEK_SET) != (int)at) {
                error = lastError();
                break;
            }
            EXPECT_LT(FAT_write(&f, (const char*)data.data(), data.size()), (int)data.size());
            error = lastError();
            break;
        case Op::Seek:
            EXPECT_EQ(FAT_seek(&f, (int)(2 * bpc + 1), SEEK_SET), -1);
            error = lastError();
            break;
        case Op::Append:
            EXPECT_LE(FAT_write(&f, (const char*)data.data(), data.size()), 0);
            error = lastError();
            break;
        case Op::Grow:
            EXPECT_EQ(FAT_ftruncate(&f, (int)(size + 3 * bpc)), -1);
            error = lastError();
            break;
        }
        FAT_close(&f);
    }
    EXPECT_EQ(error, c.error);
    FAT_partition_destructor(p);
    imagedev_close(0);

    const std::vector<u8> after = read_whole_file(img);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + protectedBytes, after.begin()))
        << "the boot sector or a sector before the volume changed";
    if (c.nothingDone) {
        EXPECT_TRUE(before == after) << "the medium changed";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DamageTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

} // namespace

namespace {

class LoopingDirectoryTest : public ScratchImageTest<::testing::TestWithParam<Volume>> {};

// A directory whose one cluster holds no end marker and links back to itself: the listing
// and the emptiness test of unlink go round it until their slot budget is spent.
TEST_P(LoopingDirectoryTest, ListingAndUnlinkEndWithAnError) {
    ASSERT_TRUE(mkfsImage(img, GetParam().bytes, GetParam().options));
    FatPartition* p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    const u32 slotsPerCluster = p->bytesPerCluster / 32;
    ASSERT_EQ(FAT_mkdir(p, "/d"), 0);
    ASSERT_EQ(FAT_mkdir(p, "/full"), 0);
    // "." and "..", then one short-named file per slot; the last one makes the directory
    // grow for its end marker.
    static FatFile f;
    for (u32 i = 0; i + 2 < slotsPerCluster; i++) {
        for (const char* dir : {"/d/", "/full/"}) {
            const std::string path = dir + std::to_string(i);
            ASSERT_EQ(FAT_open(&f, p, path.c_str(), FAT_O_WRONLY | FAT_O_CREAT), (intptr_t)&f);
            ASSERT_EQ(FAT_close(&f), 0);
        }
    }
    for (u32 i = 0; i + 2 < slotsPerCluster; i++)
        ASSERT_EQ(FAT_unlink(p, ("/d/" + std::to_string(i)).c_str()), 0);
    DirEntry d, full;
    ASSERT_EQ(_FAT_directory_entryFromPath(p, &d, "/d", nullptr), 0);
    ASSERT_EQ(_FAT_directory_entryFromPath(p, &full, "/full", nullptr), 0);
    const u32 dCluster = _FAT_directory_entryGetCluster(p, d.entryData);
    const u32 fullCluster = _FAT_directory_entryGetCluster(p, full.entryData);
    const u64 fatByte = (u64)p->fatStart * p->bytesPerSector;
    const u32 bits = entryBits(p);
    FAT_partition_destructor(p);
    imagedev_close(0);
    ASSERT_TRUE(setRawEntry(img, fatByte, bits, dCluster, dCluster));
    ASSERT_TRUE(setRawEntry(img, fatByte, bits, fullCluster, fullCluster));

    p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    static FatDirIter it;
    static char name[DIR_NAME_MAX];
    ASSERT_EQ(FAT_diropen(&it, p, "/full"), &it);
    u32 reported = 0;
    setError(0);
    // Far more than the budget allows: a listing that goes on past it never ends.
    while (reported < 4 * DIR_SLOTS_MAX && FAT_dirnext(&it, name, nullptr) == 0)
        reported++;
    EXPECT_LE(reported, DIR_LIST_SLOTS) << "the listing of a looping directory did not end";
    EXPECT_EQ(lastError(), FATERR_EIO);
    // The end is kept: the next call fails the same way, a reset starts over.
    EXPECT_EQ(FAT_dirnext(&it, name, nullptr), -1);
    EXPECT_EQ(lastError(), FATERR_EIO);
    EXPECT_EQ(FAT_dirreset(&it), 0);
    EXPECT_EQ(FAT_dirnext(&it, name, nullptr), 0);
    EXPECT_STREQ(name, ".");
    FAT_dirclose(&it);

    // Only deleted slots after "." and "..": the walk meets no other entry and no end.
    setError(0);
    EXPECT_EQ(FAT_unlink(p, "/d"), -1);
    EXPECT_EQ(lastError(), FATERR_EIO);
    DirEntry still;
    EXPECT_EQ(_FAT_directory_entryFromPath(p, &still, "/d", nullptr), 0);
    FAT_partition_destructor(p);
    imagedev_close(0);
}

// A looping directory with two free slots at the end of its one cluster: a name that
// needs three finds no room (the third slot would be the directory's first again), and
// one that takes the last two gets no end marker after them (it would land on "."). A
// walk that wraps wipes the directory's first slots and every entry with them.
TEST_P(LoopingDirectoryTest, AddingEntriesNeverWrapsOntoTheFirstSlots) {
    ASSERT_TRUE(mkfsImage(img, GetParam().bytes, GetParam().options));
    FatPartition* p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    const u32 slotsPerCluster = p->bytesPerCluster / 32;
    ASSERT_EQ(FAT_mkdir(p, "/d"), 0);
    static FatFile f;
    const u32 files = slotsPerCluster - 4; // after "." and "..", two slots left
    for (u32 i = 0; i < files; i++) {
        const std::string path = "/d/" + std::to_string(i);
        ASSERT_EQ(FAT_open(&f, p, path.c_str(), FAT_O_WRONLY | FAT_O_CREAT), (intptr_t)&f);
        ASSERT_EQ(FAT_close(&f), 0);
    }
    DirEntry d;
    ASSERT_EQ(_FAT_directory_entryFromPath(p, &d, "/d", nullptr), 0);
    const u32 dCluster = _FAT_directory_entryGetCluster(p, d.entryData);
    const u64 fatByte = (u64)p->fatStart * p->bytesPerSector;
    const u32 bits = entryBits(p);
    FAT_partition_destructor(p);
    imagedev_close(0);
    ASSERT_TRUE(setRawEntry(img, fatByte, bits, dCluster, dCluster));

    p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    auto everyEntryStays = [&] {
        DirEntry e;
        for (const char* dot : {"/d/.", "/d/.."})
            EXPECT_EQ(_FAT_directory_entryFromPath(p, &e, dot, nullptr), 0) << dot;
        for (u32 i = 0; i < files; i++) {
            const std::string path = "/d/" + std::to_string(i);
            EXPECT_EQ(_FAT_directory_entryFromPath(p, &e, path.c_str(), nullptr), 0) << path;
        }
    };
    EXPECT_EQ(FAT_open(&f, p, "/d/a long name.txt", FAT_O_WRONLY | FAT_O_CREAT), -1);
    everyEntryStays();
    ASSERT_EQ(FAT_mkdir(p, "/d/KRVN dir"), 0);
    everyEntryStays();
    MslStat st;
    ASSERT_EQ(FAT_stat(p, "/d/KRVN dir", &st), 0);
    EXPECT_EQ(st.st_mode & 0xF000u, 0x4000u) << "a directory";
    FAT_partition_destructor(p);
    imagedev_close(0);
}

INSTANTIATE_TEST_SUITE_P(EachFatType, LoopingDirectoryTest, ::testing::ValuesIn(kVolumes),
                         [](const ::testing::TestParamInfo<Volume>& info) {
                             return std::string("FAT") + (info.param.options + 3)[0] +
                                    (info.param.options + 3)[1];
                         });

} // namespace

namespace {

class FailedRunTest : public ScratchImageTest<::testing::TestWithParam<Volume>> {};

// A run of whole clusters whose sectors cannot be had: the write counts what it moved
// before the run and gives the clusters it gathered for the run back.
TEST_P(FailedRunTest, GivesTheGatheredClustersBack) {
    ASSERT_TRUE(mkfsImage(img, GetParam().bytes, GetParam().options));
    FatPartition* p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    const u32 bpc = p->bytesPerCluster;
    static FatFile f;
    ASSERT_EQ(FAT_open(&f, p, "/run.bin", FAT_O_RDWR | FAT_O_CREAT), (intptr_t)&f);
    const std::vector<u8> head = seededBytes(100, 3);
    ASSERT_EQ(FAT_write(&f, (const char*)head.data(), head.size()), 100);
    // The run after the rest of the first cluster starts at the next cluster; one of its
    // sectors fails both ways (a cache that loads the page first, or one that writes it
    // straight through).
    const u32 next = f.firstCluster + 1;
    ASSERT_EQ(_FAT_fat_nextCluster(p, next), 0u);
    // Two pages past the first cluster's sector, which the head brought into the cache.
    const u32 bad = _FAT_fat_firstSectorOfCluster(p, f.firstCluster) + 16;
    imagedev_addFault(0, {.op = IMAGEDEV_READ, .firstSector = bad, .sectors = 1});
    imagedev_addFault(0, {.op = IMAGEDEV_WRITE, .firstSector = bad, .sectors = 1});
    const std::vector<u8> body = seededBytes(32 * bpc, 4);
    setError(0);
    const int n = FAT_write(&f, (const char*)body.data(), body.size());
    imagedev_clearFaults(0);
    EXPECT_EQ(n, (int)(bpc - 100));
    EXPECT_EQ(lastError(), FATERR_EIO);
    EXPECT_EQ(f.size, bpc);
    EXPECT_EQ(_FAT_fat_nextCluster(p, f.firstCluster), (u32)CLUSTER_EOF);
    ASSERT_EQ(FAT_close(&f), 0);
    FAT_partition_destructor(p);
    imagedev_close(0);
    EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + shQuote(img));
}

INSTANTIATE_TEST_SUITE_P(EachFatType, FailedRunTest, ::testing::ValuesIn(kVolumes),
                         [](const ::testing::TestParamInfo<Volume>& info) {
                             return std::string("FAT") + (info.param.options + 3)[0] +
                                    (info.param.options + 3)[1];
                         });

} // namespace

namespace {

class ReadErrorTest : public ScratchImageTest<::testing::TestWithParam<Volume>> {
  protected:
    FatPartition* p = nullptr;
    // What each operation answers while a directory sector cannot be read: EIO, never
    // "no such entry" or "no space", and nothing is written.
    void expectEio(const std::string& dir, const std::string& present) {
        struct Op {
            std::string what;
            std::function<int()> call;
        };
        static FatFile f;
        MslStat st;
        const std::vector<Op> ops = {
            {"stat of an entry past the sector",
             [&] { return FAT_stat(p, (dir + "none").c_str(), &st); }},
            {"open", [&] { return (int)FAT_open(&f, p, (dir + "none").c_str(), FAT_O_RDONLY); }},
            {"open O_CREAT",
             [&] {
                 return (int)FAT_open(&f, p, (dir + "new").c_str(), FAT_O_WRONLY | FAT_O_CREAT);
             }},
            {"mkdir", [&] { return FAT_mkdir(p, (dir + "newdir").c_str()); }},
            {"rename into it",
             [&] { return FAT_rename(p, present.c_str(), (dir + "moved").c_str()); }},
            {"unlink", [&] { return FAT_unlink(p, (dir + "none").c_str()); }},
            {"chdir", [&] { return FAT_chdir(p, (dir + "none").c_str()); }},
        };
        for (const Op& op : ops) {
            SCOPED_TRACE(op.what);
            imagedev_resetStats(0);
            setError(0);
            EXPECT_EQ(op.call(), -1);
            EXPECT_EQ(lastError(), FATERR_EIO);
            EXPECT_EQ(imagedev_stats(0).writeCalls, 0u);
        }
    }
};

// A directory whose last cluster cannot be read, and a root directory whose first sector
// cannot: the listing tells the entries before the fault and then fails with EIO, and every
// lookup, creation and move through it fails with EIO and writes nothing.
TEST_P(ReadErrorTest, AnUnreadableDirectorySectorIsEioForEveryOperation) {
    ASSERT_TRUE(mkfsImage(img, GetParam().bytes, GetParam().options));
    p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(FAT_mkdir(p, "/sub"), 0);
    const u32 slotsPerCluster = p->bytesPerCluster / 32;
    const u32 files = slotsPerCluster + 4; // into the directory's second cluster
    static FatFile f;
    std::vector<std::string> names;
    for (u32 i = 0; i < files; i++) {
        char name[16];
        snprintf(name, sizeof name, "F%04u", i);
        names.push_back(name);
        ASSERT_EQ(FAT_open(&f, p, ("/sub/" + names.back()).c_str(), FAT_O_WRONLY | FAT_O_CREAT),
                  (intptr_t)&f);
        ASSERT_EQ(FAT_close(&f), 0);
    }
    ASSERT_EQ(FAT_open(&f, p, "/a.txt", FAT_O_WRONLY | FAT_O_CREAT), (intptr_t)&f);
    ASSERT_EQ(FAT_close(&f), 0);
    DirEntry sub;
    ASSERT_EQ(_FAT_directory_entryFromPath(p, &sub, "/sub", nullptr), 0);
    u32 last = _FAT_directory_entryGetCluster(p, sub.entryData);
    while (_FAT_fat_isDataCluster(p, _FAT_fat_nextCluster(p, last)))
        last = _FAT_fat_nextCluster(p, last);
    const u32 lastSector = _FAT_fat_firstSectorOfCluster(p, last) + p->sectorsPerCluster - 1;
    const u32 rootSector = _FAT_fat_firstSectorOfCluster(p, p->rootDirCluster);
    FAT_partition_destructor(p);
    closeAllSlots();

    // The last cluster of /sub: its page cannot be read.
    p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    imagedev_addFault(0, {.op = IMAGEDEV_READ, .firstSector = lastSector, .sectors = 1});
    static FatDirIter it;
    static char name[DIR_NAME_MAX];
    ASSERT_EQ(FAT_diropen(&it, p, "/sub"), &it);
    std::vector<std::string> listed;
    setError(0);
    while (FAT_dirnext(&it, name, nullptr) == 0)
        if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0)
            listed.push_back(name);
    EXPECT_EQ(lastError(), FATERR_EIO);
    EXPECT_EQ(FAT_dirnext(&it, name, nullptr), -1) << "the failure stays";
    EXPECT_EQ(lastError(), FATERR_EIO);
    FAT_dirclose(&it);
    EXPECT_GE(listed.size(), slotsPerCluster - 2) << "the first cluster is listed";
    EXPECT_LT(listed.size(), names.size());
    EXPECT_TRUE(std::equal(listed.begin(), listed.end(), names.begin()));
    MslStat st;
    EXPECT_EQ(FAT_stat(p, ("/sub/" + names.front()).c_str(), &st), 0) << "found before the fault";
    setError(0);
    EXPECT_EQ(FAT_stat(p, ("/sub/" + names.back()).c_str(), &st), -1);
    EXPECT_EQ(lastError(), FATERR_EIO);
    expectEio("/sub/", "/a.txt");
    FAT_partition_destructor(p);
    closeAllSlots();

    // The root directory's first sector.
    p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    imagedev_addFault(0, {.op = IMAGEDEV_READ, .firstSector = rootSector, .sectors = 1});
    ASSERT_EQ(FAT_diropen(&it, p, "/"), &it);
    setError(0);
    EXPECT_EQ(FAT_dirnext(&it, name, nullptr), -1);
    EXPECT_EQ(lastError(), FATERR_EIO);
    FAT_dirclose(&it);
    expectEio("/", "/sub/F0000");
    FAT_partition_destructor(p);
    closeAllSlots();
    EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + shQuote(img));
}

INSTANTIATE_TEST_SUITE_P(Volumes, ReadErrorTest,
                         ::testing::Values(Volume{"-F 16 -s 8 -f 1", 24u << 20},
                                           Volume{"-F 32 -s 8 -f 1", 300u << 20}));

} // namespace
