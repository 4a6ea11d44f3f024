// Every relocation kind the loader supports, each observable from outside: absolute
// words, high-adjusted and low halves, a relative branch and a relative word. The
// padding in .data puts .bss (tm_big) at an address whose low half is 0x8000 or more
// when the module is loaded first, where a high half without adjustment is wrong.
#include "test_module.h"

TEST_MODULE("tm_relocs", "SZBE");

extern "C" {
u8 tm_padding[0x9000] = {1};
u32 tm_big[0x4000];
u32 tm_word = 7;
// Constant (so in .rodata) and external, so the tests can find it.
extern u32* const tm_pointers[2];
u32* const tm_pointers[2] = {&tm_word, &tm_big[3]};

u32* tm_big_0(void) {
    return &tm_big[0];
}
u32* tm_big_1(void) {
    return &tm_big[0x1000];
}
u32* tm_big_2(void) {
    return &tm_big[0x2000];
}
u32* tm_big_3(void) {
    return &tm_big[0x3000];
}
u32 tm_call_platform(u32 x) {
    return krvn_test_target(x);
}
}

asm(".section .rodata\n"
    "\t.balign 4\n"
    "\t.globl tm_relative\n"
    "tm_relative:\n"
    "\t.long tm_word - .\n"
    "\t.previous\n");
