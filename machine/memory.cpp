// Main memory: one fixed mapping below the double's own program.
#include "machine/memory.h"

#include <sys/mman.h>

static bool mapped;

bool memory_map(void) {
    if (!mapped) {
        void* want = (void*)(uintptr_t)MEM_BASE;
        // MAP_FIXED displaces anything already mapped in the range, so this runs only until it
        // succeeds; after a failure `mapped` stays false and a later call tries again.
        void* got = mmap(want, MEM_SIZE, PROT_READ | PROT_WRITE | PROT_EXEC,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (got != want)
            return false;
        // Fresh anonymous pages are already zero, so only repeat calls need the clearing below.
        mapped = true;
        return true;
    }
    memory_clear(MEM_BASE, MEM_BASE + MEM_SIZE);
    return true;
}

void memory_clear(u32 start, u32 end) {
    if (end > start)
        memset((void*)(uintptr_t)start, 0, end - start);
    memory_flush_code(start, end - start);
}

void memory_flush_code(u32 start, u32 length) {
    char* p = (char*)(uintptr_t)start;
    // Instruction fetch could otherwise still see the old words.
    __builtin___clear_cache(p, p + length);
}

void memory_write_code(u32 address, u32 word) {
    *(volatile u32*)(uintptr_t)address = word;
    memory_flush_code(address, 4);
}
