// The port mapper's state machine (see portmap.h).
#include "korvane/net/portmap.h"
#include "contracts/wire.h"
#include "korvane/config/config.h"
#include "korvane/core/game.h"
#include "korvane/net/glue.h"

namespace {

enum { PCP_VERSION = 2, PCP_OP_MAP = 1, PCP_MAP_RESPONSE = 0x81, PCP_REQUEST_SIZE = 60 };
enum { NATPMP_VERSION = 0, NATPMP_ADDRESS_RESPONSE = 0x80, NATPMP_MAP_RESPONSE = 0x81 };
enum { RESULT_SUCCESS = 0, RESULT_UNSUPPORTED_VERSION = 1 };
enum { IPPROTO_UDP_NUMBER = 17, RECEIVE_BUFFER = 128 };
// The shortest answers that hold the fields each kind is acted on for. A PCP grant is
// applied from its result, lifetime and port (44 bytes); its external address (bytes
// 56-59) is taken only when the datagram holds it.
enum { MIN_RESULT = 4, MIN_NATPMP_ADDRESS = 12, MIN_NATPMP_MAP = 16, MIN_PCP_MAP = 44 };
enum { PCP_EXTERNAL_IP = 56, PCP_ANSWER_FULL = 60 };

constexpr PortMapState PORTMAP_INITIAL = {-1, 0, {}, false, false, false, false, 0, 0, -1};
PortMapState g_map = PORTMAP_INITIAL;
u8 g_receive[RECEIVE_BUFFER];

void putIpv4Mapped(u8* p, u32 address) {
    for (int i = 0; i < 10; i++)
        p[i] = 0;
    p[10] = 0xFF;
    p[11] = 0xFF;
    putBe32(p + 12, address);
}

void sendToGateway(const u8* data, s32 length) {
    KRVN_UDP_SendTo(g_map.socket, g_map.gateway, PORTMAP_GATEWAY_PORT, data, length);
}

void requestPublicAddress(void) {
    const u8 request[4] = {NATPMP_VERSION, 0, 0, 0};
    sendToGateway(request, sizeof request);
}

void requestNatpmpMapping(void) {
    u8 request[12] = {NATPMP_VERSION, 1, 0, 0};
    putBe16(request + 4, PORTMAP_PORT);
    putBe16(request + 6, PORTMAP_PORT);
    putBe32(request + 8, PORTMAP_LIFETIME);
    sendToGateway(request, sizeof request);
}

void closeSocket(void) {
    if (g_map.socket != -1)
        KRVN_DisposeSocket(g_map.socket);
    g_map.socket = -1;
}

void giveUp(void) {
    closeSocket();
    g_map.awaiting_first_answer = false;
    g_map.ticks = 0;
    g_map.finished = true;
}

void countPoll(void) {
    if (++g_map.poll_counter < PORTMAP_POLLS_PER_TICK)
        return;
    if (g_map.lifetime_left > 0)
        g_map.lifetime_left--;
    g_map.poll_counter = 0;
    g_map.ticks++;
}

bool answerOverdue(void) {
    return g_map.awaiting_first_answer && g_map.ticks > PORTMAP_ANSWER_TICKS;
}

// How many bytes an answer of at least MIN_RESULT bytes must have for the fields its kind
// is acted on for.
s32 neededLength(const u8* a) {
    u16 result = be16(a + 2);
    if (result != RESULT_SUCCESS)
        return MIN_RESULT;
    if (a[0] == NATPMP_VERSION && a[1] == NATPMP_ADDRESS_RESPONSE)
        return MIN_NATPMP_ADDRESS;
    if (a[0] == NATPMP_VERSION && a[1] == NATPMP_MAP_RESPONSE)
        return MIN_NATPMP_MAP;
    if (a[0] == PCP_VERSION && a[1] == PCP_MAP_RESPONSE)
        return MIN_PCP_MAP;
    return MIN_RESULT;
}

void storeMapping(u16 port, u32 lifetime) {
    NATPMP_ExternalPort = port;
    g_map.lifetime_left = (s32)lifetime;
    if (port == PORTMAP_PORT)
        NATPMP_Success = true;
}

// An answer of `n` bytes from the gateway, long enough for its kind; false when the
// mapper must stop this poll here.
bool onAnswer(const u8* a, s32 n) {
    u16 result = be16(a + 2);
    if (result == RESULT_UNSUPPORTED_VERSION) {
        if (!g_map.natpmp_mode) {
            g_map.natpmp_mode = true;
            requestPublicAddress();
        } else {
            g_map.finished = true;
            closeSocket();
        }
        return false;
    }
    if (a[0] == NATPMP_VERSION) {
        if (a[1] == NATPMP_ADDRESS_RESPONSE && result == RESULT_SUCCESS) {
            NATPMP_ExternalIP = be32(a + 8);
            requestNatpmpMapping();
        } else if (a[1] == NATPMP_MAP_RESPONSE && result == RESULT_SUCCESS) {
            storeMapping(be16(a + 10), be32(a + 12));
        }
    } else if (a[0] == PCP_VERSION) {
        if (a[1] == PCP_MAP_RESPONSE && result == RESULT_SUCCESS) {
            storeMapping(be16(a + 42), be32(a + 4));
            if (n >= PCP_ANSWER_FULL)
                NATPMP_ExternalIP = be32(a + PCP_EXTERNAL_IP);
        }
    }
    return true;
}

void renewWhenDue(void) {
    if (g_map.lifetime_left != 0)
        return;
    g_map.lifetime_left = -1;
    if (g_map.natpmp_mode)
        requestNatpmpMapping();
    else
        PCP_RequestOpenPort(PORTMAP_PORT);
}

// The second half of a poll: one receive, its answer, then the renewal check.
void receiveOnce(void) {
    u32 from = 0;
    u16 from_port = 0;
    s32 n = KRVN_UDP_RecvFrom(g_map.socket, &from, &from_port, g_receive, RECEIVE_BUFFER);
    if (n < 0) {
        if (n != KRVN_SO_WOULD_BLOCK)
            closeSocket();
    } else {
        // Answers from elsewhere are ignored. Any datagram from the gateway ends the wait
        // for the first answer; one too short for what its kind is acted on for counts as
        // a refusal, so stale bytes of the buffer never become a mapping.
        if (from != g_map.gateway)
            return;
        g_map.awaiting_first_answer = false;
        if (n >= MIN_RESULT && n >= neededLength(g_receive) && !onAnswer(g_receive, n))
            return;
    }
    renewWhenDue();
}

} // namespace

extern "C" {

u32 NATPMP_ExternalIP = 0;
u16 NATPMP_ExternalPort = 0;
bool NATPMP_Success = false;

void NATPMP_Init(void) {
    g_map.started = true;
    g_map.socket = KRVN_CreateSocket(KRVN_PROTO_UDP);
    if (g_map.socket != -1)
        KRVN_SetNonBlocking(g_map.socket, true);
    g_map.gateway = KRVN_GetGatewayIP();
    for (int i = 0; i < 12; i++)
        g_map.nonce[i] = (u8)RandomInt(0, 255);
}

void PCP_RequestOpenPort(u16 port) {
    u8 r[PCP_REQUEST_SIZE] = {};
    r[0] = PCP_VERSION;
    r[1] = PCP_OP_MAP;
    putBe32(r + 4, PORTMAP_LIFETIME);
    putIpv4Mapped(r + 8, KRVN_GetInternalIP());
    memcpy(r + 24, g_map.nonce, sizeof g_map.nonce);
    r[36] = IPPROTO_UDP_NUMBER;
    putBe16(r + 40, port);
    putBe16(r + 42, port);
    putIpv4Mapped(r + 44, 0);
    sendToGateway(r, sizeof r);
}

void NATPMP_Poll(void) {
    if (g_map.finished)
        return;
    countPoll();
    if (g_map.socket == -1) {
        if (g_map.started) {
            if (answerOverdue())
                giveUp();
            return;
        }
        NATPMP_Init();
        g_map.awaiting_first_answer = true;
        PCP_RequestOpenPort(PORTMAP_PORT);
        if (g_map.ticks > PORTMAP_ANSWER_TICKS) {
            giveUp();
            return;
        }
        if (g_map.socket == -1)
            return;
    } else if (answerOverdue()) {
        giveUp();
        return;
    }
    receiveOnce();
}

void KRVN_RunLoop(void) {
    if (config.EnableNATPMP)
        NATPMP_Poll();
}

} // extern "C"

const PortMapState* KRVN_PortMapState(void) {
    return &g_map;
}

#ifndef KRVN_MODULE
void KRVN_ResetPortMapForTest(void) {
    closeSocket();
    g_map = PORTMAP_INITIAL;
    for (u8& b : g_receive)
        b = 0;
    NATPMP_ExternalIP = 0;
    NATPMP_ExternalPort = 0;
    NATPMP_Success = false;
}
#endif
