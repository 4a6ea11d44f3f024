// The event sender over the console double's sockets, with the datagrams captured on
// loopback. Default-target cases listen on 127.0.0.1, where the double delivers the limited
// broadcast, on a free port that the double puts in place of 21070 (sending to it and
// binding it), so that two runs at once never meet.
#include "console/ios.h"
#include "console/so.h"
#include "korvane/net/events.h"
#include "contracts/wire.h"
#include "tests/korvane/net/fake_game.h"
#include "tests/korvane/net/event_builder.h"
#include "tests/korvane/net/loopback.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::vector<u8> VERSION_DATAGRAM = {'K', 'R', 'V', 'N', 0, 0, 4, 2, 0x30, 0x2E, 0x37, 0};

std::vector<u8> bytes(const Datagram& d) {
    return std::vector<u8>(d.bytes, d.bytes + d.length);
}

class Events : public ::testing::Test {
  protected:
    Listener broadcast = {-1, 0};
    void SetUp() override {
        console_so_reset();
        console_ios_set_emulator(false);
        fake_reset();
        KRVN_ResetEventsForTest();
        config.EnableEvents = 1;
        ASSERT_TRUE(listener_open(&broadcast, 0));
        console_so_redirect_port(EVENT_DEFAULT_PORT, broadcast.port);
    }
    // The host port that stands for `port`.
    u16 hostPort(u16 port) const { return port == EVENT_DEFAULT_PORT ? broadcast.port : port; }
    void TearDown() override {
        KRVN_ResetEventsForTest();
        console_ios_set_emulator(false);
        listener_close(&broadcast);
        console_so_reset();
    }
    // Every datagram that arrives at the listener within a short wait.
    std::vector<std::vector<u8>> take(Listener* l = nullptr) {
        std::vector<std::vector<u8>> all;
        Datagram d;
        while (listener_receive(l ? l : &broadcast, &d, 100))
            all.push_back(bytes(d));
        return all;
    }
};

TEST_F(Events, NothingWithoutEnableEvents) {
    config.EnableEvents = 0;
    KRVN_SendEvent(EVENT_VENUE, "v", 1);
    KRVN_InitEvents();
    KRVN_SendModData("id", "data");
    EXPECT_EQ(console_so_socket_calls(), 0);
    EXPECT_EQ(KRVN_EventsSocket, -1);
    EXPECT_TRUE(take().empty());
    EXPECT_TRUE(fake.set_address_texts.empty());
}

TEST_F(Events, FirstEventIsPrecededByTheVersion) {
    KRVN_SendEvent(EVENT_VENUE, "arena", 5);
    KRVN_SendEvent(EVENT_PRESENCE, "menu", 4);
    std::vector<std::vector<u8>> got = take();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], VERSION_DATAGRAM);
    EXPECT_EQ(got[1], make_event(EVENT_VENUE, 2, {'a', 'r', 'e', 'n', 'a'}));
    EXPECT_EQ(got[2], make_event(EVENT_PRESENCE, 2, {'m', 'e', 'n', 'u'}));
    EXPECT_EQ(console_so_socket_calls(), 1); // one socket for the whole run
    EXPECT_GE(KRVN_EventsSocket, 0);
}

TEST_F(Events, SocketIsNonBlockingAndBoundToPort21070) {
    KRVN_InitEvents();
    ASSERT_GE(KRVN_EventsSocket, 0);
    EXPECT_EQ(SOFcntl(KRVN_EventsSocket, 3, 0) & 0x4, 0x4);
    Datagram d;
    ASSERT_TRUE(listener_receive(&broadcast, &d, 2000));
    EXPECT_EQ(d.from_address, SO_DEFAULT_HOST_ID);
    EXPECT_EQ(d.from_port, hostPort(EVENT_DEFAULT_PORT));
}

TEST_F(Events, PlatformByteTellsConsoleFromEmulator) {
    // Each datagram asks for "/dev/dolphin" once, and closes the handle it got.
    console_ios_set_emulator(true);
    console_ios_reset_counters();
    KRVN_SendEvent(EVENT_GAME_STATE, "\1", 1);
    std::vector<std::vector<u8>> got = take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0][7], 3);
    EXPECT_EQ(got[1], make_event(EVENT_GAME_STATE, 3, {1}));
    EXPECT_EQ(console_ios_counters().opens, 2u);
    EXPECT_EQ(console_ios_counters().closes, 2u);
    console_ios_set_emulator(false);
    console_ios_reset_counters();
    KRVN_SendEvent(EVENT_GAME_STATE, "\0", 1);
    got = take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], make_event(EVENT_GAME_STATE, 2, {0}));
    EXPECT_EQ(console_ios_counters().opens, 1u);
    EXPECT_EQ(console_ios_counters().closes, 0u); // nothing was opened
}

TEST_F(Events, PayloadsAreCutTo255Bytes) {
    struct Case {
        s32 size;
        size_t length;
    };
    const Case cases[] = {{0, 8}, {1, 9}, {254, 262}, {255, 263}, {256, 263}, {300, 263}};
    u8 payload[300];
    for (int i = 0; i < 300; i++)
        payload[i] = (u8)(i * 7);
    KRVN_InitEvents();
    take();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        KRVN_SendEvent(EVENT_PRESENCE, payload, c.size);
        std::vector<std::vector<u8>> got = take();
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(got[0].size(), c.length);
        EXPECT_EQ(got[0][6], c.length - 8);
        EXPECT_EQ(memcmp(got[0].data() + 8, payload, c.length - 8), 0);
    }
}

TEST_F(Events, BroadcastTargetPicksAddressAndPort) {
    u16 port = loopback_free_port();
    struct Case {
        std::string target;
        u32 address; // where the datagrams must arrive
        u16 port;
    };
    const Case cases[] = {
        {"127.0.0.1:" + std::to_string(port), 0x7F000001, port},
        {"127.0.0.5", 0x7F000005, EVENT_DEFAULT_PORT},       // address only: port 21070
        {":" + std::to_string(port), 0x7F000001, port},      // port only: broadcast address
        {"no address here", 0x7F000001, EVENT_DEFAULT_PORT}, // unreadable: defaults
        {"", 0x7F000001, EVENT_DEFAULT_PORT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        KRVN_ResetEventsForTest();
        fake_reset();
        config.EnableEvents = 1;
        strcpy(config.BroadcastTarget, c.target.c_str());
        Listener at;
        bool default_listener = c.address == 0x7F000001 && c.port == EVENT_DEFAULT_PORT;
        if (!default_listener) {
            ASSERT_TRUE(listener_open_at(&at, c.address, hostPort(c.port)));
        }
        Listener* l = default_listener ? &broadcast : &at;
        KRVN_SendEvent(EVENT_VENUE, "v", 1);
        std::vector<std::vector<u8>> got = take(l);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1], make_event(EVENT_VENUE, 2, {'v'}));
        if (!default_listener) {
            EXPECT_TRUE(take().empty()); // and nothing to the broadcast address
            listener_close(&at);
        }
        if (c.target.empty()) {
            EXPECT_TRUE(fake.set_address_texts.empty());
        } else {
            ASSERT_EQ(fake.set_address_texts.size(), 1u);
            EXPECT_EQ(fake.set_address_texts[0], c.target);
            EXPECT_TRUE(fake.set_address_record_was_zero);
        }
    }
}

TEST_F(Events, ModDataIsAlways250Bytes) {
    struct Case {
        std::string id;
        std::string data;
    };
    const Case cases[] = {{"", ""},
                          {"score", "1234"},
                          {"abcdefghij", "exactly ten"},
                          {"abcdefghijKLM", std::string(239, 'd')},
                          {"id", std::string(240, 'e')},
                          {"id", std::string(400, 'f')}};
    KRVN_InitEvents();
    take();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        KRVN_SendModData(c.id.c_str(), c.data.c_str());
        std::vector<std::vector<u8>> got = take();
        ASSERT_EQ(got.size(), 1u);
        const std::vector<u8>& d = got[0];
        ASSERT_EQ(d.size(), 258u);
        EXPECT_EQ(d[5], EVENT_MOD_DATA);
        EXPECT_EQ(d[6], 250);
        std::vector<u8> want(250, 0);
        for (size_t i = 0; i < c.id.size() && i < 10; i++)
            want[i] = (u8)c.id[i];
        for (size_t i = 0; i < c.data.size() && i < 240; i++)
            want[10 + i] = (u8)c.data[i];
        EXPECT_EQ(std::vector<u8>(d.begin() + 8, d.end()), want);
    }
}

TEST_F(Events, CreationFailures) {
    struct Case {
        s32 error;
        bool retried;
    };
    const Case cases[] = {{-48, true}, {-45, true}, {SO_EMFILE, false}, {SO_EINVAL, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        KRVN_ResetEventsForTest();
        console_so_reset();
        console_so_redirect_port(EVENT_DEFAULT_PORT, broadcast.port);
        console_so_fail_sockets(c.error, 1);
        KRVN_SendEvent(EVENT_VENUE, "a", 1); // dropped
        EXPECT_EQ(KRVN_EventsSocket, -1);
        EXPECT_TRUE(take().empty());
        EXPECT_EQ(console_so_socket_calls(), 1);
        EXPECT_EQ(KRVN_EventTarget()->disabled, !c.retried);
        // The stack has recovered; the next event tries again only after a transient error.
        KRVN_SendEvent(EVENT_VENUE, "b", 1);
        KRVN_SendEvent(EVENT_VENUE, "c", 1);
        std::vector<std::vector<u8>> got = take();
        if (c.retried) {
            EXPECT_EQ(console_so_socket_calls(), 2);
            ASSERT_EQ(got.size(), 3u);
            EXPECT_EQ(got[0], VERSION_DATAGRAM);
            EXPECT_EQ(got[1], make_event(EVENT_VENUE, 2, {'b'}));
            EXPECT_EQ(got[2], make_event(EVENT_VENUE, 2, {'c'}));
        } else {
            EXPECT_EQ(console_so_socket_calls(), 1);
            EXPECT_TRUE(got.empty());
            KRVN_InitEvents(); // stays off for the run
            EXPECT_EQ(console_so_socket_calls(), 1);
        }
    }
}

TEST_F(Events, RepeatedTransientFailuresDropEachEvent) {
    console_so_fail_sockets(-48, 3);
    for (int i = 0; i < 3; i++)
        KRVN_SendEvent(EVENT_VENUE, "x", 1);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(console_so_socket_calls(), 3);
    KRVN_SendEvent(EVENT_VENUE, "y", 1);
    std::vector<std::vector<u8>> got = take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], make_event(EVENT_VENUE, 2, {'y'}));
}

} // namespace
