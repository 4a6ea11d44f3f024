// The socket glue over the console double's sockets.
#include "console/so.h"
#include "contracts/wire.h"
#include "korvane/net/glue.h"
#include "tests/korvane/net/loopback.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

class Glue : public ::testing::Test {
  protected:
    void SetUp() override { console_so_reset(); }
    void TearDown() override { console_so_reset(); }
};

TEST_F(Glue, CreateSocketOnlyForTcpAndUdp) {
    struct Case {
        s32 protocol;
        bool created;
    };
    const Case cases[] = {{0, true}, {1, true}, {2, false}, {-1, false}, {17, false}};
    s32 calls = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.protocol);
        s32 s = KRVN_CreateSocket(c.protocol);
        if (c.created) {
            EXPECT_GE(s, 0);
            EXPECT_EQ(console_so_socket_calls(), ++calls);
            EXPECT_EQ(KRVN_DisposeSocket(s), 0);
        } else {
            EXPECT_EQ(s, -1);
            EXPECT_EQ(console_so_socket_calls(), calls); // no platform call at all
        }
    }
}

TEST_F(Glue, FailedCreationIsMinusOneWithTheErrorInTheThreadWord) {
    for (s32 error : {SO_ENOMEM, SO_ENOBUFS, SO_EMFILE}) {
        console_so_fail_sockets(error, 1);
        EXPECT_EQ(KRVN_CreateSocket(1), -1);
        EXPECT_EQ(KRVN_LastError(), error);
    }
}

TEST_F(Glue, GatewayIsTheFirstHostOfTheConsolesNetwork) {
    // Arithmetic only: nothing is sent to these addresses.
    const u32 cases[][2] = {{0xC0A80125, 0xC0A80101},  // 192.168.1.37 -> 192.168.1.1
                            {0x0A0000FE, 0x0A000001},  // 10.0.0.254 -> 10.0.0.1
                            {0xC0A80100, 0xC0A80101},  // 192.168.1.0 -> 192.168.1.1
                            {0x7F000025, 0x7F000001}}; // 127.0.0.37 -> 127.0.0.1
    for (const auto& c : cases) {
        console_so_set_host_id(c[0]);
        EXPECT_EQ(KRVN_GetInternalIP(), c[0]);
        EXPECT_EQ(KRVN_GetGatewayIP(), c[1]);
    }
}

TEST_F(Glue, NonBlockingFlagKeepsTheOtherFlags) {
    s32 s = KRVN_CreateSocket(1);
    ASSERT_EQ(SOFcntl(s, 4, 0x100), 0);
    EXPECT_EQ(KRVN_SetNonBlocking(s, true), 0);
    EXPECT_EQ(SOFcntl(s, 3, 0), 0x104);
    u8 buffer[4];
    EXPECT_EQ(KRVN_UDP_RecvFrom(s, nullptr, nullptr, buffer, 4), KRVN_SO_WOULD_BLOCK);
    EXPECT_EQ(KRVN_SetNonBlocking(s, false), 0);
    EXPECT_EQ(SOFcntl(s, 3, 0), 0x100);
}

// Sends `text` from a host socket to the console's socket at 127.0.0.37:port.
u16 sendToConsole(u16 port, const char* text) {
    Listener from;
    listener_open(&from, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(SO_DEFAULT_HOST_ID);
    sendto(from.fd, text, strlen(text), 0, (sockaddr*)&to, sizeof to);
    u16 sender = from.port;
    listener_close(&from);
    return sender;
}

s32 receive(s32 s, u32* address, u16* port, u8* buffer, s32 length) {
    s32 n = KRVN_SO_WOULD_BLOCK;
    for (int i = 0; i < 400 && n == KRVN_SO_WOULD_BLOCK; i++) {
        n = KRVN_UDP_RecvFrom(s, address, port, buffer, length);
        if (n == KRVN_SO_WOULD_BLOCK)
            usleep(5000);
    }
    return n;
}

TEST_F(Glue, BoundSocketReceivesAndReportsTheSender) {
    u16 port = loopback_free_port();
    s32 s = KRVN_CreateSocket(1);
    ASSERT_EQ(KRVN_BindPort(s, port), 0);
    KRVN_SetNonBlocking(s, true);

    u16 sender = sendToConsole(port, "hello");
    u32 address = 0x01020304;
    u16 from_port = 77;
    u8 buffer[16] = {};
    ASSERT_EQ(receive(s, &address, &from_port, buffer, sizeof buffer), 5);
    EXPECT_EQ(memcmp(buffer, "hello", 5), 0);
    EXPECT_EQ(address, 0x7F000001u);
    EXPECT_EQ(from_port, sender);

    // Null pointers: still received and counted.
    sendToConsole(port, "abc");
    EXPECT_EQ(receive(s, nullptr, nullptr, buffer, sizeof buffer), 3);

    // Nothing waiting: the pointed values stay as they were.
    address = 0x01020304;
    from_port = 77;
    EXPECT_EQ(KRVN_UDP_RecvFrom(s, &address, &from_port, buffer, sizeof buffer),
              KRVN_SO_WOULD_BLOCK);
    EXPECT_EQ(address, 0x01020304u);
    EXPECT_EQ(from_port, 77);
}

TEST_F(Glue, SendToReachesTheAddressAndPort) {
    Listener peer;
    ASSERT_TRUE(listener_open(&peer, 0));
    s32 s = KRVN_CreateSocket(1);
    EXPECT_EQ(KRVN_UDP_SendTo(s, 0x7F000001, peer.port, "data!", 5), 5);
    Datagram d;
    ASSERT_TRUE(listener_receive(&peer, &d, 2000));
    EXPECT_EQ(d.length, 5);
    EXPECT_EQ(memcmp(d.bytes, "data!", 5), 0);
    // A failure is passed through as the platform's negative error.
    EXPECT_EQ(KRVN_UDP_SendTo(s, 0xC0A80101, peer.port, "x", 1), SO_ENETUNREACH);
    EXPECT_EQ(KRVN_UDP_SendTo(-1, 0x7F000001, peer.port, "x", 1), SO_EBADF);
    listener_close(&peer);
}

} // namespace
