// krvn_send_event_string through the real Korvane.mod: the mod data datagram a script
// sends, byte by byte, as the tools on the network receive it.
#include <gtest/gtest.h>

#include "console/ios.h"
#include "console/printf.h"
#include "console/so.h"
#include "harness/boot.h"
#include "tests/korvane/net/loopback.h"
#include "tests/support/booted.h"

namespace {

enum : u32 { CONSOLE_IP = 0x7F000029 }; // 127.0.0.41

class ScriptEvents : public ::testing::Test {
  protected:
    Listener events = {-1, 0};
    void SetUp() override {
        console_so_reset();
        console_so_set_host_id(CONSOLE_IP);
        console_ios_set_emulator(false);
        ASSERT_TRUE(listener_open(&events, 0));
    }
    void TearDown() override {
        listener_close(&events);
        console_so_reset();
    }
    void Boot(bool enabled) {
        char error[BOOT_ERROR_SIZE];
        ASSERT_TRUE(boot_reset(error, sizeof error)) << error;
        ASSERT_TRUE(boot_load_modules(KRVN_MODULE_DIR, error, sizeof error)) << error;
        std::string ini = std::string("[Events]\nEnableEvents = ") + (enabled ? "true" : "false") +
                          "\nBroadcastTarget = 127.0.0.1:" + std::to_string(events.port) + "\n";
        ASSERT_TRUE(boot_hand_launcher_text(ini.c_str(), ini.size(), error, sizeof error)) << error;
        console_printf_set_echo(false);
        boot_start(0);
        listener_drain(&events); // what start-up sent
        ClearLog();
    }
    // The mod data datagrams received (event type 10 at byte 5).
    std::vector<std::vector<u8>> ModData() {
        std::vector<std::vector<u8>> all;
        Datagram d;
        while (listener_receive(&events, &d, 200))
            if (d.length > 5 && d.bytes[5] == 10)
                all.push_back(std::vector<u8>(d.bytes, d.bytes + d.length));
        return all;
    }
};

// Header "KRVN", version 0, type 10, payload size 250, platform 2 (console); then the
// identifier field (10 bytes) and the data field (240 bytes), each padded with NULs.
std::vector<u8> expectedModData(const std::string& id, const std::string& data) {
    std::vector<u8> d = {'K', 'R', 'V', 'N', 0, 10, 250, 2};
    for (u32 i = 0; i < 10; i++)
        d.push_back(i < id.size() ? (u8)id[i] : 0);
    for (u32 i = 0; i < 240; i++)
        d.push_back(i < data.size() ? (u8)data[i] : 0);
    return d;
}

TEST_F(ScriptEvents, ModDataDatagramCarriesBothFieldsAtTheirPlaces) {
    Boot(true);
    const std::string id10 = "abcdefghij", data240(240, 'z');
    std::string dataMixed;
    for (u32 i = 0; i < 240; i++)
        dataMixed.push_back((char)('A' + i % 26));
    struct Row {
        std::string id, data;
    } rows[] = {
        // A 10-character identifier runs straight into the data: no NUL between the fields.
        {"score", "1234"}, {id10, "x"}, {id10, data240}, {"a", dataMixed}, {"", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.id + " / " + std::to_string(r.data.size()));
        GameNode args[2] = {game_node_string(r.id.c_str()), game_node_string(r.data.c_str())};
        GameNode result;
        ASSERT_TRUE(game_script_call("krvn_send_event_string", args, 2, &result));
        EXPECT_EQ(result.type, (u32)GAME_NODE_INT);
        EXPECT_EQ(result.value, 1u);
        std::vector<std::vector<u8>> got = ModData();
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(got[0].size(), 258u);
        std::vector<u8> expected = expectedModData(r.id, r.data);
        for (u32 i = 0; i < 258; i++)
            EXPECT_EQ(got[0][i], expected[i]) << "byte " << i;
    }
    EXPECT_TRUE(LogLines().empty()) << "a sent event logs nothing";
}

TEST_F(ScriptEvents, RefusedArgumentsSendNothing) {
    Boot(true);
    const std::string id11(11, 'i'), data241(241, 'd');
    struct Row {
        GameNode id, data;
    } rows[] = {
        {game_node_string(id11.c_str()), game_node_string("x")},
        {game_node_string("id"), game_node_string(data241.c_str())},
        {game_node_int(1), game_node_string("x")},
        {game_node_string(nullptr), game_node_string("x")},
    };
    for (const Row& r : rows) {
        GameNode args[2] = {r.id, r.data}, result;
        ASSERT_TRUE(game_script_call("krvn_send_event_string", args, 2, &result));
        EXPECT_EQ(result.value, 0u);
        EXPECT_TRUE(ModData().empty());
    }
}

// With events switched off the call still counts as handed to the sender.
TEST_F(ScriptEvents, EventsSwitchedOffSendNoDatagram) {
    Boot(false);
    GameNode args[2] = {game_node_string("id"), game_node_string("data")}, result;
    ASSERT_TRUE(game_script_call("krvn_send_event_string", args, 2, &result));
    EXPECT_EQ(result.value, 1u);
    EXPECT_TRUE(ModData().empty());
}

} // namespace
