// The gateway double: a PCP (RFC 6887) and NAT-PMP (RFC 6886) responder on a loopback
// address, for tests of port mapping. It is driven by the test: gateway_pump answers
// whatever requests are waiting, so every exchange happens at a known point.
#pragma once
#include "loader/platform.h"

enum GatewayAnswer {
    GATEWAY_GRANT,       // success with the configured port, address and lifetime
    GATEWAY_UNSUPPORTED, // result 1, "unsupported version"
    GATEWAY_SILENT,      // no answer at all
    GATEWAY_SHORT,       // a full-size failure answer, then a success cut short
    GATEWAY_REFUSE,      // a full-size answer with result 2 (not authorised)
};

struct GatewaySettings {
    u32 address;       // where it listens, host order (default 127.0.0.1)
    u16 port;          // where it listens; 0 picks a free port
    u32 wrong_address; // source of the answers when answer_from_wrong_address
    bool answer_from_wrong_address;
    GatewayAnswer pcp;    // how PCP MAP requests are answered
    GatewayAnswer natpmp; // how NAT-PMP requests are answered
    u32 external_address; // reported public address, host order
    u16 assigned_port;    // external port granted
    u32 lifetime;         // granted lifetime
    // Listen on any address of this machine, not only loopback: for a gateway inside a
    // network namespace of its own (x.y.z.1 of a private network), where no address
    // reaches anything outside.
    bool own_namespace;
};

struct GatewayDouble {
    GatewaySettings settings;
    int fd;       // listening socket
    int wrong_fd; // socket on wrong_address, or -1
    u16 port;     // the port it listens on
    // What it has received, in order.
    s32 pcp_map_requests;
    s32 natpmp_address_requests;
    s32 natpmp_map_requests;
    s32 other_requests;
    u8 last_request[128];
    s32 last_request_length;
    u32 client_address; // host order, of the last request
    u16 client_port;
};

enum : u16 { GATEWAY_PORT = 5351 };

// Defaults: 127.0.0.1 port 5351 (tests that run in parallel set port 0 for a free one and
// move the console's port 5351 there, console_so_redirect_port), answers from 127.0.0.2 when asked,
// both protocols granted, public address 203.0.113.7 (documentation range, only reported, never
// used), port 9103, lifetime 3600.
GatewaySettings gateway_default_settings(void);
// False (with the reason on standard error) when the socket cannot be set up.
bool gateway_start(GatewayDouble* gateway, const GatewaySettings* settings);
// Answers every request waiting now; returns how many requests it read.
s32 gateway_pump(GatewayDouble* gateway);
// Waits up to `milliseconds` for a request, then pumps; returns how many it read.
s32 gateway_pump_wait(GatewayDouble* gateway, s32 milliseconds);
// Sends raw bytes to the last client, from the gateway's address or the wrong one.
bool gateway_send_raw(GatewayDouble* gateway, const void* data, s32 length,
                      bool from_wrong_address);
void gateway_stop(GatewayDouble* gateway);
