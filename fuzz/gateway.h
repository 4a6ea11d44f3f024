// What a gateway's answers do to the port mapper: the mapper's own code, driven poll by
// poll through a socket layer of the fuzz target's own that hands it one scripted
// datagram per poll. Only an answer from the gateway that holds every field read from it
// may change the mapping results, and then only to those fields' values; every poll sends
// well-formed requests (two at most: an answer's next request and a due renewal) to the
// gateway, never on a closed socket, and receives at most once, on an open socket.
//
// Input: records of [control][length][length bytes]. Control bits 0-1: 0 an answer from
// the gateway, 1 a datagram from another host, 2 nothing waiting, 3 a receive error;
// bits 2-7: polls with nothing waiting before this one, times 8. The first byte, before
// the records: bit 0 makes socket creation fail.
#pragma once
#include "loader/platform.h"

struct GatewayReport {
    u32 polls;
    u32 sends;
    bool success; // NATPMP_Success at the end
    const char* broken;
};

GatewayReport gateway_run(const u8* data, size_t size);
