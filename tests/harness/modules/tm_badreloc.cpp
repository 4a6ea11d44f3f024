// Carries a 16-bit absolute relocation (R_PPC_ADDR16), a kind the loader does not take.
#include "test_module.h"

TEST_MODULE("tm_badreloc", "????");

extern "C" {
u32 tm_badreloc_export = 1;
}
TRELK_EXPORT(tm_badreloc_export);

asm(".section .rodata\n"
    "\t.balign 2\n"
    "\t.short tm_badreloc_export\n"
    "\t.previous\n");
