// The port mapper over scripted datagrams.
#include "fuzz/gateway.h"

#include "korvane/config/config.h"
#include "korvane/net/glue.h"
#include "korvane/net/portmap.h"

// Plays the network for the port mapper: the socket functions here answer from one shared Wire,
// and gateway_run turns the input into a series of polls. Before each poll it loads Wire and saves
// the mapper's results, then calls KRVN_RunLoop, during which the mapper calls these functions.
// They note misuse in wire.broken; afterwards checkChange compares the results with the saved ones
// and with the bytes delivered. The first poll that breaks a rule ends the run.
enum : u32 {
    GATEWAY = 0xC0A80101,  // 192.168.1.1
    INTERNAL = 0xC0A80142, // 192.168.1.66
    OTHER = 0xC0A80105,
    SOCKET = 7,
    MAX_POLLS = 20000,
};

// The socket layer's view of one poll.
struct Wire {
    bool failCreate;
    bool open;
    s32 socket;
    // This poll's datagram: kind 0-3 as in the input format.
    u32 kind;
    u8 bytes[256];
    u32 length;
    // Calls during this poll.
    u32 sends, receives;
    // Keeps its value from poll to poll and is cleared only when a run starts; gateway_run stops
    // at the first poll that leaves it set.
    const char* broken;
};
static Wire wire;

extern "C" {

s32 KRVN_CreateSocket(s32 protocol) {
    if (protocol != KRVN_PROTO_UDP)
        wire.broken = "the mapper asked for a socket that is not UDP";
    // One socket at a time: a second create while one is open fails just like a create the input
    // refuses.
    if (wire.failCreate || wire.open)
        return -1;
    wire.open = true;
    return wire.socket = SOCKET;
}

s32 KRVN_DisposeSocket(s32 socket) {
    if (!wire.open || socket != wire.socket)
        wire.broken = "a socket closed that is not open";
    wire.open = false;
    return 0;
}

s32 KRVN_SetNonBlocking(s32 socket, bool enable) {
    if (!wire.open || socket != wire.socket || !enable)
        wire.broken = "non-blocking set on a socket that is not open";
    return 0;
}

u32 KRVN_GetGatewayIP(void) {
    return GATEWAY;
}

u32 KRVN_GetInternalIP(void) {
    return INTERNAL;
}

s32 KRVN_UDP_SendTo(s32 socket, u32 address, u16 port, const void* data, s32 length) {
    wire.sends++;
    const u8* d = (const u8*)data;
    // Without a socket (-1) the request fails, as on the console; a socket number that
    // was closed may by now belong to someone else.
    if (socket == -1)
        return -1;
    if (!wire.open || socket != wire.socket)
        wire.broken = "a request sent on a closed socket";
    else if (address != GATEWAY || port != PORTMAP_GATEWAY_PORT)
        wire.broken = "a request sent elsewhere than the gateway's port 5351";
    else if (!(length == 60 && d[0] == 2 && d[1] == 1) &&
             !(length == 4 && d[0] == 0 && d[1] == 0) && !(length == 12 && d[0] == 0 && d[1] == 1))
        wire.broken = "a request that is no PCP MAP or NAT-PMP request";
    return length;
}

s32 KRVN_UDP_RecvFrom(s32 socket, u32* address, u16* port, void* buffer, s32 length) {
    wire.receives++;
    if (!wire.open || socket != wire.socket) {
        wire.broken = "a receive on a socket that is not open";
        return -1;
    }
    if (wire.kind == 2)
        return KRVN_SO_WOULD_BLOCK;
    if (wire.kind == 3)
        return -1;
    // A datagram longer than the caller's buffer is cut to fit, as UDP does, and the count
    // returned is the cut one.
    const u32 n = wire.length < (u32)length ? wire.length : (u32)length;
    memcpy(buffer, wire.bytes, n);
    *address = wire.kind == 0 ? GATEWAY : OTHER;
    *port = PORTMAP_GATEWAY_PORT;
    return (s32)n;
}

// The game's random numbers, for the nonce.
int RandomInt(int low, int high) {
    // The lowest value each time keeps the nonce the same from run to run, so an input replays
    // identically.
    return low;
}

} // extern "C"

static u32 get32(const u8* p) {
    return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
}

// The results may change only as the received answer says.
static const char* checkChange(u32 ip, u16 port, bool success) {
    // The arguments are the values saved before the poll, the globals those after it.
    const bool changed =
        ip != NATPMP_ExternalIP || port != NATPMP_ExternalPort || success != NATPMP_Success;
    if (!changed)
        return nullptr;
    if (success && !NATPMP_Success)
        return "the success flag was cleared";
    if (wire.kind != 0 || wire.receives == 0)
        return "the results changed without an answer from the gateway";
    const u8* a = wire.bytes;
    const u32 n = wire.length < 128 ? wire.length : 128;
    const bool ok = n >= 4 && a[2] == 0 && a[3] == 0;
    // A PCP grant holds its port from 44 bytes on, its address from 60.
    const bool pcp = ok && n >= 44 && a[0] == 2 && a[1] == 0x81;
    const bool pcpAddress = pcp && n >= 60;
    const bool address = ok && n >= 12 && a[0] == 0 && a[1] == 0x80;
    const bool map = ok && n >= 16 && a[0] == 0 && a[1] == 0x81;
    if (ip != NATPMP_ExternalIP && !((pcpAddress && NATPMP_ExternalIP == get32(a + 56)) ||
                                     (address && NATPMP_ExternalIP == get32(a + 8))))
        return "the external address changed without a whole answer holding it";
    // Both ports are big-endian: 0x23 0x8F gives 0x238F, which is 9103. pcp and map cannot both
    // hold, because a[0] is 2 in one and 0 in the other.
    const u16 answeredPort = pcp ? (u16)(a[42] << 8 | a[43]) : map ? (u16)(a[10] << 8 | a[11]) : 0;
    if (port != NATPMP_ExternalPort && (!(pcp || map) || NATPMP_ExternalPort != answeredPort))
        return "the external port changed without a whole answer holding it";
    if (NATPMP_Success != success && NATPMP_ExternalPort != PORTMAP_PORT)
        return "success without port 9103";
    return nullptr;
}

GatewayReport gateway_run(const u8* data, size_t size) {
    GatewayReport r = {};
    // The mapper keeps its state between calls, so it is reset before and after a run; otherwise
    // one input's mapping would carry over to the next.
    KRVN_ResetPortMapForTest();
    wire = {};
    InitDefaultConfig();
    config.EnableNATPMP = 1;
    size_t at = 0;
    if (size > 0)
        wire.failCreate = data[at++] & 1;
    while (at + 2 <= size && r.polls < MAX_POLLS && !r.broken) {
        const u8 control = data[at];
        // The length byte is clipped to what is left of the input, so a cut-off last step still
        // runs; its maximum of 255 fits wire.bytes.
        const u32 length = data[at + 1] < size - at - 2 ? data[at + 1] : (u32)(size - at - 2);
        const u8* bytes = data + at + 2;
        at += 2 + length;
        // The upper six bits of control give the quiet polls before the datagram, in eights: 0x0D
        // gives 3 * 8 = 24 polls with nothing to receive, then a 25th of kind 1.
        for (u32 idle = 0; idle <= (u32)(control >> 2) * 8 && r.polls < MAX_POLLS; idle++) {
            const bool last = idle == (u32)(control >> 2) * 8;
            wire.kind = last ? control & 3 : 2;
            wire.length = last ? length : 0;
            if (last)
                memcpy(wire.bytes, bytes, length);
            wire.sends = wire.receives = 0;
            const u32 ip = NATPMP_ExternalIP;
            const u16 port = NATPMP_ExternalPort;
            const bool success = NATPMP_Success;
            // Taken before the poll, because the poll in which the mapper finishes may still send
            // or receive.
            const bool wasFinished = KRVN_PortMapState()->finished;
            KRVN_RunLoop();
            r.polls++;
            r.sends += wire.sends;
            // Two sends happen when an answer asks for the next request in the poll that
            // sent the first one, or in a poll whose renewal is due.
            if (!wire.broken && (wire.sends > 2 || wire.receives > 1))
                wire.broken = "a poll sent more than twice or received more than once";
            if (!wire.broken && wasFinished && (wire.sends || wire.receives))
                wire.broken = "the finished mapper still used the network";
            if (!wire.broken)
                wire.broken = checkChange(ip, port, success);
            if (wire.broken)
                break;
        }
        r.broken = wire.broken;
    }
    if (!r.broken && KRVN_PortMapState()->finished && wire.open)
        r.broken = "the finished mapper left its socket open";
    r.success = NATPMP_Success;
    KRVN_ResetPortMapForTest();
    return r;
}
