// IOS traffic of sequential FAT_read on sd_partition, counted by the SD slot model, not
// timed: requests and read commands per MiB for aligned and unaligned caller buffers,
// against the floor the design allows. The sector cache moves a file page by page (8
// sectors), each page miss is one multi-block read, and every transfer selects and
// deselects the card: 3 requests per page, 768 per MiB. Prints one line per case for
// bench/README.md and checks the counts against the floor.
#include "cordvol/fat.h"
#include "cordvol/file.h"
#include "mirrok/sdio.h"
#include "tamberl/mount.h"
#include "tests/tamberl/sd_card.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

namespace {

constexpr u32 kFileBytes = 4 * 1048576;
constexpr u32 kPageSectors = 8;

struct BenchCase {
    const char* path;
    const char* name;
    u32 misalign; // bytes off a 32-byte boundary
    u32 chunk;    // bytes per FAT_read
};

const BenchCase kCases[] = {
    {"/A.BIN", "64 KiB reads, aligned buffer", 0, 65536},
    {"/B.BIN", "64 KiB reads, unaligned buffer", 1, 65536},
    {"/C.BIN", "1000-byte reads, unaligned buffer", 3, 1000},
    {"/D.BIN", "whole file in one read, aligned buffer", 0, kFileBytes},
    {"/E.BIN", "whole file in one read, unaligned buffer", 5, kFileBytes},
};

TEST(SdReadBench, SequentialFatReadTraffic) {
    const std::string dir = makeScratchDir();
    ASSERT_FALSE(dir.empty());
    const std::string image = dir + "/card.img";
    const CardCase card = {
        "FAT32, 4 KiB clusters, standard capacity", "-F 32 -s 8", 300, false, true, FS_FAT32};
    std::vector<CardFile> files;
    for (const BenchCase& c : kCases)
        files.push_back({c.path, kFileBytes});
    ASSERT_TRUE(makeCard(image, dir, card, files.data(), (u32)files.size()));
    ASSERT_TRUE(insertCard(image, card));
    sd_model_reset_refusals();
    ASSERT_EQ(SD_Mount(), 0);
    const FatPartition& p = sd_partition;
    ASSERT_EQ(p.bytesPerCluster, 4096u);

    std::vector<u8> storage(kFileBytes + 64);
    u8* aligned = (u8*)(((uintptr_t)storage.data() + 31) & ~(uintptr_t)31);
    const double mib = (double)kFileBytes / 1048576;
    for (u32 i = 0; i < sizeof kCases / sizeof kCases[0]; i++) {
        const BenchCase& c = kCases[i];
        SCOPED_TRACE(c.name);
        static FatFile f;
        ASSERT_EQ(FAT_open(&f, &sd_partition, c.path, 0), (intptr_t)&f);
        u8* buf = aligned + c.misalign;
        sd_model_reset_counters();
        u32 total = 0;
        for (int n; (n = FAT_read(&f, (char*)buf + total, c.chunk)) > 0;)
            total += (u32)n;
        const SdCounters n = sd_model_counters();
        const u32 requests = sd_model_request_total();
        ASSERT_EQ(total, kFileBytes);
        ASSERT_EQ(FAT_close(&f), 0);

        // The file mcopy wrote on the fresh volume is one run of clusters, so its data
        // lie on consecutive sectors: the floor is the pages those sectors touch.
        const u32 first = f.firstCluster;
        const u32 clusters = kFileBytes / p.bytesPerCluster;
        for (u32 k = 0; k + 1 < clusters; k++)
            ASSERT_EQ(_FAT_fat_nextCluster(&sd_partition, first + k), first + k + 1);
        const u32 startSector = _FAT_fat_firstSectorOfCluster(&p, first);
        const u32 endSector = startSector + kFileBytes / 512;
        const u32 floorPages = (endSector - 1) / kPageSectors - startSector / kPageSectors + 1;
        // The chain walk reads the table pages that hold the file's entries.
        const u32 tableFirst = p.fatStart + first * 4 / 512;
        const u32 tableLast = p.fatStart + (first + clusters - 1) * 4 / 512;
        const u32 tablePages = tableLast / kPageSectors - tableFirst / kPageSectors + 1;

        printf("sd-bench: %-42s IOS requests/MiB %6.2f  read commands/MiB %6.2f  "
               "floor %6.2f / %6.2f  (of %u: %u data pages, %u table pages at most)\n",
               c.name, requests / mib, n.commands[18] / mib, 3 * floorPages / mib, floorPages / mib,
               n.commands[18], floorPages, tablePages);
        EXPECT_EQ(n.badRequests, 0u);
        // Data pages each read once, table pages at most once, nothing else.
        EXPECT_GE(n.commands[18], floorPages);
        EXPECT_LE(n.commands[18], floorPages + tablePages);
        EXPECT_EQ(requests, 3 * n.commands[18]);
        EXPECT_EQ(n.commands[7], 2 * n.commands[18]);
        EXPECT_EQ(n.blocksRead, kPageSectors * n.commands[18]);
        EXPECT_TRUE(std::vector<u8>(buf, buf + kFileBytes) == cardBytes(kFileBytes, i + 1));
    }
    sd_expect_no_refusals();
    sd_model_eject();
    removeTree(dir);
}

} // namespace
