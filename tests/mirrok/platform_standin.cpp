// Stand-in for the console double's IOS registry, IOS heaps and retrace counter, with
// the same names, until the platform services are in the tree.
#include "console/ios.h"

#include <pthread.h>

namespace {
// A slot is free when ops is null. The path is copied with its final zero, so it can have at most
// 63 characters.
struct Device {
    char path[64];
    const IosDeviceOps* ops;
    void* context;
};
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
Device devices[4];
bool handles[8];
// Index into devices for an open handle; the entry means something only while handles[fd] is true.
s32 handle_device[8];
u32 retraces = 0;
u8* heap_next[4];
u8* heap_end[4];
s32 heaps = 0;

const Device* device_of(s32 fd) {
    if (fd < 0 || fd >= 8 || !handles[fd]) {
        return nullptr;
    }
    return &devices[handle_device[fd]];
}
} // namespace

// Takes the first slot that is free or has the same path, so a path registered again overwrites
// its slot when no free one comes before it.
void console_ios_register(const char* path, const IosDeviceOps* ops, void* context) {
    for (Device& d : devices) {
        if (d.ops == nullptr || strcmp(d.path, path) == 0) {
            strcpy(d.path, path);
            d.ops = ops;
            d.context = context;
            return;
        }
    }
}

void console_ios_unregister(const char* path) {
    for (Device& d : devices) {
        if (d.ops != nullptr && strcmp(d.path, path) == 0) {
            d.ops = nullptr;
        }
    }
}

extern "C" {
s32 IOS_Open(const char* path, u32 mode) {
    for (s32 i = 0; i < 4; i++) {
        if (devices[i].ops == nullptr || strcmp(devices[i].path, path) != 0) {
            continue;
        }
        for (s32 fd = 0; fd < 8; fd++) {
            if (!handles[fd]) {
                // The handle is marked as used after the device accepted the open, so a refused
                // open takes no handle and its error goes to the caller.
                s32 r = devices[i].ops->open(devices[i].context, mode);
                if (r < 0) {
                    return r;
                }
                handles[fd] = true;
                handle_device[fd] = i;
                return fd;
            }
        }
        return IOS_EMAX;
    }
    return IOS_ENOENT;
}

s32 IOS_Close(s32 fd) {
    const Device* d = device_of(fd);
    if (d == nullptr) {
        return IOS_EINVAL;
    }
    // Freed before the device is asked, so the handle is gone even when close returns an error.
    handles[fd] = false;
    return d->ops->close(d->context);
}

s32 IOS_Ioctl(s32 fd, s32 request, void* in, u32 inSize, void* out, u32 outSize) {
    const Device* d = device_of(fd);
    return d == nullptr ? IOS_EINVAL : d->ops->ioctl(d->context, request, in, inSize, out, outSize);
}

s32 IOS_Ioctlv(s32 fd, s32 request, s32 inCount, s32 outCount, IOVector* vectors) {
    const Device* d = device_of(fd);
    return d == nullptr ? IOS_EINVAL
                        : d->ops->ioctlv(d->context, request, inCount, outCount, vectors);
}

s32 iosCreateHeap(void* memory, u32 size) {
    if (heaps >= 4 || ((uintptr_t)memory & 31) != 0) {
        return -4;
    }
    heap_next[heaps] = (u8*)memory;
    heap_end[heaps] = (u8*)memory + size;
    return heaps++;
}

void* iosAllocAligned(s32 heap, u32 size, u32 alignment) {
    if (heap < 0 || heap >= heaps) {
        return nullptr;
    }
    // Rounds up to the alignment, which must be a power of two: 0x1004 with alignment 32 becomes
    // 0x1023 and then 0x1020. The heap only moves forward, and not at all when the request does
    // not fit.
    uintptr_t p = ((uintptr_t)heap_next[heap] + alignment - 1) & ~(uintptr_t)(alignment - 1);
    if (p + size > (uintptr_t)heap_end[heap]) {
        return nullptr;
    }
    heap_next[heap] = (u8*)(p + size);
    return (void*)p;
}

// Returns at once and counts the call; the lock keeps calls from several threads from losing a
// count.
void VIWaitForRetrace(void) {
    pthread_mutex_lock(&lock);
    retraces++;
    pthread_mutex_unlock(&lock);
}

u32 console_video_retrace_count(void) {
    return retraces;
}

void console_video_retrace_reset(void) {
    retraces = 0;
}
}
