// Bounded reading of a 32-bit big-endian ELF file held in memory. Every field goes
// through the byte helpers below; a read outside the file yields 0, and callers check
// ranges first so that a damaged file never reads past its end.
#pragma once
#include "loader/platform.h"

enum : u32 {
    ELF_HEADER_SIZE = 52,
    ELF_SECTION_SIZE = 40,
    ELF_SYMBOL_SIZE = 16,
    ELF_RELA_SIZE = 12,
};

enum : u32 {
    SHT_NULL_ = 0,
    SHT_PROGBITS_ = 1,
    SHT_SYMTAB_ = 2,
    SHT_STRTAB_ = 3,
    SHT_RELA_ = 4,
    SHT_NOBITS_ = 8,
    SHT_REL_ = 9,
};

enum : u32 { SHF_WRITE_ = 1, SHF_ALLOC_ = 2, SHF_EXECINSTR_ = 4 };

enum : u16 { SHN_UNDEF_ = 0, SHN_LORESERVE_ = 0xff00, SHN_ABS_ = 0xfff1, SHN_COMMON_ = 0xfff2 };

enum : u8 { STT_NOTYPE_ = 0, STT_OBJECT_ = 1, STT_FUNC_ = 2, STT_SECTION_ = 3, STT_FILE_ = 4 };

struct ElfBytes {
    const u8* data;
    u32 size;
};

struct ElfHeader {
    u8 elfClass;
    u8 byteOrder;
    u16 type;
    u16 machine;
    u32 entry;
    u32 phoff;
    u32 shoff;
    u32 flags;
    u16 ehsize;
    u16 phnum;
    u16 shentsize;
    u16 shnum;
    u16 shstrndx;
};

struct ElfSection {
    u32 name;
    u32 type;
    u32 flags;
    u32 offset;
    u32 size;
    u32 link;
    u32 info;
    u32 addralign;
    u32 entsize;
};

struct ElfSymbol {
    u32 name;
    u32 value;
    u32 size;
    u8 info;
    u16 shndx;
};

struct ElfRela {
    u32 offset;
    u32 info;
    s32 addend;
};

// True when [offset, offset + length) lies inside the file.
bool elf_in_file(ElfBytes file, u64 offset, u64 length);
u8 elf_u8(ElfBytes file, u64 offset);
u16 elf_be16(ElfBytes file, u64 offset);
u32 elf_be32(ElfBytes file, u64 offset);

// The identification bytes and header fields; false when the file is shorter than a
// header (the fields are then those the file holds, the rest 0).
bool elf_read_header(ElfBytes file, ElfHeader* out);
// Section header `index` of the table at `shoff`.
ElfSection elf_read_section(ElfBytes file, u32 shoff, u32 index);
// Entry `index` of a symbol or relocation table that starts at file offset `offset`.
ElfSymbol elf_read_symbol(ElfBytes file, u32 offset, u32 index);
ElfRela elf_read_rela(ElfBytes file, u32 offset, u32 index);

inline u8 elf_symbol_type(const ElfSymbol& s) {
    return s.info & 0xf;
}
inline u32 elf_rela_symbol(const ElfRela& r) {
    return r.info >> 8;
}
inline u32 elf_rela_kind(const ElfRela& r) {
    return r.info & 0xff;
}

// The NUL-terminated text at `offset` inside a string table at file range
// [tableOffset, tableOffset + tableSize), or nullptr when it does not end inside it.
const char* elf_string(ElfBytes file, u32 tableOffset, u32 tableSize, u32 offset);
