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
void console_ios_register(const char* path, const IosDeviceOps* ops, void* context);
void console_ios_unregister(const char* path);

enum { IOS_ENOENT = -6, IOS_EINVAL = -4, IOS_EMAX = -5 };
