// PowerPC instruction words the console double writes into main memory: the entries of
// game functions, the patch-site routines, the veneers of replaceable platform names
// and the trampolines the loader builds from them.
#pragma once
#include "loader/platform.h"

enum : u32 {
    PPC_BLR = 0x4E800020,
    PPC_BCTR = 0x4E800420,
    PPC_NOP = 0x60000000,
    PPC_BRANCH_REACH = 0x02000000, // a 26-bit signed byte displacement reaches +-32 MiB
};

// I-form branch from `at` to `target` (the displacement is taken modulo 2^32).
constexpr u32 ppc_b(u32 at, u32 target) {
    return 0x48000000u | ((target - at) & 0x03FFFFFCu);
}
constexpr u32 ppc_bl(u32 at, u32 target) {
    return ppc_b(at, target) | 1u;
}
// Whether a plain relative branch at `at` reaches `target`.
constexpr bool ppc_branch_reaches(u32 at, u32 target) {
    s32 d = (s32)(target - at);
    return (d & 3) == 0 && d >= -(s32)PPC_BRANCH_REACH && d < (s32)PPC_BRANCH_REACH;
}
// Whether `word` is an I-form branch relative to its own address (no AA bit), and where
// it goes when stored at `at`.
constexpr bool ppc_is_relative_branch(u32 word) {
    return (word & 0xFC000002u) == 0x48000000u;
}
constexpr u32 ppc_branch_target(u32 at, u32 word) {
    u32 d = word & 0x03FFFFFCu;
    if (d & 0x02000000u)
        d |= 0xFC000000u;
    return at + d;
}

// B-form conditional branch (bo, bi) from `at` to `target`.
constexpr u32 ppc_bc(u32 bo, u32 bi, u32 at, u32 target) {
    return 0x40000000u | (bo << 21) | (bi << 16) | ((target - at) & 0xFFFCu);
}
constexpr u32 ppc_addi(u32 rd, u32 ra, s32 imm) {
    return 0x38000000u | (rd << 21) | (ra << 16) | ((u32)imm & 0xFFFFu);
}
constexpr u32 ppc_li(u32 rd, s32 imm) {
    return ppc_addi(rd, 0, imm);
}
constexpr u32 ppc_lis(u32 rd, u32 imm) {
    return 0x3C000000u | (rd << 21) | (imm & 0xFFFFu);
}
constexpr u32 ppc_ori(u32 ra, u32 rs, u32 imm) {
    return 0x60000000u | (rs << 21) | (ra << 16) | (imm & 0xFFFFu);
}
constexpr u32 ppc_mtctr(u32 rs) {
    return 0x7C0903A6u | (rs << 21);
}
constexpr u32 ppc_mflr(u32 rd) {
    return 0x7C0802A6u | (rd << 21);
}
constexpr u32 ppc_mtlr(u32 rs) {
    return 0x7C0803A6u | (rs << 21);
}
constexpr u32 ppc_stw(u32 rs, s32 d, u32 ra) {
    return 0x90000000u | (rs << 21) | (ra << 16) | ((u32)d & 0xFFFFu);
}
constexpr u32 ppc_stwu(u32 rs, s32 d, u32 ra) {
    return 0x94000000u | (rs << 21) | (ra << 16) | ((u32)d & 0xFFFFu);
}
constexpr u32 ppc_lwz(u32 rd, s32 d, u32 ra) {
    return 0x80000000u | (rd << 21) | (ra << 16) | ((u32)d & 0xFFFFu);
}
