// IOS traffic of sequential FAT_write on sd_partition, counted by the SD slot model, not
// timed: requests, write and read commands per MiB of new 4 MiB files written from
// aligned and unaligned caller buffers, from the open to the close (which writes the
// table pages and the entry). Prints one line per case for bench/README.md and checks
// the counts: whole clusters from an aligned buffer go to the card in one write command
// per FAT_write, and a write never reads the data sectors it fills.
#include "cordvol/fat.h"
#include "cordvol/errors.h"
#include "cordvol/file.h"
#include "cordvol/write.h"
#include "mirrok/sdio.h"
#include "tamberl/mount.h"
#include "tests/tamberl/sd_card.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

namespace {

constexpr u32 kFileBytes = kBenchFileBytes;

const BenchCase kCases[] = {
    {"/A.BIN", "64 KiB writes, aligned buffer", 0, 65536},
    {"/B.BIN", "64 KiB writes, unaligned buffer", 1, 65536},
    {"/C.BIN", "1000-byte writes, unaligned buffer", 3, 1000},
    {"/D.BIN", "whole file in one write, aligned buffer", 0, kFileBytes},
    {"/E.BIN", "whole file in one write, unaligned buffer", 5, kFileBytes},
};

TEST(SdWriteBench, SequentialFatWriteTraffic) {
    const std::string dir = makeScratchDir();
    const std::string image = dir + "/card.img";
    ASSERT_NO_FATAL_FAILURE(mountBenchCard(dir, nullptr, 0));
    const FatPartition& p = sd_partition;

    std::vector<u8> storage(kFileBytes + 64);
    u8* aligned = (u8*)(((uintptr_t)storage.data() + 31) & ~(uintptr_t)31);
    const double mib = (double)kFileBytes / 1048576;
    for (u32 i = 0; i < sizeof kCases / sizeof kCases[0]; i++) {
        const BenchCase& c = kCases[i];
        SCOPED_TRACE(c.name);
        u8* buf = aligned + c.misalign;
        const std::vector<u8> bytes = cardBytes(kFileBytes, i + 1);
        memcpy(buf, bytes.data(), kFileBytes);
        static FatFile f;
        sd_model_reset_counters();
        ASSERT_EQ(FAT_open(&f, &sd_partition, c.path, FAT_O_WRONLY | FAT_O_CREAT), (intptr_t)&f);
        u32 total = 0;
        while (total < kFileBytes) {
            const u32 n = kFileBytes - total < c.chunk ? kFileBytes - total : c.chunk;
            ASSERT_EQ(FAT_write(&f, (const char*)buf + total, n), (int)n);
            total += n;
        }
        ASSERT_EQ(FAT_close(&f), 0);
        const SdCounters n = sd_model_counters();
        const u32 requests = sd_model_request_total();

        // Every file is one run of clusters on the fresh volume.
        ASSERT_NO_FATAL_FAILURE(expectOneRun(f.firstCluster));
        const u32 clusters = kFileBytes / p.bytesPerCluster;
        printf("sd-bench: %-44s IOS requests/MiB %7.2f  write commands/MiB %6.2f  "
               "read commands/MiB %6.2f  (blocks written %u, read %u)\n",
               c.name, requests / mib, n.commands[SD_CMD_WRITE_MULTIPLE_BLOCK] / mib,
               n.commands[SD_CMD_READ_MULTIPLE_BLOCK] / mib, n.blocksWritten, n.blocksRead);
        EXPECT_EQ(n.badRequests, 0u);
        // Beside the data, the close writes the table pages, the root's page and the FS
        // information sector's page.
        // A new cluster's end mark reaches the card before the link to it: each time the
        // chain's entries cross into the next table sector, the table pages (every copy)
        // are written once more.
        const u32 calls = kFileBytes / (c.chunk < kFileBytes ? c.chunk : kFileBytes);
        const u32 entriesPerSector = p.bytesPerSector / (p.fsType == FS_FAT32 ? 4 : 2);
        const u32 barriers = (clusters / entriesPerSector + 2) * p.fatCopies;
        if (c.chunk % 4096 == 0) {
            const u32 perCall = c.misalign ? c.chunk / 4096 : 1;
            EXPECT_GE(n.commands[SD_CMD_WRITE_MULTIPLE_BLOCK], calls * perCall);
            EXPECT_LE(n.commands[SD_CMD_WRITE_MULTIPLE_BLOCK], calls * perCall + 8 + barriers);
            // Only table, directory and FS information pages are read: 8 blocks each,
            // never the data being written.
            EXPECT_LE(n.blocksRead, 8u * 6);
        }
        EXPECT_EQ(n.blocksWritten >= kFileBytes / 512, true);

        // The bytes on the card, read back outside the counting.
        ASSERT_EQ(FAT_open(&f, &sd_partition, c.path, FAT_O_RDONLY), (intptr_t)&f);
        memset(buf, 0, kFileBytes);
        ASSERT_EQ(FAT_read(&f, (char*)buf, kFileBytes), (int)kFileBytes);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), buf));
        ASSERT_EQ(FAT_close(&f), 0);
    }
    // Given back as Korvane gives it back: the partition, then the card.
    FAT_partition_destructor(&sd_partition);
    EXPECT_TRUE(__io_wiisd.shutdown());
    sd_expect_no_refusals();
    sd_model_eject();
    EXPECT_TRUE(fsckClean(image)) << shOutput("fsck.fat -n " + shQuote(image));
    removeTree(dir);
}

} // namespace
