/* Bare-metal programs for Dolphin: code and initialised data at 0x81000000 in main
 * memory (MEM1), below it room for the game double and the modules; the zeroed data
 * and the stack in the second memory (MEM2) at 0x90000000, which holds the large
 * buffers the console double's programs keep. */
ENTRY(_start)
PHDRS {
    image PT_LOAD FLAGS(7);
    zeroed PT_LOAD FLAGS(6);
}
SECTIONS {
    . = 0x81000000;
    .text : { KEEP(*(.text.start)) *(.text .text.* .stub .gnu.linkonce.t.*) } :image
    .rodata : { *(.rodata .rodata.* .gnu.linkonce.r.*) }
    .sdata2 : { *(.sdata2 .sdata2.*) }
    .sbss2 : { *(.sbss2 .sbss2.*) }
    . = ALIGN(4);
    .init_array : {
        __init_array_start = .;
        KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*) SORT_BY_INIT_PRIORITY(.ctors.*)))
        KEEP(*(.init_array .ctors))
        __init_array_end = .;
    }
    .data : { *(.data .data.* .gnu.linkonce.d.*) *(.got .got2 .got.plt .fixup) }
    .sdata : { *(.sdata .sdata.* .gnu.linkonce.s.*) }
    . = ALIGN(4);
    .sbss : { __sbss_start = .; *(.sbss .sbss.* .gnu.linkonce.sb.*) *(.scommon) . = ALIGN(4); __sbss_end = .; }
    __image_end = .;
    . = 0x90000000;
    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.* .gnu.linkonce.b.*) *(COMMON)
        . = ALIGN(16);
        . += 0x40000;
        metal_stack_top = .;
        __bss_end = .;
    } :zeroed
    /* Beyond these the loader double's main memory (below 0x81000000), the end of MEM1,
     * and the host runner's payload (metal/runtime.h) would be overrun. */
    ASSERT(__image_end <= 0x81800000, "program image beyond the first memory")
    ASSERT(__bss_end <= 0x92000000, "zeroed data reaches the host runner's payload")
    /DISCARD/ : { *(.eh_frame .eh_frame_hdr .comment .note .note.* .gnu.attributes) }
}
