// A module file as bytes, read and edited in place by the tests with their own small
// big-endian ELF reader (independent of loader/elf_read.h, which the loader double and
// modinfo share and the tests check). Reads outside the bytes yield 0.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

using Bytes = std::vector<uint8_t>;

uint32_t get32(const Bytes& b, size_t at);
uint16_t get16(const Bytes& b, size_t at);
void put32(Bytes& b, size_t at, uint32_t v);
void put16(Bytes& b, size_t at, uint16_t v);

// Section headers and symbols by name; the returned values are file offsets of the
// section header or symbol entry, so tests can edit fields at +N.
size_t section_header(const Bytes& b, uint32_t index);
uint32_t section_count(const Bytes& b);
int section_index(const Bytes& b, const char* name); // -1 when missing
size_t section_header_named(const Bytes& b, const char* name);
uint32_t section_offset(const Bytes& b, const char* name);
uint32_t section_size(const Bytes& b, const char* name);
int symbol_index(const Bytes& b, const char* name);
size_t symbol_entry(const Bytes& b, const char* name);
