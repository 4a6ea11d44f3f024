// The game stubs: two real instructions each, `li r11,N` with the stub's own N, then
// `blr`. Distinct placeholders keep every stub at an address of its own; binding
// overwrites them at run time (module code is writable on the console).
#include "korvane/core/game.h"

#define KRVN_STUB_ASM(name, n)                                                                     \
    "\t.balign 4\n"                                                                                \
    "\t.globl " #name "\n"                                                                         \
    "\t.type " #name ",@function\n" #name ":\n"                                                    \
    "\tli 11," #n "\n"                                                                             \
    "\tblr\n"                                                                                      \
    "\t.size " #name ",8\n"

asm(".section .text.krvn_stubs,\"ax\",@progbits\n" KRVN_GAME_STUBS(KRVN_STUB_ASM) "\t.previous\n");
