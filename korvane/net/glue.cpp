// Socket glue over the console's SO functions.
#include "korvane/net/glue.h"
#include "contracts/wire.h"

namespace {
// Wraps the platform's socket calls so that callers pass plain integers, while ports and addresses
// travel through an 8-byte big-endian record built on the stack for each call. Nothing is kept
// here between calls, so the caller owns the socket from creation to disposal.
enum { SO_DOMAIN_INET = 2, SO_TYPE_STREAM = 1, SO_TYPE_DGRAM = 2 };
enum { SO_F_GETFL = 3, SO_F_SETFL = 4, SO_O_NONBLOCK = 0x4 };
} // namespace

extern "C" {

s32 KRVN_CreateSocket(s32 protocol) {
    if (protocol != KRVN_PROTO_TCP && protocol != KRVN_PROTO_UDP)
        return -1;
    s32 s =
        SOSocket(SO_DOMAIN_INET, protocol == KRVN_PROTO_TCP ? SO_TYPE_STREAM : SO_TYPE_DGRAM, 0);
    // Every negative result becomes -1, the one value callers compare with; the cause is read
    // through KRVN_LastError.
    return s < 0 ? -1 : s;
}

s32 KRVN_DisposeSocket(s32 socket) {
    return SOClose(socket);
}

s32 KRVN_LastError(void) {
    // The error word belongs to the current thread, so ask on the thread whose call failed.
    return *OSThreadErrorWord(OSGetCurrentThread());
}

u32 KRVN_GetInternalIP(void) {
    return SOGetHostID();
}

// The gateway is taken to be the first host of the console's /24.
u32 KRVN_GetGatewayIP(void) {
    return (SOGetHostID() & ~0xFFu) | 1;
}

s32 KRVN_BindPort(s32 socket, u16 port) {
    u8 record[SO_ADDR_SIZE];
    // Address 0 binds the port on any local address.
    wire_put_sockaddr(record, port, 0);
    return SOBind(socket, record);
}

s32 KRVN_SetNonBlocking(s32 socket, bool enable) {
    // The current flags are read first so that only the non-blocking bit changes.
    s32 flags = SOFcntl(socket, SO_F_GETFL, 0);
    flags = enable ? (flags | SO_O_NONBLOCK) : (flags & ~SO_O_NONBLOCK);
    return SOFcntl(socket, SO_F_SETFL, flags);
}

s32 KRVN_UDP_SendTo(s32 socket, u32 address, u16 port, const void* data, s32 length) {
    u8 record[SO_ADDR_SIZE];
    wire_put_sockaddr(record, port, address);
    return SOiSendTo(0, socket, data, length, 0, record);
}

s32 KRVN_UDP_RecvFrom(s32 socket, u32* address, u16* port, void* buffer, s32 length) {
    u8 record[SO_ADDR_SIZE];
    wire_put_sockaddr(record, port ? *port : 0, address ? *address : 0);
    s32 n = SOiRecvFrom(0, socket, buffer, length, 0, record);
    // On failure the caller's address and port stay as they were; either pointer may be null.
    if (n >= 0) {
        if (port)
            *port = be16(record + 2);
        if (address)
            *address = be32(record + 4);
    }
    return n;
}

} // extern "C"
