// Veneers of replaceable platform functions.
#include "machine/veneers.h"

#include "machine/memory.h"
#include "machine/ppc_words.h"

// Four instructions take 16 bytes, so the 0x10000-byte area holds 4096 veneers.
enum { VENEER_WORDS = 4, VENEER_CAPACITY = (MEM_VENEERS_END - MEM_VENEERS) / (VENEER_WORDS * 4) };
static Veneer veneers[VENEER_CAPACITY];
static u32 veneerCount;

static bool nameFits(const char* name) {
    // The 64-byte field must also hold the NUL: 63 characters pass, 64 are refused.
    return name && name[0] && strnlen(name, NAME_MAX_LENGTH + 1) <= NAME_MAX_LENGTH;
}

const Veneer* veneer_find(const char* name) {
    for (u32 i = 0; i < veneerCount; i++)
        if (strcmp(veneers[i].name, name) == 0)
            return &veneers[i];
    return nullptr;
}

u32 veneer_address(const char* name) {
    const Veneer* v = veneer_find(name);
    return v ? v->veneer : 0;
}

u32 veneer_add(const char* name, u32 function) {
    if (!nameFits(name) || veneer_find(name) || veneerCount == VENEER_CAPACITY)
        return 0;
    Veneer* v = &veneers[veneerCount];
    u32 at = MEM_VENEERS + veneerCount * VENEER_WORDS * 4;
    strcpy(v->name, name);
    v->veneer = at;
    v->function = function;
    // r12 and ctr are volatile across calls, so the jump disturbs no argument.
    memory_write_code(at, ppc_lis(12, function >> 16));
    // ori zero-extends its immediate, so the high half needs no carry adjustment: 0x8100A000
    // becomes lis 0x8100, then ori 0xA000.
    memory_write_code(at + 4, ppc_ori(12, 12, function & 0xFFFF));
    memory_write_code(at + 8, ppc_mtctr(12));
    memory_write_code(at + 12, PPC_BCTR);
    veneerCount++;
    return at;
}

void veneers_reset(void) {
    // Old records stay in the table but lie past the count, so lookups miss them; the next add
    // reuses the first slot and its address.
    veneerCount = 0;
    memory_clear(MEM_VENEERS, MEM_VENEERS_END);
}
