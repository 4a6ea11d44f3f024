/*
 * Finds sections and symbols in a big-endian 32-bit ELF image by walking its header tables afresh
 * on each call, so edits made between calls are seen. Name lookups build on the index searches,
 * which build on get32 and get16.
 */
#include "tests/support/elf_edit.h"

#include <cstring>
#include <string>

uint32_t get32(const Bytes& b, size_t at) {
    if (at + 4 > b.size())
        return 0;
    return (uint32_t)b[at] << 24 | (uint32_t)b[at + 1] << 16 | (uint32_t)b[at + 2] << 8 | b[at + 3];
}

uint16_t get16(const Bytes& b, size_t at) {
    if (at + 2 > b.size())
        return 0;
    return (uint16_t)(b[at] << 8 | b[at + 1]);
}

// Most significant byte first: 0x12345678 is stored as 12 34 56 78. Unlike the reads, a write past
// the end throws, through at().
void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++)
        b.at(at + i) = (uint8_t)(v >> (24 - 8 * i));
}

void put16(Bytes& b, size_t at, uint16_t v) {
    b.at(at) = (uint8_t)(v >> 8);
    b.at(at + 1) = (uint8_t)v;
}

size_t section_header(const Bytes& b, uint32_t index) {
    return get32(b, 32) + index * 40;
}
uint32_t section_count(const Bytes& b) {
    return get16(b, 48);
}

static std::string sectionName(const Bytes& b, uint32_t index) {
    // The ELF header's halfword at 50 is the index of the section that holds the section names;
    // each header's first word is an offset into it.
    size_t names = section_header(b, get16(b, 50));
    size_t at = get32(b, names + 16) + get32(b, section_header(b, index));
    std::string s;
    while (at < b.size() && b[at])
        s += (char)b[at++];
    return s;
}

int section_index(const Bytes& b, const char* name) {
    // Index 0 is ELF's reserved null section, so the search starts at 1.
    for (uint32_t i = 1; i < section_count(b); i++)
        if (sectionName(b, i) == name)
            return (int)i;
    return -1;
}

size_t section_header_named(const Bytes& b, const char* name) {
    int i = section_index(b, name);
    // A missing name yields the end of the file, so field reads from there give 0, and
    // section_offset and section_size return 0 too.
    return i < 0 ? b.size() : section_header(b, (uint32_t)i);
}

uint32_t section_offset(const Bytes& b, const char* name) {
    return get32(b, section_header_named(b, name) + 16);
}

uint32_t section_size(const Bytes& b, const char* name) {
    return get32(b, section_header_named(b, name) + 20);
}

int symbol_index(const Bytes& b, const char* name) {
    uint32_t symtab = section_offset(b, ".symtab");
    // Symbol entries are 16 bytes, so a 64-byte table has 4, of which 1 to 3 are searched. Without
    // a .symtab the count is 0 and the result is -1.
    uint32_t count = section_size(b, ".symtab") / 16;
    uint32_t strtab = section_offset(b, ".strtab");
    for (uint32_t i = 1; i < count; i++) {
        size_t at = strtab + get32(b, symtab + i * 16);
        if (at < b.size() && strcmp((const char*)&b[at], name) == 0)
            return (int)i;
    }
    return -1;
}

size_t symbol_entry(const Bytes& b, const char* name) {
    int i = symbol_index(b, name);
    return i < 0 ? b.size() : section_offset(b, ".symtab") + (size_t)i * 16;
}
