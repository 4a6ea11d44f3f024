// Traffic of a sequential 1 MiB read through __io_wiisd, counted by the SD slot model:
// IOS requests and read commands per MiB in pages of 8 sectors (the sector cache's page),
// with aligned and unaligned buffers, against the floor of one read command per page.
// Prints one line per case for bench/README.md and checks the counts against the floor.
#include "mirrok/sdio.h"
#include "tests/mirrok/sd_fixture.h"

#include <cstdio>

namespace {

constexpr u32 kMiBSectors = 2048;
constexpr u32 kPage = 8;

struct BenchCase {
    const char* name;
    u32 sectorsPerCall;
    u32 misalign; // bytes off a 32-byte boundary
    u32 requestsPerMiB;
    u32 readCommandsPerMiB;
};

TEST(SdioBench, SequentialMiBTraffic) {
    ScratchDir dir;
    std::string image = dir.file("card.img");
    ASSERT_TRUE(sd_make_image(image, kMiBSectors + 64));
    ASSERT_TRUE(sd_model_register());
    SdCardSwitches sw = sd_switches();
    ASSERT_TRUE(sd_model_insert(image.c_str(), &sw));
    sd_model_reset_refusals();
    ASSERT_TRUE(__io_wiisd.startup());

    const u32 floor = kMiBSectors / kPage; // one multi-block read per cache page
    // Each call selects the card, reads, and deselects it again: 3 requests a call.
    const BenchCase cases[] = {
        {"8-sector pages, aligned buffer", kPage, 0, 3 * floor, floor},
        {"8-sector pages, unaligned buffer", kPage, 4, 3 * floor, floor},
        {"1 MiB in one call, aligned buffer", kMiBSectors, 0, 3, 1},
        {"1 MiB in one call, unaligned buffer", kMiBSectors, 4, 2 + floor, floor},
    };
    static u8 storage[kMiBSectors * SD_SECTOR_SIZE + 64] __attribute__((aligned(32)));
    for (const BenchCase& c : cases) {
        SCOPED_TRACE(c.name);
        u8* buf = storage + c.misalign;
        sd_model_reset_counters();
        for (u32 s = 0; s < kMiBSectors; s += c.sectorsPerCall) {
            ASSERT_TRUE(__io_wiisd.readSectors(s, c.sectorsPerCall, buf));
        }
        SdCounters n = sd_model_counters();
        u32 requests = sd_model_request_total();
        printf("sd-bench: %-38s IOS requests/MiB %5u  read commands/MiB %5u  floor %u\n", c.name,
               requests, n.commands[SD_CMD_READ_MULTIPLE_BLOCK], floor);
        EXPECT_EQ(requests, c.requestsPerMiB);
        EXPECT_EQ(n.commands[SD_CMD_READ_MULTIPLE_BLOCK], c.readCommandsPerMiB);
        EXPECT_EQ(n.blocksRead, kMiBSectors);
    }
    EXPECT_EQ(std::vector<u8>(storage + 4 + 2047 * SD_SECTOR_SIZE,
                              storage + 4 + kMiBSectors * SD_SECTOR_SIZE),
              sd_pattern_sectors(2047, 1));
    __io_wiisd.shutdown();
    sd_expect_no_refusals();
    sd_model_eject();
}

} // namespace
