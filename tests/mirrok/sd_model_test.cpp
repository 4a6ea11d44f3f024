// The SD slot model's parts on their own: host-controller registers, the card state
// machine, and the IOS device's checks of the request records.
#include "console/heap.h"
#include "console/sdhost.h"
#include "loader/bytes.h"
#include "tests/mirrok/sd_fixture.h"

#include <string>

namespace {

// Tests the SD slot model from the inside out: the register block alone, then the card alone, then
// the IOS device that joins them. SdCardTest sends commands straight to a card and follows its
// state, while SdSlotTest builds request records in IOS heap memory and reads results, response
// words and counters. The rule table runs a wrong and a right form of a request, each on a newly
// inserted card. Order matters throughout, as power, clock, identification, selection and block
// length build on each other. readReg starts from a marker value, so a read that stores nothing is
// noticed.
u32 readReg(SdHost* h, u32 reg, u32 width) {
    u32 v = 0xDEADBEEF;
    EXPECT_TRUE(sd_host_read(h, reg, width, &v));
    return v;
}

// The 2 given to sd_host_init is how many reads still show the reset bits: 7, 7, then 0. The last
// argument starts the host with the bus already running, so the checks at the end can see it go
// off.
TEST(SdHost, SoftwareResetClearsAfterTheDelayAndResetsEverything) {
    SdHost h;
    sd_host_init(&h, 2, true);
    EXPECT_TRUE(sd_host_bus_running(&h));
    // Sets the wide bus first, so that finding it off later proves the reset cleared it.
    ASSERT_TRUE(sd_host_write(&h, SDHC_HOST_CONTROL, 1, SDHC_HOST_4BIT));
    ASSERT_TRUE(sd_host_write(&h, SDHC_RESET, 1, 7));
    EXPECT_EQ(readReg(&h, SDHC_RESET, 1), 7u);
    EXPECT_EQ(readReg(&h, SDHC_RESET, 1), 7u);
    EXPECT_EQ(readReg(&h, SDHC_RESET, 1), 0u);
    EXPECT_FALSE(sd_host_powered(&h));
    EXPECT_FALSE(sd_host_bus_running(&h));
    EXPECT_FALSE(sd_host_wide(&h));
    EXPECT_EQ(readReg(&h, SDHC_CLOCK, 2), 0u);
}

// With a delay of 1 the first read still shows 0x0101 and the second adds the stable bit, 0x0103.
// The host sets that bit itself and keeps it when the clock register is written again. The bus
// runs once both the SD clock bit and supported power are present, in whichever order they arrive.
TEST(SdHost, ClockBecomesStableAndRunsOnlyWithPower) {
    SdHost h;
    sd_host_init(&h, 1, false);
    ASSERT_TRUE(sd_host_write(&h, SDHC_CLOCK, 2, 0x0101));
    EXPECT_EQ(readReg(&h, SDHC_CLOCK, 2), 0x0101u);        // not stable yet
    EXPECT_EQ(readReg(&h, SDHC_CLOCK, 2), 0x0103u);        // stable
    EXPECT_EQ(readReg(&h, SDHC_CLOCK + 1, 1), 0x01u);      // little-endian bytes
    ASSERT_TRUE(sd_host_write(&h, SDHC_CLOCK, 2, 0x0107)); // SD clock on
    EXPECT_EQ(readReg(&h, SDHC_CLOCK, 2), 0x0107u);        // stable bit kept
    EXPECT_FALSE(sd_host_bus_running(&h));                 // no bus power yet
    ASSERT_TRUE(sd_host_write(&h, SDHC_POWER, 1, 0x0B));   // 1.8 V: not supported
    EXPECT_FALSE(sd_host_powered(&h));
    ASSERT_TRUE(sd_host_write(&h, SDHC_POWER, 1, 0x0F)); // 3.3 V, power on
    EXPECT_TRUE(sd_host_bus_running(&h));
    // Taking the clock away stops the bus even though the power stays on.
    ASSERT_TRUE(sd_host_write(&h, SDHC_CLOCK, 2, 0x0000));
    EXPECT_FALSE(sd_host_bus_running(&h));
}

TEST(SdHost, RejectsRegistersItDoesNotHave) {
    SdHost h;
    sd_host_init(&h, 0, false);
    u32 v;
    EXPECT_FALSE(sd_host_read(&h, 0x2D, 2, &v)); // misaligned
    EXPECT_FALSE(sd_host_read(&h, 0x28, 3, &v)); // no such width
    EXPECT_FALSE(sd_host_write(&h, 0xFE, 4, 0)); // past the end
    // A register written as one 32-bit word can be read in halves. The half at offset 2 is the
    // upper one, 0x013F, because the registers are little-endian.
    EXPECT_TRUE(sd_host_write(&h, SDHC_STATUS_ENABLE, 4, 0x013F00C3));
    EXPECT_EQ(readReg(&h, SDHC_STATUS_ENABLE, 4), 0x013F00C3u);
    EXPECT_EQ(readReg(&h, SDHC_STATUS_ENABLE + 2, 2), 0x013Fu);
}

// The card state machine driven directly.
class SdCardTest : public ::testing::Test {
  protected:
    ScratchDir dir;
    SdCard card;
    // The response words of the last command; the next call of cmd may overwrite them.
    u32 r[4];
    // The card starts as one that IOS has not initialised, so the tests must identify it
    // themselves. busyPolls of 1 makes the first command 41 answer busy and the second ready. The
    // image has 32 sectors, which sets the end that TransferChecks reads past.
    void SetUp() override {
        std::string image = dir.file("card.img");
        ASSERT_TRUE(sd_make_image(image, 32));
        SdCardSwitches sw = sd_switches();
        sw.iosInitialised = false;
        sw.busyPolls = 1;
        ASSERT_TRUE(sd_card_open(&card, image.c_str(), &sw));
        sd_card_power(&card, true);
    }
    void TearDown() override { sd_card_close(&card); }
    // The block size follows from the data pointer: 512 with a buffer, 0 without one. Tests that
    // send no data can therefore leave out the last three arguments.
    SdResult cmd(u32 index, u32 argument, u8* data = nullptr, u32 blocks = 0, bool wide = false) {
        SdCommand c = {index, argument, data, blocks, data ? SD_SECTOR_SIZE : 0u, wide};
        return sd_card_command(&card, &c, r);
    }
    // Identification up to the standby state.
    void identify(bool hcs) {
        // Command 0 takes the card back to idle, so this can follow a failed attempt or an earlier
        // case.
        ASSERT_EQ(cmd(0, 0), SD_OK);
        ASSERT_EQ(cmd(8, 0x1AA), SD_OK);
        // Two rounds, because the card answers busy once. Command 55 comes before each 41, as it
        // marks just the next command as an application command. The hcs argument sets bit 30, by
        // which the host says it can handle high capacity.
        for (int i = 0; i < 2; i++) {
            ASSERT_EQ(cmd(55, 0), SD_OK);
            ASSERT_EQ(cmd(41, hcs ? 0x40300000 : 0x00300000), SD_OK);
        }
        ASSERT_EQ(card.state, SD_STATE_READY);
        ASSERT_EQ(cmd(2, 0), SD_OK);
        ASSERT_EQ(cmd(3, 0), SD_OK);
        ASSERT_EQ(card.state, SD_STATE_STBY);
    }
};

TEST_F(SdCardTest, IdentificationResponses) {
    ASSERT_EQ(cmd(8, 0x1AA), SD_OK);
    EXPECT_EQ(r[0], 0x1AAu);
    ASSERT_EQ(cmd(55, 0), SD_OK);
    EXPECT_TRUE(r[0] & SD_R1_APP_CMD);
    ASSERT_EQ(cmd(41, 0x40300000), SD_OK);
    EXPECT_EQ(r[0] & 0x80000000, 0u); // busy once
    ASSERT_EQ(cmd(55, 0), SD_OK);
    ASSERT_EQ(cmd(41, 0x40300000), SD_OK);
    // Bit 31 says the card is ready. Bit 30 stays 0 although the host offered high capacity,
    // because this card is a standard one.
    EXPECT_EQ(r[0] & 0xC0000000, 0x80000000u); // ready, standard capacity
    ASSERT_EQ(cmd(2, 0), SD_OK);
    ASSERT_EQ(cmd(3, 0), SD_OK);
    // Command 3 returns the card's address in the upper 16 bits. Command 7 must send it back in
    // the same place, hence 0xB3680000.
    EXPECT_EQ(r[0] >> 16, 0xB368u);
    ASSERT_EQ(cmd(7, 0xB3680000), SD_OK);
    EXPECT_EQ(card.state, SD_STATE_TRAN);
}

struct OrderCase {
    const char* name;
    u32 setup; // 0: idle, 1: standby, 2: transfer
    u32 index;
    u32 argument;
};

// Each case brings the card to a known state, sends one command that the state does not allow, and
// checks that state and buffer are as before.
TEST_F(SdCardTest, CommandsOutOfOrderGetNoResponseAndNoData) {
    const OrderCase cases[] = {
        {"CID in idle", 0, 2, 0},
        {"address in idle", 0, 3, 0},
        {"41 without 55", 0, 41, 0x40300000},
        {"select in idle", 0, 7, 0xB3680000},
        {"block length in standby", 1, 16, 512},
        {"read in standby", 1, 18, 0},
        {"write in standby", 1, 25, 0},
        {"command 8 in standby", 1, 8, 0x1AA},
        {"select twice", 2, 7, 0xB3680000},
        {"bus width without 55", 2, 6, 2},
        {"41 in transfer", 2, 41, 0x40300000},
        {"unknown command", 2, 13, 0},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from command 0 makes the cases independent of each other and of their order in
        // the table.
        ASSERT_EQ(cmd(0, 0), SD_OK);
        if (c.setup >= 1) {
            identify(false);
        }
        if (c.setup >= 2) {
            ASSERT_EQ(cmd(7, 0xB3680000), SD_OK);
        }
        SdCardState before = card.state;
        alignas(32) u8 data[SD_SECTOR_SIZE];
        memset(data, 0xEE, sizeof data);
        // Commands 18 and 25 are the ones in the table that move data, so they alone get a buffer;
        // its first byte shows whether anything was written.
        bool transfer = c.index == 18 || c.index == 25;
        EXPECT_EQ(cmd(c.index, c.argument, transfer ? data : nullptr, transfer ? 1 : 0),
                  SD_NO_RESPONSE);
        EXPECT_EQ(card.state, before);
        EXPECT_EQ(data[0], 0xEE);
        // The next R1 response reports the illegal command once.
        if (c.setup == 0) {
            // In idle the card has no address yet, so command 55 carries 0. After identification
            // it has to carry the card's own address.
            ASSERT_EQ(cmd(55, 0), SD_OK);
        } else {
            ASSERT_EQ(cmd(55, 0xB3680000), SD_OK);
        }
        EXPECT_TRUE(r[0] & SD_R1_ILLEGAL_COMMAND);
        // Command 55 has just announced an application command. Clearing the mark lets the next 55
        // be sent as an ordinary command, and the same is done at the end so that nothing carries
        // over to the next case.
        card.appNext = false;
        ASSERT_EQ(cmd(55, c.setup == 0 ? 0 : 0xB3680000), SD_OK);
        EXPECT_FALSE(r[0] & SD_R1_ILLEGAL_COMMAND);
        card.appNext = false;
    }
}

TEST_F(SdCardTest, HighCapacityCardNeedsCommand8AndHcs) {
    // The switch is changed on the open card, before any identification, so that both the failing
    // and the successful attempt see a high-capacity card.
    card.sw.highCapacity = true;
    // With busyPolls of 1 a card that accepted the argument would be ready on the second round, so
    // five busy answers show that it is the missing bit 30 that holds it back.
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(cmd(55, 0), SD_OK);
        ASSERT_EQ(cmd(41, 0x00300000), SD_OK); // no HCS: busy for ever
        EXPECT_EQ(r[0] & 0x80000000, 0u);
    }
    identify(true);
    EXPECT_TRUE(card.ccs);
}

// Selects the card and sets the block length first, so that a failed read below comes from its
// address or bus width and not from the state.
TEST_F(SdCardTest, TransferChecks) {
    identify(false);
    ASSERT_EQ(cmd(7, 0xB3680000), SD_OK);
    ASSERT_EQ(cmd(16, 512), SD_OK);
    alignas(32) u8 data[2 * SD_SECTOR_SIZE];
    // Byte addresses on a standard-capacity card, in whole blocks.
    EXPECT_EQ(cmd(18, 3 * 512, data, 2), SD_OK);
    EXPECT_EQ(std::vector<u8>(data, data + sizeof data), sd_pattern_sectors(3, 2));
    // Byte 3 lies inside block 0. A standard-capacity card takes byte addresses, but they must be
    // multiples of 512.
    EXPECT_EQ(cmd(18, 3, data, 1), SD_FAILED);
    EXPECT_EQ(cmd(18, 32 * 512, data, 1), SD_FAILED); // past the end
    // Bus width: card and host must agree.
    ASSERT_EQ(cmd(55, 0xB3680000), SD_OK);
    // Argument 2 switches the card to the four-bit bus. The host side is the last argument of cmd,
    // so false now disagrees with the card and true agrees.
    ASSERT_EQ(cmd(6, 2), SD_OK);
    EXPECT_EQ(cmd(18, 0, data, 1, false), SD_FAILED);
    EXPECT_EQ(cmd(18, 0, data, 1, true), SD_OK);
    // Deselect goes back to standby without an answer.
    EXPECT_EQ(cmd(7, 0), SD_NO_RESPONSE);
    EXPECT_EQ(card.state, SD_STATE_STBY);
}

// The IOS device in front of the model, called through its operations with IPC memory
// from an IOS heap of the test's own, as a driver has it.
alignas(32) u8 arena[16384];
alignas(32) u8 outside[256]; // aligned, but not from an IOS heap

// One SD command request, field by field.
struct Cmd {
    // The nine fields stand in the order in which put writes them, one 32-bit word each, 36 bytes
    // in all.
    u32 index, type, responseType, argument, blocks, blockSize, address, dataFlag, reserved;
};

// The address this card publishes in command 3. Commands 7 and 55 carry it in the upper 16 bits of
// their argument.
constexpr u16 kRca = 0xB368;

// The members are public because the functions in the rule table are not members and reach them
// through a pointer to the fixture.
class SdSlotTest : public ::testing::Test {
  public:
    ScratchDir dir;
    std::string image;
    u8* in = nullptr;        // 64 bytes
    u8* out = nullptr;       // 32 bytes
    u8* reg = nullptr;       // 32 bytes
    u8* word = nullptr;      // 32 bytes
    IOVector* vec = nullptr; // 64 bytes
    u8* data = nullptr;      // 2 sectors
    // Copied from the switches by insert. It decides whether sectors are addressed by number or by
    // byte, and whether commands without data go in the plain or the vector form.
    bool highCapacity = false;

    void SetUp() override {
        // The arena is shared by all tests of this fixture, so the heaps are reset before a new
        // one is created in it. The buffers live in this heap because the device refuses records
        // outside an IOS heap.
        console_ios_heap_reset();
        s32 heap = iosCreateHeap(arena, sizeof arena);
        ASSERT_GE(heap, 0);
        in = (u8*)iosAllocAligned(heap, 64, 32);
        out = (u8*)iosAllocAligned(heap, 32, 32);
        reg = (u8*)iosAllocAligned(heap, 32, 32);
        word = (u8*)iosAllocAligned(heap, 32, 32);
        vec = (IOVector*)iosAllocAligned(heap, 64, 32);
        data = (u8*)iosAllocAligned(heap, 2 * SD_SECTOR_SIZE, 32);
        ASSERT_NE(data, nullptr);
        image = dir.file("card.img");
        ASSERT_TRUE(sd_make_image(image, 16));
        insert(sd_switches());
    }
    void TearDown() override {
        sd_model_ops.close(nullptr);
        sd_model_eject();
    }
    // A card in the slot and the device open, with fresh counters.
    void insert(const SdCardSwitches& sw) {
        // The device takes one client at a time, so the old handle is closed before the new open.
        // The image is rewritten to start from known sectors, and data is filled with 0xEE for
        // dataUntouched. The counters are reset last, because closing a handle left by a wrong
        // request can itself count a refusal.
        sd_model_ops.close(nullptr);
        highCapacity = sw.highCapacity;
        ASSERT_TRUE(sd_make_image(image, 16));
        ASSERT_TRUE(sd_model_insert(image.c_str(), &sw));
        ASSERT_EQ(sd_model_ops.open(nullptr, 1), 0);
        memset(in, 0, 64);
        memset(data, 0xEE, 2 * SD_SECTOR_SIZE);
        sd_model_reset_counters();
    }
    s32 reopen() {
        sd_model_ops.close(nullptr);
        return sd_model_ops.open(nullptr, 1);
    }
    void request(u32 index, u32 type, u32 responseType, u32 argument) {
        put({index, type, responseType, argument, 0, 0, 0, 0, 0});
    }
    // Writes the words big-endian, as IOS reads them. The whole record is rewritten on each call,
    // so nothing stays from the request before.
    void put(const Cmd& c) {
        const u32 fields[9] = {c.index,     c.type,    c.responseType, c.argument, c.blocks,
                               c.blockSize, c.address, c.dataFlag,     c.reserved};
        for (u32 i = 0; i < 9; i++) {
            putBe32(in + 4 * i, fields[i]);
        }
    }
    s32 ioctl(s32 req, void* i, u32 is, void* o, u32 os) {
        return sd_model_ops.ioctl(nullptr, req, i, is, o, os);
    }
    s32 plain(const Cmd& c) {
        put(c);
        return ioctl(SDIO_REQ_COMMAND, in, SDIO_COMMAND_RECORD, out, SDIO_RESPONSE_RECORD);
    }
    // The buffer is the second of two input vectors even when a read fills it, and the response is
    // the one output vector. A command without data passes a null buffer of size 0. The size is
    // separate from the record, so a test can make the two disagree.
    s32 vector(const Cmd& c, u8* buffer, u32 size) {
        put(c);
        vec[0] = {in, SDIO_COMMAND_RECORD};
        vec[1] = {buffer, size};
        vec[2] = {out, SDIO_RESPONSE_RECORD};
        return sd_model_ops.ioctlv(nullptr, SDIO_REQ_COMMAND, 2, 1, vec);
    }
    // The command as the SD host device wants it: its own type values, no data fields.
    static Cmd right(u32 index, u32 argument) {
        struct Types {
            u32 index, type, responseType;
        };
        // 6 and 41 as application commands.
        const Types types[] = {{0, 0, 0},  {2, 0, 3},  {3, 0, 6},  {6, 3, 1},  {7, 3, 2}, {8, 0, 7},
                               {16, 3, 1}, {18, 3, 1}, {25, 3, 1}, {41, 0, 4}, {55, 3, 1}};
        // A command number that is not listed gets type 0 and response type 0.
        for (const Types& t : types) {
            if (t.index == index) {
                return {index, t.type, t.responseType, argument, 0, 0, 0, 0, 0};
            }
        }
        return {index, 0, 0, argument, 0, 0, 0, 0, 0};
    }
    // A read or write of `blocks` sectors from `sector` into `data`, done right.
    Cmd transfer(u32 index, u32 sector, u32 blocks) const {
        // Sector 1 becomes argument 1 on a high-capacity card and 512 on a standard one. The
        // address word must name the buffer that goes into the vector, so both use data.
        Cmd c = right(index, highCapacity ? sector : sector * SD_SECTOR_SIZE);
        c.blocks = blocks;
        c.blockSize = SD_SECTOR_SIZE;
        c.address = (u32)(uintptr_t)data;
        c.dataFlag = 1;
        return c;
    }
    // A command without data in the form the driver uses for the card in the slot.
    s32 send(const Cmd& c) { return highCapacity ? vector(c, nullptr, 0) : plain(c); }
    s32 send(u32 index, u32 argument) { return send(right(index, argument)); }
    // The length comes from the record itself, so a test that changes the block fields still sends
    // a matching vector: two blocks of 256 give 512 bytes.
    s32 read(const Cmd& c) { return vector(c, data, c.blocks * c.blockSize); }
    s32 regWrite(u32 r, u32 width, u32 value) {
        putRegister(r, width, value);
        return ioctl(SDIO_REQ_WRITE_REGISTER, reg, SDIO_REGISTER_RECORD, nullptr, 0);
    }
    s32 regRead(u32 r, u32 width) {
        // The value word must be 0 for a read. The answer arrives in word, as a big-endian 32-bit
        // value whatever the width of the register.
        putRegister(r, width, 0);
        return ioctl(SDIO_REQ_READ_REGISTER, reg, SDIO_REGISTER_RECORD, word, 4);
    }
    void putRegister(u32 r, u32 width, u32 value) {
        // Words 1, 2 and 5 are 0 in a good record. The case with a reserved word sets word 2, at
        // byte offset 8.
        const u32 fields[6] = {r, 0, 0, width, value, 0};
        for (u32 i = 0; i < 6; i++) {
            putBe32(reg + 4 * i, fields[i]);
        }
    }
    s32 resetCard() { return ioctl(SDIO_REQ_RESET_CARD, nullptr, 0, word, 4); }
    // Uses word as the input buffer, so a value left there by a register read is lost.
    s32 setClock(u32 value) {
        putBe32(word, value);
        return ioctl(SDIO_REQ_SET_CLOCK, word, 4, nullptr, 0);
    }
    // The short path on a card IOS brought up: reset, clock, select, block length.
    void selected() {
        // The clock must be set after the device was opened, as closing the handle loses it.
        // Selection has to come before the block length, which the card does not take in standby.
        ASSERT_EQ(resetCard(), 0);
        ASSERT_EQ(setClock(1), 0);
        ASSERT_EQ(send(7, (u32)kRca << 16), 0);
        ASSERT_EQ(send(16, SD_SECTOR_SIZE), 0);
    }
    // The driver's own set-up of the host controller on a freshly opened handle, up to
    // the first command.
    void ownHostSetUp() {
        // Reopening comes first because a handle that has used the IOS card reset may not reset
        // the host controller. The voltage is written before the power bit, 0x0E then 0x0F, and
        // the SD clock bit is added after the internal clock was started, 0x0101 then 0x0107.
        // Command 0 needs both power and clock.
        ASSERT_EQ(reopen(), 0);
        ASSERT_EQ(regWrite(SDHC_RESET, 1, 7), 0);
        ASSERT_EQ(regRead(SDHC_RESET, 1), 0);
        ASSERT_EQ(regWrite(SDHC_POWER, 1, 0x0E), 0);
        ASSERT_EQ(regWrite(SDHC_POWER, 1, 0x0F), 0);
        ASSERT_EQ(regWrite(SDHC_CLOCK, 2, 0x0101), 0);
        ASSERT_EQ(regRead(SDHC_CLOCK, 2), 0);
        ASSERT_EQ(regWrite(SDHC_CLOCK, 2, 0x0107), 0);
        ASSERT_EQ(send(0, 0), 0);
    }
    // A failed identification given back the way the driver does it: the host
    // controller reset, the device closed.
    void failedIdentification() {
        ownHostSetUp();
        ASSERT_EQ(send(8, 0x2AA), SD_IOS_ETIMEDOUT); // a voltage the card does not take
        ASSERT_EQ(regWrite(SDHC_RESET, 1, 7), 0);
        sd_model_ops.close(nullptr);
    }
    // Compares both sectors with the 0xEE that insert wrote, so a partial transfer is noticed as
    // well.
    bool dataUntouched() const {
        for (u32 i = 0; i < 2 * SD_SECTOR_SIZE; i++) {
            if (data[i] != 0xEE) {
                return false;
            }
        }
        return true;
    }
};

TEST_F(SdSlotTest, OneClientAtATime) {
    // SetUp already holds the device open, so this second open must give a negative result.
    EXPECT_LT(sd_model_ops.open(nullptr, 1), 0);
    sd_model_ops.close(nullptr);
    EXPECT_EQ(sd_model_ops.open(nullptr, 1), 0);
}

TEST_F(SdSlotTest, StatusWordFollowsTheSwitches) {
    struct Case {
        bool inserted, iosInitialised, highCapacity;
        u32 status;
    };
    // Without a card the word is 0 whatever the other switches say. High capacity is reported just
    // for a card that IOS has initialised, which is why the second row shows the inserted bit
    // alone.
    const Case cases[] = {
        {false, true, true, 0},
        {true, false, true, SDIO_STATUS_INSERTED},
        {true, true, false, SDIO_STATUS_INSERTED | SDIO_STATUS_IOS_INITIALISED},
        {true, true, true,
         SDIO_STATUS_INSERTED | SDIO_STATUS_IOS_INITIALISED | SDIO_STATUS_HIGH_CAPACITY},
    };
    for (const Case& c : cases) {
        SdCardSwitches sw = sd_switches();
        sw.inserted = c.inserted;
        sw.iosInitialised = c.iosInitialised;
        sw.highCapacity = c.highCapacity;
        // Swaps the card under the open handle without an image, as the status needs no sectors.
        ASSERT_TRUE(sd_model_insert(nullptr, &sw));
        ASSERT_EQ(ioctl(11, nullptr, 0, out, 4), 0);
        EXPECT_EQ(be32(out), c.status);
    }
}

// Sends good and bad records in turn on one handle. The good ones show that a refused record
// leaves the card usable, and the counters at the end give each refusal its rule.
TEST_F(SdSlotTest, RequestRecordsAreChecked) {
    ASSERT_EQ(resetCard(), 0);
    ASSERT_EQ(setClock(1), 0);
    request(7, 3, 2, 0xB3680000);
    EXPECT_EQ(ioctl(7, in, 36, out, 16), 0); // select, as IOS left the card
    EXPECT_EQ(sd_model_card_state(), SD_STATE_TRAN);
    request(16, 3, 2, 512); // wrong response type for command 16
    EXPECT_EQ(ioctl(7, in, 36, out, 16), IOS_EINVAL);
    request(16, 3, 1, 512);
    EXPECT_EQ(ioctl(7, in, 32, out, 16), IOS_EINVAL);     // short record
    // The record at in + 4 still lies inside the 64-byte buffer, so alignment is the rule it
    // breaks.
    EXPECT_EQ(ioctl(7, in + 4, 36, out, 16), IOS_EINVAL); // misaligned
    EXPECT_EQ(ioctl(7, in, 36, out, 16), 0);
    // Data only through the vector form, with a length matching the blocks.
    Cmd read = transfer(18, 0, 1);
    put(read);
    EXPECT_EQ(ioctl(7, in, 36, out, 16), IOS_EINVAL);
    EXPECT_EQ(vector(read, data, 1024), IOS_EINVAL);
    EXPECT_EQ(vector(read, data, 512), 0);
    EXPECT_EQ(std::vector<u8>(data, data + 512), sd_pattern_sectors(0, 1));
    // The address word and the vector move together by 8, so they still agree and just the
    // alignment is wrong.
    read.address += 8;
    EXPECT_EQ(vector(read, data + 8, 512), IOS_EINVAL);
    EXPECT_EQ(ioctl(3, nullptr, 0, nullptr, 0), IOS_EINVAL); // no such request
    SdCounters n = sd_model_counters();
    // Four read requests were made and one was accepted. The refused ones count neither as a
    // command nor as a block.
    EXPECT_EQ(n.commands[SD_CMD_READ_MULTIPLE_BLOCK], 1u);
    EXPECT_EQ(n.blocksRead, 1u);
    EXPECT_EQ(n.badRequests, 7u);
    EXPECT_EQ(n.refusals, 7u);
    // One wrong response type, two bad requests (short record, unknown number), two misaligned
    // buffers, one plain read and one length mismatch add up to the 7 above.
    EXPECT_EQ(n.refused[SD_RULE_RESPONSE_TYPE], 1u);
    EXPECT_EQ(n.refused[SD_RULE_REQUEST], 2u);
    EXPECT_EQ(n.refused[SD_RULE_ALIGNMENT], 2u);
    EXPECT_EQ(n.refused[SD_RULE_VECTOR_FORM], 1u);
    EXPECT_EQ(n.refused[SD_RULE_DATA_FIELDS], 1u);
    // A request number is counted even when the request is refused.
    EXPECT_EQ(n.requests[3], 1u);
}

TEST_F(SdSlotTest, CommandsNeedBusPowerAndClock) {
    // Value 1 resets the whole controller. Power and clock then come back one at a time, to show
    // that a command needs both.
    ASSERT_EQ(regWrite(SDHC_RESET, 1, 1), 0); // reset all: power and clock off
    EXPECT_EQ(sd_model_card_state(), SD_STATE_OFF);
    EXPECT_EQ(send(0, 0), SD_IOS_ETIMEDOUT);
    ASSERT_EQ(regWrite(SDHC_POWER, 1, 0x0F), 0);
    EXPECT_EQ(sd_model_card_state(), SD_STATE_IDLE);
    EXPECT_EQ(send(0, 0), SD_IOS_ETIMEDOUT); // still no clock
    ASSERT_EQ(regWrite(SDHC_CLOCK, 2, 0x0107), 0);
    EXPECT_EQ(send(0, 0), 0);
    // One refusal without power and one with power but no clock.
    EXPECT_EQ(sd_model_counters().refused[SD_RULE_BUS_OFF], 2u);
    // Reading registers back through IOS gives the big-endian value word.
    ASSERT_EQ(regRead(SDHC_CLOCK, 2), 0);
    EXPECT_EQ(be32(word), 0x0107u);
}

// Every rule of the slot: the request done wrong is refused as IOS or the card refuses
// it, counted under its rule and moves no data; the same request done right (on a slot
// set up the same way) is accepted and counts nothing.
struct RuleCase {
    const char* name;
    SdRule rule;
    bool highCapacity;
    bool iosInitialised;
    s32 refusedWith; // the result of the wrong request
    // Both are lambdas without captures, which convert to plain function pointers, so all they
    // need comes through the fixture pointer. Each prepares the slot itself, because insert puts
    // in a new card before either runs.
    s32 (*wrong)(SdSlotTest*);
    s32 (*right)(SdSlotTest*);
};

class SdRuleTest : public SdSlotTest {};

// A read of sector 1 on a selected card with the clock set, with one field changed.
s32 readWith(SdSlotTest* t, void (*change)(Cmd*)) {
    // The request is complete and correct before change runs, so the edited field is the one fault
    // in it. An empty change gives the right form, which reads sector 1 as the test expects.
    t->selected();
    Cmd c = t->transfer(18, 1, 1);
    change(&c);
    return t->read(c);
}

// Each row gives the name, the rule, high capacity, IOS initialised, the result of the wrong
// request, and the wrong and right functions. A wrong function may break one rule once, since
// exactly one refusal is expected, and the steps before it must all be accepted. A new rule needs
// a row here, or the last loop of the test fails.
const RuleCase kRuleCases[] = {
    {"unknown request number", SD_RULE_REQUEST, false, true, IOS_EINVAL,
     [](SdSlotTest* t) { return t->ioctl(3, nullptr, 0, t->word, 4); },
     [](SdSlotTest* t) { return t->ioctl(SDIO_REQ_STATUS, nullptr, 0, t->word, 4); }},
    {"status into 8 bytes", SD_RULE_REQUEST, false, true, IOS_EINVAL,
     [](SdSlotTest* t) { return t->ioctl(SDIO_REQ_STATUS, nullptr, 0, t->word, 8); },
     [](SdSlotTest* t) { return t->ioctl(SDIO_REQ_STATUS, nullptr, 0, t->word, 4); }},
    {"status word not aligned", SD_RULE_ALIGNMENT, false, true, IOS_EINVAL,
     [](SdSlotTest* t) { return t->ioctl(SDIO_REQ_STATUS, nullptr, 0, t->word + 4, 4); },
     [](SdSlotTest* t) { return t->ioctl(SDIO_REQ_STATUS, nullptr, 0, t->word, 4); }},
    {"status word outside the heap", SD_RULE_HEAP, false, true, IOS_EINVAL,
     [](SdSlotTest* t) { return t->ioctl(SDIO_REQ_STATUS, nullptr, 0, outside, 4); },
     [](SdSlotTest* t) { return t->ioctl(SDIO_REQ_STATUS, nullptr, 0, t->word, 4); }},
    {"register record outside the heap", SD_RULE_HEAP, false, true, IOS_EINVAL,
     [](SdSlotTest* t) {
         // The record is built properly and then copied, so its place in memory is what gets it
         // refused and not its contents.
         t->putRegister(SDHC_HOST_CONTROL, 1, 0);
         memcpy(outside, t->reg, 24);
         return t->ioctl(SDIO_REQ_READ_REGISTER, outside, 24, t->word, 4);
     },
     [](SdSlotTest* t) { return t->regRead(SDHC_HOST_CONTROL, 1); }},
    {"vector array outside the heap", SD_RULE_HEAP, true, true, IOS_EINVAL,
     [](SdSlotTest* t) {
         // Here the three vectors point into the heap and just the array that holds them lies
         // outside.
         t->put(SdSlotTest::right(0, 0));
         IOVector* v = (IOVector*)outside;
         v[0] = {t->in, 36};
         v[1] = {nullptr, 0};
         v[2] = {t->out, 16};
         return sd_model_ops.ioctlv(nullptr, SDIO_REQ_COMMAND, 2, 1, v);
     },
     [](SdSlotTest* t) { return t->send(0, 0); }},
    {"command record outside the heap", SD_RULE_HEAP, true, true, IOS_EINVAL,
     [](SdSlotTest* t) {
         // The reverse of the case before: the array is in the heap and the first vector points
         // outside it.
         t->put(SdSlotTest::right(0, 0));
         memcpy(outside, t->in, 36);
         t->vec[0] = {outside, 36};
         t->vec[1] = {nullptr, 0};
         t->vec[2] = {t->out, 16};
         return sd_model_ops.ioctlv(nullptr, SDIO_REQ_COMMAND, 2, 1, t->vec);
     },
     [](SdSlotTest* t) { return t->send(0, 0); }},
    {"response outside the heap", SD_RULE_HEAP, false, true, IOS_EINVAL,
     [](SdSlotTest* t) {
         t->put(SdSlotTest::right(0, 0));
         return t->ioctl(SDIO_REQ_COMMAND, t->in, 36, outside, 16);
     },
     [](SdSlotTest* t) { return t->send(0, 0); }},
    // The response over the request's second line, as records laid one line apart would
    // put it: IOS's answer would reach the line before the request's last word is read.
    {"response in the command record's second line", SD_RULE_OVERLAP, false, true, IOS_EINVAL,
     [](SdSlotTest* t) {
         t->put(SdSlotTest::right(0, 0));
         return t->ioctl(SDIO_REQ_COMMAND, t->in, 36, t->in + 32, 16);
     },
     [](SdSlotTest* t) { return t->send(0, 0); }},
    {"vector response in the command record's second line", SD_RULE_OVERLAP, true, true, IOS_EINVAL,
     [](SdSlotTest* t) {
         t->put(SdSlotTest::right(0, 0));
         t->vec[0] = {t->in, 36};
         t->vec[1] = {nullptr, 0};
         t->vec[2] = {t->in + 32, 16};
         return sd_model_ops.ioctlv(nullptr, SDIO_REQ_COMMAND, 2, 1, t->vec);
     },
     [](SdSlotTest* t) { return t->send(0, 0); }},
    {"read data over the response", SD_RULE_OVERLAP, false, true, IOS_EINVAL,
     [](SdSlotTest* t) {
         // The card is selected first and the address word names the same buffer as the vector.
         // The request then passes the address check, and the overlap of data and response is what
         // is left.
         t->selected();
         Cmd c = t->transfer(18, 1, 1);
         c.address = (u32)(uintptr_t)t->out;
         t->put(c);
         t->vec[0] = {t->in, 36};
         t->vec[1] = {t->out, SD_SECTOR_SIZE};
         t->vec[2] = {t->out, 16};
         return sd_model_ops.ioctlv(nullptr, SDIO_REQ_COMMAND, 2, 1, t->vec);
     },
     [](SdSlotTest* t) { return readWith(t, [](Cmd*) {}); }},
    {"register read into its own record", SD_RULE_OVERLAP, false, true, IOS_EINVAL,
     [](SdSlotTest* t) {
         t->putRegister(SDHC_HOST_CONTROL, 1, 0);
         return t->ioctl(SDIO_REQ_READ_REGISTER, t->reg, 24, t->reg, 4);
     },
     [](SdSlotTest* t) { return t->regRead(SDHC_HOST_CONTROL, 1); }},
    {"register record with a reserved word", SD_RULE_REGISTER, false, true, IOS_EINVAL,
     [](SdSlotTest* t) {
         t->putRegister(SDHC_HOST_CONTROL, 1, 0);
         putBe32(t->reg + 8, 1);
         return t->ioctl(SDIO_REQ_READ_REGISTER, t->reg, 24, t->word, 4);
     },
     [](SdSlotTest* t) { return t->regRead(SDHC_HOST_CONTROL, 1); }},
    {"register read with a value", SD_RULE_REGISTER, false, true, IOS_EINVAL,
     [](SdSlotTest* t) {
         t->putRegister(SDHC_HOST_CONTROL, 1, 2);
         return t->ioctl(SDIO_REQ_READ_REGISTER, t->reg, 24, t->word, 4);
     },
     [](SdSlotTest* t) { return t->regRead(SDHC_HOST_CONTROL, 1); }},
    {"register write of width 3", SD_RULE_REGISTER, false, true, IOS_EINVAL,
     [](SdSlotTest* t) { return t->regWrite(SDHC_HOST_CONTROL, 3, 2); },
     [](SdSlotTest* t) { return t->regWrite(SDHC_HOST_CONTROL, 1, 2); }},
    {"clock value 2", SD_RULE_CLOCK_VALUE, false, true, IOS_EINVAL,
     [](SdSlotTest* t) { return t->setClock(2); }, [](SdSlotTest* t) { return t->setClock(1); }},
    {"select with command type 0", SD_RULE_COMMAND_TYPE, false, true, IOS_EINVAL,
     [](SdSlotTest* t) {
         Cmd c = SdSlotTest::right(7, (u32)kRca << 16);
         c.type = 0;
         return t->send(c);
     },
     [](SdSlotTest* t) { return t->send(7, (u32)kRca << 16); }},
    {"read with command type 0", SD_RULE_COMMAND_TYPE, false, true, IOS_EINVAL,
     [](SdSlotTest* t) { return readWith(t, [](Cmd* c) { c->type = 0; }); },
     [](SdSlotTest* t) { return readWith(t, [](Cmd*) {}); }},
    {"application command 41 with command type 3", SD_RULE_COMMAND_TYPE, false, false, IOS_EINVAL,
     [](SdSlotTest* t) {
         // Uses a card that IOS has not initialised, so that command 41 is due. Commands 8 and 55
         // come first, which leaves the command type as the one thing wrong with 41.
         t->ownHostSetUp();
         EXPECT_EQ(t->send(8, 0x1AA), 0);
         EXPECT_EQ(t->send(55, 0), 0);
         Cmd c = SdSlotTest::right(41, 0x40300000);
         c.type = 3;
         return t->send(c);
     },
     [](SdSlotTest* t) {
         t->ownHostSetUp();
         EXPECT_EQ(t->send(8, 0x1AA), 0);
         EXPECT_EQ(t->send(55, 0), 0);
         return t->send(41, 0x40300000);
     }},
    {"block length with response type 2", SD_RULE_RESPONSE_TYPE, false, true, IOS_EINVAL,
     [](SdSlotTest* t) {
         // The card can be selected right after the open, since IOS left it in standby. No clock
         // value is needed either, as commands without data are accepted before it is set.
         EXPECT_EQ(t->send(7, (u32)kRca << 16), 0);
         Cmd c = SdSlotTest::right(16, 512);
         c.responseType = 2;
         return t->send(c);
     },
     [](SdSlotTest* t) {
         EXPECT_EQ(t->send(7, (u32)kRca << 16), 0);
         return t->send(16, 512);
     }},
    {"command 55 with a block count", SD_RULE_DATA_FIELDS, false, true, IOS_EINVAL,
     [](SdSlotTest* t) {
         Cmd c = SdSlotTest::right(55, (u32)kRca << 16);
         c.blocks = 1;
         return t->send(c);
     },
     [](SdSlotTest* t) { return t->send(55, (u32)kRca << 16); }},
    {"reserved word not 0", SD_RULE_DATA_FIELDS, false, true, IOS_EINVAL,
     [](SdSlotTest* t) { return readWith(t, [](Cmd* c) { c->reserved = 1; }); },
     [](SdSlotTest* t) { return readWith(t, [](Cmd*) {}); }},
    {"read without the data flag", SD_RULE_DATA_FIELDS, true, true, IOS_EINVAL,
     [](SdSlotTest* t) { return readWith(t, [](Cmd* c) { c->dataFlag = 0; }); },
     [](SdSlotTest* t) { return readWith(t, [](Cmd*) {}); }},
    {"data-address word 0", SD_RULE_DATA_ADDRESS, false, true, IOS_EINVAL,
     [](SdSlotTest* t) { return readWith(t, [](Cmd* c) { c->address = 0; }); },
     [](SdSlotTest* t) { return readWith(t, [](Cmd*) {}); }},
    {"data-address word 0x1234", SD_RULE_DATA_ADDRESS, true, true, IOS_EINVAL,
     [](SdSlotTest* t) { return readWith(t, [](Cmd* c) { c->address = 0x1234; }); },
     [](SdSlotTest* t) { return readWith(t, [](Cmd*) {}); }},
    {"data-address word without data", SD_RULE_DATA_ADDRESS, false, true, IOS_EINVAL,
     [](SdSlotTest* t) {
         // A command without data must leave the address word 0, while a read must name its buffer
         // there.
         Cmd c = SdSlotTest::right(7, (u32)kRca << 16);
         c.address = 0x1234;
         return t->send(c);
     },
     [](SdSlotTest* t) { return t->send(7, (u32)kRca << 16); }},
    {"plain command to a high-capacity card", SD_RULE_VECTOR_FORM, true, true, IOS_EINVAL,
     [](SdSlotTest* t) { return t->plain(SdSlotTest::right(7, (u32)kRca << 16)); },
     [](SdSlotTest* t) { return t->vector(SdSlotTest::right(7, (u32)kRca << 16), nullptr, 0); }},
    {"data in the plain form", SD_RULE_VECTOR_FORM, false, true, IOS_EINVAL,
     [](SdSlotTest* t) {
         t->selected();
         return t->plain(t->transfer(18, 1, 1));
     },
     [](SdSlotTest* t) { return readWith(t, [](Cmd*) {}); }},
    {"command with the bus off", SD_RULE_BUS_OFF, false, false, SD_IOS_ETIMEDOUT,
     [](SdSlotTest* t) {
         // An uninitialised card starts with the bus down. With power but no clock the result is a
         // time-out and not an invalid argument, the same result as from a card that does not
         // answer.
         EXPECT_EQ(t->regWrite(SDHC_POWER, 1, 0x0F), 0);
         return t->send(0, 0); // no SD clock yet
     },
     [](SdSlotTest* t) {
         EXPECT_EQ(t->regWrite(SDHC_POWER, 1, 0x0F), 0);
         EXPECT_EQ(t->regWrite(SDHC_CLOCK, 2, 0x0107), 0);
         return t->send(0, 0);
     }},
    {"read before the clock was set", SD_RULE_CLOCK_UNSET, false, true, SD_IOS_EIO,
     [](SdSlotTest* t) {
         // Selection and block length go through without the clock value; the read is the first
         // request that needs it, and it fails with an I/O error.
         EXPECT_EQ(t->resetCard(), 0);
         EXPECT_EQ(t->send(7, (u32)kRca << 16), 0);
         EXPECT_EQ(t->send(16, 512), 0);
         return t->read(t->transfer(18, 1, 1));
     },
     [](SdSlotTest* t) { return readWith(t, [](Cmd*) {}); }},
    {"clock set on the handle before", SD_RULE_CLOCK_UNSET, false, true, SD_IOS_EIO,
     [](SdSlotTest* t) {
         EXPECT_EQ(t->setClock(1), 0);
         EXPECT_EQ(t->reopen(), 0); // IOS forgets it
         EXPECT_EQ(t->resetCard(), 0);
         EXPECT_EQ(t->send(7, (u32)kRca << 16), 0);
         EXPECT_EQ(t->send(16, 512), 0);
         return t->read(t->transfer(18, 1, 1));
     },
     [](SdSlotTest* t) {
         // The clock is set again on the new handle inside readWith, which calls selected.
         EXPECT_EQ(t->reopen(), 0);
         return readWith(t, [](Cmd*) {});
     }},
    {"own identification without reopening", SD_RULE_REOPEN, false, false, IOS_EINVAL,
     [](SdSlotTest* t) {
         // The time-out of the card reset is an ordinary result and counts as no refusal, yet it
         // ties the handle to the IOS path, so the controller reset that follows is refused until
         // the device is reopened.
         EXPECT_EQ(t->resetCard(), SD_IOS_ETIMEDOUT); // IOS does not know the card
         return t->regWrite(SDHC_RESET, 1, 7);
     },
     [](SdSlotTest* t) {
         EXPECT_EQ(t->resetCard(), SD_IOS_ETIMEDOUT);
         EXPECT_EQ(t->reopen(), 0);
         return t->regWrite(SDHC_RESET, 1, 7);
     }},
    {"bus power after IOS reset the card", SD_RULE_REOPEN, false, true, IOS_EINVAL,
     [](SdSlotTest* t) {
         EXPECT_EQ(t->resetCard(), 0);
         return t->regWrite(SDHC_POWER, 1, 0x0F);
     },
     [](SdSlotTest* t) {
         EXPECT_EQ(t->resetCard(), 0);
         // The bus width may still be changed after the IOS card reset, while power may not.
         return t->regWrite(SDHC_HOST_CONTROL, 1, SDHC_HOST_4BIT); // the short path's
     }},
    {"failed identification given back without a reset", SD_RULE_LEFT_RAW, false, false, 0,
     [](SdSlotTest* t) {
         // The close itself succeeds, which is why this row expects 0. The rule shows up in the
         // counters alone, under the card left half identified.
         t->ownHostSetUp();
         EXPECT_EQ(t->send(8, 0x2AA), SD_IOS_ETIMEDOUT);
         return sd_model_ops.close(nullptr);
     },
     [](SdSlotTest* t) {
         t->ownHostSetUp();
         EXPECT_EQ(t->send(8, 0x2AA), SD_IOS_ETIMEDOUT);
         EXPECT_EQ(t->regWrite(SDHC_RESET, 1, 7), 0);
         return sd_model_ops.close(nullptr);
     }},
    {"startup right after a failed identification", SD_RULE_STALE, false, true, IOS_EINVAL,
     [](SdSlotTest* t) {
         // The first open after a failed identification still finds the old state, so the card
         // reset on it is refused. The right form closes that handle and uses the next one.
         t->failedIdentification();
         EXPECT_EQ(sd_model_ops.open(nullptr, 1), 0);
         return t->resetCard();
     },
     [](SdSlotTest* t) {
         t->failedIdentification();
         EXPECT_EQ(sd_model_ops.open(nullptr, 1), 0); // IOS cleans up on this one
         EXPECT_EQ(t->reopen(), 0);
         return t->resetCard();
     }},
    {"read before selection", SD_RULE_CARD_ORDER, false, true, SD_IOS_ETIMEDOUT,
     [](SdSlotTest* t) {
         // Reset and clock are done but not command 7, so the card is in standby and does not
         // answer the read.
         EXPECT_EQ(t->resetCard(), 0);
         EXPECT_EQ(t->setClock(1), 0);
         return t->read(t->transfer(18, 1, 1));
     },
     [](SdSlotTest* t) { return readWith(t, [](Cmd*) {}); }},
    {"bus width without command 55", SD_RULE_CARD_ORDER, false, true, SD_IOS_ETIMEDOUT,
     [](SdSlotTest* t) {
         t->selected();
         return t->send(6, 2);
     },
     [](SdSlotTest* t) {
         t->selected();
         EXPECT_EQ(t->send(55, (u32)kRca << 16), 0);
         return t->send(6, 2);
     }},
    {"power-up without command 55", SD_RULE_CARD_ORDER, true, false, SD_IOS_ETIMEDOUT,
     [](SdSlotTest* t) {
         // Command 8 is accepted first, so the missing command 55 is the reason that 41 gets no
         // answer.
         t->ownHostSetUp();
         EXPECT_EQ(t->send(8, 0x1AA), 0);
         return t->send(41, 0x40300000);
     },
     [](SdSlotTest* t) {
         t->ownHostSetUp();
         EXPECT_EQ(t->send(8, 0x1AA), 0);
         EXPECT_EQ(t->send(55, 0), 0);
         return t->send(41, 0x40300000);
     }},
    {"read before the block length", SD_RULE_BLOCK_LENGTH, true, true, SD_IOS_EIO,
     [](SdSlotTest* t) {
         // A high-capacity card is held to this rule too: the read fails until command 16 has been
         // sent.
         EXPECT_EQ(t->resetCard(), 0);
         EXPECT_EQ(t->setClock(1), 0);
         EXPECT_EQ(t->send(7, (u32)kRca << 16), 0);
         return t->read(t->transfer(18, 1, 1));
     },
     [](SdSlotTest* t) { return readWith(t, [](Cmd*) {}); }},
    {"read in blocks of 256", SD_RULE_BLOCK_LENGTH, false, true, SD_IOS_EIO,
     [](SdSlotTest* t) {
         return readWith(t, [](Cmd* c) {
             // Two blocks of 256 keep the total at 512 bytes, so the vector length still matches
             // and the block length is what is refused.
             c->blocks = 2;
             c->blockSize = 256;
         });
     },
     [](SdSlotTest* t) { return readWith(t, [](Cmd*) {}); }},
    {"byte address inside a block", SD_RULE_BYTE_ADDRESS, false, true, SD_IOS_EIO,
     [](SdSlotTest* t) { return readWith(t, [](Cmd* c) { c->argument += 4; }); },
     [](SdSlotTest* t) { return readWith(t, [](Cmd*) {}); }},
};

TEST_F(SdRuleTest, WrongRequestsAreRefusedAndRightOnesAccepted) {
    // Marks the rules that had a case, so that the loop at the end can name one without any.
    bool ruleSeen[SD_RULE_COUNT] = {};
    for (const RuleCase& c : kRuleCases) {
        SCOPED_TRACE(c.name);
        SdCardSwitches sw = sd_switches();
        sw.highCapacity = c.highCapacity;
        sw.iosInitialised = c.iosInitialised;
        insert(sw);
        s32 wrong = c.wrong(this);
        // The counters are read before the second insert, which sets them back to 0.
        SdCounters n = sd_model_counters();
        EXPECT_EQ(wrong, c.refusedWith);
        EXPECT_EQ(n.refusals, 1u) << sd_model_rule_name(c.rule);
        EXPECT_EQ(n.refused[c.rule], 1u) << sd_model_rule_name(c.rule);
        // Requests refused with an invalid argument count as bad requests. Time-outs, I/O errors
        // and the refusal at close count as refusals alone.
        EXPECT_EQ(n.badRequests, c.refusedWith == IOS_EINVAL ? 1u : 0u);
        EXPECT_EQ(n.blocksRead, 0u);
        EXPECT_TRUE(dataUntouched());
        ruleSeen[c.rule] = true;

        insert(sw);
        EXPECT_EQ(c.right(this), 0);
        n = sd_model_counters();
        EXPECT_EQ(n.refusals, 0u);
        // Many right requests move no data. Those that do read sector 1, so its pattern must be at
        // the start of data.
        if (n.blocksRead > 0) {
            EXPECT_EQ(std::vector<u8>(data, data + SD_SECTOR_SIZE), sd_pattern_sectors(1, 1));
        }
    }
    for (u32 rule = SD_RULE_NONE + 1; rule < SD_RULE_COUNT; rule++) {
        EXPECT_TRUE(ruleSeen[rule]) << "no case for " << sd_model_rule_name((SdRule)rule);
    }
}

// The total outlives sd_model_reset_counters, so a test's last check sees all of them.
TEST_F(SdSlotTest, RefusalTotalOutlivesCounterResets) {
    // Earlier tests may have added to the total, so it is cleared before one refusal is made.
    sd_model_reset_refusals();
    EXPECT_EQ(setClock(7), IOS_EINVAL);
    sd_model_reset_counters();
    EXPECT_EQ(sd_model_counters().refusals, 0u);
    EXPECT_EQ(sd_model_refusal_total(), 1u);
    sd_model_reset_refusals();
    EXPECT_EQ(sd_model_refusal_total(), 0u);
}

// Any image can be a high-capacity card: forced, the default switches give block
// addressing at every size.
TEST(SdModelSwitches, HighCapacityAtAnySizeWhenForced) {
    // The forcing is shared by the whole test program, so its state is saved here and put back on
    // the last line. The checks between do not stop the test, so that line is reached even after a
    // failure.
    bool before = sd_model_high_capacity_forced();
    sd_model_force_high_capacity(false);
    if (!sd_model_high_capacity_forced()) { // not forced by the environment
        EXPECT_FALSE(sd_model_default_switches(64 * 512).highCapacity);
        // Exactly 2 GiB is still standard capacity; one more sector makes the card a high-capacity
        // one.
        EXPECT_FALSE(sd_model_default_switches(2ull << 30).highCapacity);
    }
    EXPECT_TRUE(sd_model_default_switches((2ull << 30) + 512).highCapacity);
    sd_model_force_high_capacity(true);
    EXPECT_TRUE(sd_model_high_capacity_forced());
    EXPECT_TRUE(sd_model_default_switches(64 * 512).highCapacity);
    EXPECT_TRUE(sd_model_default_switches(512).highCapacity);
    sd_model_force_high_capacity(before);
}

} // namespace
