// Port mapping of UDP port 9103 at the local gateway: PCP (RFC 6887) first, NAT-PMP
// (RFC 6886) when the gateway only speaks that. One non-blocking step per run-loop call.
#pragma once
#include "loader/platform.h"

enum : u16 { PORTMAP_GATEWAY_PORT = 5351, PORTMAP_PORT = 9103 };
enum : u32 { PORTMAP_LIFETIME = 3600 };
enum : s32 { PORTMAP_POLLS_PER_TICK = 61, PORTMAP_ANSWER_TICKS = 5 };

extern "C" {
extern u32 NATPMP_ExternalIP;
extern u16 NATPMP_ExternalPort;
extern bool NATPMP_Success;

void KRVN_RunLoop(void);
void NATPMP_Poll(void);
void NATPMP_Init(void);
void PCP_RequestOpenPort(u16 port);
}

// The mapper's working state, for tests and diagnostics.
struct PortMapState {
    s32 socket;
    u32 gateway;
    u8 nonce[12];
    bool started;
    bool awaiting_first_answer;
    bool natpmp_mode;
    bool finished;
    s32 poll_counter;
    s32 ticks;
    s32 lifetime_left;
};
const PortMapState* KRVN_PortMapState(void);

#ifndef KRVN_MODULE
void KRVN_ResetPortMapForTest(void);
#endif
