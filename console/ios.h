// IOS device registry of the console double: IOS_Open finds a device by path and the
// handle's requests go to that device's operations. Devices plug in at run time (the SD
// host controller behind "/dev/sdio/slot0", the emulator device "/dev/dolphin").
#pragma once
#include "loader/platform.h"

struct IosDeviceOps {
    s32 (*open)(void* context, u32 mode); // 0 or more to accept, negative IOS error
    s32 (*close)(void* context);
    s32 (*ioctl)(void* context, s32 request, void* in, u32 inSize, void* out, u32 outSize);
    s32 (*ioctlv)(void* context, s32 request, s32 inCount, s32 outCount, IOVector* vectors);
};

// Registers (or replaces) the device at `path`; `ops` and `context` must outlive it.
// Handles opened on a device that is replaced or unregistered become invalid. False
// (and nothing registered) for a missing or too long path, no ops, or a full registry.
bool console_ios_register(const char* path, const IosDeviceOps* ops, void* context);
void console_ios_unregister(const char* path);

enum { IOS_ENOENT = -6, IOS_EINVAL = -4, IOS_EMAX = -5 };

enum {
    CONSOLE_IOS_DEVICES = 16,  // devices registered at once
    CONSOLE_IOS_PATH_MAX = 64, // bytes of a device path, NUL included
    CONSOLE_IOS_HANDLES = 32,  // handles open at once
};

// Requests the registry has seen since the last reset, failed ones included.
struct IosCounters {
    u32 opens;
    u32 closes;
    u32 ioctls;
    u32 ioctlvs;
};

extern "C" {
// Emulator mode: "/dev/dolphin" exists (the console runs in the Dolphin emulator). Off
// by default, as on a real console.
void console_ios_set_emulator(bool on);
IosCounters console_ios_counters(void);
void console_ios_reset_counters(void);
}
