// The SD driver against the SD slot model: start-up paths over the card kinds and
// faults, the commands and addresses the card sees, transfers in place and through the
// bounce buffer, and the failure paths. Calls go through __io_wiisd, as users make them.
// Every test ends with no request refused by the strict slot. The cards are standard
// capacity unless a test says otherwise; the high-capacity pass (SD_MODEL_HIGH_CAPACITY)
// runs the same tests with block addressing.
// Images above 2 GiB on the 32-bit console build too.
#define _FILE_OFFSET_BITS 64
#include "console/video.h"
#include "mirrok/sdio.h"
#include "tests/mirrok/sd_fixture.h"

#include <unistd.h>

#include <string>
#include <vector>

namespace {

const BlockDevice& sd = __io_wiisd;

// The commands the card saw, e.g. "0 8 55 a41 2": "a" marks an application command.
std::string commandTrace() {
    // The log restarts at every sd_model_reset_counters, so the trace covers only what was sent
    // since then. The comparison is on the whole string, which also fixes the order and the
    // absence of extra commands.
    std::string out;
    for (u32 i = 0; i < sd_model_log_count(); i++) {
        SdLoggedCommand c = sd_model_log(i);
        if (!out.empty()) {
            out += " ";
        }
        out += (c.app ? "a" : "") + std::to_string(c.index);
    }
    return out;
}

// Matches on the index alone and ignores the application flag, so index 6 would find a6 as well.
// The copies stay in sending order, which lets a test read element 0 as the first chunk or the
// select.
std::vector<SdLoggedCommand> commandsOf(u32 index) {
    std::vector<SdLoggedCommand> found;
    for (u32 i = 0; i < sd_model_log_count(); i++) {
        if (sd_model_log(i).index == index) {
            found.push_back(sd_model_log(i));
        }
    }
    return found;
}

// A 32-byte aligned buffer, and one that is deliberately 4 bytes off.
struct Buffers {
    // 24 sectors hold the longest transfer here, 20 sectors, with room left for the 4-byte shift
    // and for the guard byte read just after the data.
    alignas(32) u8 storage[24 * SD_SECTOR_SIZE + 64];
    u8* aligned() { return storage; }
    u8* unaligned() { return storage + 4; }
};

class SdioTest : public ::testing::Test {
  protected:
    ScratchDir dir;
    std::string image;
    // Set by insert and handed to sd_address, so expected arguments follow the card in both the
    // standard and the high-capacity pass.
    bool highCapacity = false; // of the card in the slot
    // The valid sectors are 0 to 63. Each is filled with a pattern derived from its own number, so
    // data from a wrong sector shows up in a comparison.
    static constexpr u32 kSectors = 64;

    void SetUp() override {
        ASSERT_TRUE(sd_model_register());
        // Cleared here because TearDown expects none: refusals left by an earlier test would
        // otherwise be counted against this one.
        sd_model_reset_refusals();
        image = dir.file("card.img");
        ASSERT_TRUE(sd_make_image(image, kSectors));
        insert(sd_switches());
    }
    void TearDown() override {
        // The driver is one global device, so a test that left it started would make the next
        // startup return early. The result is ignored, since many tests have already shut it down.
        // The refusal check comes last so that it covers this shutdown too.
        sd.shutdown();
        sd_model_eject();
        sd_expect_no_refusals();
    }
    void insert(const SdCardSwitches& sw) {
        highCapacity = sw.highCapacity;
        ASSERT_TRUE(sd_model_insert(image.c_str(), &sw));
        // Reset after the insertion, so that the counts, the log and the retraces describe only
        // what the driver does with the new card.
        sd_model_reset_counters();
        console_video_retrace_reset();
    }
    // Clears the counters a second time, after the start-up, so a trace begins with the first
    // transfer. A failed ASSERT in here leaves only this helper, and the calling test goes on.
    void startWith(const SdCardSwitches& sw) {
        insert(sw);
        ASSERT_TRUE(sd.startup());
        sd_model_reset_counters();
    }
};

TEST_F(SdioTest, BlockDeviceRecordIsTheSdCard) {
    EXPECT_EQ(sd.typeTag, 0x57495344u); // "WISD"
    EXPECT_EQ(sd.features, 0x103u);
    // Succeeds although the device has not been started.
    EXPECT_TRUE(sd.clearStatus());
}

// One row of the start-up table. The tweak is a plain function pointer, so the lambdas in the
// table must not capture anything.
struct StartupCase {
    const char* name;
    void (*tweak)(SdCardSwitches*);
    // The expected result of startup, and also whether the device must still be open afterwards.
    bool ok;
    const char* trace; // the SD commands of the start-up
    bool vectorOnly;   // every command in the vector form
    u32 retraces;
    u32 opens;
    u32 closes;
};

// With two busy polls the card answers a41 as busy twice and ready the third time, hence three
// pairs of 55 and a41. From the 7 on, the sequence equals the short path: select, block length,
// bus width, deselect.
const char* const kFullIdentification = "0 8 55 a41 55 a41 55 a41 2 3 7 16 55 a6 7";

// The iosInitialised switch decides the path: with it the driver needs one open and five commands.
// Without it a successful start-up opens the device twice and closes it once, and a failed one
// opens and closes it three times. An open count above the close count by one means the device was
// left open.
const StartupCase kStartupCases[] = {
    {"ios standard capacity", [](SdCardSwitches* s) { s->highCapacity = false; }, true,
     "7 16 55 a6 7", false, 0, 1, 0},
    {"ios high capacity", [](SdCardSwitches* s) { s->highCapacity = true; }, true, "7 16 55 a6 7",
     true, 0, 1, 0},
    {"full standard capacity",
     [](SdCardSwitches* s) {
         s->iosInitialised = false;
         s->highCapacity = false;
     },
     true, kFullIdentification, false, 2, 2, 1},
    {"full high capacity",
     [](SdCardSwitches* s) {
         s->iosInitialised = false;
         s->highCapacity = true;
     },
     true, kFullIdentification, true, 2, 2, 1},
    {"full with slow registers",
     [](SdCardSwitches* s) {
         s->iosInitialised = false;
         s->highCapacity = false;
         // The slow registers add four retraces to the two spent on the busy polls, which makes
         // six. The commands on the card stay the same.
         s->registerDelay = 2;
     },
     true, kFullIdentification, false, 2 + 2 + 2, 2, 1},
    {"no card", [](SdCardSwitches* s) { s->inserted = false; }, false, "", false, 0, 1, 1},
    {"never ready",
     [](SdCardSwitches* s) {
         s->iosInitialised = false;
         // The driver gives up after ten a41 polls. It waits one retrace after each answer that is
         // not ready, so there are ten retraces here against two for a card that is busy twice.
         s->neverReady = true;
     },
     false, "0 8 55 a41 55 a41 55 a41 55 a41 55 a41 55 a41 55 a41 55 a41 55 a41 55 a41", true, 10,
     3, 3},
    {"wrong echo",
     [](SdCardSwitches* s) {
         s->iosInitialised = false;
         // The start-up ends at command 8, before the first a41, so no retrace is spent on
         // polling.
         s->wrongEcho = true;
     },
     false, "0 8", true, 0, 3, 3},
    {"clock never stable",
     [](SdCardSwitches* s) {
         s->iosInitialised = false;
         // Waiting for the clock is bounded too: after 20 retraces in all the start-up fails, and
         // the card has not seen a single command.
         s->registerDelay = SD_NEVER;
     },
     false, "", false, 20, 3, 3},
};

TEST_F(SdioTest, StartupPaths) {
    for (const StartupCase& c : kStartupCases) {
        SCOPED_TRACE(c.name);
        SdCardSwitches sw = sd_switches();
        // Applied to every row before its tweak. It accounts for the two retraces and the repeated
        // a41 in the full start-ups, and the short path never polls, so its rows stay at zero.
        sw.busyPolls = 2;
        c.tweak(&sw);
        insert(sw);
        EXPECT_EQ(sd.startup(), c.ok);
        // A snapshot from before the shutdown at the end of the loop, which would add a close to
        // the successful rows.
        SdCounters n = sd_model_counters();
        EXPECT_EQ(commandTrace(), c.trace);
        if (c.vectorOnly) {
            EXPECT_EQ(n.plainCommands, 0u);
        } else if (c.trace[0] != '\0') {
            // Rows with an empty trace are left out, because with no command sent neither form can
            // have been used.
            EXPECT_GT(n.plainCommands, 0u);
        }
        EXPECT_EQ(n.badRequests, 0u);
        EXPECT_EQ(console_video_retrace_count(), c.retraces);
        EXPECT_EQ(n.opens, c.opens);
        EXPECT_EQ(n.closes, c.closes);
        EXPECT_EQ(sd_model_is_open(), c.ok);
        if (c.ok) {
            // Left deselected, ready for the first transfer.
            EXPECT_EQ(sd_model_card_state(), SD_STATE_STBY);
            EXPECT_EQ(n.requests[4], 1u);
            EXPECT_EQ(n.requests[6], 1u);
        }
        // Closes the device so that the next row begins from the unstarted state. After a failed
        // row it has nothing to do.
        sd.shutdown();
    }
}

TEST_F(SdioTest, FailedIdentificationResetsTheHostController) {
    SdCardSwitches sw = sd_switches();
    sw.iosInitialised = false;
    sw.wrongEcho = true;
    insert(sw);
    EXPECT_FALSE(sd.startup());
    // Writes: reset, 2 enables, 2 power, 3 clock, timeout during identification; then
    // the reset once more.
    EXPECT_EQ(sd_model_counters().requests[1], 10u);
    // The card in the slot was fine apart from its echo: a driver that tries again
    // after the fault is gone starts cleanly.
    sw.wrongEcho = false;
    // No shutdown is needed in between, because a failed startup has already closed the device.
    insert(sw);
    EXPECT_TRUE(sd.startup());
}

struct PullCard {
    u32 operations; // slot operations seen so far
    u32 pullAt;     // the card is gone before this operation
};

void pullCard(void* context) {
    PullCard* p = (PullCard*)context;
    // The hook runs before each slot operation. Comparing for equality after the increment ejects
    // the card once, just before operation pullAt is carried out, and it stays out for the rest of
    // the start-up.
    if (++p->operations == p->pullAt) {
        sd_model_eject();
    }
}

// A card pulled in the middle of the short path: before the select nothing needs
// undoing; after it the card is deselected. Either way the device is closed again.
TEST_F(SdioTest, CardPulledDuringStartup) {
    struct Case {
        const char* name;
        u32 pullAt; // 1 open, 2 reset, 3 status, 4-5 host control, 6 clock, 7 select, ...
        const char* trace;
    };
    // A command sent to the empty slot is still logged, so each trace ends with the failing
    // command, followed by the deselect if the select had worked. With pullAt 10, operations 7 to
    // 9 are 7, 16 and 55, the a6 fails, and the last 7 is the deselect.
    const Case cases[] = {
        {"before the select", 7, "7"},
        {"before the block length", 8, "7 16 7"},
        {"before the bus width", 10, "7 16 55 a6 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the card back that the previous case ejected.
        insert(sd_switches());
        PullCard pull = {0, c.pullAt};
        sd_model_set_hook(pullCard, &pull);
        EXPECT_FALSE(sd.startup());
        // The hook points at a local of this loop pass, so it must be removed before that variable
        // goes out of scope and TearDown sends more requests.
        sd_model_set_hook(nullptr, nullptr);
        EXPECT_EQ(commandTrace(), c.trace);
        EXPECT_FALSE(sd_model_is_open());
        EXPECT_EQ(sd_model_counters().closes, 1u);
    }
}

TEST_F(SdioTest, SecondStartupSendsNothing) {
    ASSERT_TRUE(sd.startup());
    u32 before = sd_model_request_total();
    EXPECT_TRUE(sd.startup());
    // Counts all requests and not just card commands, so even a status query by the second startup
    // would fail the test.
    EXPECT_EQ(sd_model_request_total(), before);
}

TEST_F(SdioTest, ShutdownAndStartupAgain) {
    EXPECT_FALSE(sd.shutdown()); // never started
    EXPECT_EQ(sd_model_request_total(), 0u);
    ASSERT_TRUE(sd.startup());
    EXPECT_TRUE(sd.shutdown());
    EXPECT_FALSE(sd_model_is_open());
    EXPECT_FALSE(sd.shutdown());
    // Makes the open counted below belong to the second start-up alone.
    sd_model_reset_counters();
    ASSERT_TRUE(sd.startup());
    EXPECT_EQ(sd_model_counters().opens, 1u);
    EXPECT_TRUE(sd_model_is_open());
    Buffers b;
    // A successful startup is not enough: the read shows that the driver state was built anew and
    // that data can be moved.
    EXPECT_TRUE(sd.readSectors(3, 1, b.aligned()));
    EXPECT_EQ(std::vector<u8>(b.aligned(), b.aligned() + SD_SECTOR_SIZE), sd_pattern_sectors(3, 1));
}

TEST_F(SdioTest, IsInserted) {
    // False although SetUp has put a card in the slot: without an open device the driver cannot
    // ask for the status.
    EXPECT_FALSE(sd.isInserted()); // device not open yet
    ASSERT_TRUE(sd.startup());
    EXPECT_TRUE(sd.isInserted());
    sd_model_eject();
    EXPECT_FALSE(sd.isInserted());
}

struct AddressCase {
    const char* name;
    bool iosInitialised;
    bool highCapacity;
    u32 expectedArgument; // of the read of sector 5
};

// Both start-up paths are needed because the short one sends no a41, so the driver has to learn
// the capacity in a different way there. Sector 5 is argument 5 on a high-capacity card and byte 5
// * 512 = 2560 on a standard one.
TEST_F(SdioTest, TransferAddressIsSectorOrByteOffset) {
    const AddressCase cases[] = {
        {"ios high capacity", true, true, 5},
        {"ios standard capacity", true, false, 5 * 512},
        {"identified high capacity", false, true, 5},
        {"identified standard capacity", false, false, 5 * 512},
    };
    for (const AddressCase& c : cases) {
        SCOPED_TRACE(c.name);
        SdCardSwitches sw = sd_switches();
        sw.iosInitialised = c.iosInitialised;
        sw.highCapacity = c.highCapacity;
        startWith(sw);
        Buffers b;
        ASSERT_TRUE(sd.readSectors(5, 2, b.aligned()));
        // Select, multiple-block read, deselect. The log shows no separate stop command after the
        // data.
        EXPECT_EQ(commandTrace(), "7 18 7");
        ASSERT_EQ(commandsOf(18).size(), 1u);
        EXPECT_EQ(commandsOf(18)[0].argument, c.expectedArgument);
        // The select carries the card's relative address in the upper 16 bits, so an address of
        // 0x1234 would give 0x12340000. The second 7 uses address 0, which selects no card and so
        // deselects this one.
        EXPECT_EQ(commandsOf(7)[0].argument, (u32)sw.rca << 16);
        EXPECT_EQ(commandsOf(7)[1].argument, 0u);
        EXPECT_EQ(std::vector<u8>(b.aligned(), b.aligned() + 2 * SD_SECTOR_SIZE),
                  sd_pattern_sectors(5, 2));
        // Writes back the first sector of the buffer, so sector 7 of the image must then hold the
        // pattern of sector 5.
        ASSERT_TRUE(sd.writeSectors(7, 1, b.aligned()));
        EXPECT_EQ(commandsOf(25)[0].argument, c.highCapacity ? 7u : 7u * 512);
        EXPECT_EQ(sd_read_image(image, 7, 1), sd_pattern_sectors(5, 1));
        sd.shutdown();
    }
}

TEST_F(SdioTest, ReadsAlignedInPlaceAndUnalignedInChunksOfEight) {
    ASSERT_TRUE(sd.startup());
    struct Case {
        const char* name;
        bool aligned;
        u32 count;
        std::vector<u32> blocks; // per read command
    };
    // An aligned buffer takes the whole transfer in one command, whatever its length. The
    // unaligned one goes in steps of eight sectors, so 20 becomes 8, 8 and 4. A count of exactly 8
    // must not produce an empty second command.
    const Case cases[] = {
        {"aligned 9", true, 9, {9}},    {"unaligned 9", false, 9, {8, 1}},
        {"aligned 20", true, 20, {20}}, {"unaligned 20", false, 20, {8, 8, 4}},
        {"unaligned 8", false, 8, {8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sd_model_reset_counters();
        Buffers b;
        u8* buf = c.aligned ? b.aligned() : b.unaligned();
        // Fills the whole storage, including the bytes after the transfer, so that the guard byte
        // checked below has a known value.
        memset(b.storage, 0xEE, sizeof b.storage);
        ASSERT_TRUE(sd.readSectors(3, c.count, buf));
        std::vector<SdLoggedCommand> reads = commandsOf(18);
        ASSERT_EQ(reads.size(), c.blocks.size());
        u32 sector = 3;
        for (size_t i = 0; i < reads.size(); i++) {
            EXPECT_EQ(reads[i].blocks, c.blocks[i]);
            // Each chunk must continue where the last one ended: for 20 unaligned sectors from 3
            // the commands start at sectors 3, 11 and 19.
            EXPECT_EQ(reads[i].argument, sd_address(sector, highCapacity));
            sector += c.blocks[i];
        }
        EXPECT_EQ(std::vector<u8>(buf, buf + c.count * SD_SECTOR_SIZE),
                  sd_pattern_sectors(3, c.count));
        EXPECT_EQ(buf[c.count * SD_SECTOR_SIZE], 0xEE); // nothing past the end
        EXPECT_EQ(commandsOf(7).size(), 2u);            // one select, one deselect
    }
}

TEST_F(SdioTest, WritesUnalignedInChunksOfEight) {
    ASSERT_TRUE(sd.startup());
    Buffers b;
    // Pattern numbers from 1000 on lie outside the 64-sector image, so the new data cannot be
    // confused with what the card held before.
    std::vector<u8> data = sd_pattern_sectors(1000, 9);
    memcpy(b.unaligned(), data.data(), data.size());
    ASSERT_TRUE(sd.writeSectors(20, 9, b.unaligned()));
    std::vector<SdLoggedCommand> writes = commandsOf(25);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].blocks, 8u);
    EXPECT_EQ(writes[1].blocks, 1u);
    // The first chunk covers sectors 20 to 27, so the second starts at 28.
    EXPECT_EQ(writes[1].argument, sd_address(28, highCapacity));
    EXPECT_EQ(sd_read_image(image, 20, 9), data);
    // The sectors on either side of the written range, 19 and 29, must keep their own pattern.
    EXPECT_EQ(sd_read_image(image, 19, 1), sd_pattern_sectors(19, 1));
    EXPECT_EQ(sd_read_image(image, 29, 1), sd_pattern_sectors(29, 1));
    // The caller's buffer is only read.
    EXPECT_EQ(std::vector<u8>(b.unaligned(), b.unaligned() + data.size()), data);
}

TEST_F(SdioTest, NullBufferFailsWithoutSelecting) {
    ASSERT_TRUE(sd.startup());
    sd_model_reset_counters();
    EXPECT_FALSE(sd.readSectors(0, 1, nullptr));
    EXPECT_FALSE(sd.writeSectors(0, 1, nullptr));
    // The buffer is checked before anything is sent, so there is no deselect to make up for
    // either.
    EXPECT_EQ(sd_model_request_total(), 0u);
}

TEST_F(SdioTest, ZeroSectorsMoveNothing) {
    ASSERT_TRUE(sd.startup());
    Buffers b;
    for (u8* buf : {b.aligned(), b.unaligned()}) {
        sd_model_reset_counters();
        EXPECT_TRUE(sd.readSectors(4, 0, buf));
        EXPECT_TRUE(sd.writeSectors(4, 0, buf));
        // A count of zero succeeds but still selects and deselects the card: one pair for the read
        // and one for the write, with no transfer command between them.
        EXPECT_EQ(commandTrace(), "7 7 7 7");
    }
}

TEST_F(SdioTest, TransfersBeforeStartupFail) {
    Buffers b;
    EXPECT_FALSE(sd.readSectors(0, 1, b.aligned()));
    EXPECT_FALSE(sd.writeSectors(0, 1, b.unaligned()));
    // Neither transfer may reach the card, not even with a select, while the device has not been
    // started.
    EXPECT_EQ(sd_model_log_count(), 0u);
    EXPECT_EQ(sd_read_image(image, 0, 1), sd_pattern_sectors(0, 1));
}

// The two fail fields name the sector at which a read or write breaks off, and SD_NO_SECTOR turns
// that fault off.
struct FaultCase {
    const char* name;
    bool write;
    bool aligned;
    u32 readFail;
    u32 writeFail;
    bool readOnly;
    u32 intactBefore; // sectors 8.. from the start of the transfer that must be done
};

TEST_F(SdioTest, FailedTransfersReportFalseAndLeaveTheCardUsable) {
    // Sector 10 lies in the second unaligned chunk, sectors 8 to 15, so the first eight sectors
    // are complete. In the aligned case all 16 go in one command, and its failure leaves no sector
    // that the caller may count on. A read-only card already refuses the first chunk.
    const FaultCase cases[] = {
        {"read fails in second chunk", false, false, 10, SD_NO_SECTOR, false, 8},
        {"read fails aligned", false, true, 10, SD_NO_SECTOR, false, 0},
        {"write fails in second chunk", true, false, SD_NO_SECTOR, 10, false, 8},
        {"read-only card", true, false, SD_NO_SECTOR, SD_NO_SECTOR, true, 0},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The write cases change the image, so each case gets a fresh one before the card is
        // inserted.
        ASSERT_TRUE(sd_make_image(image, kSectors));
        startWith(sd_switches());
        sd_model_set_faults(c.readFail, c.writeFail, c.readOnly);
        Buffers b;
        u8* buf = c.aligned ? b.aligned() : b.unaligned();
        std::vector<u8> data = sd_pattern_sectors(5000, 16);
        memcpy(buf, data.data(), data.size());
        if (!c.write) {
            memset(buf, 0xEE, data.size());
        }
        EXPECT_FALSE(c.write ? sd.writeSectors(0, 16, buf) : sd.readSectors(0, 16, buf));
        // The loop stops at the failing chunk: no command after it but the deselect.
        u32 transfers = (u32)commandsOf(c.write ? 25 : 18).size();
        // Two commands if the first chunk went through and the second failed, otherwise one.
        EXPECT_EQ(transfers, c.intactBefore == 8 ? 2u : 1u);
        if (c.write) {
            std::vector<u8> expect = data;
            // Keeps only the part that must have arrived, 8 * 512 = 4096 bytes. For the read-only
            // card this is empty, and the check of all 16 sectors further down does the work.
            expect.resize(c.intactBefore * SD_SECTOR_SIZE);
            std::vector<u8> onCard = sd_read_image(image, 0, c.intactBefore);
            EXPECT_EQ(onCard, expect);
            // Nothing from the failing sector on may change. Sectors 8 and 9 are not checked,
            // because the failing command may already have written them.
            EXPECT_EQ(sd_read_image(image, 10, 6), sd_pattern_sectors(10, 6));
            if (c.readOnly) {
                EXPECT_EQ(sd_read_image(image, 0, 16), sd_pattern_sectors(0, 16));
            }
        } else {
            EXPECT_EQ(std::vector<u8>(buf, buf + c.intactBefore * SD_SECTOR_SIZE),
                      sd_pattern_sectors(0, c.intactBefore));
        }
        // The deselect must be sent after a failure too, or the next select would find the card in
        // the wrong state.
        EXPECT_EQ(sd_model_card_state(), SD_STATE_STBY);
        sd_model_set_faults(SD_NO_SECTOR, SD_NO_SECTOR, false);
        // Works without a new startup, so a failed transfer does not end the session.
        EXPECT_TRUE(sd.readSectors(40, 1, b.aligned()));
        EXPECT_EQ(std::vector<u8>(b.aligned(), b.aligned() + SD_SECTOR_SIZE),
                  sd_pattern_sectors(40, 1));
        sd.shutdown();
    }
}

TEST_F(SdioTest, ReadsPastTheCardFail) {
    ASSERT_TRUE(sd.startup());
    Buffers b;
    EXPECT_FALSE(sd.readSectors(kSectors, 1, b.aligned()));
    // The first of the two sectors exists and the second does not. A partly valid range fails as a
    // whole.
    EXPECT_FALSE(sd.readSectors(kSectors - 1, 2, b.unaligned()));
    EXPECT_TRUE(sd.readSectors(kSectors - 1, 1, b.unaligned()));
}

// Images above 2 GiB stand for high-capacity cards (a 2 GiB card is a standard one, as
// real cards of that size are); sectors past 4 GiB are reached
// on both builds (the console build has 32-bit pointers but 64-bit file offsets).
TEST_F(SdioTest, LargeImagesAreHighCapacityCards) {
    struct Case {
        u64 bytes;
        bool highCapacity;
    };
    const Case cases[] = {{(2ull << 30) - 512, false},
                          {2ull << 30, false},
                          {(2ull << 30) + 512, true},
                          {6ull << 30, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::string big = dir.file("big.img");
        FILE* f = fopen(big.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fclose(f);
        ASSERT_EQ(truncate(big.c_str(), (off_t)c.bytes), 0);
        SdCardSwitches sw;
        ASSERT_TRUE(sd_model_switches_for_image(big.c_str(), &sw));
        EXPECT_EQ(sw.highCapacity, c.highCapacity || sd_model_high_capacity_forced());
        ASSERT_TRUE(sd_model_insert(big.c_str(), &sw));
        sd_model_reset_counters();
        ASSERT_TRUE(sd.startup());
        Buffers b;
        u32 last = (u32)(c.bytes / 512) - 1;
        std::vector<u8> data = sd_pattern_sectors(last, 1);
        memcpy(b.aligned(), data.data(), data.size());
        ASSERT_TRUE(sd.writeSectors(last, 1, b.aligned()));
        memset(b.aligned(), 0, SD_SECTOR_SIZE);
        ASSERT_TRUE(sd.readSectors(last, 1, b.aligned()));
        EXPECT_EQ(std::vector<u8>(b.aligned(), b.aligned() + SD_SECTOR_SIZE), data);
        EXPECT_EQ(commandsOf(18)[0].argument, sw.highCapacity ? last : last * 512);
        EXPECT_FALSE(sd.readSectors(last + 1, 1, b.aligned()));
        sd.shutdown();
        sd_model_eject();
        remove(big.c_str());
    }
    SdCardSwitches sw;
    EXPECT_FALSE(sd_model_switches_for_image(dir.file("missing.img").c_str(), &sw));
}

// 0x800000 * 512 is exactly 2^32. The third call starts at byte 0xFFFFFE00, which still fits, but
// its second sector would wrap, so the driver has to check the end of the range and not just its
// start.
TEST_F(SdioTest, ByteAddressThatWouldWrapIsRefused) {
    SdCardSwitches sw = sd_switches();
    // Set explicitly, because with block addressing these sector numbers would not overflow.
    sw.highCapacity = false;
    startWith(sw);
    Buffers b;
    // Sector 0x800000 is byte 4 GiB: as a 32-bit byte address it would be sector 0.
    EXPECT_FALSE(sd.writeSectors(0x800000, 1, b.aligned()));
    EXPECT_FALSE(sd.writeSectors(0x800000, 2, b.unaligned()));
    EXPECT_FALSE(sd.readSectors(0x7FFFFF, 2, b.aligned()));
    EXPECT_TRUE(commandsOf(25).empty());
    EXPECT_EQ(sd_read_image(image, 0, 1), sd_pattern_sectors(0, 1));
}

} // namespace
