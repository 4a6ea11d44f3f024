// The gateway double (see gateway.h).
#include "harness/gateway.h"
#include "contracts/wire.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Answers port-mapping datagrams on a UDP socket with replies chosen by the settings.
// gateway_start opens two sockets, one to listen on and one on another address. gateway_pump
// drains the first, stores each datagram and its sender in GatewayDouble, and hands it to
// onRequest, which picks the PCP or NAT-PMP handler. The handler builds its reply in a local
// buffer and sends it through answer to the stored sender, so nothing can be sent before the first
// request has been pumped. gateway_stop closes both sockets.
enum { PCP_VERSION = 2, PCP_MAP = 1, PCP_SIZE = 60, NATPMP_VERSION = 0 };
enum { RESULT_OK = 0, RESULT_UNSUPPORTED = 1, RESULT_REFUSED = 2 };
enum : u32 { EPOCH = 1234 };

// Returns -1 on failure, with nothing left open. With port 0 the kernel picks one; getsockname
// then overwrites `a`, so bound_port receives the real number.
int openSocket(u32 address, u16 port, u16* bound_port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    socklen_t size = sizeof a;
    if (bind(fd, (const sockaddr*)&a, sizeof a) != 0 ||
        getsockname(fd, (sockaddr*)&a, &size) != 0) {
        close(fd);
        return -1;
    }
    if (bound_port)
        *bound_port = ntohs(a.sin_port);
    return fd;
}

// A client port of 0 means that no request has come in yet. A send of fewer bytes than asked
// counts as a failure too.
bool sendToClient(GatewayDouble* g, const u8* data, s32 length, bool wrong) {
    int fd = wrong ? g->wrong_fd : g->fd;
    if (fd < 0 || g->client_port == 0)
        return false;
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(g->client_port);
    to.sin_addr.s_addr = htonl(g->client_address);
    return sendto(fd, data, (size_t)length, 0, (const sockaddr*)&to, sizeof to) == length;
}

void answer(GatewayDouble* g, const u8* data, s32 length) {
    sendToClient(g, data, length, g->settings.answer_from_wrong_address);
}

// Both protocols get the same 8-byte reply in NAT-PMP form: opcode 1 gives the bytes 0x00 0x81,
// then result 1 and the epoch.
void answerUnsupported(GatewayDouble* g, u8 opcode) {
    u8 a[8] = {NATPMP_VERSION, (u8)(0x80 | opcode)};
    putBe16(a + 2, RESULT_UNSUPPORTED);
    putBe32(a + 4, EPOCH);
    answer(g, a, sizeof a);
}

// `request` and `a` must each hold PCP_SIZE bytes. Port, lifetime and address are filled in
// whatever the result, so a refusal carries them as well.
void pcpAnswer(GatewayDouble* g, const u8* request, u16 result, u8* a) {
    for (int i = 0; i < PCP_SIZE; i++)
        a[i] = 0;
    a[0] = PCP_VERSION;
    a[1] = 0x80 | PCP_MAP;
    putBe16(a + 2, result);
    putBe32(a + 4, g->settings.lifetime);
    putBe32(a + 8, EPOCH);
    for (int i = 24; i < 42; i++) // nonce, protocol, internal port as requested
        a[i] = request[i];
    putBe16(a + 42, g->settings.assigned_port);
    // The address field takes 16 bytes from offset 44: ten zeros, two 0xFF and the four address
    // bytes form an IPv4-mapped IPv6 address.
    a[54] = 0xFF;
    a[55] = 0xFF;
    putBe32(a + 56, g->settings.external_address);
}

void onPcpMap(GatewayDouble* g, const u8* request) {
    g->pcp_map_requests++;
    u8 a[PCP_SIZE];
    switch (g->settings.pcp) {
    case GATEWAY_GRANT:
        pcpAnswer(g, request, RESULT_OK, a);
        answer(g, a, PCP_SIZE);
        break;
    case GATEWAY_UNSUPPORTED:
        answerUnsupported(g, PCP_MAP);
        break;
    case GATEWAY_SILENT:
        break;
    case GATEWAY_REFUSE:
        pcpAnswer(g, request, RESULT_REFUSED, a);
        answer(g, a, PCP_SIZE);
        break;
    case GATEWAY_SHORT:
        // The refusal leaves a whole answer with port and address in the receiver's
        // buffer; the short success after it must not be read past its end.
        pcpAnswer(g, request, RESULT_REFUSED, a);
        answer(g, a, PCP_SIZE);
        pcpAnswer(g, request, RESULT_OK, a);
        answer(g, a, 40);
        break;
    }
}

void natpmpAddressAnswer(GatewayDouble* g, u16 result, u8* a) {
    a[0] = NATPMP_VERSION;
    a[1] = 0x80;
    putBe16(a + 2, result);
    putBe32(a + 4, EPOCH);
    putBe32(a + 8, g->settings.external_address);
}

void natpmpMapAnswer(GatewayDouble* g, const u8* request, u16 result, u8* a) {
    a[0] = NATPMP_VERSION;
    a[1] = 0x81;
    putBe16(a + 2, result);
    putBe32(a + 4, EPOCH);
    a[8] = request[4]; // internal port as requested
    a[9] = request[5];
    putBe16(a + 10, g->settings.assigned_port);
    putBe32(a + 12, g->settings.lifetime);
}

void onNatpmp(GatewayDouble* g, const u8* request, bool mapping) {
    if (mapping)
        g->natpmp_map_requests++;
    else
        g->natpmp_address_requests++;
    u8 a[16];
    s32 size = mapping ? 16 : 12;
    switch (g->settings.natpmp) {
    case GATEWAY_GRANT:
    case GATEWAY_REFUSE:
    case GATEWAY_SHORT: {
        u16 result = g->settings.natpmp == GATEWAY_GRANT ? RESULT_OK : RESULT_REFUSED;
        if (mapping)
            natpmpMapAnswer(g, request, result, a);
        else
            natpmpAddressAnswer(g, result, a);
        answer(g, a, size);
        // The second reply lacks just its last byte: 15 of 16 are sent for a mapping, 11 of 12 for
        // an address.
        if (g->settings.natpmp == GATEWAY_SHORT) {
            if (mapping)
                natpmpMapAnswer(g, request, RESULT_OK, a);
            else
                natpmpAddressAnswer(g, RESULT_OK, a);
            answer(g, a, size - 1);
        }
        break;
    }
    case GATEWAY_UNSUPPORTED:
        answerUnsupported(g, mapping ? 1 : 0);
        break;
    case GATEWAY_SILENT:
        break;
    }
}

// The length is tested before the bytes, so an empty datagram reads nothing from `r`. A PCP
// request must be exactly 60 bytes; what matches no form is counted but gets no answer.
void onRequest(GatewayDouble* g, const u8* r, s32 n) {
    if (n == PCP_SIZE && r[0] == PCP_VERSION && r[1] == PCP_MAP)
        onPcpMap(g, r);
    else if (n == 4 && r[0] == NATPMP_VERSION && r[1] == 0)
        onNatpmp(g, r, false);
    else if (n == 12 && r[0] == NATPMP_VERSION && r[1] == 1)
        onNatpmp(g, r, true);
    else
        g->other_requests++;
}

} // namespace

GatewaySettings gateway_default_settings(void) {
    GatewaySettings s = {};
    s.address = 0x7F000001;
    s.port = GATEWAY_PORT;
    s.wrong_address = 0x7F000002;
    s.answer_from_wrong_address = false;
    s.pcp = GATEWAY_GRANT;
    s.natpmp = GATEWAY_GRANT;
    s.external_address = 0xCB007107; // 203.0.113.7
    s.assigned_port = 9103;
    s.lifetime = 3600;
    return s;
}

bool gateway_start(GatewayDouble* g, const GatewaySettings* settings) {
    *g = {};
    g->settings = *settings;
    // Clearing the struct left this at 0, which is a valid descriptor; -1 keeps gateway_stop from
    // closing it after an early failure.
    g->wrong_fd = -1;
    if (!settings->own_namespace &&
        ((settings->address >> 24) != 127 || (settings->wrong_address >> 24) != 127)) {
        fprintf(stderr, "gateway: start: only loopback addresses are allowed\n");
        g->fd = -1;
        return false;
    }
    g->fd = openSocket(settings->address, settings->port, &g->port);
    if (g->fd < 0) {
        fprintf(stderr, "gateway: bind: %s\n", strerror(errno));
        return false;
    }
    g->wrong_fd = openSocket(settings->wrong_address, 0, nullptr);
    if (g->wrong_fd < 0) {
        fprintf(stderr, "gateway: bind wrong address: %s\n", strerror(errno));
        gateway_stop(g);
        return false;
    }
    return true;
}

s32 gateway_pump(GatewayDouble* g) {
    s32 count = 0;
    for (;;) {
        u8 r[sizeof g->last_request];
        sockaddr_in from = {};
        socklen_t size = sizeof from;
        ssize_t n = recvfrom(g->fd, r, sizeof r, MSG_DONTWAIT, (sockaddr*)&from, &size);
        // With MSG_DONTWAIT an empty queue gives a negative result, which ends the loop; so does
        // any other receive error.
        if (n < 0)
            return count;
        count++;
        for (ssize_t i = 0; i < n; i++)
            g->last_request[i] = r[i];
        // Bytes of last_request past this length may be left over from a longer earlier request.
        g->last_request_length = (s32)n;
        // Stored before onRequest runs, because the reply is addressed from these two fields.
        g->client_address = ntohl(from.sin_addr.s_addr);
        g->client_port = ntohs(from.sin_port);
        onRequest(g, r, (s32)n);
    }
}

// The result of poll is not needed: after a timeout the pump finds nothing and returns 0. A
// negative time waits without limit.
s32 gateway_pump_wait(GatewayDouble* g, s32 milliseconds) {
    pollfd p = {g->fd, POLLIN, 0};
    poll(&p, 1, milliseconds);
    return gateway_pump(g);
}

bool gateway_send_raw(GatewayDouble* g, const void* data, s32 length, bool from_wrong_address) {
    return sendToClient(g, (const u8*)data, length, from_wrong_address);
}

// Setting both descriptors to -1 lets a second call do nothing and makes later sends return false.
// Counters and the last request stay readable.
void gateway_stop(GatewayDouble* g) {
    if (g->fd >= 0)
        close(g->fd);
    if (g->wrong_fd >= 0)
        close(g->wrong_fd);
    g->fd = -1;
    g->wrong_fd = -1;
}
