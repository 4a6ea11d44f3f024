// The SD slot model's parts on their own: host-controller registers, the card state
// machine, and the IOS device's checks of the request records.
#include "console/sdhost.h"
#include "loader/bytes.h"
#include "tests/mirrok/sd_fixture.h"

#include <string>

namespace {

u32 readReg(SdHost* h, u32 reg, u32 width) {
    u32 v = 0xDEADBEEF;
    EXPECT_TRUE(sd_host_read(h, reg, width, &v));
    return v;
}

TEST(SdHost, SoftwareResetClearsAfterTheDelayAndResetsEverything) {
    SdHost h;
    sd_host_init(&h, 2, true);
    EXPECT_TRUE(sd_host_bus_running(&h));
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
    EXPECT_TRUE(sd_host_write(&h, SDHC_STATUS_ENABLE, 4, 0x013F00C3));
    EXPECT_EQ(readReg(&h, SDHC_STATUS_ENABLE, 4), 0x013F00C3u);
    EXPECT_EQ(readReg(&h, SDHC_STATUS_ENABLE + 2, 2), 0x013Fu);
}

// The card state machine driven directly.
class SdCardTest : public ::testing::Test {
  protected:
    ScratchDir dir;
    SdCard card;
    u32 r[4];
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
    SdResult cmd(u32 index, u32 argument, u8* data = nullptr, u32 blocks = 0, bool wide = false) {
        SdCommand c = {index, argument, data, blocks, data ? SD_SECTOR_SIZE : 0u, wide};
        return sd_card_command(&card, &c, r);
    }
    // Identification up to the standby state.
    void identify(bool hcs) {
        ASSERT_EQ(cmd(0, 0), SD_OK);
        ASSERT_EQ(cmd(8, 0x1AA), SD_OK);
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
    EXPECT_EQ(r[0] & 0xC0000000, 0x80000000u); // ready, standard capacity
    ASSERT_EQ(cmd(2, 0), SD_OK);
    ASSERT_EQ(cmd(3, 0), SD_OK);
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
        bool transfer = c.index == 18 || c.index == 25;
        EXPECT_EQ(cmd(c.index, c.argument, transfer ? data : nullptr, transfer ? 1 : 0),
                  SD_NO_RESPONSE);
        EXPECT_EQ(card.state, before);
        EXPECT_EQ(data[0], 0xEE);
        // The next R1 response reports the illegal command once.
        if (c.setup == 0) {
            ASSERT_EQ(cmd(55, 0), SD_OK);
        } else {
            ASSERT_EQ(cmd(55, 0xB3680000), SD_OK);
        }
        EXPECT_TRUE(r[0] & SD_R1_ILLEGAL_COMMAND);
        card.appNext = false;
        ASSERT_EQ(cmd(55, c.setup == 0 ? 0 : 0xB3680000), SD_OK);
        EXPECT_FALSE(r[0] & SD_R1_ILLEGAL_COMMAND);
        card.appNext = false;
    }
}

TEST_F(SdCardTest, HighCapacityCardNeedsCommand8AndHcs) {
    card.sw.highCapacity = true;
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(cmd(55, 0), SD_OK);
        ASSERT_EQ(cmd(41, 0x00300000), SD_OK); // no HCS: busy for ever
        EXPECT_EQ(r[0] & 0x80000000, 0u);
    }
    identify(true);
    EXPECT_TRUE(card.ccs);
}

TEST_F(SdCardTest, TransferChecks) {
    identify(false);
    ASSERT_EQ(cmd(7, 0xB3680000), SD_OK);
    ASSERT_EQ(cmd(16, 512), SD_OK);
    alignas(32) u8 data[2 * SD_SECTOR_SIZE];
    // Byte addresses on a standard-capacity card, in whole blocks.
    EXPECT_EQ(cmd(18, 3 * 512, data, 2), SD_OK);
    EXPECT_EQ(std::vector<u8>(data, data + sizeof data), sd_pattern_sectors(3, 2));
    EXPECT_EQ(cmd(18, 3, data, 1), SD_FAILED);
    EXPECT_EQ(cmd(18, 32 * 512, data, 1), SD_FAILED); // past the end
    // Bus width: card and host must agree.
    ASSERT_EQ(cmd(55, 0xB3680000), SD_OK);
    ASSERT_EQ(cmd(6, 2), SD_OK);
    EXPECT_EQ(cmd(18, 0, data, 1, false), SD_FAILED);
    EXPECT_EQ(cmd(18, 0, data, 1, true), SD_OK);
    // Deselect goes back to standby without an answer.
    EXPECT_EQ(cmd(7, 0), SD_NO_RESPONSE);
    EXPECT_EQ(card.state, SD_STATE_STBY);
}

// The IOS device in front of the model, called through its operations.
class SdSlotTest : public ::testing::Test {
  protected:
    ScratchDir dir;
    alignas(32) u8 in[64];
    alignas(32) u8 out[32];
    void SetUp() override {
        std::string image = dir.file("card.img");
        ASSERT_TRUE(sd_make_image(image, 16));
        SdCardSwitches sw = sd_switches();
        ASSERT_TRUE(sd_model_insert(image.c_str(), &sw));
        sd_model_reset_counters();
        memset(in, 0, sizeof in);
        ASSERT_EQ(sd_model_ops.open(nullptr, 1), 0);
    }
    void TearDown() override {
        sd_model_ops.close(nullptr);
        sd_model_eject();
    }
    void request(u32 index, u32 type, u32 responseType, u32 argument) {
        putBe32(in, index);
        putBe32(in + 4, type);
        putBe32(in + 8, responseType);
        putBe32(in + 12, argument);
    }
    s32 ioctl(s32 req, void* i, u32 is, void* o, u32 os) {
        return sd_model_ops.ioctl(nullptr, req, i, is, o, os);
    }
};

TEST_F(SdSlotTest, OneClientAtATime) {
    EXPECT_LT(sd_model_ops.open(nullptr, 1), 0);
    sd_model_ops.close(nullptr);
    EXPECT_EQ(sd_model_ops.open(nullptr, 1), 0);
}

TEST_F(SdSlotTest, StatusWordFollowsTheSwitches) {
    struct Case {
        bool inserted, iosInitialised, highCapacity;
        u32 status;
    };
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
        ASSERT_TRUE(sd_model_insert(nullptr, &sw));
        ASSERT_EQ(ioctl(11, nullptr, 0, out, 4), 0);
        EXPECT_EQ(be32(out), c.status);
    }
}

TEST_F(SdSlotTest, RequestRecordsAreChecked) {
    alignas(32) u8 big[96];
    request(7, 3, 2, 0xB3680000);
    EXPECT_EQ(ioctl(7, in, 36, out, 16), 0); // select, as IOS left the card
    EXPECT_EQ(sd_model_card_state(), SD_STATE_TRAN);
    request(16, 3, 2, 512); // wrong response type for command 16
    EXPECT_EQ(ioctl(7, in, 36, out, 16), IOS_EINVAL);
    request(16, 3, 1, 512);
    EXPECT_EQ(ioctl(7, in, 32, out, 16), IOS_EINVAL);      // short record
    EXPECT_EQ(ioctl(7, big + 4, 36, out, 16), IOS_EINVAL); // misaligned
    EXPECT_EQ(ioctl(7, in, 36, out, 16), 0);
    // Data only through the vector form, with a length matching the blocks.
    request(18, 3, 1, 0);
    putBe32(in + 16, 1);
    putBe32(in + 20, 512);
    putBe32(in + 28, 1);
    EXPECT_EQ(ioctl(7, in, 36, out, 16), IOS_EINVAL);
    alignas(32) u8 data[1024];
    alignas(32) IOVector v[3] = {{in, 36}, {data, 1024}, {out, 16}};
    EXPECT_EQ(sd_model_ops.ioctlv(nullptr, 7, 2, 1, v), IOS_EINVAL);
    v[1].size = 512;
    EXPECT_EQ(sd_model_ops.ioctlv(nullptr, 7, 2, 1, v), 0);
    EXPECT_EQ(std::vector<u8>(data, data + 512), sd_pattern_sectors(0, 1));
    v[1].data = data + 8;
    EXPECT_EQ(sd_model_ops.ioctlv(nullptr, 7, 2, 1, v), IOS_EINVAL);
    EXPECT_EQ(ioctl(3, nullptr, 0, nullptr, 0), IOS_EINVAL); // no such request
    SdCounters n = sd_model_counters();
    EXPECT_EQ(n.commands[18], 1u);
    EXPECT_EQ(n.blocksRead, 1u);
    EXPECT_EQ(n.badRequests, 7u);
    EXPECT_EQ(n.requests[3], 1u);
}

TEST_F(SdSlotTest, CommandsNeedBusPowerAndClock) {
    alignas(32) u8 reg[32] = {};
    putBe32(reg, SDHC_RESET);
    putBe32(reg + 12, 1);
    putBe32(reg + 16, 1);
    ASSERT_EQ(ioctl(1, reg, 24, nullptr, 0), 0); // reset all: power and clock off
    EXPECT_EQ(sd_model_card_state(), SD_STATE_OFF);
    request(0, 0, 0, 0);
    EXPECT_EQ(ioctl(7, in, 36, out, 16), SD_IOS_ETIMEDOUT);
    putBe32(reg, SDHC_POWER);
    putBe32(reg + 16, 0x0F);
    ASSERT_EQ(ioctl(1, reg, 24, nullptr, 0), 0);
    EXPECT_EQ(sd_model_card_state(), SD_STATE_IDLE);
    EXPECT_EQ(ioctl(7, in, 36, out, 16), SD_IOS_ETIMEDOUT); // still no clock
    putBe32(reg, SDHC_CLOCK);
    putBe32(reg + 12, 2);
    putBe32(reg + 16, 0x0107);
    ASSERT_EQ(ioctl(1, reg, 24, nullptr, 0), 0);
    EXPECT_EQ(ioctl(7, in, 36, out, 16), 0);
    // Reading registers back through IOS gives the big-endian value word.
    putBe32(reg + 16, 0);
    ASSERT_EQ(ioctl(2, reg, 24, out, 4), 0);
    EXPECT_EQ(be32(out), 0x0107u);
}

} // namespace
