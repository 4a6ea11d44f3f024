/* Gathers a module's objects into the loader's section layout, in this order:
   descriptor, load table, code, writable data, constant data, zeroed data.
   Relocation sections follow the section they patch (ld -r places them so).
   Anything not named here stays an orphan section, which modinfo --check refuses. */
SECTIONS
{
  .trelk.meta 0 : { trelk_meta = .; KEEP(*(.trelk.meta)) }
  .trelk.load 0 : { trelk_load = .; KEEP(*(.trelk.load)) }
  .text 0 : { *(.text .text.*) }
  .data 0 : { *(.data .data.*) }
  .rodata 0 : { *(.rodata .rodata.* .data.rel.ro .data.rel.ro.*) }
  .bss 0 : { *(.bss .bss.* COMMON) }
  /DISCARD/ : { *(.comment) *(.note.GNU-stack) *(.gnu.attributes) *(.eh_frame) *(.note.*) *(.debug*) }
}
