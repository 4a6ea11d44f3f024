// The port mapper against the gateway double on loopback. The console is 127.0.0.37, so
// the gateway is 127.0.0.1; the double moves port 5351 to the gateway's own free port.
#include "console/so.h"
#include "contracts/wire.h"
#include "harness/gateway.h"
#include "korvane/net/portmap.h"
#include "tests/korvane/net/fake_game.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

const u8 NATPMP_MAP_REQUEST[12] = {0, 1, 0, 0, 0x23, 0x8F, 0x23, 0x8F, 0, 0, 0x0E, 0x10};

class PortMap : public ::testing::Test {
  protected:
    GatewayDouble gateway = {};
    void SetUp() override {
        console_so_reset();
        fake_reset();
        KRVN_ResetPortMapForTest();
        config.EnableNATPMP = 1;
        for (int i = 0; i < 12; i++)
            fake.random_values.push_back(0xA0 + i);
    }
    void TearDown() override {
        KRVN_ResetPortMapForTest();
        gateway_stop(&gateway);
        console_so_reset();
    }
    void start(GatewaySettings s) {
        s.port = 0; // a free port, so that parallel tests never meet
        ASSERT_TRUE(gateway_start(&gateway, &s));
        console_so_redirect_port(PORTMAP_GATEWAY_PORT, gateway.port);
    }
    // One run-loop call, then the gateway answers what it got.
    void poll() {
        KRVN_RunLoop();
        gateway_pump(&gateway);
    }
    void polls(int n) {
        for (int i = 0; i < n; i++)
            poll();
    }
    s32 requests() {
        return gateway.pcp_map_requests + gateway.natpmp_address_requests +
               gateway.natpmp_map_requests + gateway.other_requests;
    }
    const PortMapState* state() { return KRVN_PortMapState(); }
    // A fresh exchange with a gateway that answers nothing by itself, its first request sent:
    // the test sends the answers.
    void restartSilent() {
        KRVN_ResetPortMapForTest();
        gateway_stop(&gateway);
        console_so_reset();
        GatewaySettings s = gateway_default_settings();
        s.pcp = GATEWAY_SILENT;
        s.natpmp = GATEWAY_SILENT;
        start(s);
        poll();
    }
};

TEST_F(PortMap, NothingWhenSwitchedOff) {
    config.EnableNATPMP = 0;
    start(gateway_default_settings());
    polls(400);
    EXPECT_EQ(console_so_socket_calls(), 0);
    EXPECT_EQ(requests(), 0);
    EXPECT_FALSE(state()->started);
}

TEST_F(PortMap, FirstPollSendsOnePcpMapRequest) {
    start(gateway_default_settings());
    poll();
    ASSERT_EQ(gateway.pcp_map_requests, 1);
    ASSERT_EQ(gateway.last_request_length, 60);
    EXPECT_EQ(gateway.client_address, SO_DEFAULT_HOST_ID);
    u8 want[60] = {2, 1, 0, 0, 0, 0, 0x0E, 0x10};
    want[18] = want[19] = 0xFF; // client address ::ffff:127.0.0.37
    putBe32(want + 20, SO_DEFAULT_HOST_ID);
    for (int i = 0; i < 12; i++)
        want[24 + i] = (u8)(0xA0 + i); // the nonce, from RandomInt in order
    want[36] = 17;
    putBe16(want + 40, 9103);
    putBe16(want + 42, 9103);
    want[54] = want[55] = 0xFF; // suggested external address ::ffff:0.0.0.0
    EXPECT_EQ(std::vector<u8>(gateway.last_request, gateway.last_request + 60),
              std::vector<u8>(want, want + 60));
    ASSERT_EQ(fake.random_ranges.size(), 12u);
    for (auto& r : fake.random_ranges)
        EXPECT_EQ(r, (std::pair<int, int>{0, 255}));
    EXPECT_EQ(console_so_socket_calls(), 1);
    EXPECT_EQ(SOFcntl(state()->socket, 3, 0) & 0x4, 0x4);
    EXPECT_EQ(state()->gateway, 0x7F000001u);
}

TEST_F(PortMap, PcpGrantMapsAndRenewsAfter3600Ticks) {
    start(gateway_default_settings());
    polls(2); // request, then the answer
    EXPECT_EQ(NATPMP_ExternalPort, 9103);
    EXPECT_EQ(NATPMP_ExternalIP, 0xCB007107u);
    EXPECT_TRUE(NATPMP_Success);
    EXPECT_EQ(state()->lifetime_left, 3600);
    std::vector<u8> first(gateway.last_request, gateway.last_request + 60);

    // The lifetime counts down once per tick of 61 polls; the renewal goes out in the
    // poll of the 3600th tick, which is poll 61 * 3600 counted from the first.
    const int renewal_poll = 61 * 3600;
    for (int p = 3; p < renewal_poll; p++)
        KRVN_RunLoop();
    gateway_pump(&gateway);
    EXPECT_EQ(gateway.pcp_map_requests, 1);
    EXPECT_EQ(state()->lifetime_left, 1);
    poll(); // poll 219600
    EXPECT_EQ(gateway.pcp_map_requests, 2);
    EXPECT_EQ(std::vector<u8>(gateway.last_request, gateway.last_request + 60),
              first); // same nonce
    poll();
    EXPECT_EQ(state()->lifetime_left, 3600); // the answer set a new lifetime
    EXPECT_TRUE(NATPMP_Success);
    EXPECT_EQ(fake.random_ranges.size(), 12u); // the nonce was made once
}

TEST_F(PortMap, UnsupportedVersionFallsBackToNatPmp) {
    GatewaySettings s = gateway_default_settings();
    s.pcp = GATEWAY_UNSUPPORTED;
    s.lifetime = 2;
    start(s);
    poll(); // PCP request, answered "unsupported version"
    poll(); // -> public address request
    EXPECT_EQ(gateway.natpmp_address_requests, 1);
    EXPECT_EQ(gateway.last_request_length, 4);
    EXPECT_TRUE(state()->natpmp_mode);
    poll(); // address answer -> mapping request
    EXPECT_EQ(NATPMP_ExternalIP, 0xCB007107u);
    EXPECT_EQ(gateway.natpmp_map_requests, 1);
    EXPECT_EQ(std::vector<u8>(gateway.last_request, gateway.last_request + 12),
              std::vector<u8>(NATPMP_MAP_REQUEST, NATPMP_MAP_REQUEST + 12));
    EXPECT_FALSE(NATPMP_Success);
    poll(); // mapping answer
    EXPECT_EQ(NATPMP_ExternalPort, 9103);
    EXPECT_TRUE(NATPMP_Success);
    EXPECT_EQ(state()->lifetime_left, 2);
    // Renewal in NAT-PMP mode after 2 ticks: at poll 122.
    polls(117);
    EXPECT_EQ(gateway.natpmp_map_requests, 1);
    poll();
    EXPECT_EQ(gateway.natpmp_map_requests, 2);
    EXPECT_EQ(gateway.pcp_map_requests, 1);
    EXPECT_EQ(gateway.last_request_length, 12);
}

TEST_F(PortMap, UnsupportedByBothProtocolsEndsTheMapper) {
    GatewaySettings s = gateway_default_settings();
    s.pcp = GATEWAY_UNSUPPORTED;
    s.natpmp = GATEWAY_UNSUPPORTED;
    start(s);
    polls(3);
    EXPECT_TRUE(state()->finished);
    EXPECT_EQ(state()->socket, -1);
    EXPECT_EQ(console_so_open_sockets(), 0);
    polls(500);
    EXPECT_EQ(requests(), 2);
    EXPECT_EQ(console_so_socket_calls(), 1);
    EXPECT_FALSE(NATPMP_Success);
}

// Runs polls until the mapper finishes; returns the poll it finished in, or 0.
int pollUntilFinished(int limit) {
    for (int p = 1; p <= limit; p++) {
        KRVN_RunLoop();
        if (KRVN_PortMapState()->finished)
            return p;
    }
    return 0;
}

TEST_F(PortMap, SilenceEndsTheMapperInPoll366) {
    GatewaySettings s = gateway_default_settings();
    s.pcp = GATEWAY_SILENT;
    start(s);
    for (int p = 1; p <= 365; p++)
        poll();
    EXPECT_FALSE(state()->finished);
    EXPECT_EQ(console_so_open_sockets(), 1);
    poll();
    EXPECT_TRUE(state()->finished);
    EXPECT_EQ(console_so_open_sockets(), 0);
    EXPECT_EQ(state()->ticks, 0);
    EXPECT_FALSE(state()->awaiting_first_answer);
    polls(1000);
    EXPECT_EQ(gateway.pcp_map_requests, 1); // the first request is never repeated
    EXPECT_EQ(console_so_socket_calls(), 1);
}

TEST_F(PortMap, AnswersFromAnotherAddressAreIgnored) {
    GatewaySettings s = gateway_default_settings();
    s.answer_from_wrong_address = true; // a full grant, but from 127.0.0.2
    start(s);
    poll();
    int finished = 0;
    for (int p = 2; p <= 400 && !finished; p++) {
        poll();
        gateway_send_raw(&gateway, "junk", 4, true);
        if (state()->finished)
            finished = p;
    }
    EXPECT_EQ(finished, 366);
    EXPECT_EQ(NATPMP_ExternalPort, 0);
    EXPECT_EQ(NATPMP_ExternalIP, 0u);
    EXPECT_FALSE(NATPMP_Success);
}

TEST_F(PortMap, AnotherExternalPortIsStoredWithoutSuccess) {
    GatewaySettings s = gateway_default_settings();
    s.assigned_port = 9104;
    start(s);
    polls(2);
    EXPECT_EQ(NATPMP_ExternalPort, 9104);
    EXPECT_EQ(NATPMP_ExternalIP, 0xCB007107u);
    EXPECT_FALSE(NATPMP_Success);
    EXPECT_EQ(state()->lifetime_left, 3600); // still renewed in time
}

TEST_F(PortMap, ShortAnswersNeverBecomeAMapping) {
    // A full refusal carrying port 9103 and an address, then a success cut short: the
    // fields the success lacks must not be read from what the refusal left behind.
    GatewaySettings s = gateway_default_settings();
    s.pcp = GATEWAY_SHORT;
    start(s);
    polls(10);
    EXPECT_EQ(NATPMP_ExternalPort, 0);
    EXPECT_EQ(NATPMP_ExternalIP, 0u);
    EXPECT_FALSE(NATPMP_Success);
    EXPECT_FALSE(state()->awaiting_first_answer); // the refusal was an answer
}

TEST_F(PortMap, ShortNatPmpAnswersAreIgnored) {
    GatewaySettings s = gateway_default_settings();
    s.pcp = GATEWAY_UNSUPPORTED;
    s.natpmp = GATEWAY_SHORT; // refusal, then an 11-byte address success
    start(s);
    polls(10);
    EXPECT_EQ(gateway.natpmp_address_requests, 1);
    EXPECT_EQ(gateway.natpmp_map_requests, 0);
    EXPECT_EQ(NATPMP_ExternalIP, 0u);
    EXPECT_FALSE(NATPMP_Success);
}

struct RawCase {
    const char* what;
    std::vector<u8> answer;
    bool natpmp_mode;
    u16 port;    // the external port applied, 0: none
    u32 address; // the external address applied, 0: none
};

std::vector<u8> pcpSuccess(size_t length) {
    std::vector<u8> a(60, 0);
    a[0] = 2;
    a[1] = 0x81;
    putBe32(a.data() + 4, 3600);
    putBe16(a.data() + 42, 9103);
    putBe32(a.data() + 56, 0x01020304);
    a.resize(length);
    return a;
}

// Any datagram from the gateway ends the wait for the first answer, however short; what
// it lacks is never read, so one too short for its result is a refusal and a PCP grant
// is applied from the fields it holds.
TEST_F(PortMap, RawAnswersFromTheGateway) {
    const RawCase cases[] = {
        {"empty", {}, false, 0, 0},
        {"3 bytes", {2, 0x81, 0}, false, 0, 0},
        {"PCP success of 43 bytes", pcpSuccess(43), false, 0, 0},
        {"PCP success of 44 bytes", pcpSuccess(44), false, 9103, 0},
        {"PCP success of 59 bytes", pcpSuccess(59), false, 9103, 0},
        {"PCP success of 60 bytes", pcpSuccess(60), false, 9103, 0x01020304},
        {"NAT-PMP address success of 11 bytes", {0, 0x80, 0, 0, 0, 0, 0, 0, 1, 2, 3}, false, 0, 0},
        {"NAT-PMP mapping success of 15 bytes",
         {0, 0x81, 0, 0, 0, 0, 0, 0, 0x23, 0x8F, 0x23, 0x8F, 0, 0, 0x0E},
         false,
         0,
         0},
        {"PCP refusal of 4 bytes", {2, 0x81, 0, 2}, false, 0, 0},
        {"unknown version", {7, 0x81, 0, 0, 9, 9, 9, 9}, false, 0, 0},
        {"PCP answer to another opcode", {2, 0x82, 0, 0, 0, 0, 0x0E, 0x10}, false, 0, 0},
        {"unsupported version in 4 bytes", {0, 0x81, 0, 1}, true, 0, 0},
    };
    for (const RawCase& c : cases) {
        SCOPED_TRACE(c.what);
        restartSilent();
        ASSERT_TRUE(gateway_send_raw(&gateway, c.answer.data(), (s32)c.answer.size(), false));
        EXPECT_EQ(pollUntilFinished(500), 0) << "the answer ended the wait";
        EXPECT_FALSE(state()->awaiting_first_answer);
        EXPECT_EQ(console_so_open_sockets(), 1);
        EXPECT_EQ(state()->natpmp_mode, c.natpmp_mode);
        EXPECT_EQ(NATPMP_ExternalPort, c.port);
        EXPECT_EQ(NATPMP_ExternalIP, c.address);
        EXPECT_EQ(NATPMP_Success, c.port == 9103);
        if (c.port)
            EXPECT_GT(state()->lifetime_left, 3590) << "the granted lifetime counts down";
        else
            EXPECT_EQ(state()->lifetime_left, -1);
    }
}

// A refusal too short for its result first, a full grant later: the first ended the wait
// (no time-out, the socket stays open), and the grant that follows still maps the port.
TEST_F(PortMap, ShortFirstAnswerThenAGrant) {
    GatewaySettings s = gateway_default_settings();
    s.pcp = GATEWAY_SILENT;
    start(s);
    const u8 cut[3] = {2, 0x81, 0};
    const std::vector<u8> grant = pcpSuccess(60);
    for (int p = 1; p <= 400; p++) {
        if (p == 18) { // 0.3 s at 60 polls a second
            ASSERT_TRUE(gateway_send_raw(&gateway, cut, sizeof cut, false));
        }
        if (p == 96) { // 1.6 s
            ASSERT_TRUE(gateway_send_raw(&gateway, grant.data(), (s32)grant.size(), false));
        }
        poll();
        if (p == 20) {
            EXPECT_FALSE(state()->awaiting_first_answer);
            EXPECT_EQ(NATPMP_ExternalPort, 0);
        }
    }
    EXPECT_FALSE(state()->finished);
    EXPECT_EQ(console_so_open_sockets(), 1);
    EXPECT_EQ(NATPMP_ExternalPort, 9103);
    EXPECT_EQ(NATPMP_ExternalIP, 0x01020304u);
    EXPECT_TRUE(NATPMP_Success);
    EXPECT_EQ(gateway.pcp_map_requests, 1);
}

TEST_F(PortMap, NoSocketMeansNoMappingAndATimeOut) {
    start(gateway_default_settings());
    console_so_fail_sockets(SO_EMFILE, 1);
    EXPECT_EQ(pollUntilFinished(500), 366);
    EXPECT_EQ(requests(), 0);
    EXPECT_EQ(console_so_socket_calls(), 1); // never created again
}

} // namespace

namespace {

u32 xorshift(u32* s) {
    *s ^= *s << 13;
    *s ^= *s >> 17;
    *s ^= *s << 5;
    return *s;
}

// Whether `d` is an answer complete enough to carry the external port.
bool carriesPort(const std::vector<u8>& d) {
    if (d.size() < 4 || be16(d.data() + 2) != 0)
        return false;
    return (d[0] == 2 && d[1] == 0x81 && d.size() >= 44) ||
           (d[0] == 0 && d[1] == 0x81 && d.size() >= 16);
}

bool carriesAddress(const std::vector<u8>& d) {
    if (d.size() < 4 || be16(d.data() + 2) != 0)
        return false;
    return (d[0] == 2 && d[1] == 0x81 && d.size() >= 60) ||
           (d[0] == 0 && d[1] == 0x80 && d.size() >= 12);
}

TEST_F(PortMap, RandomAnswersChangeResultsOnlyWhenComplete) {
    u32 seed = 0xC0FFEE11;
    for (int round = 0; round < 300; round++) {
        restartSilent();
        for (int k = 0; k < 6 && !state()->finished; k++) {
            std::vector<u8> d(xorshift(&seed) % 70);
            for (u8& b : d)
                b = (u8)xorshift(&seed);
            u32 r = xorshift(&seed);
            if (d.size() > 0)
                d[0] = r & 1 ? 2 : r & 2 ? 0 : d[0];
            if (d.size() > 1)
                d[1] = r & 4 ? 0x81 : r & 8 ? 0x80 : d[1];
            if (d.size() > 3 && (r & 16)) {
                d[2] = 0;
                d[3] = r & 32 ? 1 : 0;
            }
            if (d.size() > 43 && (r & 64)) {
                d[42] = 0x23;
                d[43] = 0x8F;
            }
            u16 port = NATPMP_ExternalPort;
            u32 address = NATPMP_ExternalIP;
            ASSERT_TRUE(gateway_send_raw(&gateway, d.data(), (s32)d.size(), false));
            KRVN_RunLoop();
            gateway_pump(&gateway); // requests it sends meanwhile go unanswered
            if (NATPMP_ExternalPort != port) {
                ASSERT_TRUE(carriesPort(d)) << "round " << round;
            }
            if (NATPMP_ExternalIP != address) {
                ASSERT_TRUE(carriesAddress(d)) << "round " << round;
            }
        }
    }
}

} // namespace
