// The console double's sockets: the console's address records over host UDP sockets,
// loopback only.
#include "console/so.h"
#include "contracts/wire.h"
#include "tests/korvane/net/loopback.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

enum { NONBLOCK = 0x4 };

struct Record {
    u8 b[8];
};

Record record(u16 port, u32 address) {
    Record r;
    wire_put_sockaddr(r.b, port, address);
    return r;
}

class Sockets : public ::testing::Test {
  protected:
    void SetUp() override { console_so_reset(); }
    void TearDown() override { console_so_reset(); }
};

s32 udpSocket() {
    return SOSocket(2, 2, 0);
}

// The peer answers the datagram `d` it got from console socket `s`; the console receives
// the answer (waiting a little for it) into `buffer` and `from`.
s32 answerAndReceive(Listener* peer, const Datagram& d, const char* answer, s32 s, u8* buffer,
                     s32 size, Record* from) {
    sockaddr_in back = {};
    back.sin_family = AF_INET;
    back.sin_port = htons(d.from_port);
    back.sin_addr.s_addr = htonl(d.from_address);
    sendto(peer->fd, answer, strlen(answer), 0, (sockaddr*)&back, sizeof back);
    s32 n = -1;
    for (int i = 0; i < 200 && (n = SOiRecvFrom(0, s, buffer, size, 0, from->b)) < 0; i++)
        usleep(5000);
    return n;
}

TEST_F(Sockets, DatagramsBothWaysCarryTheConsolesAddress) {
    Listener peer;
    ASSERT_TRUE(listener_open(&peer, 0));
    s32 s = udpSocket();
    ASSERT_GE(s, 0);
    Record to = record(peer.port, 0x7F000001);
    ASSERT_EQ(SOiSendTo(0, s, "ping", 4, 0, to.b), 4);
    Datagram d;
    ASSERT_TRUE(listener_receive(&peer, &d, 2000));
    EXPECT_EQ(d.length, 4);
    EXPECT_EQ(memcmp(d.bytes, "ping", 4), 0);
    EXPECT_EQ(d.from_address, SO_DEFAULT_HOST_ID); // 127.0.0.37, never a wildcard

    // The peer answers; the record comes back with the sender's port and address.
    ASSERT_EQ(SOFcntl(s, 4, SOFcntl(s, 3, 0) | NONBLOCK), 0);
    u8 buffer[16];
    Record from = record(0, 0);
    ASSERT_EQ(answerAndReceive(&peer, d, "pong!", s, buffer, sizeof buffer, &from), 5);
    EXPECT_EQ(memcmp(buffer, "pong!", 5), 0);
    EXPECT_EQ(from.b[0], 8);
    EXPECT_EQ(from.b[1], 2);
    EXPECT_EQ(be16(from.b + 2), peer.port);
    EXPECT_EQ(be32(from.b + 4), 0x7F000001u);
    // Nothing more waiting: the would-block error, record untouched.
    Record untouched = record(1, 2);
    EXPECT_EQ(SOiRecvFrom(0, s, buffer, sizeof buffer, 0, untouched.b), SO_EAGAIN);
    EXPECT_EQ(be32(untouched.b + 4), 2u);
    EXPECT_EQ(SOClose(s), 0);
    listener_close(&peer);
}

TEST_F(Sockets, BroadcastGoesToLoopbackAndOtherNetworksAreRefused) {
    Listener peer;
    ASSERT_TRUE(listener_open(&peer, 0));
    s32 s = udpSocket();
    Record broadcast = record(peer.port, 0xFFFFFFFF);
    ASSERT_EQ(SOiSendTo(0, s, "all", 3, 0, broadcast.b), 3);
    Datagram d;
    ASSERT_TRUE(listener_receive(&peer, &d, 2000));
    EXPECT_EQ(d.length, 3);

    // Refused by the double before anything reaches the host's network.
    const u32 refused[] = {
        0xC0A80101 /* 192.168.1.1 */, 0x0A000001 /* 10.0.0.1 */,        0x00000000,
        0x80000001 /* 128.0.0.1 */,   0xFFFFFFFE /* 255.255.255.254 */, 0xE0000001 /* 224.0.0.1 */};
    for (u32 address : refused) {
        SCOPED_TRACE(address);
        Record to = record(peer.port, address);
        EXPECT_EQ(SOiSendTo(0, s, "x", 1, 0, to.b), SO_ENETUNREACH);
    }
    EXPECT_FALSE(listener_receive(&peer, &d, 50));

    // A console outside loopback can neither bind nor send.
    console_so_set_host_id(0xC0A80125); // 192.168.1.37
    EXPECT_EQ(SOGetHostID(), 0xC0A80125u);
    s32 t = udpSocket();
    Record any = record(0, 0);
    EXPECT_EQ(SOBind(t, any.b), SO_EADDRNOTAVAIL);
    Record to = record(peer.port, 0x7F000001);
    EXPECT_EQ(SOiSendTo(0, t, "x", 1, 0, to.b), SO_EADDRNOTAVAIL);
    EXPECT_FALSE(listener_receive(&peer, &d, 50));
    listener_close(&peer);
}

TEST_F(Sockets, BadArgumentsGiveConsoleErrors) {
    s32 s = udpSocket();
    ASSERT_GE(s, 0);
    Record short_record = record(1000, 0x7F000001);
    short_record.b[0] = 7;
    Record wrong_family = record(1000, 0x7F000001);
    wrong_family.b[1] = 23;
    EXPECT_EQ(SOiSendTo(0, s, "x", 1, 0, short_record.b), SO_EINVAL);
    EXPECT_EQ(SOiSendTo(0, s, "x", 1, 0, wrong_family.b), SO_EINVAL);
    EXPECT_EQ(SOiSendTo(0, s, "x", 1, 0, nullptr), SO_EINVAL);
    EXPECT_EQ(SOBind(s, wrong_family.b), SO_EINVAL);
    Record elsewhere = record(0, 0x0A000001);
    EXPECT_EQ(SOBind(s, elsewhere.b), SO_EADDRNOTAVAIL);
    Record any = record(0, 0);
    EXPECT_EQ(SOBind(s, any.b), 0);
    EXPECT_EQ(SOBind(s, any.b), SO_EINVAL); // bound once only
    EXPECT_EQ(SOFcntl(s, 99, 0), SO_EINVAL);
    EXPECT_EQ(SOSocket(23, 2, 0), SO_EAFNOSUPPORT);
    EXPECT_EQ(SOSocket(2, 3, 0), SO_EPROTONOSUPPORT);
    s32 stream = SOSocket(2, 1, 0);
    EXPECT_GE(stream, 0);
    EXPECT_EQ(SOClose(s), 0);
    EXPECT_EQ(SOClose(s), SO_EBADF);
    Record to = record(1000, 0x7F000001);
    EXPECT_EQ(SOiSendTo(0, s, "x", 1, 0, to.b), SO_EBADF);
    u8 buffer[4];
    EXPECT_EQ(SOiRecvFrom(0, s, buffer, 4, 0, nullptr), SO_EBADF);
    EXPECT_EQ(SOClose(-1), SO_EBADF);
    EXPECT_EQ(SOClose(1000), SO_EBADF);
}

TEST_F(Sockets, TwoSocketsBoundToOnePortCollide) {
    s32 a = udpSocket();
    s32 b = udpSocket();
    u16 port = loopback_free_port();
    Record at = record(port, 0);
    EXPECT_EQ(SOBind(a, at.b), 0);
    EXPECT_EQ(SOBind(b, at.b), SO_EADDRINUSE);
}

TEST_F(Sockets, CreationFailureSwitch) {
    struct Case {
        s32 error;
        s32 count;
        int failing_calls; // of the 4 made
    };
    const Case cases[] = {{SO_ENOMEM, 1, 1}, {SO_ENOBUFS, 2, 2}, {SO_EINVAL, -1, 4}, {0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        console_so_reset();
        console_so_fail_sockets(c.error, c.count);
        for (int i = 0; i < 4; i++) {
            *OSThreadErrorWord(OSGetCurrentThread()) = 0;
            s32 s = udpSocket();
            if (i < c.failing_calls) {
                EXPECT_EQ(s, c.error);
                EXPECT_EQ(*OSThreadErrorWord(OSGetCurrentThread()), c.error);
            } else {
                EXPECT_GE(s, 0);
            }
        }
        EXPECT_EQ(console_so_socket_calls(), 4);
        EXPECT_EQ(console_so_open_sockets(), 4 - c.failing_calls);
    }
}

TEST_F(Sockets, PortRedirectIsInvisibleToTheConsole) {
    Listener moved;
    ASSERT_TRUE(listener_open(&moved, 0));
    console_so_redirect_port(5351, moved.port);
    s32 s = udpSocket();
    SOFcntl(s, 4, NONBLOCK);
    Record gateway = record(5351, 0x7F000001);
    ASSERT_EQ(SOiSendTo(0, s, "req", 3, 0, gateway.b), 3);
    Datagram d;
    ASSERT_TRUE(listener_receive(&moved, &d, 2000));
    u8 buffer[8];
    Record from = record(0, 0);
    ASSERT_EQ(answerAndReceive(&moved, d, "ans", s, buffer, sizeof buffer, &from), 3);
    EXPECT_EQ(be16(from.b + 2), 5351); // as if the gateway sat on its own port
    console_so_redirect_port(0, 0);
    listener_close(&moved);
}

// A socket bound to a redirected port binds the other port on the host: two runs of a
// test that binds the same console port never meet.
TEST_F(Sockets, PortRedirectCoversBind) {
    Listener peer, stand;
    ASSERT_TRUE(listener_open(&peer, 0));
    ASSERT_TRUE(listener_open(&stand, 0)); // a free port, taken away again below
    const u16 hostPort = stand.port;
    listener_close(&stand);
    console_so_redirect_port(21070, hostPort);
    s32 s = udpSocket();
    Record at = record(21070, 0);
    ASSERT_EQ(SOBind(s, at.b), 0);
    Record to = record(peer.port, 0x7F000001);
    ASSERT_EQ(SOiSendTo(0, s, "hi", 2, 0, to.b), 2);
    Datagram d;
    ASSERT_TRUE(listener_receive(&peer, &d, 2000));
    EXPECT_EQ(d.from_port, hostPort);
    // A second console socket bound to 21070 meets the first one on the host port.
    s32 t = udpSocket();
    EXPECT_EQ(SOBind(t, at.b), SO_EADDRINUSE);
    console_so_redirect_port(0, 0);
    listener_close(&peer);
}

} // namespace
