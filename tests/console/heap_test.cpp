// IOS heaps over caller memory: alignment, separate blocks, exhaustion, and which bytes
// count as handed out.
#include "console/heap.h"

#include <gtest/gtest.h>

namespace {

alignas(32) u8 arena[8192 + 64];

bool inside(const void* block, u32 size, const u8* memory, u32 memory_size) {
    uintptr_t b = (uintptr_t)block;
    return b >= (uintptr_t)memory && b + size <= (uintptr_t)memory + memory_size;
}

TEST(IosHeap, DriverSizedHeap) {
    console_ios_heap_reset();
    s32 heap = iosCreateHeap(arena, 5120);
    ASSERT_GE(heap, 0);
    void* block = iosAllocAligned(heap, 4096, 32);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ((uintptr_t)block % 32, 0u);
    EXPECT_TRUE(inside(block, 4096, arena, 5120));
    memset(block, 0xEE, 4096);
    EXPECT_EQ(iosAllocAligned(heap, 4096, 32), nullptr); // 1024 bytes left
    void* small = iosAllocAligned(heap, 1000, 32);
    ASSERT_NE(small, nullptr);
    EXPECT_TRUE(inside(small, 1000, arena, 5120));
    EXPECT_GE((uintptr_t)small, (uintptr_t)block + 4096);
    EXPECT_EQ(iosAllocAligned(heap, 32, 32), nullptr);
}

TEST(IosHeap, BlocksAreAlignedAndApart) {
    console_ios_heap_reset();
    u8* memory = arena + 3; // the caller's memory need not be aligned
    const u32 size = 8192;
    s32 heap = iosCreateHeap(memory, size);
    ASSERT_GE(heap, 0);
    const struct {
        u32 size, alignment;
    } requests[] = {{1, 0}, {33, 32}, {7, 64}, {100, 256}, {1, 1}, {64, 4096}, {5, 16}};
    void* blocks[7];
    for (u32 i = 0; i < 7; i++) {
        blocks[i] = iosAllocAligned(heap, requests[i].size, requests[i].alignment);
        ASSERT_NE(blocks[i], nullptr) << i;
        u32 want = requests[i].alignment > 32 ? requests[i].alignment : 32;
        EXPECT_EQ((uintptr_t)blocks[i] % want, 0u) << i;
        EXPECT_TRUE(inside(blocks[i], requests[i].size, memory, size)) << i;
        memset(blocks[i], (int)i, requests[i].size);
    }
    // No two blocks share a cache line, so none overlaps another.
    for (u32 i = 0; i < 7; i++) {
        for (u32 j = 0; j < 7; j++) {
            if (i != j) {
                uintptr_t a = (uintptr_t)blocks[i], b = (uintptr_t)blocks[j];
                EXPECT_TRUE(a / 32 + (requests[i].size + 31) / 32 <= b / 32 ||
                            b / 32 + (requests[j].size + 31) / 32 <= a / 32)
                    << i << " and " << j;
            }
        }
    }
    for (u32 i = 0; i < 7; i++) {
        for (u32 k = 0; k < requests[i].size; k++) {
            ASSERT_EQ(((u8*)blocks[i])[k], i); // no later block wrote over it
        }
    }
}

TEST(IosHeap, FillsToTheLastByte) {
    console_ios_heap_reset();
    s32 heap = iosCreateHeap(arena, 100);
    ASSERT_GE(heap, 0);
    void* a = iosAllocAligned(heap, 64, 32);
    void* b = iosAllocAligned(heap, 36, 32); // exactly the rest
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ((u8*)b, arena + 64);
    EXPECT_EQ(iosAllocAligned(heap, 1, 32), nullptr);
}

TEST(IosHeap, BadRequests) {
    console_ios_heap_reset();
    EXPECT_LT(iosCreateHeap(nullptr, 4096), 0);
    EXPECT_LT(iosCreateHeap(arena, 0), 0);
    s32 heap = iosCreateHeap(arena, 4096);
    ASSERT_GE(heap, 0);
    EXPECT_EQ(iosAllocAligned(heap, 0, 32), nullptr);
    EXPECT_EQ(iosAllocAligned(heap, 64, 48), nullptr); // not a power of two
    EXPECT_EQ(iosAllocAligned(heap, 4097, 32), nullptr);
    EXPECT_EQ(iosAllocAligned(heap, 0xFFFFFFFF, 32), nullptr);
    EXPECT_EQ(iosAllocAligned(-1, 32, 32), nullptr);
    EXPECT_EQ(iosAllocAligned(CONSOLE_IOS_HEAPS, 32, 32), nullptr);
    EXPECT_EQ(iosAllocAligned(heap == 0 ? 1 : 0, 32, 32), nullptr); // never created
    EXPECT_NE(iosAllocAligned(heap, 4096, 32), nullptr);            // the refusals took nothing
}

TEST(IosHeap, SeparateHeapsAndRemaking) {
    console_ios_heap_reset();
    s32 first = iosCreateHeap(arena, 4096);
    s32 second = iosCreateHeap(arena + 4096, 4096);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_NE(first, second);
    void* a = iosAllocAligned(first, 4096, 32);
    void* b = iosAllocAligned(second, 4096, 32);
    EXPECT_TRUE(inside(a, 4096, arena, 4096));
    EXPECT_TRUE(inside(b, 4096, arena + 4096, 4096));
    // Making the heap again over the same memory starts it afresh under the same id.
    EXPECT_EQ(iosCreateHeap(arena, 4096), first);
    EXPECT_EQ(iosAllocAligned(first, 4096, 32), a);
    // A table full of heaps refuses one more, and says so.
    console_ios_heap_reset();
    for (u32 i = 0; i < CONSOLE_IOS_HEAPS; i++) {
        EXPECT_GE(iosCreateHeap(arena + i * 32, 32), 0) << i;
    }
    EXPECT_LT(iosCreateHeap(arena + CONSOLE_IOS_HEAPS * 32, 32), 0);
}

} // namespace

// What IOS may be handed as an IPC record: bytes a heap has given out, nothing else.
TEST(IosHeap, HoldsOnlyWhatWasHandedOut) {
    console_ios_heap_reset();
    s32 heap = iosCreateHeap(arena, 4096);
    ASSERT_GE(heap, 0);
    EXPECT_FALSE(console_ios_heap_holds(arena, 32)); // nothing handed out yet
    u8* a = (u8*)iosAllocAligned(heap, 100, 32);
    ASSERT_NE(a, nullptr);
    struct Case {
        const char* name;
        const void* p;
        u32 size;
        bool held;
    };
    const Case cases[] = {
        {"the block", a, 100, true},
        {"inside the block", a + 40, 60, true},
        {"past the block's end", a + 40, 61, false},
        {"the heap's free rest", arena + 1024, 32, false},
        {"memory outside the heap", arena + sizeof arena - 32, 32, false},
        {"null", nullptr, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(console_ios_heap_holds(c.p, c.size), c.held);
    }
    console_ios_heap_reset();
    EXPECT_FALSE(console_ios_heap_holds(a, 100));
}
