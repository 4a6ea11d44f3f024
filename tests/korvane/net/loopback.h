// Test side of the loopback network: a host UDP socket on 127.0.0.1 that captures what
// the console double sends.
#pragma once
#include "loader/platform.h"

struct Datagram {
    u8 bytes[2048];
    s32 length;
    u32 from_address; // host order
    u16 from_port;
};

struct Listener {
    int fd;
    u16 port;
};

// Binds 127.0.0.1:port (0 picks a free port); false when the port is taken.
bool listener_open(Listener* l, u16 port);
// The same on another loopback address (host order, inside 127.0.0.0/8).
bool listener_open_at(Listener* l, u32 address, u16 port);
void listener_close(Listener* l);
// Waits up to `milliseconds` for one datagram; false when none came.
bool listener_receive(Listener* l, Datagram* d, s32 milliseconds);
// Number of datagrams waiting now (drains them).
s32 listener_drain(Listener* l);
// A port of 127.0.0.1 that was free a moment ago.
u16 loopback_free_port(void);
// Waits up to 5 s for a program to listen on 127.0.0.1:port (it does once the port can no
// longer be bound); false when it never did.
bool loopback_wait_listening(u16 port);
// Sends bytes from a fresh host socket to 127.0.0.1:port.
bool loopback_send(u16 port, const void* data, s32 length);
