// The event socket and the datagram sender.
#include "korvane/net/events.h"
#include "contracts/wire.h"
#include "korvane/config/config.h"
#include "korvane/core/game.h"
#include "korvane/net/glue.h"
#include "korvane/net/text.h"

namespace {

// The two creation errors that mean "not yet": the next event tries again.
enum : s32 { SO_TRANSIENT_NOMEM = -48, SO_TRANSIENT_NOBUFS = -45 };

constexpr EventTarget EVENT_TARGET_INITIAL = {KRVN_EVENTS_DEFAULT_TARGET, EVENT_DEFAULT_PORT,
                                              false};
EventTarget g_target = EVENT_TARGET_INITIAL;

const char VERSION_TEXT[] = "0.7";

} // namespace

extern "C" {

s32 KRVN_EventsSocket = -1;

// Builds the datagram on the stack and sends it without checking the configuration or the socket,
// so the socket must already be open; KRVN_SendEvent makes those checks.
void SendEventPacket(s32 type, const void* data, s32 size) {
    // A size of -5 becomes 0 and one above EVENT_MAX_PAYLOAD is cut to it, so the copy below stays
    // inside the packet.
    u32 n = size > (s32)EVENT_MAX_PAYLOAD ? EVENT_MAX_PAYLOAD : size < 0 ? 0 : (u32)size;
    u8 packet[EVENT_HEADER_SIZE + EVENT_MAX_PAYLOAD];
    memcpy(packet, EVENT_MAGIC, 4);
    packet[4] = EVENT_PROTOCOL_VERSION;
    packet[5] = (u8)type;
    packet[6] = (u8)n;
    packet[7] = KRVN_IsEmulator() ? EVENT_PLATFORM_EMULATOR : EVENT_PLATFORM_CONSOLE;
    if (n > 0)
        memcpy(packet + EVENT_HEADER_SIZE, data, n);
    KRVN_UDP_SendTo(KRVN_EventsSocket, g_target.address, g_target.port, packet,
                    (s32)(EVENT_HEADER_SIZE + n));
}

void KRVN_InitEvents(void) {
    if (!config.EnableEvents || g_target.disabled)
        return;
    if (config.BroadcastTarget[0] != 0) {
        u8 record[8] = {};
        SetAddress(record, config.BroadcastTarget);
        u16 port = be16(record + 2);
        u32 address = be32(record + 4);
        // A zero leaves the current value, each part on its own: an address with port 0 still
        // replaces the address but keeps the port already in g_target.
        if (address != 0)
            g_target.address = address;
        if (port != 0)
            g_target.port = port;
    }
    KRVN_EventsSocket = KRVN_CreateSocket(KRVN_PROTO_UDP);
    if (KRVN_EventsSocket == -1) {
        s32 error = KRVN_LastError();
        // Any other error switches events off, so later events return early instead of trying to
        // create a socket each time.
        if (error != SO_TRANSIENT_NOMEM && error != SO_TRANSIENT_NOBUFS)
            g_target.disabled = true;
        return;
    }
    KRVN_SetNonBlocking(KRVN_EventsSocket, true);
    KRVN_BindPort(KRVN_EventsSocket, KRVN_EVENTS_LOCAL_PORT);
    // sizeof counts the NUL, so this payload is 4 bytes. It goes out before the event that caused
    // the socket to be opened.
    SendEventPacket(EVENT_VERSION, VERSION_TEXT, sizeof VERSION_TEXT);
}

void KRVN_SendEvent(s32 type, const void* data, s32 size) {
    if (!config.EnableEvents || g_target.disabled)
        return;
    // The socket is opened on demand. If that fails, this event is dropped, not queued.
    if (KRVN_EventsSocket == -1) {
        KRVN_InitEvents();
        if (KRVN_EventsSocket == -1)
            return;
    }
    SendEventPacket(type, data, size);
}

void KRVN_SendModData(const char* id, const char* data) {
    char payload[EVENT_MOD_DATA_SIZE];
    // The whole buffer is sent, so the zeros pad short texts, stand in for a null id or data, and
    // keep stale stack bytes out of the datagram.
    memset(payload, 0, sizeof payload);
    // A bounded copy: a text that fills its field keeps no NUL.
    if (id)
        memcpy(payload, id, net_text_length(id, EVENT_MOD_DATA_ID_SIZE));
    if (data)
        memcpy(payload + EVENT_MOD_DATA_ID_SIZE, data,
               net_text_length(data, EVENT_MOD_DATA_SIZE - EVENT_MOD_DATA_ID_SIZE));
    KRVN_SendEvent(EVENT_MOD_DATA, payload, sizeof payload);
}

} // extern "C"

const EventTarget* KRVN_EventTarget(void) {
    return &g_target;
}

#ifndef KRVN_MODULE
void KRVN_ResetEventsForTest(void) {
    // Closed before the handle is overwritten, since the handle is kept nowhere else.
    if (KRVN_EventsSocket != -1)
        KRVN_DisposeSocket(KRVN_EventsSocket);
    KRVN_EventsSocket = -1;
    g_target = EVENT_TARGET_INITIAL;
}
#endif
