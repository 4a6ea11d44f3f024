// dolphin-net-peer: the far end of the console's datagrams in a test, run beside Dolphin
// inside its network namespace (or beside qemu in one of the test's own). Every datagram
// is printed in full as "datagram FROM:PORT HEX" (listen) or "request FROM:PORT HEX"
// (gateway), so that two runs can be compared byte for byte.
//
//   dolphin-net-peer listen ADDR PORT COUNT SECONDS
//   dolphin-net-peer gateway ADDR PCP NATPMP LIFETIME COUNT SECONDS
//       PCP, NATPMP: grant, unsupported or silent (the gateway double's answers); the
//       gateway listens on ADDR port 5351 and answers from there.
// Both end after COUNT datagrams, or SECONDS without one once the first has come; the
// first may take FIRST_SECONDS, as the emulator's start on a loaded machine takes seconds
// (the runner stops a peer still waiting after the run). Status 0 when COUNT arrived.
#include "harness/gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const int FIRST_SECONDS = 60;

void printDatagram(const char* kind, u32 address, u16 port, const u8* data, long n) {
    printf("%s %u.%u.%u.%u:%u ", kind, address >> 24, (address >> 16) & 255, (address >> 8) & 255,
           address & 255, port);
    for (long i = 0; i < n; i++)
        printf("%02x", data[i]);
    printf("\n");
    fflush(stdout);
}

bool parseAnswer(const char* text, GatewayAnswer* out) {
    if (strcmp(text, "grant") == 0)
        *out = GATEWAY_GRANT;
    else if (strcmp(text, "unsupported") == 0)
        *out = GATEWAY_UNSUPPORTED;
    else if (strcmp(text, "silent") == 0)
        *out = GATEWAY_SILENT;
    else
        return false;
    return true;
}

int listen(u32 address, u16 port, long count, int seconds) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    if (fd < 0 || bind(fd, (const sockaddr*)&a, sizeof a) != 0) {
        perror("dolphin-net-peer: bind");
        return 2;
    }
    long seen = 0;
    pollfd p = {fd, POLLIN, 0};
    while (seen < count && poll(&p, 1, (seen ? seconds : FIRST_SECONDS) * 1000) == 1) {
        u8 data[2048];
        sockaddr_in from = {};
        socklen_t size = sizeof from;
        long n = recvfrom(fd, data, sizeof data, 0, (sockaddr*)&from, &size);
        if (n < 0)
            break;
        printDatagram("datagram", ntohl(from.sin_addr.s_addr), ntohs(from.sin_port), data, n);
        seen++;
    }
    return seen == count ? 0 : 1;
}

int gateway(u32 address, GatewayAnswer pcp, GatewayAnswer natpmp, u32 lifetime, long count,
            int seconds) {
    GatewaySettings s = gateway_default_settings();
    s.address = address;
    s.wrong_address = address + 1;
    s.own_namespace = true;
    s.pcp = pcp;
    s.natpmp = natpmp;
    s.lifetime = lifetime;
    GatewayDouble g;
    if (!gateway_start(&g, &s))
        return 2;
    long seen = 0;
    while (seen < count) {
        pollfd p = {g.fd, POLLIN, 0};
        if (poll(&p, 1, (seen ? seconds : FIRST_SECONDS) * 1000) != 1)
            break;
        // One request at a time, so that each is printed.
        s32 before = g.pcp_map_requests + g.natpmp_address_requests + g.natpmp_map_requests +
                     g.other_requests;
        gateway_pump(&g);
        s32 after = g.pcp_map_requests + g.natpmp_address_requests + g.natpmp_map_requests +
                    g.other_requests;
        if (after > before) {
            printDatagram("request", g.client_address, g.client_port, g.last_request,
                          g.last_request_length);
            seen += after - before;
        }
    }
    gateway_stop(&g);
    return seen == count ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    in_addr a;
    GatewayAnswer pcp, natpmp;
    if (argc == 6 && strcmp(argv[1], "listen") == 0 && inet_pton(AF_INET, argv[2], &a) == 1)
        return listen(ntohl(a.s_addr), (u16)atoi(argv[3]), atol(argv[4]), atoi(argv[5]));
    if (argc == 8 && strcmp(argv[1], "gateway") == 0 && inet_pton(AF_INET, argv[2], &a) == 1 &&
        parseAnswer(argv[3], &pcp) && parseAnswer(argv[4], &natpmp))
        return gateway(ntohl(a.s_addr), pcp, natpmp, (u32)atol(argv[5]), atol(argv[6]),
                       atoi(argv[7]));
    fprintf(stderr, "usage: dolphin-net-peer listen ADDR PORT COUNT SECONDS\n"
                    "       dolphin-net-peer gateway ADDR PCP NATPMP LIFETIME COUNT SECONDS\n");
    return 2;
}
