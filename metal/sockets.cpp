// The game's socket functions on bare metal, over IOS's "/dev/net/ip/top" with the polled
// IPC of ipc.cpp. Every request goes through a 32-byte aligned record of our own, and
// datagrams through aligned bounce buffers, so that no cache line IOS writes is shared
// with the caller's data. Results are IOS's own: a socket number, a byte count, or a
// negative error number (-6 for a non-blocking receive with nothing waiting).
//
// No request ever waits in IOS for the network: there is no poll here at all (a poll
// with a positive timeout never returns under an unthrottled emulator), and a receive
// blocks only when the caller left the socket blocking.
#include "loader/bytes.h"
#include "loader/platform.h"

namespace {

enum : s32 {
    IP_BIND = 2,
    IP_CLOSE = 3,
    IP_FCNTL = 5,
    IP_SETSOCKOPT = 9,
    IP_RECVFROM = 12, // ioctlv
    IP_SENDTO = 13,   // ioctlv
    IP_SOCKET = 15,
    IP_GETHOSTID = 16,
};

enum : s32 {
    SOCKET_TYPE_DGRAM = 2,
    // The host's own SO_BROADCAST at SOL_SOCKET: the emulated stack passes the option
    // number through to the host unchanged, so the BSD number (0x20) does not work.
    OPTION_LEVEL_SOCKET = 0xFFFF,
    OPTION_BROADCAST = 6,
    EINVAL = -28,
    EMSGSIZE = -35,
};

enum : u32 {
    ADDRESS_SIZE = 8,
    BIND_RECORD = 0x24,    // fd, "has address", address record (room for 28 bytes)
    SEND_RECORD = 0x20,    // fd, flags, "has destination", address record at +0x0C
    OPTION_RECORD = 0x24,  // fd, level, option, value length, value at +0x10
    BOUNCE_SIZE = 0x10000, // more than any IPv4 datagram
};

alignas(32) u8 record[64];
alignas(32) u8 address_out[32];
alignas(32) u8 bounce[BOUNCE_SIZE];
s32 ip_top = -1;

// The device, opened on first use and kept for the rest of the run.
s32 device(void) {
    if (ip_top < 0)
        ip_top = IOS_Open("/dev/net/ip/top", 0);
    return ip_top;
}

// A record of words for one request; the rest of it is zero.
u8* words(u32 first, u32 second, u32 third) {
    memset(record, 0, sizeof record);
    putBe32(record + 0, first);
    putBe32(record + 4, second);
    putBe32(record + 8, third);
    return record;
}

s32 ioctlIn(s32 number, u32 inSize) {
    s32 fd = device();
    if (fd < 0)
        return fd;
    return IOS_Ioctl(fd, number, record, inSize, nullptr, 0);
}

void setThreadError(s32 error) {
    *OSThreadErrorWord(OSGetCurrentThread()) = error;
}

} // namespace

extern "C" s32 SOSocket(s32 domain, s32 type, s32 protocol) {
    words((u32)domain, (u32)type, (u32)protocol);
    s32 socket = ioctlIn(IP_SOCKET, 12);
    if (socket < 0) {
        setThreadError(socket);
        return socket;
    }
    // The console's stack lets every datagram socket broadcast, and the game's socket
    // list has no setsockopt: the permission is given here, once, for the host below.
    if (type == SOCKET_TYPE_DGRAM) {
        words((u32)socket, OPTION_LEVEL_SOCKET, OPTION_BROADCAST);
        putBe32(record + 0x0C, 4);
        putBe32(record + 0x10, 1);
        s32 r = ioctlIn(IP_SETSOCKOPT, OPTION_RECORD);
        if (r < 0) {
            words((u32)socket, 0, 0);
            ioctlIn(IP_CLOSE, 4);
            setThreadError(r);
            return r;
        }
    }
    return socket;
}

extern "C" s32 SOClose(s32 socket) {
    words((u32)socket, 0, 0);
    return ioctlIn(IP_CLOSE, 4);
}

extern "C" s32 SOBind(s32 socket, const void* address) {
    if (!address)
        return EINVAL;
    words((u32)socket, 1, 0);
    memcpy(record + 8, address, ADDRESS_SIZE);
    return ioctlIn(IP_BIND, BIND_RECORD);
}

extern "C" s32 SOFcntl(s32 socket, s32 command, s32 argument) {
    words((u32)socket, (u32)command, (u32)argument);
    return ioctlIn(IP_FCNTL, 12);
}

extern "C" u32 SOGetHostID(void) {
    s32 fd = device();
    if (fd < 0)
        return 0;
    return (u32)IOS_Ioctl(fd, IP_GETHOSTID, nullptr, 0, nullptr, 0);
}

extern "C" s32 SOiSendTo(s32, s32 socket, const void* data, s32 length, s32 flags,
                         const void* address) {
    if (length < 0 || (!data && length > 0) || !address)
        return EINVAL;
    if ((u32)length > BOUNCE_SIZE)
        return EMSGSIZE;
    s32 fd = device();
    if (fd < 0)
        return fd;
    memcpy(bounce, data, (u32)length);
    words((u32)socket, (u32)flags, 1);
    memcpy(record + 0x0C, address, ADDRESS_SIZE);
    IOVector v[2] = {{bounce, (u32)length}, {record, SEND_RECORD}};
    return IOS_Ioctlv(fd, IP_SENDTO, 2, 0, v);
}

extern "C" s32 SOiRecvFrom(s32, s32 socket, void* buffer, s32 length, s32 flags, void* address) {
    if (length < 0 || (!buffer && length > 0))
        return EINVAL;
    s32 fd = device();
    if (fd < 0)
        return fd;
    u32 size = (u32)length > BOUNCE_SIZE ? BOUNCE_SIZE : (u32)length;
    words((u32)socket, (u32)flags, 0);
    memset(address_out, 0, sizeof address_out);
    address_out[0] = ADDRESS_SIZE;
    IOVector v[3] = {{record, 8}, {bounce, size}, {address_out, ADDRESS_SIZE}};
    s32 n = IOS_Ioctlv(fd, IP_RECVFROM, 1, 2, v);
    if (n < 0)
        return n;
    memcpy(buffer, bounce, (u32)n < size ? (u32)n : size);
    if (address)
        memcpy(address, address_out, ADDRESS_SIZE);
    return n;
}

// The address is the emulated network's own (the namespace dolphin-run sets up), so the
// console double's switch has nothing to set.
extern "C" void console_so_set_host_id(u32) {}
