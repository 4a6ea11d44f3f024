// Mounting: volumes made by mkfs.fat at every sector size against what fsck.fat reports,
// the cluster-count boundaries of the three types, partition tables made by sfdisk, the
// FS information sector, the device traffic of a mount and of a chain walk, and crafted
// boot sectors that must be refused.
#include <gtest/gtest.h>

#include "cordvol/errors.h"
#include "cordvol/fat.h"
#include "cordvol/file.h"
#include "cordvol/write.h"
#include "imagedev/mount_refusal.h"
#include "tests/cordvol/fatimage.h"
#include "tests/cordvol/scratch_test.h"
#include "tests/cordvol/writecases.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Makes FAT volumes in scratch image files, with mkfs.fat and sfdisk or byte by byte, mounts them
// through an image-device slot and compares the partition record with what fsck.fat reports or the
// image itself holds. Loops over cases close the slots after each mount, because a slot in use
// cannot be opened again and the next case rewrites the image. Device statistics show how much a
// mount or a table walk reads and that refused volumes are not written to. FsInfoTest extends the
// fixture with one FAT32 volume whose information sector the tests damage, reload and rebuild.
class MountTest : public ScratchImageTest<> {
  protected:
    std::string file(const std::string& name) { return dir + "/" + name; }
};

// Labels are stored padded with spaces to 11 bytes: "S8" becomes S8 and nine spaces, while
// "EXACTLY11CH" comes back unchanged.
std::string label11(const std::string& s) {
    return (s + "           ").substr(0, 11);
}

// ---- volumes made by mkfs.fat ----

struct MkfsCase {
    u32 type;
    u32 sectorSize;
    u32 clusterSectors;
    u64 bytes;
    const char* label; // null: mkfs.fat's default
};

// Each case goes from mkfs.fat through mtools and fsck.fat to a mount, so the expected geometry
// comes from tools that share no code with the module.
TEST_F(MountTest, MkfsVolumesMatchFsck) {
    const MkfsCase cases[] = {
        {12, 512, 1, 2u << 20, "SMALL"},      {12, 512, 4, 6u << 20, "EXACTLY11CH"},
        {12, 1024, 2, 4u << 20, nullptr},     {12, 4096, 1, 12u << 20, "BIG SECTORS"},
        {16, 512, 1, 8u << 20, "SIXTEEN"},    {16, 512, 8, 40u << 20, "S8"},
        {16, 2048, 1, 24u << 20, "S2048"},    {16, 4096, 2, 64u << 20, "S4096"},
        {32, 512, 1, 40u << 20, "THIRTYTWO"}, {32, 512, 8, 300u << 20, "C4K"},
        {32, 1024, 1, 80u << 20, "S1024"},    {32, 2048, 1, 160u << 20, "S2048"},
        {32, 4096, 1, 300u << 20, "S4096"},
    };
    // 70000 bytes need 137 clusters of 512 bytes but 18 of 4096, so the chains written differ in
    // length with the cluster size.
    const std::string data = file("data.bin");
    ASSERT_TRUE(makeSparseFile(data, 70000));
    for (const MkfsCase& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "FAT" << c.type << " -S " << c.sectorSize << " -s " << c.clusterSectors);
        const std::string img = file("mkfs.img");
        // The label is put in single quotes because "BIG SECTORS" holds a space and the options go
        // through a shell.
        std::string options = "-F " + std::to_string(c.type) + " -S " +
                              std::to_string(c.sectorSize) + " -s " +
                              std::to_string(c.clusterSectors);
        if (c.label)
            options += std::string(" -n '") + c.label + "'";
        ASSERT_TRUE(mkfsImage(img, c.bytes, options));
        // Some clusters in use, so that the free count is not just "all of them".
        ASSERT_TRUE(sh("mcopy -i '" + img + "' '" + data + "' ::A.BIN"));
        ASSERT_TRUE(sh("mmd -i '" + img + "' ::SUB"));
        ASSERT_TRUE(sh("mcopy -i '" + img + "' '" + data + "' ::SUB/B.BIN"));
        // fsck.fat runs after the files are copied in and before the mount, so its used-cluster
        // count describes the state that is mounted.
        const FsckInfo info = fsckInfo(img);
        ASSERT_TRUE(info.ok);
        ASSERT_EQ(info.bytesPerSector, c.sectorSize);

        // The device has to use the volume's own sector size; a volume with larger sectors than
        // its device is refused.
        ImageDevConfig config;
        config.sectorSize = c.sectorSize;
        FatPartition* p = mountImage(0, img, config);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->fsType, c.type == 12 ? FS_FAT12 : c.type == 16 ? FS_FAT16 : FS_FAT32);
        EXPECT_EQ(std::string(p->label), label11(c.label ? c.label : "NO NAME"));
        EXPECT_EQ(p->bytesPerSector, c.sectorSize);
        EXPECT_EQ(p->sectorsPerCluster, c.clusterSectors);
        EXPECT_EQ(p->bytesPerCluster, info.bytesPerCluster);
        // Clusters are numbered from 2, so the last number is the count plus one: 100 clusters
        // would be 2 to 101.
        EXPECT_EQ(p->lastCluster - 1, info.clusters);
        EXPECT_EQ((u64)p->dataStart * p->bytesPerSector, info.dataStartByte);
        // The 16-bit sector count at 0x13 is zero when the count is held in the 32-bit field at
        // 0x20.
        EXPECT_EQ(p->sectorCount,
                  readLe(img, 0x13, 2) ? readLe(img, 0x13, 2) : readLe(img, 0x20, 4));
        // The size covers the data region alone, without the reserved sectors, the tables and a
        // fixed root directory.
        EXPECT_EQ(p->totalSize, (u64)(p->sectorCount - p->dataStart) * p->bytesPerSector);
        // On FAT32 the root directory is a cluster chain, which mkfs.fat starts at cluster 2.
        // FAT12 and FAT16 have a fixed root region instead, for which the record holds 0.
        EXPECT_EQ(p->rootDirCluster, c.type == 32 ? 2u : 0u);
        EXPECT_EQ(p->cwdCluster, p->rootDirCluster);
        EXPECT_FALSE(p->readOnly);
        // The cache header lies at the very start of the buffer given to the mount, so both have
        // the same address.
        EXPECT_EQ(p->cache, (SectorCache*)cacheBufferOf(0));
        EXPECT_EQ(p->cache->bytesPerSector, c.sectorSize);
        EXPECT_EQ(p->cache->endSector, p->sectorCount);
        const u32 free = info.clusters - info.usedClusters;
        // FAT12 and FAT16 have no information sector to load a count from, so the stored field is
        // compared for FAT32 alone.
        if (c.type == 32) {
            EXPECT_EQ(p->freeClusterCount, free) << "loaded from the FS information sector";
        }
        EXPECT_EQ(_FAT_fat_freeClusterCount(p), free);
        EXPECT_EQ(imagedev_stats(0).writeCalls, 0u) << "mounting a sound volume writes nothing";
        closeAllSlots();
    }
}

TEST_F(MountTest, RecordIsInitialised) {
    const std::string img = file("v.img");
    ASSERT_TRUE(mkfsImage(img, 40u << 20, "-F 32 -s 1"));
    FatPartition* record = partitionOf(0);
    // A non-zero fill makes a field that the mount leaves unset show up as 0xA5 bytes, where fresh
    // zeroed memory would pass unnoticed.
    memset((void*)record, 0xA5, sizeof *record);
    FatPartition* p = mountImage(0, img);
    ASSERT_EQ(p, record);
    EXPECT_EQ(p->lock.queue.head, nullptr);
    EXPECT_EQ(p->lock.queue.tail, nullptr);
    EXPECT_EQ(p->lock.thread, nullptr);
    EXPECT_EQ(p->lock.count, 0);
    EXPECT_EQ(p->openFileCount, 0);
    EXPECT_EQ(p->firstOpenFile, nullptr);
    // 2 is the lowest cluster number that can hold data, so a new mount has ruled out no cluster
    // yet.
    EXPECT_EQ(p->firstFree, 2u);
    EXPECT_EQ(p->fsInfoSector, 1u);
    // The stored label is 11 bytes long; the twelfth ends it as a C string, which the comparisons
    // with std::string need.
    EXPECT_EQ(p->label[11], 0);
    EXPECT_EQ(p->device->typeTag, ImageDevConfig().typeTag);
}

TEST_F(MountTest, ReadOnlyDevice) {
    const std::string img = file("ro.img");
    ASSERT_TRUE(mkfsImage(img, 4u << 20, "-F 16 -s 1"));
    ImageDevConfig config;
    config.readOnly = true;
    // The read-only property belongs to the device, not to the volume: the same image mounts
    // writable with the default configuration.
    FatPartition* p = mountImage(0, img, config);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->readOnly);
}

// ---- cluster-count boundaries ----

TEST_F(MountTest, TypeFollowsTheClusterCountAlone) {
    // mkfs.fat makes no FAT16 volume below 4087 clusters: that one is made with two
    // clusters more, then its sector count is lowered in the boot sector.
    struct Case {
        u32 mkfsType;
        u32 sectors;
        // Sectors, which are also clusters here, added for mkfs.fat and taken away again before
        // the mount.
        u32 extra;
        // What is left after the tables: 4141 - 1 reserved - 2 * 12 table - 32 root sectors =
        // 4084, the largest FAT12 count. One cluster more makes the volume FAT16, and 65525 makes
        // it FAT32.
        u32 clusters;
        u32 fsType;
    } cases[] = {
        {12, 4141, 0, 4084, FS_FAT12},
        {16, 4150, 2, 4085, FS_FAT16},
        {16, 66069, 0, 65524, FS_FAT16},
        {32, 66581, 0, 65525, FS_FAT32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clusters);
        const std::string img = file("boundary.img");
        // -a turns off the alignment of the structures, which would add reserved sectors and move
        // the cluster count off the boundary. One sector per track keeps the sector count from
        // being rounded to a track.
        ASSERT_TRUE(mkfsImage(img, (u64)(c.sectors + c.extra) * 512,
                              "-a -g 1/1 -s 1 -F " + std::to_string(c.mkfsType)));
        if (c.extra) {
            // The boot sector is lowered from 4152 to 4150 sectors, which takes the count from
            // 4087 to 4085 clusters. The file is cut to match, so that image and volume still
            // agree.
            ASSERT_TRUE(writeLe(img, 0x13, 2, c.sectors));
            ASSERT_TRUE(
                sh("truncate -s " + std::to_string((u64)c.sectors * 512) + " '" + img + "'"));
        }
        const FsckInfo info = fsckInfo(img);
        ASSERT_TRUE(info.ok);
        ASSERT_EQ(info.clusters, c.clusters) << "the fixture has the intended count";
        // The type text is not what decides: give each volume a misleading one.
        ASSERT_TRUE(writeBytes(img, c.mkfsType == 32 ? 0x52 : 0x36,
                               {'F', 'A', 'T', c.mkfsType == 12 ? (u8)'3' : (u8)'1',
                                c.mkfsType == 12 ? (u8)'2' : (u8)'2', ' ', ' ', ' '}));
        FatPartition* p = mountImage(0, img);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->fsType, c.fsType);
        EXPECT_EQ(p->lastCluster, c.clusters + 1);
        EXPECT_EQ(_FAT_fat_freeClusterCount(p), info.clusters - info.usedClusters);
        closeAllSlots();
    }
}

// ---- partition tables ----

// Copies a volume made by mkfs.fat into `img` at `sector`.
void placeVolume(const std::string& img, const std::string& volume, u32 sector) {
    // notrunc keeps the rest of the image, with its partition table. sparse skips blocks of zeros
    // instead of writing them, so the target area must still be zero, or old bytes would show
    // through the volume.
    ASSERT_TRUE(sh("dd if='" + volume + "' of='" + img + "' bs=512 seek=" + std::to_string(sector) +
                   " conv=notrunc,sparse"));
}

// One disk layout and the result expected of the search. An expectStart other than 0 and 1 is the
// sector itself, as with 8192; 1 is for logical partitions, whose start is known only after sfdisk
// has run.
struct TableCase {
    const char* what;
    const char* script; // sfdisk input
    u32 fatSector;      // where the FAT volume goes; 0: nowhere, 0xFFFFFFFF: the last one
    u32 expectStart;    // 0: the mount is refused, 1: at fatSector
};

TEST_F(MountTest, PartitionSearch) {
    const std::string volume = file("volume.img");
    ASSERT_TRUE(mkfsImage(volume, 1u << 20, "-F 12 -n FOUND"));
    // Logical partitions `count` of 2048 sectors inside an extended partition of `type`,
    // the last one 4096 sectors for the FAT volume.
    auto logicals = [](const char* type, u32 count) {
        // Partition 1 is the extended one, and logical partitions are numbered from 5. A count of
        // 3 gives img5 and img6 of type 83 and img7 of type 6, so the search has to walk the chain
        // to its last link.
        std::string script = std::string("img1 : start=2048, size=60000, type=") + type + "\n";
        for (u32 i = 0; i < count; i++)
            script += "img" + std::to_string(5 + i) +
                      " : size=" + (i + 1 == count ? "4096, type=6\n" : "2048, type=83\n");
        return script;
    };
    // These strings need names of their own: the cases below keep only their c_str() pointers,
    // which must stay valid through the loop.
    const std::string third = logicals("f", 3), eighth = logicals("f", 8), ninth = logicals("f", 9),
                      chs = logicals("5", 1);
    const TableCase cases[] = {
        {"FAT volume in the second entry, a Linux partition first",
         "start=2048, size=4096, type=83\nstart=8192, size=4096, type=c\n", 8192, 8192},
        {"first entry empty", "img2 : start=4096, size=4096, type=e\n", 4096, 4096},
        {"third logical partition of an extended (0x0F) chain", third.c_str(), 0xFFFFFFFF, 1},
        {"eighth logical partition", eighth.c_str(), 0xFFFFFFFF, 1},
        {"ninth logical partition is past the chain limit", ninth.c_str(), 0xFFFFFFFF, 0},
        {"logical partition of a CHS extended (0x05) partition is not searched", chs.c_str(),
         0xFFFFFFFF, 0},
        {"no FAT volume at all", "start=2048, size=4096, type=83\n", 0, 0},
    };
    for (const TableCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string img = file("img");
        ASSERT_TRUE(makeSparseFile(img, 64u << 20));
        const std::string script = file("table.sfdisk");
        FILE* f = fopen(script.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "label: dos\n%s", c.script);
        fclose(f);
        // sfdisk runs inside the scratch directory on a file called img, so that the names in the
        // script, such as img5, match the image's partitions.
        ASSERT_TRUE(sh("cd '" + dir + "' && sfdisk img < table.sfdisk"));
        u32 fatSector = c.fatSector;
        u32 expectStart = c.expectStart;
        if (fatSector == 0xFFFFFFFF) {
            // The last logical partition, wherever sfdisk put it.
            const std::string out = file("dump.txt");
            ASSERT_TRUE(sh("(cd '" + dir + "' && sfdisk -d img > dump.txt)"));
            FILE* d = fopen(out.c_str(), "r");
            ASSERT_NE(d, nullptr);
            char line[256];
            unsigned long start = 0, lastStart = 0;
            // The dump lists logical partitions after the primary ones, so the last start value
            // found is that of the last logical partition.
            while (fgets(line, sizeof line, d)) {
                const char* at = strstr(line, "start=");
                if (at && sscanf(at, "start= %lu", &start) == 1)
                    lastStart = start;
            }
            fclose(d);
            // 2048 is where the extended partition itself starts; a logical partition must lie
            // beyond it, or the dump was not read as intended.
            ASSERT_GT(lastStart, 2048u);
            fatSector = (u32)lastStart;
        }
        if (expectStart == 1)
            expectStart = fatSector;
        // The volume is also written for layouts that must be refused, such as the ninth logical
        // partition. The refusal then comes from the search and not from a missing volume.
        if (fatSector)
            placeVolume(img, volume, fatSector);
        FatPartition* p = mountImage(0, img);
        if (!expectStart) {
            EXPECT_EQ(p, nullptr);
        } else {
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->fatStart, expectStart + 1) << "one reserved sector";
            EXPECT_EQ(std::string(p->label), label11("FOUND"));
            // Cache sectors are counted from the start of the device, so the partition's start is
            // added to the volume's own sector count.
            EXPECT_EQ(p->cache->endSector, expectStart + p->sectorCount);
            // Cluster 2 is where mkfs.fat put it, counted from the partition start.
            const FsckInfo info = fsckInfo(volume);
            EXPECT_EQ((u64)(p->dataStart - expectStart) * 512, info.dataStartByte);
            EXPECT_EQ(_FAT_fat_freeClusterCount(p), info.clusters - info.usedClusters);
        }
        closeAllSlots();
    }
}

TEST_F(MountTest, GivenStartSectorIsMountedWithoutASearch) {
    const std::string volume = file("volume.img");
    ASSERT_TRUE(mkfsImage(volume, 1u << 20, "-F 12 -n DIRECT"));
    const std::string img = file("img");
    ASSERT_TRUE(makeSparseFile(img, 8u << 20));
    // 3001 = 375 * 8 + 1, a start that does not fall on a cache page boundary.
    placeVolume(img, volume, 3001);
    BlockDevice* dev = imagedev_open(0, img.c_str(), {});
    ASSERT_NE(dev, nullptr);
    FatPartition* p =
        FAT_partition_constructor(dev, partitionOf(0), cacheBufferOf(0), TEST_CACHE_BYTES, 3001);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p->label), label11("DIRECT"));
    // The one read is the boot sector at the given start; sector 0 is not looked at.
    ASSERT_EQ(imagedev_stats(0).readCalls, 1u);
    EXPECT_EQ(imagedev_stats(0).trace[0].sector, 3001u);
    // A start that is no multiple of 8 shares its first page with the sectors before it.
    u8 byte;
    // The smallest possible read through the cache, one byte, still fetches a whole page: sectors
    // 3000 to 3007, the page around 3001.
    ASSERT_EQ(_FAT_cache_readPartialSector(p->cache, &byte, 3001, 0, 1), 0);
    EXPECT_EQ(imagedev_stats(0).trace[1].sector, 3000u);
    EXPECT_EQ(imagedev_stats(0).trace[1].count, 8u);

    // Without a start sector the image's zero sector 0 has no 0x55AA: refused at once.
    closeAllSlots();
    EXPECT_EQ(mountImage(0, img), nullptr);
    // Opening the slot again starts its counters from zero, so this one read is the look at sector
    // 0.
    EXPECT_EQ(imagedev_stats(0).readCalls, 1u);
}

// The cache moves a volume's logical sector per sector number, so the device's sectors
// must be as large: a 1024-byte volume on a 512-byte card would put every sector's second
// half elsewhere (long transfers and page write-backs then disagree, and written bytes read
// back changed). Such a volume is refused; on a device that agrees it mounts and keeps what
// is written, whether it starts the medium or lies in a partition at sector 63.
TEST_F(MountTest, VolumeSectorsLargerThanTheDevicesAreRefused) {
    struct Case {
        u32 volumeSector, deviceSector, start; // start 0: no partition table
        bool mounts;
    };
    const Case cases[] = {
        {1024, 512, 63, false}, {2048, 512, 0, false}, {4096, 1024, 63, false},
        {1024, 1024, 63, true}, {2048, 2048, 0, true}, {512, 512, 63, true},
    };
    const std::string volume = file("volume.img");
    std::vector<u8> data(20000);
    for (u32 i = 0; i < data.size(); i++)
        data[i] = (u8)(i * 7 + 3);
    for (const Case& c : cases) {
        SCOPED_TRACE("volume sectors " + std::to_string(c.volumeSector) + ", device sectors " +
                     std::to_string(c.deviceSector) + ", start " + std::to_string(c.start));
        ASSERT_TRUE(mkfsImage(volume, 4u << 20, "-S " + std::to_string(c.volumeSector)));
        if (c.start == 0) {
            ASSERT_TRUE(sh("cp '" + volume + "' '" + img + "'"));
        } else {
            // One primary FAT16 entry at `start` device sectors, written byte by byte.
            ASSERT_TRUE(makeSparseFile(img, (u64)c.start * c.deviceSector + (4u << 20)));
            ASSERT_TRUE(sh("dd if='" + volume + "' of='" + img +
                           "' bs=" + std::to_string(c.deviceSector) +
                           " seek=" + std::to_string(c.start) + " conv=notrunc,sparse"));
            // The first table entry is at byte 446: its type at +4, first sector at +8 and length
            // at +12. Both numbers are in device sectors, so 4 MiB is 8192 on 512-byte sectors and
            // 4096 on 1024-byte ones.
            ASSERT_TRUE(writeBytes(img, 446 + 4, {0x06}));
            ASSERT_TRUE(writeLe(img, 446 + 8, 4, c.start));
            ASSERT_TRUE(writeLe(img, 446 + 12, 4, (4u << 20) / c.deviceSector));
            ASSERT_TRUE(writeBytes(img, 510, {0x55, 0xAA}));
        }
        ImageDevConfig config;
        config.sectorSize = c.deviceSector;
        FatPartition* p = mountImage(0, img, config);
        if (!c.mounts) {
            EXPECT_EQ(p, nullptr);
            closeAllSlots();
            continue;
        }
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->bytesPerSector, c.volumeSector);
        // Static storage starts zeroed, and a later case may use the record again because
        // FAT_close ended the earlier use; opening a record that is still open fails.
        static FatFile f;
        ASSERT_EQ(FAT_open(&f, p, "/written.bin", FAT_O_RDWR | FAT_O_CREAT), (intptr_t)&f)
            << lastError();
        ASSERT_EQ(FAT_write(&f, (const char*)data.data(), data.size()), (int)data.size());
        // Writing left the position at byte 20000, the end of the file, from where a read would
        // return nothing.
        ASSERT_EQ(FAT_seek(&f, 0, 0), 0);
        std::vector<u8> back(data.size());
        ASSERT_EQ(FAT_read(&f, (char*)back.data(), back.size()), (int)back.size());
        EXPECT_EQ(back, data);
        ASSERT_EQ(FAT_close(&f), 0);
        // The unmount writes back what is still held in memory, so it must come before the slot is
        // closed and before fsck.fat reads the file.
        FAT_partition_destructor(p);
        closeAllSlots();
        // fsck.fat expects the volume at byte 0 of the file, which is so only for an image without
        // a partition table.
        if (c.start == 0) {
            EXPECT_TRUE(fsckClean(img));
        }
    }
}

// A volume must fit where it lies: `mkfs.fat --offset 2048` without a sector count on a
// disk whose first partition is smaller writes a volume over the partitions after it, and a
// truncated image file holds less than its volume says. Such volumes are refused (the
// console's mount sees the table; the tools also the image file's size), the reason names
// both sizes, and nothing is written. A volume that fills its partition or its image to
// the last sector mounts.
TEST_F(MountTest, AVolumeLargerThanItsPartitionOrMediumIsRefused) {
    struct Case {
        const char* what;
        const char* table; // sfdisk input; null: a bare volume
        u32 start;         // the volume's first sector
        u32 volumeSectors; // 0: mkfs.fat's choice, to the end of the file
        u64 fileBytes;     // the image's size once made
        u32 reason;        // MOUNT_OK: it mounts
        // The two sizes reported with a refusal, in sectors; both are 0 where the volume mounts
        // and they are not compared.
        u32 claimed, holds;
        const char* text;
    };
    // In the first case the file has 49152 sectors, so a volume from 2048 to the end claims 47104
    // while its partition holds 16384. In the fourth, 420000 bytes hold 820 whole sectors, and the
    // odd 160 bytes do not count. The text adds sector counts where the sizes in MiB would look
    // alike, as with 16386 against 16384.
    const Case cases[] = {
        {"a volume to the disk's end over a first partition of 8 MiB",
         "start=2048, size=16384, type=6\nstart=18432, type=83\n", 2048, 0, 24u << 20,
         MOUNT_PAST_PARTITION, 47104, 16384,
         "the volume claims 23 MiB but its partition holds 8 MiB"},
        {"a volume two sectors larger than its partition",
         "start=2048, size=16384, type=6\nstart=18432, type=83\n", 2048, 16386, 24u << 20,
         MOUNT_PAST_PARTITION, 16386, 16384,
         "the volume claims 8.0 MiB (16386 sectors) but its partition holds 8 MiB (16384 "
         "sectors)"},
        {"a volume that fills its partition", "start=2048, size=16384, type=6\n", 2048, 16384,
         24u << 20, MOUNT_OK, 0, 0, ""},
        {"a bare volume of 29.4 MiB in a file of 420 KB", nullptr, 0, 60211, 420000,
         MOUNT_PAST_MEDIUM, 60211, 820,
         "the volume claims 29.4 MiB but the image holds 410.0 KiB from its start"},
        {"a bare volume one sector longer than its file", nullptr, 0, 8192, 8191 * 512,
         MOUNT_PAST_MEDIUM, 8192, 8191,
         "the volume claims 4 MiB (8192 sectors) but the image holds 4.0 MiB (8191 sectors) "
         "from its start"},
        {"a bare volume that fills its file", nullptr, 0, 8192, 8192 * 512, MOUNT_OK, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = file("disk.img");
        // Made large enough for the volume, then cut to the file's size.
        const u64 made = std::max<u64>(c.fileBytes, ((u64)c.start + c.volumeSectors) * 512);
        // The 60211-sector volume needs 30828032 bytes while mkfs.fat writes it, although the
        // finished file keeps only 420000.
        ASSERT_TRUE(makeSparseFile(image, made));
        if (c.table) {
            const std::string script = std::string("label: dos\n") + c.table;
            ASSERT_TRUE(
                writeFile(file("table.sfdisk"), std::vector<u8>(script.begin(), script.end())));
            ASSERT_TRUE(sh("sfdisk '" + image + "' < '" + file("table.sfdisk") + "'"));
        }
        // mkfs.fat takes its count in blocks of 1024 bytes, hence the division by two: 16386
        // sectors are 8193 blocks. With no count given it uses the space up to the end of the
        // file.
        const std::string count = c.volumeSectors ? " " + std::to_string(c.volumeSectors / 2) : "";
        ASSERT_TRUE(sh("mkfs.fat --invariant --offset " + std::to_string(c.start) + " '" + image +
                       "'" + count));
        // mkfs.fat rounds a count; the boot sector is given the exact one.
        if (c.volumeSectors) {
            const u64 boot = (u64)c.start * 512;
            // The exact count is patched into the 16-bit field, which works only if mkfs.fat used
            // that field and the number fits. 60211 is odd, so the block count given above stands
            // for 60210 sectors.
            ASSERT_NE(readLe(image, boot + 0x13, 2), 0u) << "a 16-bit sector count";
            ASSERT_LT(c.volumeSectors, 65536u);
            ASSERT_TRUE(writeLe(image, boot + 0x13, 2, c.volumeSectors));
        }
        ASSERT_TRUE(sh("truncate -s " + std::to_string(c.fileBytes) + " '" + image + "'"));
        // Taken after the last change to the fixture and before the device is opened, so a later
        // difference can come only from the mounts.
        const std::vector<u8> before = readBytes(image, 0, (u32)c.fileBytes);

        BlockDevice* dev = imagedev_open(0, image.c_str(), {});
        ASSERT_NE(dev, nullptr);
        // The length of the table entry that starts at the volume's sector. A bare volume has no
        // such entry, and 0 stands for an unknown partition size.
        const u32 entry = c.start ? _FAT_partition_entrySectors(dev, cacheBufferOf(0), c.start) : 0;
        EXPECT_EQ(entry, c.table ? 16384u : 0u);
        MountRefusal why;
        // Unlike the constructor used below, this call is given both limits, the entry's length
        // and the image's sector count, and reports through `why` which one the volume exceeds.
        FatPartition* p =
            _FAT_partition_mount(dev, partitionOf(0), cacheBufferOf(0), TEST_CACHE_BYTES, c.start,
                                 entry, imagedev_sectorCount(0), &why);
        EXPECT_EQ(why.reason, c.reason);
        if (c.reason == MOUNT_OK) {
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->sectorCount, c.volumeSectors);
            FAT_partition_destructor(p);
            closeAllSlots();
            continue;
        }
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(why.claimedSectors, c.claimed);
        EXPECT_EQ(why.holdsSectors, c.holds);
        char text[160];
        EXPECT_TRUE(mountRefusalText(&why, "the image", text, sizeof text));
        EXPECT_EQ(std::string(text), c.text);
        // The console's mount, which knows the table but not the medium's size.
        const bool seesIt = c.reason == MOUNT_PAST_PARTITION;
        // Start sector 0 makes the constructor look at the table itself. It refuses the volume
        // that overruns its partition, but a bare volume longer than its file still mounts here.
        p = FAT_partition_constructor(dev, partitionOf(0), cacheBufferOf(0), TEST_CACHE_BYTES, 0);
        EXPECT_EQ(p == nullptr, seesIt);
        if (p)
            FAT_partition_destructor(p);
        // The count covers both attempts on this open slot, and also the unmount of a volume that
        // did mount, which had no changes to save.
        EXPECT_EQ(imagedev_stats(0).writeCalls, 0u) << "only reading at mount";
        closeAllSlots();
        EXPECT_TRUE(readBytes(image, 0, (u32)c.fileBytes) == before);
    }
}

TEST_F(MountTest, PlainVolumeNeedsNoTableSearch) {
    const std::string img = file("plain.img");
    ASSERT_TRUE(mkfsImage(img, 8u << 20, "-F 16 -s 1"));
    FatPartition* p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    // The volume starts at sector 0, so the first table lies directly after the reserved sectors
    // counted at 0x0E.
    EXPECT_EQ(p->fatStart, readLe(img, 0x0E, 2));
    EXPECT_EQ(imagedev_stats(0).readCalls, 1u) << "FAT16: the boot sector and nothing else";
}

// ---- FS information sector ----

class FsInfoTest : public MountTest {
  protected:
    std::string img;
    FsckInfo info;
    u64 at = 512; // byte of the FS information sector
    void SetUp() override {
        MountTest::SetUp();
        img = file("fsinfo.img");
        ASSERT_TRUE(mkfsImage(img, 40u << 20, "-F 32 -s 1"));
        // 50000 bytes take 98 clusters of 512 bytes, a run of used entries at the low end of the
        // table for the allocation tests to step over.
        const std::string data = file("d.bin");
        ASSERT_TRUE(makeSparseFile(data, 50000));
        ASSERT_TRUE(sh("mcopy -i '" + img + "' '" + data + "' ::D.BIN"));
        info = fsckInfo(img);
        ASSERT_TRUE(info.ok);
        // `at` is fixed at byte 512, which is right only while the boot sector names sector 1 as
        // the information sector.
        ASSERT_EQ(readLe(img, 0x30, 2), 1u);
    }
    // Reads the image file and not the cache, so a changed value shows here only once it has been
    // written to the device.
    u32 diskValue(u32 offset) { return readLe(img, at + offset, 4); }
    // Junk in the bytes a rebuild must clear.
    void scribble() {
        // Bytes 4 to 483 and 496 to 509 are filled. Both signatures, the two counters at 488 and
        // 492 and the final 0x55AA keep their values, so a test decides itself which of those to
        // spoil.
        ASSERT_TRUE(writeBytes(img, at + 4, std::vector<u8>(480, 0x5A)));
        ASSERT_TRUE(writeBytes(img, at + 496, std::vector<u8>(14, 0x5A)));
    }
    void expectRebuilt() {
        const std::vector<u8> s = readBytes(img, at, 512);
        EXPECT_EQ(diskValue(0), 0x41615252u);
        EXPECT_EQ(diskValue(484), 0x61417272u);
        EXPECT_EQ(diskValue(488), info.clusters - info.usedClusters);
        // The count must come from the table, as fsck.fat sees it, whatever number the damaged
        // sector held.
        EXPECT_EQ(diskValue(492), 0u) << "no allocation since the mount";
        EXPECT_EQ(s[510], 0x55);
        EXPECT_EQ(s[511], 0xAA);
        for (u32 i = 4; i < 484; i++)
            ASSERT_EQ(s[i], 0) << "byte " << i;
        for (u32 i = 496; i < 510; i++)
            ASSERT_EQ(s[i], 0) << "byte " << i;
    }
};

TEST_F(FsInfoTest, ValidSectorIsLoadedWithTwoReads) {
    ASSERT_TRUE(writeLe(img, at + 488, 4, 1234));
    ASSERT_TRUE(writeLe(img, at + 492, 4, 77));
    FatPartition* p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->freeClusterCount, 1234u) << "a plausible stored count is taken as it is";
    EXPECT_EQ(p->lastAllocCluster, 77u);
    // Cache pages start at multiples of 8, so fetching sector 1 reads sectors 0 to 7 and the boot
    // sector passes a second time.
    const ImageDevStats& s = imagedev_stats(0);
    ASSERT_EQ(s.readCalls, 2u) << "the boot sector and the FS information page, no table";
    EXPECT_EQ(s.trace[0].sector, 0u);
    EXPECT_EQ(s.trace[0].count, 1u);
    EXPECT_EQ(s.trace[1].sector, 0u);
    EXPECT_EQ(s.trace[1].count, 8u);
    EXPECT_EQ(s.writeCalls, 0u);
}

// The first free cluster at or after `start`, else the first from cluster 2: the rule
// the free-cluster search follows, read here entry by entry.
static u32 firstFreeFrom(FatPartition* p, u32 start) {
    // A table entry of 0 marks a free cluster. With the start at a taken last cluster this loop
    // finds nothing, and the one below goes on from cluster 2.
    for (u32 c = start; c <= p->lastCluster; c++)
        if (_FAT_fat_nextCluster(p, c) == 0)
            return c;
    for (u32 c = 2; c < start; c++)
        if (_FAT_fat_nextCluster(p, c) == 0)
            return c;
    // The same value by which the allocator reports that it found no cluster.
    return 0xFFFFFFFF;
}

// The search starts at the stored hint when it names a data cluster, whether that one is
// taken or free, wrapping to cluster 2 past the end; any other value starts it at 2.
TEST_F(FsInfoTest, FreeClusterSearchStartsAtTheStoredHint) {
    const u32 last = info.clusters + 1;
    const u64 fatByte = (u64)readLe(img, 0x0E, 2) * 512;
    const struct Case {
        const char* what;
        u32 hint;
        u32 start;      // where the rule starts the search
        bool takeStart; // mark the hint's own cluster taken first
    } cases[] = {
        {"no hint", 0, 2, false},
        {"cluster 1", 1, 2, false},
        {"inside the file, taken", 5, 5, false},
        {"a free cluster", 3000, 3000, false},
        {"the last cluster, free", last, last, false},
        {"the last cluster, taken: wraps to 2", last, last, true},
        {"past the last cluster", last + 1, 2, false},
        {"unknown", 0xFFFFFFFF, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The image is edited next, so the mount of the previous case has to be gone; its cache
        // would not notice the change.
        closeAllSlots();
        ASSERT_TRUE(writeLe(img, at + 492, 4, c.hint));
        // The entry is written in each case, as taken or as free, so that the mark from the
        // wrapping case does not carry over into those after it.
        ASSERT_TRUE(setRawEntry(img, fatByte, 32, last, c.takeStart ? 0x0FFFFFFF : 0));
        FatPartition* p = mountImage(0, img);
        ASSERT_NE(p, nullptr);
        // Worked out before the allocation, which takes the cluster and would change the answer.
        const u32 expected = firstFreeFrom(p, c.start);
        ASSERT_NE(expected, 0xFFFFFFFFu);
        if (c.takeStart) {
            EXPECT_LT(expected, last) << "the search came round to the start";
        }
        // A previous cluster of 0 starts a new chain; the second call passes the new cluster, to
        // which the next one is linked.
        EXPECT_EQ(_FAT_fat_linkFreeCluster(p, 0), expected);
        // `expected` is taken by now, so the scan that begins at it finds the next free one after
        // it.
        const u32 following = firstFreeFrom(p, expected);
        EXPECT_EQ(_FAT_fat_linkFreeCluster(p, expected), following)
            << "the next allocation goes on from the last one";
    }
}

// On a volume full up to its stored hint, one allocation reads the table page at the
// hint and none of the pages below it, however many those are.
TEST_F(FsInfoTest, AllocationOnANearlyFullVolumeReadsNoTableBelowTheHint) {
    const u32 last = info.clusters + 1;
    const u64 fatByte = (u64)readLe(img, 0x0E, 2) * 512;
    const u32 sectorsPerFat = readLe(img, 0x24, 4);
    std::vector<u8> table = readBytes(img, fatByte, sectorsPerFat * 512);
    const u32 hint = last - 200; // the used clusters fill more than 90 % of the volume
    // Only free entries are filled, which leaves the chains of the root directory and D.BIN as
    // they were. Clusters above the hint stay free.
    for (u32 c = 2; c <= hint; c++)
        if (tableEntry(table, 32, c) == 0)
            setTableEntry(table, 32, c, 0x0FFFFFFF);
    ASSERT_TRUE(writeBytes(img, fatByte, table));
    // The stored count has to agree with the table just written: 200 clusters remain free.
    ASSERT_TRUE(writeLe(img, at + 488, 4, last - hint));
    ASSERT_TRUE(writeLe(img, at + 492, 4, hint));
    FatPartition* p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    // The mount's own reads, the boot sector and the information page, are left out of the count.
    imagedev_resetStats(0);
    EXPECT_EQ(_FAT_fat_linkFreeCluster(p, 0), hint + 1);
    const ImageDevStats& s = imagedev_stats(0);
    EXPECT_LE(s.readCalls, 2u) << "the page of the hint (and the next one when the free "
                                  "cluster's entry opens it), not the "
                               << (hint * 4 / 512 + 7) / 8 << " pages below";
    // One table sector holds 128 entries of 4 bytes, so a page of eight covers 1024 clusters. A
    // read that ends at or before this sector would have fetched entries below the hint's page.
    const u64 hintSector = (fatByte + hint * 4ull) / 512;
    for (u32 i = 0; i < s.traceCount; i++)
        EXPECT_GT((u64)s.trace[i].sector + s.trace[i].count, hintSector)
            << "read " << i << " lies below the hint's table sector";
    // The unmount stores the cluster just allocated; the next mount goes on from there.
    FAT_partition_destructor(p);
    closeAllSlots();
    EXPECT_EQ(readLe(img, at + 492, 4), hint + 1);
    p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    // hint + 1 was taken before the unmount, so the remounted volume continues with the cluster
    // after it.
    EXPECT_EQ(_FAT_fat_linkFreeCluster(p, 0), hint + 2);
}

TEST_F(FsInfoTest, DamagedSectorIsRebuiltOnAWritableDevice) {
    // One field of the sector is spoiled in each case; the offset is counted from the start of the
    // information sector.
    struct Case {
        const char* what;
        u32 offset;
        u32 value;
    } cases[] = {
        {"stored count 0", 488, 0},
        {"bad lead signature", 0, 0x41615253},
        {"bad structure signature", 484, 0},
        {"count beyond the cluster count", 488, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case left a freshly rebuilt sector. The junk goes in first and the field
        // after it, so the signatures and counters not named by the case are still good.
        scribble();
        ASSERT_TRUE(writeLe(img, at + c.offset, 4, c.value));
        FatPartition* p = mountImage(0, img);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->freeClusterCount, info.clusters - info.usedClusters);
        // Checked while the volume is still mounted: the rebuilt sector reaches the device during
        // the mount and does not wait for the unmount.
        expectRebuilt();
        EXPECT_TRUE(fsckClean(img));
        closeAllSlots();
    }
}

TEST_F(FsInfoTest, DamagedSectorIsLeftAloneOnAReadOnlyDevice) {
    ASSERT_TRUE(writeLe(img, at, 4, 0x12345678));
    // The first eight sectors, which take in the boot sector and the information sector.
    const std::vector<u8> before = readBytes(img, 0, 4096);
    ImageDevConfig config;
    config.readOnly = true;
    FatPartition* p = mountImage(0, img, config);
    ASSERT_NE(p, nullptr);
    // The damaged sector is neither loaded nor rebuilt, so the count keeps the 0 it has without
    // one.
    EXPECT_EQ(p->freeClusterCount, 0u);
    // Called directly as well, because the mount is not the only way to these functions: both must
    // respect the read-only device themselves.
    _FAT_partition_createFSinfo(p);
    _FAT_partition_writeFSinfo(p);
    EXPECT_EQ(imagedev_stats(0).writeCalls, 0u);
    EXPECT_EQ(readBytes(img, 0, 4096), before);
}

TEST_F(FsInfoTest, UnreadableSectorKeepsTheMountCounters) {
    // The device is opened by hand so that the fault can be set between opening and mounting.
    BlockDevice* dev = imagedev_open(0, img.c_str(), {});
    ASSERT_NE(dev, nullptr);
    // Only sector 1 fails. The boot sector is read alone and passes, while the page of sectors 0
    // to 7 covers the faulty one and is refused.
    imagedev_addFault(0, {.op = IMAGEDEV_READ, .firstSector = 1, .sectors = 1});
    FatPartition* p =
        FAT_partition_constructor(dev, partitionOf(0), cacheBufferOf(0), TEST_CACHE_BYTES, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->freeClusterCount, 0u);
    EXPECT_EQ(p->lastAllocCluster, 0u);
    // An unreadable sector is treated differently from a damaged one: it is not rebuilt, and
    // nothing is written.
    EXPECT_EQ(imagedev_stats(0).writeCalls, 0u);
}

TEST_F(FsInfoTest, SavingWritesTheCountersOnlyOverValidSignatures) {
    FatPartition* p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    // Made-up numbers, different from the real ones, prove that the record's own fields are saved
    // and not a fresh count.
    p->freeClusterCount = 4321;
    p->lastAllocCluster = 99;
    _FAT_partition_writeFSinfo(p);
    EXPECT_EQ(diskValue(488), 4321u) << "saved and flushed";
    EXPECT_EQ(diskValue(492), 99u);

    // Spoil the structure signature behind the cache's back, then remount.
    closeAllSlots();
    ASSERT_TRUE(writeLe(img, at + 484, 4, 0));
    ImageDevConfig config;
    config.readOnly = true; // keeps the mount from rebuilding it
    p = mountImage(0, img, config);
    ASSERT_NE(p, nullptr);
    // Differs from the 4321 saved before, so a write that should not happen would show in the
    // file.
    p->freeClusterCount = 1;
    _FAT_partition_writeFSinfo(p);
    EXPECT_EQ(diskValue(488), 4321u);
    EXPECT_EQ(imagedev_stats(0).writeCalls, 0u);
}

TEST_F(FsInfoTest, RebuildOnRequestCountsTheTable) {
    FatPartition* p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    // Allocate two clusters, then rebuild: the count is the table's, the last cluster ours.
    const u32 c = _FAT_fat_linkFreeCluster(p, 0);
    ASSERT_NE(c, 0xFFFFFFFFu);
    // Passing c links the second cluster behind the first, which makes a chain of two and takes
    // two clusters from the free count.
    ASSERT_NE(_FAT_fat_linkFreeCluster(p, c), 0xFFFFFFFFu);
    scribble();
    _FAT_partition_createFSinfo(p);
    EXPECT_EQ(p->freeClusterCount, info.clusters - info.usedClusters - 2);
    EXPECT_EQ(diskValue(488), info.clusters - info.usedClusters - 2);
    // The two allocations lie side by side, so the last one is c + 1.
    EXPECT_EQ(diskValue(492), c + 1);
    EXPECT_EQ(diskValue(0), 0x41615252u);
    EXPECT_EQ(diskValue(484), 0x61417272u);
    EXPECT_EQ(readBytes(img, at + 100, 1)[0], 0) << "the sector is cleared first";
}

TEST_F(FsInfoTest, PointerOutsideTheReservedRegionIsIgnored) {
    const u32 reserved = readLe(img, 0x0E, 2);
    // Sector numbers below `reserved` are the reserved region, so this value points just past it.
    // A rebuild that trusted it would clear table entries.
    ASSERT_TRUE(writeLe(img, 0x30, 2, reserved)); // the first table sector
    const std::vector<u8> table = readBytes(img, (u64)reserved * 512, 512);
    FatPartition* p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    // Nothing was loaded through the bad pointer, so the count stays at 0.
    EXPECT_EQ(p->freeClusterCount, 0u);
    _FAT_partition_createFSinfo(p);
    _FAT_partition_writeFSinfo(p);
    // A page changed by mistake might still sit in the cache; the flush brings it to the file,
    // where the comparison would find it.
    ASSERT_EQ(_FAT_cache_flush(p->cache), 0);
    EXPECT_EQ(readBytes(img, (u64)reserved * 512, 512), table) << "the table is not wiped";
    EXPECT_EQ(imagedev_stats(0).writeCalls, 0u);
}

TEST_F(FsInfoTest, ActiveTableCopy) {
    const u32 reserved = readLe(img, 0x0E, 2);
    const u32 spf = readLe(img, 0x24, 4);
    const u64 copy2 = (u64)(reserved + spf) * 512;
    // Entry 500 is free in the first copy and 0x1234 in the second, so its value tells which copy
    // a mount reads.
    ASSERT_TRUE(setRawEntry(img, copy2, 32, 500, 0x1234));
    struct Case {
        // With bit 7 set, the low four bits number the active copy from 0: 0x81 picks the second,
        // while 0x82 and 0x8F ask for copies 2 and 15 of a volume that has two.
        u8 flags;
        bool mounts;
        u32 fatStart;
        u32 entry500;
    } cases[] = {
        {0x00, true, reserved, 0},
        {0x01, true, reserved, 0}, // bit 7 clear: the copies are mirrored, copy 0 is read
        {0x81, true, reserved + spf, 0x1234},
        {0x80, true, reserved, 0},
        {0x82, false, 0, 0}, // there is no third copy
        {0x8F, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((int)c.flags);
        ASSERT_TRUE(writeBytes(img, 0x28, {c.flags}));
        FatPartition* p = mountImage(0, img);
        if (!c.mounts) {
            EXPECT_EQ(p, nullptr);
        } else {
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->fatStart, c.fatStart);
            // The root region follows both copies. Counting two tables on from the active copy
            // would place it one table too far with 0x81.
            EXPECT_EQ(p->rootDirStart, reserved + 2 * spf) << "the root region stays";
            EXPECT_EQ(_FAT_fat_nextCluster(p, 500), c.entry500);
            // Mirrored copies both take a new entry; a single active copy alone takes it.
            const bool mirrored = (c.flags & 0x80) == 0;
            const u64 other = c.fatStart == reserved ? copy2 : (u64)reserved * 512;
            const std::vector<u8> otherBefore = readBytes(img, other, 512);
            const u32 c2 = _FAT_fat_linkFreeCluster(p, 0);
            ASSERT_NE(c2, 0xFFFFFFFFu);
            // A table sector holds 128 entries of 4 bytes, so the 512 bytes compared for the other
            // copy include this one.
            ASSERT_LT(c2, 128u); // within the first table sector
            // The new entry is in the cache until this point, and the checks below read the image
            // file.
            ASSERT_EQ(_FAT_cache_flush(p->cache), 0);
            EXPECT_EQ(rawEntry(img, (u64)c.fatStart * 512, 32, c2), 0x0FFFFFFFu);
            if (mirrored)
                EXPECT_EQ(rawEntry(img, other, 32, c2), 0x0FFFFFFFu);
            else
                EXPECT_EQ(readBytes(img, other, 512), otherBefore) << "the other copy stays";
            // Entry 500 is in table sector 3 (500 / 128). The allocation changed sector 0, and
            // mirroring it must not carry other sectors of the first copy over the second.
            EXPECT_EQ(rawEntry(img, copy2, 32, 500), 0x1234u);
        }
        closeAllSlots();
    }
}

// ---- device traffic of a chain walk ----

TEST_F(MountTest, ContiguousChainWalkReadsOnePagePerEightTableSectors) {
    struct Case {
        const char* options;
        u64 bytes;
        u32 bits;
    } cases[] = {
        {"-F 12 -s 1", 2u << 20, 12},
        {"-F 16 -s 1", 16u << 20, 16},
        {"-F 32 -s 1", 40u << 20, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const std::string img = file("walk.img");
        ASSERT_TRUE(mkfsImage(img, c.bytes, c.options));
        const u32 reserved = readLe(img, 0x0E, 2);
        const u64 fatByte = (u64)reserved * 512;
        // FAT12 and FAT16 keep the table size in the 16-bit field at 0x16; on FAT32 that is 0 and
        // the size is at 0x24.
        const u32 spf = readLe(img, 0x16, 2) ? readLe(img, 0x16, 2) : readLe(img, 0x24, 4);
        std::vector<u8> table = readBytes(img, fatByte, spf * 512);
        // The longest contiguous chain the volume has room for, from cluster 3.
        FatPartition* p = mountImage(0, img);
        ASSERT_NE(p, nullptr);
        // The first mount serves just to learn the last cluster number. It is closed again before
        // the table is rewritten under it.
        const u32 first = 3, last = p->lastCluster;
        closeAllSlots();
        // Each cluster points to the next, and the last carries the end mark.
        for (u32 n = first; n <= last; n++)
            setTableEntry(table, c.bits, n, n == last ? 0x0FFFFFFF : n + 1);
        ASSERT_TRUE(writeBytes(img, fatByte, table));

        p = mountImage(0, img);
        ASSERT_NE(p, nullptr);
        imagedev_resetStats(0);
        u32 length = 1;
        // The end is compared with 0x0FFFFFFF for the three table widths alike, so
        // _FAT_fat_nextCluster has to return that value for the shorter FAT12 and FAT16 marks too.
        for (u32 n = first; (n = _FAT_fat_nextCluster(p, n)) != 0x0FFFFFFF; length++)
            ASSERT_EQ(n, first + length);
        EXPECT_EQ(length, last - first + 1);
        const u32 firstSector = reserved + (u32)(first * c.bits / 8 / 512);
        // The + 1 takes in the second byte of the last entry, because a 12-bit entry can begin in
        // one sector and end in the next.
        const u32 lastSector = reserved + (u32)(((u64)last * c.bits / 8 + 1) / 512);
        // Pages are aligned to the device, not to the table: sectors 1 to 12 touch 12 / 8 - 1 / 8
        // + 1 = 2 pages.
        const u32 pages = lastSector / 8 - firstSector / 8 + 1;
        EXPECT_EQ(imagedev_stats(0).readCalls, pages)
            << "table sectors " << firstSector << ".." << lastSector;
        for (u32 i = 0; i < imagedev_stats(0).traceCount; i++)
            EXPECT_EQ(imagedev_stats(0).trace[i].count, 8u);
        EXPECT_EQ(_FAT_fat_lastCluster(p, first), last);
        closeAllSlots();
    }
}

// ---- crafted boot sectors ----

struct Bpb {
    // The defaults are a sound FAT16 volume: 1 reserved, 40 table and 32 root sectors leave 19927,
    // which is 4981 clusters of 4. Their entries with the two reserved ones take 9966 bytes and
    // fit in 20 table sectors.
    u32 bps = 512, spc = 4, reserved = 1, fats = 2, rootEntries = 512;
    u32 total16 = 20000, total32 = 0, spf16 = 20, spf32 = 0;
    bool fat32 = false;
    u32 extFlags = 0, rootCluster = 0, fsInfo = 0;
    const char* label = "CRAFTED    ";
    // The label is copied by length and not up to a NUL, so a test can place a zero byte inside
    // it.
    u32 labelLength = 11;
    // Switched off, these leave the bytes of the 0x55AA mark or of the type text at zero.
    bool signature = true, fatText = true;
};

std::vector<u8> bootSector(const Bpb& b) {
    std::vector<u8> s(512, 0);
    // Stores the low `width` bytes of v, lowest first: 512 at 0x0B becomes 00 02. Higher bytes are
    // dropped.
    auto put = [&](u32 at, u32 width, u32 v) {
        for (u32 i = 0; i < width; i++)
            s[at + i] = (u8)(v >> (8 * i));
    };
    s[0] = 0xEB;
    s[1] = 0x3C;
    s[2] = 0x90;
    memcpy(&s[3], "KORVTEST", 8);
    put(0x0B, 2, b.bps);
    put(0x0D, 1, b.spc);
    put(0x0E, 2, b.reserved);
    put(0x10, 1, b.fats);
    put(0x11, 2, b.rootEntries);
    put(0x13, 2, b.total16);
    put(0x15, 1, 0xF8);
    put(0x16, 2, b.spf16);
    put(0x20, 4, b.total32);
    // Also written for the FAT16 layout, where two cases give the table size in the 32-bit field.
    if (b.spf32)
        put(0x24, 4, b.spf32);
    if (b.fat32) {
        put(0x28, 2, b.extFlags);
        put(0x2C, 4, b.rootCluster);
        put(0x30, 2, b.fsInfo);
        put(0x42, 1, 0x29);
        memcpy(&s[0x47], b.label, b.labelLength);
        if (b.fatText)
            memcpy(&s[0x52], "FAT32   ", 8);
    } else {
        // Byte 0x26 belongs to the 32-bit table size at 0x24 to 0x27 when that is in use, so the
        // mark is left out then; it would change the size.
        if (!b.spf32)
            put(0x26, 1, 0x29);
        memcpy(&s[0x2B], b.label, b.labelLength);
        if (b.fatText)
            memcpy(&s[0x36], "FAT16   ", 8);
    }
    if (b.signature) {
        s[510] = 0x55;
        s[511] = 0xAA;
    }
    return s;
}

// A sound FAT32 volume: 66672 sectors less 32 reserved and 1040 for the tables leave 65600
// one-sector clusters, just above the FAT32 minimum of 65525. They are numbered 2 to 65601 and
// need 513 of the 520 table sectors.
Bpb fat32Bpb() {
    Bpb b;
    b.fat32 = true;
    b.spc = 1;
    b.reserved = 32;
    b.rootEntries = 0;
    b.total16 = 0;
    b.total32 = 66672;
    b.spf16 = 0;
    b.spf32 = 520;
    b.rootCluster = 2;
    b.fsInfo = 1;
    return b;
}

TEST_F(MountTest, CraftedBootSectors) {
    struct Case {
        const char* what;
        Bpb bpb;
        bool mounts;
    };
    std::vector<Case> cases;
    // `change` edits a copy of the chosen template, so a refused case differs from a volume that
    // mounts only in the fields it names.
    auto add = [&](const char* what, bool mounts, auto change, bool fat32 = false) {
        Bpb b = fat32 ? fat32Bpb() : Bpb();
        change(b);
        cases.push_back({what, b, mounts});
    };
    add("the sound FAT16 template", true, [](Bpb&) {});
    add(
        "the sound FAT32 template", true, [](Bpb&) {}, true);
    add("0 sectors per cluster", false, [](Bpb& b) { b.spc = 0; });
    add(
        "0 sectors per cluster, FAT32", false, [](Bpb& b) { b.spc = 0; }, true);
    add("bytes per sector 0", false, [](Bpb& b) { b.bps = 0; });
    add("bytes per sector 256", false, [](Bpb& b) { b.bps = 256; });
    add("bytes per sector 8192", false, [](Bpb& b) { b.bps = 8192; });
    add("bytes per sector 1000", false, [](Bpb& b) { b.bps = 1000; });
    add("no 0x55AA", false, [](Bpb& b) { b.signature = false; });
    add("no FAT text", false, [](Bpb& b) { b.fatText = false; });
    add(
        "no FAT text, FAT32", false, [](Bpb& b) { b.fatText = false; }, true);
    // The reserved region alone is longer than the 20000 sectors of the volume.
    add("data start past the end", false, [](Bpb& b) { b.reserved = 30000; });
    // The reserved sector, the tables and the root directory need 73 sectors; a subtraction
    // without a check would wrap to a huge cluster count.
    add("volume smaller than its tables", false, [](Bpb& b) { b.total16 = 50; });
    add("no sectors at all", false, [](Bpb& b) { b.total16 = 0; });
    // One sector holds 256 entries of 16 bits, far fewer than the 4981 clusters need.
    add("table too small for the clusters", false, [](Bpb& b) { b.spf16 = 1; });
    add("table one sector too small", false, [](Bpb& b) {
        b.spf16 = 20;
        b.spc = 1; // 19887 clusters need 78 table sectors
    });
    add("no table copies", false, [](Bpb& b) { b.fats = 0; });
    add("no reserved sector", false, [](Bpb& b) { b.reserved = 0; });
    add("table size 0", false, [](Bpb& b) { b.spf16 = 0; });
    add("table sectors overflow 32 bits", false, [](Bpb& b) {
        b.spf16 = 0;
        // 255 * 0xFFFFFFFF needs 64 bits. Cut to 32 it is 0xFFFFFF01, a different table length
        // altogether.
        b.spf32 = 0xFFFFFFFF;
        b.fats = 255;
    });
    add(
        "root cluster 0", false, [](Bpb& b) { b.rootCluster = 0; }, true);
    // The template's last cluster is 65601, so this is the first number outside it.
    add(
        "root cluster past the volume", false, [](Bpb& b) { b.rootCluster = 65602; }, true);
    // 0x83 selects copy 3 alone, while the template has copies 0 and 1.
    add(
        "active copy that does not exist", false, [](Bpb& b) { b.extFlags = 0x83; }, true);
    add(
        "more clusters than FAT32 can number", false,
        [](Bpb& b) {
            // About 4.01 billion clusters of one sector, while FAT32 cluster numbers have 28 bits
            // and end below 268435456.
            b.total32 = 0xF0000000;
            b.spf32 = 0x00800000;
        },
        true);
    add(
        "FAT32 layout with a FAT16 cluster count", false,
        [](Bpb& b) {
            // 40000 - 32 - 160 = 39808 clusters, below the 65525 at which FAT32 begins, although
            // the fields are laid out for FAT32.
            b.total32 = 40000;
            b.spf32 = 80;
        },
        true);
    add("total sectors in the 32-bit field", true, [](Bpb& b) {
        b.total16 = 0;
        b.total32 = 20000;
    });
    add("table size in the 32-bit field", true, [](Bpb& b) {
        b.spf16 = 0;
        b.spf32 = 20;
    });

    const std::string img = file("crafted.img");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(makeSparseFile(img, 66672ull * 512));
        ASSERT_TRUE(writeBytes(img, 0, bootSector(c.bpb)));
        if (c.bpb.fat32) {
            // A sound FS information sector, so that mounting has nothing to rebuild.
            ASSERT_TRUE(writeLe(img, 512, 4, 0x41615252));
            ASSERT_TRUE(writeLe(img, 512 + 484, 4, 0x61417272));
            // A count of 100 is neither zero nor more than the volume has, so it is accepted
            // without counting the table.
            ASSERT_TRUE(writeLe(img, 512 + 488, 4, 100));
        }
        FatPartition* p = mountImage(0, img);
        EXPECT_EQ(p != nullptr, c.mounts);
        // Holds for mounted and refused volumes alike: looking at a boot sector must not change
        // the medium.
        EXPECT_EQ(imagedev_stats(0).writeCalls, 0u);
        if (p) {
            // Whatever mounts addresses only clusters inside the volume.
            EXPECT_LE((u64)_FAT_fat_firstSectorOfCluster(p, p->lastCluster) + p->sectorsPerCluster,
                      (u64)p->sectorCount);
            EXPECT_EQ(std::string(p->label), "CRAFTED    ");
        }
        closeAllSlots();
    }
}

// A fixed root region whose entries do not fill its last sector (500 entries of 32 bytes
// on 512-byte sectors: 31.25 sectors) still takes that whole sector: the data region
// starts after 32 root sectors, and a file in cluster 2 reads back its own bytes.
TEST_F(MountTest, RootRegionOfAPartSectorIsRoundedUp) {
    Bpb b;
    b.rootEntries = 500;
    // With the template's values the tables start at sector 1, the root region at 1 + 2 * 20 = 41
    // and the data at 73. Rounding down would put the data at 72.
    const u32 bps = b.bps, fatStart = b.reserved, rootStart = fatStart + b.fats * b.spf16;
    const u32 rootSectors = 32, dataStart = rootStart + rootSectors;
    // 3000 bytes fill cluster 2 (2048 bytes) and part of cluster 3. The k / 300 term keeps the
    // pattern from repeating every 256 bytes, so data read from the wrong sector differs.
    std::vector<u8> data(3000);
    for (size_t k = 0; k < data.size(); k++)
        data[k] = (u8)(k * 29 + 7 + k / 300);
    const std::string img = file("root500.img");
    ASSERT_TRUE(makeSparseFile(img, (u64)b.total16 * bps));
    ASSERT_TRUE(writeBytes(img, 0, bootSector(b)));
    // Both table copies: media entries, then the file's chain 2 -> 3 -> end.
    for (u32 copy = 0; copy < b.fats; copy++) {
        const u64 table = (u64)(fatStart + copy * b.spf16) * bps;
        const u32 entries[] = {0xFFF8, 0xFFFF, 3, 0xFFFF};
        for (u32 i = 0; i < 4; i++)
            ASSERT_TRUE(writeLe(img, table + 2 * i, 2, entries[i]));
    }
    // A directory slot built by hand: 11 bytes of name, the archive attribute at 11, the first
    // cluster at 26 and the size at 28. 3000 is 0x0BB8, stored as B8 0B.
    std::vector<u8> slot(32, 0);
    memcpy(slot.data(), "DATA    BIN", 11);
    slot[11] = 0x20;
    slot[26] = 2;
    slot[28] = (u8)data.size();
    slot[29] = (u8)(data.size() >> 8);
    ASSERT_TRUE(writeBytes(img, (u64)rootStart * bps, slot));
    // The last root sector holds bytes of its own, so reading from it shows.
    ASSERT_TRUE(writeBytes(img, (u64)(dataStart - 1) * bps, std::vector<u8>(bps, 0xE5)));
    ASSERT_TRUE(writeBytes(img, (u64)dataStart * bps, data));
    // (No outside oracle here: fsck.fat refuses such a root region, and mtools reads the
    // data region from the last root sector on.)

    FatPartition* p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->rootDirStart, rootStart);
    EXPECT_EQ(p->dataStart, dataStart);
    // (20000 - 73) / 4 + 1 = 4982; the three sectors left over make no cluster.
    EXPECT_EQ(p->lastCluster, (b.total16 - dataStart) / b.spc + 1);
    FatFile f = {};
    ASSERT_NE(FAT_open(&f, p, "data.bin", FAT_O_RDONLY), -1);
    // Ten bytes more than the file holds, so the read has to stop at the file's size and not at
    // the end of the buffer.
    std::vector<char> got(data.size() + 10);
    EXPECT_EQ(FAT_read(&f, got.data(), got.size()), (int)data.size());
    EXPECT_EQ(memcmp(got.data(), data.data(), data.size()), 0);
    EXPECT_EQ(FAT_close(&f), 0);
}

TEST_F(MountTest, LabelStopsAtNul) {
    const std::string img = file("label.img");
    Bpb b;
    // Eleven bytes with a NUL as the third; the letters after it are on the disk too, but must not
    // reach the record.
    b.label = "AB\0CDEFGHIJ";
    ASSERT_TRUE(makeSparseFile(img, 20000ull * 512));
    ASSERT_TRUE(writeBytes(img, 0, bootSector(b)));
    FatPartition* p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p->label), "AB");
    // Checks the rest of the field as well, up to the terminator at index 11: the bytes behind the
    // NUL are cleared, not merely hidden by it.
    for (u32 i = 2; i < 12; i++)
        EXPECT_EQ(p->label[i], 0) << i;
}

TEST_F(MountTest, RefusedArguments) {
    const std::string img = file("args.img");
    ASSERT_TRUE(mkfsImage(img, 4u << 20, "-F 16 -s 1"));
    BlockDevice* dev = imagedev_open(0, img.c_str(), {});
    ASSERT_NE(dev, nullptr);
    u8* buffer = cacheBufferOf(0);
    EXPECT_EQ(FAT_partition_constructor(dev, partitionOf(0), nullptr, TEST_CACHE_BYTES, 0),
              nullptr);
    // One byte less than the 4096 that the largest sector size needs for its boot sector.
    EXPECT_EQ(FAT_partition_constructor(dev, partitionOf(0), buffer, 4095, 0), nullptr);
    EXPECT_EQ(FAT_partition_constructor(dev, nullptr, buffer, TEST_CACHE_BYTES, 0), nullptr);
    EXPECT_EQ(FAT_partition_constructor(nullptr, partitionOf(0), buffer, TEST_CACHE_BYTES, 0),
              nullptr);
    // 4096 bytes take the boot sector but not two cache pages.
    EXPECT_EQ(FAT_partition_constructor(dev, partitionOf(0), buffer, 4096, 0), nullptr);
    // The smallest buffer tried that mounts: the cache header, 32 more bytes, and two pages of
    // 4096 bytes with a CacheEntry for each.
    EXPECT_NE(FAT_partition_constructor(dev, partitionOf(0), buffer,
                                        sizeof(SectorCache) + 32 + 2 * (4096 + sizeof(CacheEntry)),
                                        0),
              nullptr);
    // The same arguments are good on a working device, so what is refused here is the boot sector
    // that cannot be read.
    imagedev_addFault(0, {.op = IMAGEDEV_READ, .firstSector = 0, .sectors = 1});
    EXPECT_EQ(FAT_partition_constructor(dev, partitionOf(0), buffer, TEST_CACHE_BYTES, 0), nullptr);
}

} // namespace
