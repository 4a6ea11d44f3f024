// SD card images for the end-to-end tests: a volume made by mkfs.fat, filled with files
// of pseudo-random bytes by mcopy, and put into the console double's SD slot.
#pragma once
#include "console/sdio.h"
#include "cordvol/fat.h"
#include "tamberl/mount.h"
#include "tests/cordvol/fatimage.h"
#include "tests/mirrok/sd_strict.h"
#include "tests/support/bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// One file put on the card by mcopy: its path on the volume and its size.
struct CardFile {
    const char* path; // from the root, without a device prefix
    u32 size;
};

// A card: how it is formatted and how the slot presents it.
struct CardCase {
    const char* name;
    const char* mkfs; // mkfs.fat options
    u64 mib;          // image size
    bool highCapacity;
    bool iosInitialised;
    u32 fsType;
};

// The bytes of a file on the test cards; differ from file to file by `seed`.
inline std::vector<u8> cardBytes(u32 size, u32 seed) {
    std::vector<u8> v(size);
    fillScattered(v.data(), size, seed * 2654435761u + 7);
    return v;
}

// Makes `image` with mkfs.fat and copies every file onto it with mcopy (the folders of
// the paths with mmd). `source` is a scratch folder for the files' host copies.
inline bool makeCard(const std::string& image, const std::string& source, const CardCase& c,
                     const CardFile* files, u32 count) {
    // The sparse file by truncate(1): cards of several GiB are past a 32-bit off_t, which
    // the console build's C library has.
    if (!sh("truncate -s " + std::to_string(c.mib) + "M " + shQuote(image)) ||
        !sh("mkfs.fat --invariant " + std::string(c.mkfs) + " -n KRVNCARD " + shQuote(image)))
        return false;
    for (u32 i = 0; i < count; i++) {
        const std::string path = files[i].path;
        for (size_t slash = path.find('/', 1); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            // A folder made by an earlier file is already there; mmd then fails.
            sh(MTOOLS_ENV "mmd -D s -i " + shQuote(image) + " " +
               shQuote("::" + path.substr(0, slash)));
        }
        const std::string host = source + "/file" + std::to_string(i);
        if (!writeFile(host, cardBytes(files[i].size, i + 1)) ||
            !sh(MTOOLS_ENV "mcopy -i " + shQuote(image) + " " + shQuote(host) + " " +
                shQuote("::" + path)))
            return false;
    }
    return true;
}

// Puts the image into the slot as the case says, with fresh counters.
inline bool insertCard(const std::string& image, const CardCase& c) {
    if (!sd_model_register())
        return false;
    SdCardSwitches sw;
    if (!sd_model_switches_for_image(image.c_str(), &sw))
        return false;
    sw.highCapacity = c.highCapacity;
    sw.iosInitialised = c.iosInitialised;
    if (!sd_model_insert(image.c_str(), &sw))
        return false;
    sd_model_reset_counters();
    return true;
}

// The files every read case puts on its card: empty, around one sector, around the
// cache's 8-sector page, odd sizes, and files of several MiB, in the root and in folders
// with long names.
inline const CardFile kCardFiles[] = {
    {"/EMPTY.BIN", 0},
    {"/ONE.BIN", 1},
    {"/SECTOR.BIN", 512},
    {"/sector and one.bin", 513},
    {"/PAGE.BIN", 4096},
    {"/songs/odd size.dat", 65537},
    {"/songs/rb3/long file name of three megabytes.mogg", 3 * 1048576 + 321},
    {"/BIG.BIN", 5 * 1048576},
};
inline constexpr u32 kCardFileCount = sizeof kCardFiles / sizeof kCardFiles[0];

// The traffic benchmarks (sd_read_bench_test, sd_write_bench_test): sequential transfers
// of 4 MiB files on a FAT32 card of 4 KiB clusters, standard capacity, that IOS
// initialised. Each case has a file of its own, a caller's buffer some bytes off a 32-byte
// boundary and a size for each FAT_read or FAT_write.
inline constexpr u32 kBenchFileBytes = 4 * 1048576;
struct BenchCase {
    const char* path;
    const char* name;
    u32 misalign; // bytes off a 32-byte boundary
    u32 chunk;    // bytes per call
};
inline const CardCase kBenchCard = {
    "FAT32, 4 KiB clusters, standard capacity", "-F 32 -s 8", 300, false, true, FS_FAT32};

// Makes the benchmark card in `dir` with `files` on it, puts it into the slot and mounts
// it as sd_partition. Call under ASSERT_NO_FATAL_FAILURE.
inline void mountBenchCard(const std::string& dir, const CardFile* files, u32 count) {
    ASSERT_FALSE(dir.empty());
    const std::string image = dir + "/card.img";
    ASSERT_TRUE(makeCard(image, dir, kBenchCard, files, count));
    ASSERT_TRUE(insertCard(image, kBenchCard));
    sd_model_reset_refusals();
    ASSERT_EQ(SD_Mount(), 0);
    ASSERT_EQ(sd_partition.bytesPerCluster, 4096u);
}

// The benchmark file whose chain starts at `first` is one run of clusters, so its data
// lie on consecutive sectors. Call under ASSERT_NO_FATAL_FAILURE.
inline void expectOneRun(u32 first) {
    const u32 clusters = kBenchFileBytes / sd_partition.bytesPerCluster;
    for (u32 k = 0; k + 1 < clusters; k++)
        ASSERT_EQ(_FAT_fat_nextCluster(&sd_partition, first + k), first + k + 1);
}

// A scratch folder with the card image's path. SD_Mount keeps its state for the whole
// process, so ctest runs each test of such a fixture alone (--gtest_filter), and a test
// that finds the process already used skips itself.
class SdCardTest : public ::testing::Test {
  protected:
    std::string dir;
    std::string image;

    void SetUp() override {
        static int testsInProcess = 0;
        if (testsInProcess++ > 0)
            GTEST_SKIP() << "SD_Mount keeps its state for the process; run each test alone";
        sd_model_reset_refusals();
        dir = makeScratchDir();
        ASSERT_FALSE(dir.empty());
        image = dir + "/card.img";
    }
    void TearDown() override {
        if (!dir.empty())
            sd_expect_no_refusals();
        sd_model_eject();
        removeTree(dir);
    }
};
