// The network services of the real Korvane.mod, booted by the console double: the words
// that wire them into the game, events from a play session of the game double, port
// mapping driven by the game's main loop, and the redirection of host names and URLs.
// The console is 127.0.0.39 here; everything it sends stays on loopback.
#include "console/ios.h"
#include "console/printf.h"
#include "console/so.h"
#include "contracts/event_types.h"
#include "game/game.h"
#include "game/session.h"
#include "harness/boot.h"
#include "harness/gateway.h"
#include "harness/loader.h"
#include "korvane/net/redirect.h"
#include "tests/korvane/net/event_builder.h"
#include "tests/korvane/net/loopback.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

enum : u32 { CONSOLE_IP = 0x7F000027 };

u32 word(u32 address) {
    return *(volatile u32*)(uintptr_t)address;
}

u32 branchTarget(u32 at, u32 w) {
    return at + (u32)((s32)((w & 0x03FFFFFCu) << 6) >> 6);
}

u32 moduleSymbol(const char* name) {
    return loader_symbol("Korvane", name);
}

class Module : public ::testing::Test {
  protected:
    Listener events = {-1, 0};
    GatewayDouble gateway = {};
    u16 eventsPort = 0; // the host port standing for 21070
    void SetUp() override {
        console_so_reset();
        console_so_set_host_id(CONSOLE_IP);
        console_ios_set_emulator(false);
        ASSERT_TRUE(listener_open(&events, 0));
        GatewaySettings s = gateway_default_settings();
        s.port = 0;
        ASSERT_TRUE(gateway_start(&gateway, &s));
        console_so_redirect_port(5351, gateway.port);
        // The event socket's port 21070 too, so that two runs at once never meet.
        eventsPort = loopback_free_port();
        console_so_redirect_port(EVENT_DEFAULT_PORT, eventsPort);
    }
    void TearDown() override {
        gateway_stop(&gateway);
        listener_close(&events);
        console_ios_set_emulator(false);
        console_so_reset();
    }
    // A fresh console with the modules loaded and `ini` handed over by a launcher, then
    // the game's start-up and `frames` main-loop frames.
    void boot(const std::string& ini, u32 frames = 0) {
        char error[BOOT_ERROR_SIZE];
        ASSERT_TRUE(boot_reset(error, sizeof error)) << error;
        ASSERT_TRUE(boot_load_modules(KRVN_MODULE_DIR, error, sizeof error)) << error;
        ASSERT_TRUE(boot_hand_launcher_text(ini.c_str(), ini.size(), error, sizeof error)) << error;
        console_printf_set_echo(false);
        boot_start(frames);
    }
    std::string events_ini() {
        return "[Events]\nEnableEvents = true\nBroadcastTarget = 127.0.0.1:" +
               std::to_string(events.port) + "\n";
    }
    std::vector<std::vector<u8>> take() {
        std::vector<std::vector<u8>> all;
        Datagram d;
        while (listener_receive(&events, &d, 200))
            all.push_back(std::vector<u8>(d.bytes, d.bytes + d.length));
        return all;
    }
    // One more frame of the game's main loop, which passes 0x8000F740.
    void frame() { boot_call(GAME_MAIN_LOOP_SITE - 12); }
};

TEST_F(Module, NetworkHooksAndTheRunLoopAreWired) {
    boot("");
    struct Row {
        u32 address;
        const char* target;
        bool link;
    };
    const Row rows[] = {
        {0x8000F740, "KRVN_RunLoop", true},        {0x8001BF74, "SetAddressHook", false},
        {0x80110F20, "GameConstructHook", false},  {0x80111614, "GameDestructHook", false},
        {0x801879D4, "UpdatePresenceHook", false}, {0x8030C3A0, "StartDNSLookupHook", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.target);
        u32 w = word(r.address);
        EXPECT_EQ(w & 0xFC000003u, r.link ? 0x48000001u : 0x48000000u);
        EXPECT_EQ(branchTarget(r.address, w), moduleSymbol(r.target));
        if (r.link)
            continue;
        // The stub of a hooked function is its trampoline: the displaced first word, then
        // a branch back to the game function's second word.
        std::string stub(r.target, strlen(r.target) - 4);
        u32 at = moduleSymbol(stub.c_str());
        EXPECT_EQ(branchTarget(at + 4, word(at + 4)), r.address + 4) << stub;
        EXPECT_EQ(word(at) & 0xFC000000u, 0x3C000000u) << stub; // the entry's lis r12
    }
}

TEST_F(Module, TrampolinesReachTheGameUnredirected) {
    boot("[Orvenet]\nEnableOrvenet = true\nOrvenetAddress = orvenet.example.net\n");
    const std::string service = std::string("0123456789") + KRVN_SERVICE_DOMAIN_SUFFIX;
    boot_call(moduleSymbol("StartDNSLookup"), 0, (u32)(uintptr_t)service.c_str());
    EXPECT_EQ(game_dns_lookups(), 1u);
    EXPECT_STREQ(game_last_dns_host(), service.c_str());
    u32 calls = game_calls(0x801879D4);
    boot_call(moduleSymbol("UpdatePresence"), 5);
    EXPECT_EQ(game_calls(0x801879D4), calls + 1);
}

TEST_F(Module, PlaySessionIsBroadcast) {
    for (bool emulator : {false, true}) {
        SCOPED_TRACE(emulator ? "emulator" : "console");
        console_ios_set_emulator(emulator);
        boot(events_ini());
        EXPECT_TRUE(take().empty()); // nothing before the first event
        GameSession s = game_session_default();
        game_session_play(&s);
        std::vector<std::vector<u8>> got;
        for (std::vector<u8>& d : take())
            if (d.size() < 6 || d[5] != EVENT_VENUE) // the venue event belongs to SetVenueHook
                got.push_back(d);
        u8 p = emulator ? 3 : 2;
        const std::vector<std::vector<u8>> want = {
            make_event(EVENT_VERSION, p, {0x30, 0x2E, 0x37, 0}),
            make_event(EVENT_SONG_SHORTNAME, p, text_bytes("krvnsong")),
            make_event(EVENT_SONG_FIELD_A, p, text_bytes("Korvane Test Song")),
            make_event(EVENT_SONG_FIELD_B, p, text_bytes("The Doubles")),
            make_event(EVENT_BAND_SLOTS, p, {1, 1, 0, 1, 0x00, 0x01, 0, 0x03, 0x03, 0x02, 0, 0xFF}),
            make_event(EVENT_GAME_STATE, p, {1}),
            make_event(EVENT_PRESENCE, p, text_bytes("Playing krvnsong")),
            make_event(EVENT_GAME_STATE, p, {0}),
        };
        EXPECT_EQ(got, want);
        EXPECT_EQ(game_calls(0x801879D4), 1u); // the game's own UpdatePresence still ran
        EXPECT_EQ(game_calls(0x80111614), 1u); // and its GameDestruct
    }
}

// The first datagram of event `type`, or nothing.
std::vector<u8> onlyEvent(const std::vector<std::vector<u8>>& got, u8 type) {
    for (const std::vector<u8>& d : got)
        if (d.size() >= 8 && d[5] == type)
            return d;
    return {};
}

TEST_F(Module, PresenceEdgeCases) {
    boot(events_ini());
    GameSession s = game_session_default();
    memset(s.presence, 'p', 300);
    s.presence[300] = 0;
    game_session_set(&s);
    boot_call(0x801879D4, 0); // the game's UpdatePresence, hooked
    std::vector<std::vector<u8>> got = take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], make_event(EVENT_VERSION, 2, {0x30, 0x2E, 0x37, 0}));
    EXPECT_EQ(got[1], make_event(EVENT_PRESENCE, 2, std::vector<u8>(255, 'p'))); // 263 bytes

    // A presence object without text, and no presence object at all: nothing is sent, and
    // the game's own function still runs.
    s.presence[0] = 0;
    game_session_set(&s);
    u32 calls = game_calls(0x801879D4);
    boot_call(0x801879D4, 0);
    *(volatile u32*)(uintptr_t)0x808FC2D0 = 0;
    boot_call(0x801879D4, 0);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(game_calls(0x801879D4), calls + 2);
}

TEST_F(Module, AddressOnlyTargetKeepsPort21070) {
    Listener at;
    ASSERT_TRUE(listener_open_at(&at, 0x7F000006, eventsPort));
    boot("[Events]\nEnableEvents = true\nBroadcastTarget = 127.0.0.6\n");
    GameSession s = game_session_default();
    game_session_play(&s);
    Datagram d;
    ASSERT_TRUE(listener_receive(&at, &d, 2000));
    EXPECT_EQ(std::vector<u8>(d.bytes, d.bytes + d.length),
              make_event(EVENT_VERSION, 2, {0x30, 0x2E, 0x37, 0}));
    EXPECT_EQ(d.from_address, CONSOLE_IP);
    EXPECT_EQ(d.from_port, eventsPort); // the event socket's own port, 21070
    EXPECT_STREQ(game_last_set_address(), "127.0.0.6");
    listener_close(&at);
    EXPECT_TRUE(take().empty());
}

TEST_F(Module, SocketCreationFailures) {
    struct Case {
        s32 error;
        bool retried;
    };
    const Case cases[] = {{-48, true}, {-45, true}, {SO_EMFILE, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        console_so_reset();
        console_so_set_host_id(CONSOLE_IP);
        console_so_redirect_port(EVENT_DEFAULT_PORT, eventsPort);
        boot(events_ini());
        console_so_fail_sockets(c.error, 1);
        GameSession s = game_session_default();
        game_session_set(&s);
        boot_call(0x801879D4, 0); // dropped: no socket
        EXPECT_TRUE(take().empty());
        game_session_play(&s);
        std::vector<std::vector<u8>> got = take();
        if (c.retried) {
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got[0][5], EVENT_VERSION);
            EXPECT_FALSE(onlyEvent(got, EVENT_GAME_STATE).empty());
            EXPECT_EQ(console_so_socket_calls(), 2);
        } else {
            EXPECT_TRUE(got.empty()); // switched off for the run
            EXPECT_EQ(console_so_socket_calls(), 1);
        }
    }
}

TEST_F(Module, NoEventsWithoutEnableEvents) {
    boot("[Events]\nEnableEvents = yes\nBroadcastTarget = 127.0.0.1:" +
         std::to_string(events.port) + "\n");
    GameSession s = game_session_default();
    game_session_play(&s);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(console_so_socket_calls(), 0);
    EXPECT_EQ(game_calls(0x801879D4), 1u);
}

TEST_F(Module, PortMappingRunsFromTheMainLoop) {
    boot("[Network]\nEnableNATPMP = true\n", 1); // one frame: the PCP request
    EXPECT_EQ(gateway_pump(&gateway), 1);
    EXPECT_EQ(gateway.pcp_map_requests, 1);
    EXPECT_EQ(gateway.client_address, CONSOLE_IP);
    frame(); // the answer
    EXPECT_EQ(*(volatile u8*)(uintptr_t)moduleSymbol("NATPMP_Success"), 1);
    EXPECT_EQ(*(volatile u16*)(uintptr_t)moduleSymbol("NATPMP_ExternalPort"), 9103);
    EXPECT_EQ(word(moduleSymbol("NATPMP_ExternalIP")), 0xCB007107u);
}

TEST_F(Module, NoPortMappingWhenSwitchedOff) {
    boot("[Network]\nEnableNATPMP = on\n", 400);
    EXPECT_EQ(gateway_pump(&gateway), 0);
    EXPECT_EQ(console_so_socket_calls(), 0);
    EXPECT_EQ(*(volatile u8*)(uintptr_t)moduleSymbol("NATPMP_Success"), 0);
}

TEST_F(Module, HostNamesAreRedirected) {
    const std::string service = std::string("0123456789") + KRVN_SERVICE_DOMAIN_SUFFIX;
    const std::string nine = std::string("012345678") + KRVN_SERVICE_DOMAIN_SUFFIX;
    struct Case {
        const char* ini;
        std::string host;
        const char* dns;
        const char* set_address;
    };
    const char* on = "[Orvenet]\nEnableOrvenet = true\nOrvenetAddress = orvenet.example.net\n";
    const char* off = "[Orvenet]\nEnableOrvenet = false\nOrvenetAddress = orvenet.example.net\n";
    const Case cases[] = {
        {on, service, "orvenet.example.net", "orvenet.example.net"},
        {on, nine, nine.c_str(), nine.c_str()},
        {on, KRVN_SANDBOX_HOST, KRVN_SANDBOX_HOST, "orvenet.example.net"},
        {off, service, service.c_str(), service.c_str()},
        {off, KRVN_SANDBOX_HOST, KRVN_SANDBOX_HOST, KRVN_SANDBOX_HOST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + (c.ini == on ? " on" : " off"));
        boot(c.ini);
        static u8 record[8];
        boot_call(0x8030C3A0, 0, (u32)(uintptr_t)c.host.c_str());
        boot_call(0x8001BF74, (u32)(uintptr_t)record, (u32)(uintptr_t)c.host.c_str());
        EXPECT_STREQ(game_last_dns_host(), c.dns);
        EXPECT_STREQ(game_last_set_address(), c.set_address);
    }
}

TEST_F(Module, AuthenticationUrlsAfterStartUp) {
    struct Case {
        const char* ini;
        const char* ac; // null: the game's own URLs stay
        const char* pr;
    };
    const Case cases[] = {
        {"[Orvenet]\nEnableOrvenet = true\n", "http:///ac", "http:///pr"},
        {"[Orvenet]\nEnableOrvenet = true\n[Wii]\nNASServer = nas.example.org\n",
         "http://nas.example.org/ac", "http://nas.example.org/pr"},
        {"[Orvenet]\nEnableOrvenet = true\n[Wii]\nNASServer = " KRVN_DEFAULT_AUTH_HOST "\n",
         nullptr, nullptr},
        {"[Wii]\nNASServer = nas.example.org\n", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        boot(c.ini);
        const char* ac = (const char*)(uintptr_t)word(0x808E2310);
        const char* pr = (const char*)(uintptr_t)word(0x808E2390);
        if (!c.ac) {
            EXPECT_EQ(ac, game_default_ac_url());
            EXPECT_EQ(pr, game_default_pr_url());
            continue;
        }
        EXPECT_EQ((u32)(uintptr_t)ac, moduleSymbol("ACURL"));
        EXPECT_EQ((u32)(uintptr_t)pr, moduleSymbol("PRURL"));
        EXPECT_STREQ(ac, c.ac);
        EXPECT_STREQ(pr, c.pr);
    }
}

} // namespace
