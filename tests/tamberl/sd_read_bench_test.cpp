// IOS traffic of sequential FAT_read on sd_partition, counted by the SD slot model, not
// timed: requests and read commands per MiB for aligned and unaligned caller buffers,
// against the floor the design allows. Whole sectors of a read that no cache page holds
// go to the driver in one call per run of consecutive clusters: into an aligned buffer
// that is one read command, into an unaligned one the driver's bounce buffer takes 8
// sectors per command; every call selects and deselects the card. Reads shorter than a
// page still go through the cache's pages of 8 sectors, one command each. Prints one
// line per case for bench/README.md and checks the counts against the floor.
#include "cordvol/fat.h"
#include "cordvol/file.h"
#include "mirrok/sdio.h"
#include "tamberl/mount.h"
#include "tests/tamberl/sd_card.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

namespace {

constexpr u32 kFileBytes = kBenchFileBytes;
constexpr u32 kPageSectors = 8;

const BenchCase kCases[] = {
    {"/A.BIN", "64 KiB reads, aligned buffer", 0, 65536},
    {"/B.BIN", "64 KiB reads, unaligned buffer", 1, 65536},
    {"/C.BIN", "1000-byte reads, unaligned buffer", 3, 1000},
    {"/D.BIN", "whole file in one read, aligned buffer", 0, kFileBytes},
    {"/E.BIN", "whole file in one read, unaligned buffer", 5, kFileBytes},
    {"/F.BIN", "1 MiB reads, aligned buffer", 0, 1u << 20},
};

TEST(SdReadBench, SequentialFatReadTraffic) {
    const std::string dir = makeScratchDir();
    std::vector<CardFile> files;
    for (const BenchCase& c : kCases)
        files.push_back({c.path, kFileBytes});
    ASSERT_NO_FATAL_FAILURE(mountBenchCard(dir, files.data(), (u32)files.size()));
    const FatPartition& p = sd_partition;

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

        // The file mcopy wrote on the fresh volume is one run of clusters.
        const u32 first = f.firstCluster;
        ASSERT_NO_FATAL_FAILURE(expectOneRun(first));
        const u32 clusters = kFileBytes / p.bytesPerCluster;
        const u32 startSector = _FAT_fat_firstSectorOfCluster(&p, first);
        const u32 endSector = startSector + kFileBytes / 512;
        // The chain walk reads the table pages that hold the file's entries.
        const u32 tableFirst = p.fatStart + first * 4 / 512;
        const u32 tableLast = p.fatStart + (first + clusters - 1) * 4 / 512;
        const u32 tablePages = tableLast / kPageSectors - tableFirst / kPageSectors + 1;
        // The floor of data transfers: reads shorter than a page fill the pages the
        // file's sectors touch, one command each; longer ones make one driver call per
        // FAT_read, moved by one command, or by one per 8 sectors through the bounce
        // buffer.
        const bool paged = c.chunk < kPageSectors * 512;
        const u32 calls = paged ? (endSector - 1) / kPageSectors - startSector / kPageSectors + 1
                                : kFileBytes / c.chunk;
        const u32 perCall = paged || c.misalign == 0 ? 1 : c.chunk / (kPageSectors * 512);
        const u32 floorCommands = calls * perCall;
        const u32 floorRequests = floorCommands + 2 * calls;

        printf("sd-bench: %-42s IOS requests/MiB %6.2f  read commands/MiB %6.2f  "
               "floor %6.2f / %6.2f  (of %u: %u data, %u table pages at most)\n",
               c.name, requests / mib, n.commands[SD_CMD_READ_MULTIPLE_BLOCK] / mib,
               floorRequests / mib, floorCommands / mib, n.commands[SD_CMD_READ_MULTIPLE_BLOCK],
               floorCommands, tablePages);
        EXPECT_EQ(n.badRequests, 0u);
        // Data transfers at the floor, table pages at most once each, nothing else.
        EXPECT_GE(n.commands[SD_CMD_READ_MULTIPLE_BLOCK], floorCommands);
        EXPECT_LE(n.commands[SD_CMD_READ_MULTIPLE_BLOCK], floorCommands + tablePages);
        const u32 tableReads = n.commands[SD_CMD_READ_MULTIPLE_BLOCK] - floorCommands;
        EXPECT_EQ(requests, floorRequests + 3 * tableReads);
        EXPECT_EQ(n.commands[SD_CMD_SELECT_CARD], 2 * (calls + tableReads));
        EXPECT_EQ(n.blocksRead,
                  (paged ? kPageSectors * calls : kFileBytes / 512) + kPageSectors * tableReads);
        EXPECT_TRUE(std::vector<u8>(buf, buf + kFileBytes) == cardBytes(kFileBytes, i + 1));
    }
    sd_expect_no_refusals();
    sd_model_eject();
    removeTree(dir);
}

} // namespace
