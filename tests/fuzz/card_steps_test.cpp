// The card target's steps on healthy volumes made by mkfs.fat and filled by mcopy: on a
// card with nothing wrong every step must work, and the volume the steps leave behind
// must pass fsck.fat and list as mtools expects. On a read-only card nothing is written.
#include <gtest/gtest.h>

#include "fuzz/card.h"
#include "fuzz/memdev.h"
#include "tests/cordvol/fatimage.h"
#include "tests/cordvol/scratch_test.h"

namespace {

struct Volume {
    const char* name;
    u32 bytes;
    const char* mkfs;
    u32 fsType;
};

const Volume volumes[] = {
    {"FAT12", 1u << 20, "-F 12 -S 512 -s 1", 1},
    {"FAT12, 4096-byte sectors", 2u << 20, "-F 12 -S 4096 -s 1", 1},
    {"FAT16, 2 sectors per cluster", 8u << 20, "-F 16 -S 512 -s 2", 2},
    {"FAT32", 34u << 20, "-F 32 -S 512 -s 1", 3},
};

class CardSteps : public ScratchImageTest<> {
  protected:
    // README.TXT, rb3/rb3.ini and rb3/A directory with a long name/x.dta, in the volume
    // `at` bytes into the image.
    bool fill(u32 at = 0) {
        const std::string i = "-i " + shQuote(img + "@@" + std::to_string(at)) + " ";
        return sh("printf 'hello from the card\\n' >" + shQuote(dir + "/small.txt")) &&
               sh(MTOOLS_ENV "mcopy " + i + shQuote(dir + "/small.txt") + " ::README.TXT") &&
               sh(MTOOLS_ENV "mmd " + i + "::rb3 '::rb3/A directory with a long name'") &&
               sh(MTOOLS_ENV "mcopy " + i + shQuote(dir + "/small.txt") + " ::rb3/rb3.ini") &&
               sh(MTOOLS_ENV "mcopy " + i + shQuote(dir + "/small.txt") +
                  " '::rb3/A directory with a long name/x.dta'");
    }

    // The medium as the steps left it: every sector through the device's own view.
    bool saveMedium(const std::string& path, u32 bytes) {
        const u32 sectorSize = memdev_sectorSize();
        std::vector<u8> medium(bytes);
        for (u32 s = 0; s < bytes / sectorSize; s++)
            if (!memdev_peek(s, medium.data() + (size_t)s * sectorSize))
                return false;
        return writeFile(path, medium);
    }

    // What every step reports on the filled volume when nothing is wrong with it.
    static void expectEveryStep(const CardReport& r, u32 fsType) {
        EXPECT_EQ(r.broken, nullptr) << r.broken;
        EXPECT_EQ(r.fsType, fsType);
        // The root, rb3 and the long-named directory; "." and ".." are listed too.
        EXPECT_EQ(r.directoriesListed, 3u);
        EXPECT_EQ(r.entriesListed, 2u + 4u + 3u);
        EXPECT_EQ(r.filesRead, 3u);
        EXPECT_EQ(r.filesCreated, 2u);
        EXPECT_EQ(r.writesReadBack, 2u);
        EXPECT_EQ(r.filesIntact, 2u);
        // The moved file, the directory, the long-named file and README.TXT.
        EXPECT_EQ(r.unlinked, 4u);
        EXPECT_EQ(r.stillFoundAfterUnlink, 0u);
        EXPECT_NE(r.allocated, 0u);
        EXPECT_EQ(memdev_stats().failedReads + memdev_stats().failedWrites, 0u);
    }

    // The volume image the steps left behind: fsck-clean, holding what fill() put there
    // less what the steps unlinked.
    static void expectCleanAfterSteps(const std::string& volume) {
        EXPECT_TRUE(fsckClean(volume)) << shOutput("fsck.fat -n " + shQuote(volume));
        EXPECT_EQ(shOutput(MTOOLS_ENV "mdir -b -/ -i " + shQuote(volume) + " ::"),
                  "::/rb3/\n::/rb3/A directory with a long name/\n::/rb3/rb3.ini\n"
                  "::/rb3/A directory with a long name/x.dta\n");
    }
};

TEST_F(CardSteps, HealthyVolumesTakeEveryChangeAndStayClean) {
    for (const Volume& v : volumes) {
        SCOPED_TRACE(v.name);
        ASSERT_TRUE(mkfsImage(img, v.bytes, v.mkfs));
        ASSERT_TRUE(fill());
        const std::vector<u8> image = readBytes(img, 0, v.bytes);
        ASSERT_EQ(image.size(), v.bytes);

        const CardReport r = card_run(image.data(), image.size(), v.bytes);
        ASSERT_TRUE(r.mounted);
        expectEveryStep(r, v.fsType);
        const std::string after = dir + "/after.img";
        ASSERT_TRUE(saveMedium(after, v.bytes));
        expectCleanAfterSteps(after);
    }
}

// A card of 2048-byte sectors with a partition table: bytes 0x0B-0x0C of sector 0 name
// the sector size to the in-memory device, and the table's sector numbers count those
// sectors. Every step works in the FAT16 partition, which stays clean, and the table is
// never written.
TEST_F(CardSteps, PartitionedCardOfLargeSectorsTakesEveryChange) {
    const u32 bytes = 12u << 20, sectorBytes = 2048, start = 16, sectors = 4608;
    const u32 at = start * sectorBytes;
    ASSERT_TRUE(makeSparseFile(img, bytes));
    ASSERT_TRUE(sh("printf 'label: dos\\nstart=" + std::to_string(start) + ", size=" +
                   std::to_string(sectors) + ", type=6\\n' | sfdisk -q " + shQuote(img)));
    ASSERT_TRUE(sh("mkfs.fat -F 16 -S 2048 -s 1 --offset " + std::to_string(start) + " " +
                   shQuote(img) + " " + std::to_string(sectors * sectorBytes / 1024)));
    ASSERT_TRUE(fill(at));
    ASSERT_TRUE(writeLe(img, 0x0B, 2, sectorBytes));
    const std::vector<u8> image = readBytes(img, 0, bytes);
    ASSERT_EQ(image.size(), bytes);

    const CardReport r = card_run(image.data(), image.size(), bytes);
    EXPECT_EQ(memdev_sectorSize(), sectorBytes);
    ASSERT_TRUE(r.mounted);
    expectEveryStep(r, 2);

    const std::string after = dir + "/after.img";
    ASSERT_TRUE(saveMedium(after, bytes));
    EXPECT_EQ(readBytes(after, 0, at), std::vector<u8>(image.begin(), image.begin() + at));
    const std::string volume = dir + "/volume.img";
    const std::vector<u8> medium = readBytes(after, 0, bytes);
    ASSERT_TRUE(writeFile(
        volume, std::vector<u8>(medium.begin() + at, medium.begin() + at + sectors * sectorBytes)));
    expectCleanAfterSteps(volume);
}

TEST_F(CardSteps, ReadOnlyCardIsReadButNeverWritten) {
    const Volume& v = volumes[2];
    ASSERT_TRUE(mkfsImage(img, v.bytes, v.mkfs));
    ASSERT_TRUE(fill());
    const std::vector<u8> image = readBytes(img, 0, v.bytes);
    ASSERT_EQ(image.size(), v.bytes);
    // An odd input size mounts the medium read-only.
    const CardReport r = card_run(image.data(), image.size() - 1, v.bytes);
    ASSERT_TRUE(r.mounted);
    EXPECT_EQ(r.broken, nullptr) << r.broken;
    EXPECT_EQ(r.directoriesListed, 3u);
    EXPECT_EQ(r.filesRead, 3u);
    EXPECT_EQ(r.filesCreated, 0u);
    EXPECT_EQ(r.unlinked, 0u);
    EXPECT_EQ(memdev_stats().writes, 0u);
}

} // namespace
