// Several open records of one file: whatever one record does to the chain, the others go
// on with the same size and chain, so that no sequence leaves clusters cross-linked or
// lost (fsck.fat -n is the judge, mtools reads the bytes back).
#include <gtest/gtest.h>

#include "cordvol/errors.h"
#include "cordvol/file.h"
#include "cordvol/write.h"
#include "tests/cordvol/fatimage.h"
#include "tests/cordvol/mtoolsview.h"
#include "tests/cordvol/scratch_test.h"
#include "tests/cordvol/writecases.h"

#include <string>
#include <vector>

namespace {

class RecordsTest : public ScratchImageTest<::testing::TestWithParam<Volume>> {
  protected:
    FatPartition* p = nullptr;
    void SetUp() override {
        ScratchImageTest::SetUp();
        ASSERT_TRUE(mkfsImage(img, GetParam().bytes, GetParam().options));
        p = mountImage(0, img);
        ASSERT_NE(p, nullptr);
    }
    void write(FatFile* f, const std::vector<u8>& bytes) {
        ASSERT_EQ(FAT_write(f, (const char*)bytes.data(), bytes.size()), (int)bytes.size());
    }
    // Unmounts and judges the volume; `files` are the paths and bytes it must hold.
    void judge(const std::vector<std::pair<std::string, std::vector<u8>>>& files) {
        FAT_partition_destructor(p);
        imagedev_close(0);
        EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + shQuote(img));
        for (const auto& [path, bytes] : files) {
            std::vector<u8> got;
            ASSERT_TRUE(mtoolsRead(img, path, &got)) << path;
            EXPECT_TRUE(got == bytes) << path;
        }
    }
};

// A cuts the file to nothing and closes; a new file takes the freed clusters; B, still
// open on the old file, writes at its start: it must not write into the new file's chain.
TEST_P(RecordsTest, TruncationByOneRecordIsSeenByTheOther) {
    const u32 bpc = p->bytesPerCluster;
    static FatFile a, b, c;
    ASSERT_EQ(FAT_open(&a, p, "/shared.bin", FAT_O_RDWR | FAT_O_CREAT), (intptr_t)&a);
    write(&a, seededBytes(3 * bpc, 1));
    ASSERT_EQ(FAT_close(&a), 0);
    ASSERT_EQ(FAT_open(&a, p, "/shared.bin", FAT_O_RDWR), (intptr_t)&a);
    ASSERT_EQ(FAT_open(&b, p, "/shared.bin", FAT_O_RDWR), (intptr_t)&b);
    ASSERT_EQ(FAT_ftruncate(&a, 0), 0);
    EXPECT_EQ(b.size, 0u);
    EXPECT_EQ(b.firstCluster, 0u);
    ASSERT_EQ(FAT_close(&a), 0);
    const std::vector<u8> other = seededBytes(3 * bpc, 2);
    ASSERT_EQ(FAT_open(&c, p, "/other.bin", FAT_O_RDWR | FAT_O_CREAT), (intptr_t)&c);
    write(&c, other);
    ASSERT_EQ(FAT_close(&c), 0);
    const std::vector<u8> fresh = seededBytes(100, 3);
    write(&b, fresh);
    ASSERT_EQ(FAT_close(&b), 0);
    judge({{"/shared.bin", fresh}, {"/other.bin", other}});
}

// Two records of an empty file both write: the first write gives the file its first
// cluster, the second record writes into the same chain.
TEST_P(RecordsTest, TwoRecordsOfAnEmptyFileShareOneChain) {
    const u32 bpc = p->bytesPerCluster;
    static FatFile a, b;
    ASSERT_EQ(FAT_open(&a, p, "/empty.bin", FAT_O_RDWR | FAT_O_CREAT), (intptr_t)&a);
    ASSERT_EQ(FAT_open(&b, p, "/empty.bin", FAT_O_RDWR), (intptr_t)&b);
    std::vector<u8> bytes = seededBytes(bpc + 10, 4);
    write(&a, bytes);
    EXPECT_EQ(b.firstCluster, a.firstCluster);
    const std::vector<u8> start = seededBytes(20, 5);
    write(&b, start);
    std::copy(start.begin(), start.end(), bytes.begin());
    // B also opens after A grew the file unsynced: it sees A's size, not the entry's 0.
    static FatFile late;
    ASSERT_EQ(FAT_open(&late, p, "/empty.bin", FAT_O_RDWR | FAT_O_APPEND), (intptr_t)&late);
    EXPECT_EQ(late.size, bytes.size());
    const std::vector<u8> tail = seededBytes(2 * bpc, 6);
    write(&late, tail);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    EXPECT_EQ(a.size, bytes.size());
    ASSERT_EQ(FAT_close(&b), 0);
    ASSERT_EQ(FAT_close(&late), 0);
    ASSERT_EQ(FAT_close(&a), 0);
    judge({{"/empty.bin", bytes}});
}

INSTANTIATE_TEST_SUITE_P(EachFatType, RecordsTest, ::testing::ValuesIn(kVolumes),
                         [](const ::testing::TestParamInfo<Volume>& info) {
                             return std::string("FAT") + (info.param.options + 3)[0] +
                                    (info.param.options + 3)[1];
                         });

} // namespace
