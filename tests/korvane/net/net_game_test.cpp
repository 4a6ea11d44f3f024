// The game double's functions behind the network services, called at their entries
// without any module loaded: the address parser, and the song, band and presence objects
// the game data words lead to.
#include "contracts/wire.h"
#include "game/game.h"
#include "game/session.h"
#include "harness/boot.h"

#include <gtest/gtest.h>

#include <string>

namespace {

u32 word(u32 address) {
    return *(volatile u32*)(uintptr_t)address;
}
u32 addr(const void* p) {
    return (u32)(uintptr_t)p;
}

void reset() {
    char error[BOOT_ERROR_SIZE];
    ASSERT_TRUE(boot_reset(error, sizeof error)) << error;
}

TEST(GameNet, SetAddressReadsDottedAddressesWithOptionalPort) {
    reset();
    struct Case {
        const char* text;
        bool read;
        u32 address;
        u16 port;
    };
    const Case cases[] = {
        {"127.0.0.1:21070", true, 0x7F000001, 21070},
        {"10.1.2.3", true, 0x0A010203, 0},
        {"255.255.255.255:65535", true, 0xFFFFFFFF, 65535},
        {"1.2.3", false, 0, 0},
        {"1.2.3.256", false, 0, 0},
        {"1.2.3.4:", false, 0, 0},
        {"1.2.3.4:65536", false, 0, 0},
        {"1.2.3.4x", false, 0, 0},
        {"host.example.org", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        u8 record[8] = {};
        EXPECT_EQ(boot_call(0x8001BF74, addr(record), addr(c.text)), c.read ? 1u : 0u);
        EXPECT_EQ(be16(record + 2), c.port);
        EXPECT_EQ(be32(record + 4), c.address);
        EXPECT_STREQ(game_last_set_address(), c.text);
    }
    EXPECT_EQ(game_set_addresses(), 10u);
    EXPECT_EQ(game_calls(0x8001BF74), 10u);
}

TEST(GameNet, DataWordsLeadToTheSession) {
    reset();
    GameSession s = game_session_default();
    // No song until one is set.
    EXPECT_EQ(boot_call(0x80224EDC, word(0x808FD6F8)), 0u);
    game_session_set(&s);
    u32 name = boot_call(0x80224EDC, word(0x808FD6F8));
    ASSERT_NE(name, 0u);
    EXPECT_STREQ((const char*)(uintptr_t)name, "krvnsong");
    EXPECT_EQ(boot_call(0x80224EDC, 0x1234), 0u); // only for the game's own object
    u32 handle = name;
    u32 id = boot_call(0x801D0B44, 0x808FBDA4, addr(&handle), 1);
    u32 metadata = boot_call(0x80515510, 0x808FBDA4, id);
    ASSERT_NE(metadata, 0u);
    EXPECT_EQ(word(metadata + 0x44), strlen(s.title));
    EXPECT_STREQ((const char*)(uintptr_t)word(metadata + 0x48), s.title);
    EXPECT_EQ(word(metadata + 0x50), strlen(s.artist));
    EXPECT_STREQ((const char*)(uintptr_t)word(metadata + 0x54), s.artist);
    u32 other = addr("othersong");
    EXPECT_EQ(boot_call(0x80515510, 0x808FBDA4, boot_call(0x801D0B44, 0x808FBDA4, addr(&other), 1)),
              0u);
    for (u32 slot = 0; slot < 4; slot++) {
        SCOPED_TRACE(slot);
        u32 user = boot_call(0x8010021C, word(0x808F9350), slot);
        EXPECT_EQ(user != 0, s.band[slot].present);
        if (user) {
            EXPECT_EQ(word(user + 0x08), s.band[slot].word08);
            EXPECT_EQ(word(user + 0x10), s.band[slot].word10);
        }
    }
    EXPECT_EQ(boot_call(0x8010021C, word(0x808F9350), 4), 0u);
    u32 presence = word(0x808FC2B0 + 0x20);
    ASSERT_NE(presence, 0u);
    EXPECT_STREQ((const char*)(uintptr_t)word(presence + 0x0C), s.presence);
    EXPECT_STREQ((const char*)(uintptr_t)word(0x808E2310), game_default_ac_url());
    EXPECT_STREQ((const char*)(uintptr_t)word(0x808E2390), game_default_pr_url());
}

TEST(GameNet, SessionCallsTheGamesEntries) {
    reset();
    GameSession s = game_session_default();
    game_session_play(&s);
    for (u32 entry : {0x80110F20u, 0x802282DCu, 0x801879D4u, 0x80111614u}) {
        SCOPED_TRACE(entry);
        EXPECT_EQ(game_calls(entry), 1u);
    }
    EXPECT_NE(game_symbol_lookup("arena"), 0u); // the venue went through the name table
}

} // namespace
