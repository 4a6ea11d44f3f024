// Game events as UDP datagrams to the local network (see event_types.h for the format).
#pragma once
#include "contracts/event_types.h"
#include "loader/platform.h"

enum : u16 { KRVN_EVENTS_LOCAL_PORT = 21070 };
enum : u32 { KRVN_EVENTS_DEFAULT_TARGET = 0xFFFFFFFF }; // limited broadcast

extern "C" {
extern s32 KRVN_EventsSocket;
void KRVN_SendEvent(s32 type, const void* data, s32 size);
void KRVN_InitEvents(void);
void SendEventPacket(s32 type, const void* data, s32 size);
// EVENT_MOD_DATA: the identifier and the data, each copied with a bounded copy into its
// zero-filled field (10 and 240 bytes), so the payload is always 250 bytes.
void KRVN_SendModData(const char* id, const char* data);

int UpdatePresenceHook(void* argument);
void* GameConstructHook(void* object);
void* GameDestructHook(void* object, int second);
}

// Where datagrams go, and whether events were switched off for the run.
struct EventTarget {
    u32 address;
    u16 port;
    bool disabled;
};
const EventTarget* KRVN_EventTarget(void);

#ifndef KRVN_MODULE
// Tests that link the network services directly start each case from the initial state.
void KRVN_ResetEventsForTest(void);
#endif
