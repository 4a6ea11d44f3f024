// Test helpers: module files as bytes, edited in place, with their own small big-endian
// ELF readers (independent of modinfo's), tiny modules built with the cross toolchain,
// and runs of modinfo in-process or as a subprocess.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tools/modinfo/module_view.h"

using Bytes = std::vector<uint8_t>;

Bytes read_bytes(const std::string& path);
void write_bytes(const std::string& path, const Bytes& bytes);
std::string module_path(const char* name); // a built module file in KRVN_MODULE_DIR
std::string temp_dir();                    // a new unique folder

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

// The violations module_inspect reports, each as "RULE: detail".
std::vector<std::string> check_lines(const Bytes& b, bool complete = false);
std::string joined(const std::vector<std::string>& lines);

// Compiles C++ module source with the module flags, links it with loader/module.ld and
// finishes it as the build does. Returns the module file's path, or "" on failure.
std::string build_module(const std::string& dir, const std::string& name,
                         const std::string& source);

struct RunResult {
    int status; // exit status, or 128 + signal
    std::string out;
    std::string err;
};
// Runs a shell command line with the sanitizers set to exit with their own codes.
RunResult run(const std::string& command);
std::vector<std::string> split_lines(const std::string& text);
