// Thin layer over the console's socket library: a socket is an int, an IPv4 address a
// u32 (first octet most significant), a port a u16.
#pragma once
#include "loader/platform.h"

enum { KRVN_PROTO_TCP = 0, KRVN_PROTO_UDP = 1 };
enum : s32 { KRVN_SO_WOULD_BLOCK = -6 }; // non-blocking receive, nothing waiting

extern "C" {
s32 KRVN_CreateSocket(s32 protocol);
s32 KRVN_DisposeSocket(s32 socket);
s32 KRVN_LastError(void);
u32 KRVN_GetInternalIP(void);
u32 KRVN_GetGatewayIP(void);
s32 KRVN_BindPort(s32 socket, u16 port);
s32 KRVN_SetNonBlocking(s32 socket, bool enable);
s32 KRVN_UDP_SendTo(s32 socket, u32 address, u16 port, const void* data, s32 length);
s32 KRVN_UDP_RecvFrom(s32 socket, u32* address, u16* port, void* buffer, s32 length);
bool KRVN_IsEmulator(void);
}
