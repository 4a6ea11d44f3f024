// Small routines of real instruction words around the game addresses the modification
// writes to. Each routine's result shows whether the word at its site was patched, so
// tests and the game's own start-up observe what a patch does.
#include "game/internal.h"

#include "machine/memory.h"
#include "machine/ppc_words.h"

namespace {

// Up to eight words starting at `start`; `site` is the patch site inside them.
struct Routine {
    u32 site;
    u32 start;
    u32 count;
    u32 words[8];
};

constexpr u32 R3 = 3, R0 = 0, R1 = 1;

// Returns `before` as it stands; a blr at the site makes it return `after`.
constexpr Routine returnsEarly(u32 site, s32 after, s32 before) {
    return {site, site - 4, 3, {ppc_li(R3, after), ppc_li(R3, before), PPC_BLR}};
}
// Returns `before` as it stands; an li r3 at the site changes the result.
constexpr Routine returnsValue(u32 site, s32 before) {
    return {site, site, 2, {ppc_li(R3, before), PPC_BLR}};
}
// Returns 1 as it stands; a nop at the site makes it return 0.
constexpr Routine countsOnce(u32 site) {
    return {site, site - 4, 3, {ppc_li(R3, 0), ppc_addi(R3, R3, 1), PPC_BLR}};
}
// Landing place of a branch written elsewhere: returns 1.
constexpr Routine landing(u32 at) {
    return {0, at, 2, {ppc_li(R3, 1), PPC_BLR}};
}
// A routine with a stack frame whose site is a call point: a bl written there is
// called, and the routine returns what that call left in r3 (0 as it stands).
constexpr Routine callPoint(u32 site, u32 word) {
    return {site,
            site - 12,
            8,
            {ppc_stwu(R1, -16, R1), ppc_mflr(R0), ppc_stw(R0, 20, R1), word, ppc_lwz(R0, 20, R1),
             ppc_mtlr(R0), ppc_addi(R1, R1, 16), PPC_BLR}};
}
// Ends at the site: a plain branch there continues into the branch's target, whose
// return goes to the routine's caller. Returns 0 as it stands.
constexpr Routine endsAt(u32 site) {
    return {site, site - 4, 2, {ppc_li(R3, 0), PPC_BLR}};
}

const Routine routines[] = {
    // Image patches written at start-up.
    returnsEarly(0x8030CE7C, 1, 2),
    returnsEarly(0x80242AB4, 1, 2),
    returnsValue(0x8024A4E8, 0), // a branch 0x140 ahead lands on the routine below
    landing(0x8024A628),
    returnsValue(0x801CEDAC, 100),
    returnsValue(0x801D2148, 1),
    countsOnce(0x8000E2F0),
    countsOnce(0x8000E40C),
    countsOnce(0x8000E41C),
    countsOnce(0x807E94A0),
    countsOnce(0x80188194),
    returnsValue(0x80018A78, 0), // a branch to 0x806EC0E8 lands on the routine below
    landing(0x806EC0E8),
    // Clothing: li r3,0 / blr until unlocked.
    {0x802607BC, 0x802607BC, 2, {ppc_li(R3, 0), PPC_BLR}},
    returnsValue(0x80227E34, 0),
    returnsValue(0x801FD9C4, 0),
    returnsValue(0x801FD9A8, 0),
    // Start-up path and main loop.
    callPoint(GAME_DEFINES_SITE, ppc_li(R3, 0)),
    callPoint(GAME_MAIN_LOOP_SITE, PPC_NOP),
    endsAt(GAME_DTA_FUNCTIONS_END),
    endsAt(GAME_SYMBOL_SETUP_END),
};

constexpr u32 ROUTINE_COUNT = sizeof routines / sizeof routines[0];

// The second clothing site lies inside the first clothing routine.
constexpr u32 EXTRA_SITES[] = {0x802607C0};

} // namespace

void game_install_routines(void) {
    for (const Routine& r : routines)
        for (u32 i = 0; i < r.count; i++)
            memory_write_code(r.start + 4 * i, r.words[i]);
}

u32 game_routine_regions(GameRegion* out, u32 capacity) {
    u32 n = 0;
    for (u32 i = 0; i < ROUTINE_COUNT && n < capacity; i++)
        out[n++] = {routines[i].start, routines[i].count};
    return n;
}

u32 game_site_routine(u32 site) {
    for (const Routine& r : routines)
        if (r.site && r.site == site)
            return r.start;
    for (u32 extra : EXTRA_SITES)
        if (extra == site)
            return GAME_CLOTHING_ROUTINE;
    return 0;
}

u32 game_site_count(void) {
    u32 n = sizeof EXTRA_SITES / sizeof EXTRA_SITES[0];
    for (const Routine& r : routines)
        n += r.site != 0;
    return n;
}

u32 game_site(u32 index) {
    for (const Routine& r : routines) {
        if (!r.site)
            continue;
        if (index == 0)
            return r.site;
        index--;
    }
    return index < sizeof EXTRA_SITES / sizeof EXTRA_SITES[0] ? EXTRA_SITES[index] : 0;
}
