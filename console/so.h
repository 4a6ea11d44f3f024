// Settings of the console double's sockets (SOSocket and friends over the host's UDP
// sockets). The double's network is loopback only: the console has an address in
// 127.0.0.0/8, a datagram to the limited broadcast address goes to 127.0.0.1, and every
// other address outside 127.0.0.0/8 is refused, so nothing ever leaves this machine.
#pragma once
#include "loader/platform.h"

// The console's error numbers as the double reports them (negative results, and the
// thread error word after a failed SOSocket).
enum : s32 {
    SO_EAGAIN = -6,       // non-blocking receive with nothing waiting
    SO_EAFNOSUPPORT = -5, // family other than IPv4
    SO_EBADF = -8,        // no such socket
    SO_EINVAL = -28,      // malformed address record, bind twice, bad command
    SO_EADDRINUSE = -3,
    SO_EADDRNOTAVAIL = -4,
    SO_EMFILE = -31,      // socket table full
    SO_EMSGSIZE = -35,    // datagram too large
    SO_ENETUNREACH = -40, // destination outside the double's loopback network
    SO_ENOBUFS = -45,     // transient: the stack has no buffer yet
    SO_ENOMEM = -48,      // transient: the stack is out of memory
    SO_EPROTONOSUPPORT = -50,
    SO_EIO = -58, // any other host failure
};

enum : u32 {
    SO_DEFAULT_HOST_ID = 0x7F000025, // 127.0.0.37, so the gateway (last octet 1) is 127.0.0.1
    SO_LIMITED_BROADCAST = 0xFFFFFFFF,
    SO_BROADCAST_DELIVERY = 0x7F000001, // where the double delivers broadcasts
};

extern "C" {
// The console's own address (e.g. 0x7F000025), as SOGetHostID reports it. Any value is
// accepted for arithmetic, but a socket of a console outside 127.0.0.0/8 can neither bind
// nor send: the double refuses it.
void console_so_set_host_id(u32 address);

// The next `count` SOSocket calls fail with `error` (negative), storing it in the calling
// thread's error word too; count -1 means every call from now on, 0 ends the switch.
void console_so_fail_sockets(s32 error, s32 count);

// Datagrams sent to port `from` go to port `to` instead, a socket bound to port `from`
// binds `to` on the host, and datagrams arriving from port `to` are reported as coming
// from `from` (a test moves the gateway off port 5351, or the events off 21070, so that
// parallel tests never meet). `from` 0 clears every redirect.
void console_so_redirect_port(u16 from, u16 to);

// Closes every socket and restores the defaults above.
void console_so_reset(void);

// Number of SOSocket calls since the last reset (successful or not).
s32 console_so_socket_calls(void);
// Number of sockets open now.
s32 console_so_open_sockets(void);
}
