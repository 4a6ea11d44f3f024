// IOS handles over the device registry. The registry's lock is never held while a
// device's operation runs, so a device may itself issue IOS requests.
#include "console/ios.h"

#include <pthread.h>
#include <string.h>

namespace {

// A slot is taken while ops is set. Unregistering leaves path and context behind, so ops has to be
// tested before path means something.
struct IosDevice {
    char path[CONSOLE_IOS_PATH_MAX];
    const IosDeviceOps* ops; // NULL: slot free
    void* context;
    u32 generation; // changes whenever the slot's device changes
};

// A handle keeps its slot number and the generation the slot had at opening. If a handle is opened
// at generation 3 and the device is then replaced, the slot moves to 4 and handleDevice refuses
// the handle, even though the slot is occupied.
struct IosHandle {
    bool open;
    u32 device;
    u32 generation;
};

pthread_mutex_t ios_lock = PTHREAD_MUTEX_INITIALIZER;
IosDevice ios_devices[CONSOLE_IOS_DEVICES];
IosHandle ios_handles[CONSOLE_IOS_HANDLES];
IosCounters ios_counters;

// The device at `path`, or -1. Caller holds ios_lock.
s32 findDevice(const char* path) {
    for (u32 i = 0; i < CONSOLE_IOS_DEVICES; i++) {
        if (ios_devices[i].ops != nullptr && strcmp(ios_devices[i].path, path) == 0) {
            return (s32)i;
        }
    }
    return -1;
}

// The device behind an open handle, copied out; false for a closed or stale handle.
// Caller holds ios_lock.
bool handleDevice(s32 fd, IosDevice* out) {
    // The range test comes first because fd is the caller's number and indexes the table in the
    // last test.
    if (fd < 0 || fd >= CONSOLE_IOS_HANDLES || !ios_handles[fd].open) {
        return false;
    }
    const IosDevice& device = ios_devices[ios_handles[fd].device];
    // A null ops catches an unregistered device; the generation catches a slot that has since been
    // given to another device.
    if (device.ops == nullptr || device.generation != ios_handles[fd].generation) {
        return false;
    }
    *out = device;
    return true;
}

// "/dev/dolphin": opens and closes; it answers no request the double knows.
s32 dolphinOpen(void*, u32) {
    return 0;
}
s32 dolphinClose(void*) {
    return 0;
}
// The two null entries make IOS_Ioctl and IOS_Ioctlv answer IOS_EINVAL for this device.
const IosDeviceOps dolphin_ops = {dolphinOpen, dolphinClose, nullptr, nullptr};

} // namespace

bool console_ios_register(const char* path, const IosDeviceOps* ops, void* context) {
    // At most 63 characters pass, so the strcpy below fits the 64-byte array with its NUL.
    if (path == nullptr || ops == nullptr || strlen(path) >= CONSOLE_IOS_PATH_MAX) {
        return false;
    }
    pthread_mutex_lock(&ios_lock);
    // Looking for the path first makes a second registration reuse its slot, so a path is held by
    // one slot at most. The loop runs only for a new path and stops at the first free slot.
    s32 slot = findDevice(path);
    for (u32 i = 0; slot < 0 && i < CONSOLE_IOS_DEVICES; i++) {
        if (ios_devices[i].ops == nullptr) {
            slot = (s32)i;
        }
    }
    if (slot >= 0) {
        IosDevice& device = ios_devices[slot];
        strcpy(device.path, path);
        device.ops = ops;
        device.context = context;
        // The number is raised on both registering and unregistering and is not set back. A handle
        // opened at 1 stays invalid after an unregister (2) and a new registration (3).
        device.generation++;
    }
    pthread_mutex_unlock(&ios_lock);
    return slot >= 0;
}

void console_ios_unregister(const char* path) {
    if (path == nullptr) {
        return;
    }
    pthread_mutex_lock(&ios_lock);
    s32 slot = findDevice(path);
    if (slot >= 0) {
        ios_devices[slot].ops = nullptr;
        // Handles on the device stay marked open and keep their table entries until IOS_Close
        // releases them.
        ios_devices[slot].generation++;
    }
    pthread_mutex_unlock(&ios_lock);
}

// Switching on twice registers the device again, which invalidates handles already open on it.
extern "C" void console_ios_set_emulator(bool on) {
    if (on) {
        console_ios_register("/dev/dolphin", &dolphin_ops, nullptr);
    } else {
        console_ios_unregister("/dev/dolphin");
    }
}

extern "C" IosCounters console_ios_counters(void) {
    pthread_mutex_lock(&ios_lock);
    IosCounters counters = ios_counters;
    pthread_mutex_unlock(&ios_lock);
    return counters;
}

extern "C" void console_ios_reset_counters(void) {
    pthread_mutex_lock(&ios_lock);
    ios_counters = IosCounters{};
    pthread_mutex_unlock(&ios_lock);
}

extern "C" s32 IOS_Open(const char* path, u32 mode) {
    pthread_mutex_lock(&ios_lock);
    ios_counters.opens++;
    s32 slot = path != nullptr ? findDevice(path) : -1;
    s32 fd = -1;
    // The search is skipped when no device was found; otherwise it takes the lowest free handle.
    for (s32 i = 0; slot >= 0 && fd < 0 && i < CONSOLE_IOS_HANDLES; i++) {
        if (!ios_handles[i].open) {
            fd = i;
        }
    }
    // The device is copied under the lock, so the call below uses a matching ops and context even
    // if the slot changes meanwhile.
    IosDevice device = {};
    if (fd >= 0) {
        // Reserve the handle before the device runs, so a parallel open cannot take it.
        device = ios_devices[slot];
        ios_handles[fd] = IosHandle{true, (u32)slot, device.generation};
    }
    pthread_mutex_unlock(&ios_lock);
    if (slot < 0) {
        return IOS_ENOENT;
    }
    if (fd < 0) {
        return IOS_EMAX;
    }
    // A device without an open operation accepts. A result of 0 or more is not passed on: the
    // caller gets the handle number instead.
    s32 result = device.ops->open != nullptr ? device.ops->open(device.context, mode) : 0;
    if (result < 0) {
        // The device refused, so the handle reserved above is given back.
        pthread_mutex_lock(&ios_lock);
        ios_handles[fd].open = false;
        pthread_mutex_unlock(&ios_lock);
        return result;
    }
    return fd;
}

extern "C" s32 IOS_Close(s32 fd) {
    pthread_mutex_lock(&ios_lock);
    ios_counters.closes++;
    IosDevice device;
    // This must come before the handle is marked closed, because handleDevice refuses closed
    // handles.
    bool valid = handleDevice(fd, &device);
    if (fd >= 0 && fd < CONSOLE_IOS_HANDLES) {
        ios_handles[fd].open = false; // a stale handle is released too
    }
    pthread_mutex_unlock(&ios_lock);
    if (!valid) {
        return IOS_EINVAL;
    }
    // The handle is already free here, so an error from the device's close does not keep it open.
    return device.ops->close != nullptr ? device.ops->close(device.context) : 0;
}

extern "C" s32 IOS_Ioctl(s32 fd, s32 request, void* in, u32 inSize, void* out, u32 outSize) {
    pthread_mutex_lock(&ios_lock);
    ios_counters.ioctls++;
    IosDevice device;
    bool valid = handleDevice(fd, &device);
    pthread_mutex_unlock(&ios_lock);
    // The copy is filled in only when valid is true, so valid has to be tested first.
    if (!valid || device.ops->ioctl == nullptr) {
        return IOS_EINVAL;
    }
    return device.ops->ioctl(device.context, request, in, inSize, out, outSize);
}

extern "C" s32 IOS_Ioctlv(s32 fd, s32 request, s32 inCount, s32 outCount, IOVector* vectors) {
    pthread_mutex_lock(&ios_lock);
    ios_counters.ioctlvs++;
    IosDevice device;
    bool valid = handleDevice(fd, &device);
    pthread_mutex_unlock(&ios_lock);
    // A null vector array is accepted only when both counts are zero.
    if (!valid || device.ops->ioctlv == nullptr || inCount < 0 || outCount < 0 ||
        (inCount + outCount > 0 && vectors == nullptr)) {
        return IOS_EINVAL;
    }
    return device.ops->ioctlv(device.context, request, inCount, outCount, vectors);
}
