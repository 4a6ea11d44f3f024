/*
 * Decodes ELF headers, sections, symbols, relocations and strings from a file image in memory. The
 * record readers compute a 64-bit position and fetch each field through the byte helpers, which
 * test the range with elf_in_file and assemble big-endian values. Since a field outside the file
 * reads as 0, a zero alone does not tell a caller whether the field was there.
 */
#include "loader/elf_read.h"

bool elf_in_file(ElfBytes file, u64 offset, u64 length) {
    // Comparing with the remaining size avoids a sum that could wrap, and the first test keeps the
    // subtraction from going below zero. In a 100-byte file, offset 96 allows length 4 but not 5.
    return offset <= file.size && length <= file.size - offset;
}

u8 elf_u8(ElfBytes file, u64 offset) {
    return elf_in_file(file, offset, 1) ? file.data[offset] : 0;
}

u16 elf_be16(ElfBytes file, u64 offset) {
    if (!elf_in_file(file, offset, 2))
        return 0;
    const u8* p = file.data + offset;
    return (u16)(p[0] << 8 | p[1]);
}

u32 elf_be32(ElfBytes file, u64 offset) {
    if (!elf_in_file(file, offset, 4))
        return 0;
    const u8* p = file.data + offset;
    return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
}

bool elf_read_header(ElfBytes file, ElfHeader* out) {
    out->elfClass = elf_u8(file, 4);
    out->byteOrder = elf_u8(file, 5);
    out->type = elf_be16(file, 16);
    out->machine = elf_be16(file, 18);
    out->entry = elf_be32(file, 24);
    out->phoff = elf_be32(file, 28);
    out->shoff = elf_be32(file, 32);
    out->flags = elf_be32(file, 36);
    out->ehsize = elf_be16(file, 40);
    out->phnum = elf_be16(file, 44);
    out->shentsize = elf_be16(file, 46);
    out->shnum = elf_be16(file, 48);
    out->shstrndx = elf_be16(file, 50);
    // Only the size decides the result; the class, byte order and machine are reported without
    // being judged.
    return file.size >= ELF_HEADER_SIZE;
}

ElfSection elf_read_section(ElfBytes file, u32 shoff, u32 index) {
    // The sum is 64-bit so that a huge offset cannot wrap back into the file: 0xFFFFFFF0 plus one
    // 40-byte entry stays 0x100000018, not 0x18.
    u64 at = (u64)shoff + (u64)index * ELF_SECTION_SIZE;
    ElfSection s;
    s.name = elf_be32(file, at);
    s.type = elf_be32(file, at + 4);
    s.flags = elf_be32(file, at + 8);
    s.offset = elf_be32(file, at + 16);
    s.size = elf_be32(file, at + 20);
    s.link = elf_be32(file, at + 24);
    s.info = elf_be32(file, at + 28);
    s.addralign = elf_be32(file, at + 32);
    s.entsize = elf_be32(file, at + 36);
    return s;
}

ElfSymbol elf_read_symbol(ElfBytes file, u32 offset, u32 index) {
    u64 at = (u64)offset + (u64)index * ELF_SYMBOL_SIZE;
    ElfSymbol s;
    s.name = elf_be32(file, at);
    s.value = elf_be32(file, at + 4);
    s.size = elf_be32(file, at + 8);
    s.info = elf_u8(file, at + 12);
    s.shndx = elf_be16(file, at + 14);
    return s;
}

ElfRela elf_read_rela(ElfBytes file, u32 offset, u32 index) {
    u64 at = (u64)offset + (u64)index * ELF_RELA_SIZE;
    ElfRela r;
    r.offset = elf_be32(file, at);
    r.info = elf_be32(file, at + 4);
    // The cast makes the addend signed: 0xFFFFFFFC becomes -4.
    r.addend = (s32)elf_be32(file, at + 8);
    return r;
}

const char* elf_string(ElfBytes file, u32 tableOffset, u32 tableSize, u32 offset) {
    if (!elf_in_file(file, tableOffset, tableSize) || offset >= tableSize)
        return nullptr;
    const u8* p = file.data + tableOffset + offset;
    // The search stops at the table's end, so a text cannot run on into the bytes after it. The
    // result points into the file's own memory and lasts only as long as that does.
    if (!memchr(p, 0, tableSize - offset))
        return nullptr;
    return (const char*)p;
}
