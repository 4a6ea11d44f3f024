// dolphin-net: the platform's socket functions, step by step, with each result printed as
// it comes ("net: STEP RESULT ..."), so that the host side can compare the console's
// sockets in Dolphin with the console double's under qemu (built there as
// dolphin-net-model, the same steps over the double's loopback network).
//
// Argument: the address that the network cannot reach (dotted), for the send that must
// fail.
#include "loader/bytes.h"
#include "loader/platform.h"

#include <arpa/inet.h>

namespace {

enum : s32 { DGRAM = 2, F_GETFL = 3, F_SETFL = 4, NONBLOCK = 4, TABLE_TRIES = 80 };
enum : u16 { PORT = 9103, OTHER_PORT = 9104 };

void putAddress(u8* r, u32 address, u16 port) {
    r[0] = 8;
    r[1] = 2;
    putBe16(r + 2, port);
    putBe32(r + 4, address);
}

void printAddress(u32 a) {
    printf("%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
}

// A receive without blocking, tried for up to about a second: the emulated stack hands
// a datagram on when the host has it, which may be a moment after the send.
s32 receive(s32 s, u8* buffer, s32 length, u8* from) {
    s32 r = -6;
    for (int i = 0; i < 1000 && r == -6; i++) {
        r = SOiRecvFrom(0, s, buffer, length, 0, from);
        if (r == -6) {
            OSTime t0 = OSGetTime();
            while (OSGetTime() - t0 < 60750) {
            }
        }
    }
    return r;
}

void printReceived(const char* step, s32 r, const u8* buffer, const u8* from, const char* sent) {
    printf("net: %s %d", step, r);
    if (r >= 0) {
        printf(" from ");
        printAddress(be32(from + 4));
        printf(":%u %s", be16(from + 2),
               r == (s32)strlen(sent) && memcmp(buffer, sent, (u32)r) == 0 ? "same" : "other");
    }
    printf("\n");
}

} // namespace

int main(int argc, char** argv) {
    in_addr unreachable = {};
    if (argc < 2 || inet_pton(AF_INET, argv[1], &unreachable) != 1) {
        fprintf(stderr, "dolphin-net: needs the unreachable address\n");
        return 2;
    }
    u32 host = SOGetHostID();
    printf("net: host ");
    printAddress(host);
    printf("\n");
    s32 s = SOSocket(2, DGRAM, 0);
    printf("net: socket %s\n", s >= 0 ? "ok" : "failed");
    if (s < 0)
        return 1;
    u8 any[8], to[8], from[8], buffer[64];
    putAddress(any, 0, PORT);
    printf("net: bind %d\n", SOBind(s, any));
    printf("net: bind again %d\n", SOBind(s, any));
    s32 t = SOSocket(2, DGRAM, 0);
    printf("net: bind taken %d\n", SOBind(t, any));
    s32 flags = SOFcntl(s, F_GETFL, 0);
    s32 set = SOFcntl(s, F_SETFL, flags | NONBLOCK);
    printf("net: nonblocking %d flags %d\n", set, SOFcntl(s, F_GETFL, 0) & NONBLOCK);
    printf("net: receive empty %d\n", SOiRecvFrom(0, s, buffer, sizeof buffer, 0, from));
    putAddress(to, host, PORT);
    printf("net: send self %d\n", SOiSendTo(0, s, "self", 4, 0, to));
    printReceived("receive self", receive(s, buffer, sizeof buffer, from), buffer, from, "self");
    putAddress(to, 0xFFFFFFFF, PORT);
    printf("net: send broadcast %d\n", SOiSendTo(0, t, "all", 3, 0, to));
    printReceived("receive broadcast", receive(s, buffer, sizeof buffer, from), buffer, from,
                  "all");
    putAddress(to, ntohl(unreachable.s_addr), OTHER_PORT);
    printf("net: send unreachable %d\n", SOiSendTo(0, s, "x", 1, 0, to));
    printf("net: send bad record %d\n", SOiSendTo(0, s, "x", 1, 0, nullptr));
    printf("net: close %d\n", SOClose(s));
    printf("net: close again %d\n", SOClose(s));
    printf("net: receive closed %d\n", SOiRecvFrom(0, s, buffer, sizeof buffer, 0, from));
    // The table: sockets until one is refused (the error word says the same), then all
    // closed, and one more must work again.
    s32 made[TABLE_TRIES];
    s32 count = 0, refused = 0;
    while (count < TABLE_TRIES) {
        s32 r = SOSocket(2, DGRAM, 0);
        if (r < 0) {
            refused = r;
            break;
        }
        made[count++] = r;
    }
    printf("net: table %d open then %d error word %d\n", count + 1, refused,
           *OSThreadErrorWord(OSGetCurrentThread()));
    for (s32 i = 0; i < count; i++)
        SOClose(made[i]);
    SOClose(t);
    s32 again = SOSocket(2, DGRAM, 0);
    printf("net: socket after closing %s\n", again >= 0 ? "ok" : "failed");
    SOClose(again);
    return 0;
}
