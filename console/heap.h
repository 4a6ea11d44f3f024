// IOS heaps of the console double (iosCreateHeap, iosAllocAligned): blocks are carved
// in order from the memory the caller gives; nothing is freed.
#pragma once
#include "loader/platform.h"

enum {
    CONSOLE_IOS_HEAPS = 16,     // heaps at once
    CONSOLE_IOS_HEAP_ALIGN = 32 // least alignment of every block (one cache line)
};

extern "C" {
// Forgets every heap (test set-up).
void console_ios_heap_reset(void);
// Whether the `size` bytes at `p` lie inside memory a heap has handed out: the IPC
// records IOS reads and writes must come from an IOS heap.
bool console_ios_heap_holds(const void* p, u32 size);
}
