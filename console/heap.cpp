// IOS heaps: a bump allocator per heap over the caller's memory. Every block starts on a
// cache line of its own (the device's DMA works on whole lines), so no two blocks share
// one.
#include "console/heap.h"
#include "console/ios.h"

#include <pthread.h>

namespace {

struct IosHeap {
    uintptr_t start; // 0: slot free
    uintptr_t end;
    uintptr_t next;
};

pthread_mutex_t heap_lock = PTHREAD_MUTEX_INITIALIZER;
IosHeap heaps[CONSOLE_IOS_HEAPS];

uintptr_t alignUp(uintptr_t value, uintptr_t alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

} // namespace

extern "C" void console_ios_heap_reset(void) {
    pthread_mutex_lock(&heap_lock);
    for (IosHeap& heap : heaps) {
        heap = IosHeap{};
    }
    pthread_mutex_unlock(&heap_lock);
}

// A heap made again over the same memory replaces the old one (same id, empty again):
// the memory can hold only one heap.
extern "C" s32 iosCreateHeap(void* memory, u32 size) {
    uintptr_t start = (uintptr_t)memory;
    if (memory == nullptr || size == 0 || start + size < start) {
        return IOS_EINVAL;
    }
    pthread_mutex_lock(&heap_lock);
    s32 id = -1;
    for (s32 i = 0; i < CONSOLE_IOS_HEAPS; i++) {
        if (heaps[i].start == start) {
            id = i;
            break;
        }
        if (id < 0 && heaps[i].start == 0) {
            id = i;
        }
    }
    if (id >= 0) {
        heaps[id] = IosHeap{start, start + size, start};
    }
    pthread_mutex_unlock(&heap_lock);
    return id >= 0 ? id : IOS_EMAX;
}

extern "C" bool console_ios_heap_holds(const void* p, u32 size) {
    uintptr_t at = (uintptr_t)p;
    if (p == nullptr || at + size < at) {
        return false;
    }
    pthread_mutex_lock(&heap_lock);
    bool held = false;
    for (const IosHeap& heap : heaps) {
        // Blocks are carved in order, so what was handed out is [start, next).
        if (heap.start != 0 && at >= heap.start && at + size <= heap.next) {
            held = true;
            break;
        }
    }
    pthread_mutex_unlock(&heap_lock);
    return held;
}

extern "C" void* iosAllocAligned(s32 heap, u32 size, u32 alignment) {
    if (heap < 0 || heap >= CONSOLE_IOS_HEAPS || size == 0 || (alignment & (alignment - 1)) != 0) {
        return nullptr;
    }
    if (alignment < CONSOLE_IOS_HEAP_ALIGN) {
        alignment = CONSOLE_IOS_HEAP_ALIGN;
    }
    pthread_mutex_lock(&heap_lock);
    IosHeap& h = heaps[heap];
    void* block = nullptr;
    if (h.start != 0) {
        uintptr_t at = alignUp(h.next, alignment);
        if (at >= h.next && at <= h.end && size <= h.end - at) {
            block = (void*)at;
            h.next = at + size;
        }
    }
    pthread_mutex_unlock(&heap_lock);
    return block;
}
