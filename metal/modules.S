# The four shipped module files, byte for byte, with their sizes (the build points the
# assembler at build/modules).
    .section .rodata.modules, "a"
    .macro module name
    .balign 32
    .globl metal_module_\name
metal_module_\name:
    .incbin "\name\().mod"
metal_module_\name\()_end:
    .balign 4
    .globl metal_module_\name\()_size
metal_module_\name\()_size:
    .long metal_module_\name\()_end - metal_module_\name
    .endm
    module mirrok
    module cordvol
    module tamberl
    module Korvane
