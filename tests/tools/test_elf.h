// Test helpers: module files as bytes, edited in place (tests/support/elf_edit.h), tiny
// modules built with the cross toolchain, and runs of modinfo in-process or as a
// subprocess.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/elf_edit.h"
#include "tools/modinfo/module_view.h"
#include "tests/support/scratch.h"

Bytes read_bytes(const std::string& path);
void write_bytes(const std::string& path, const Bytes& bytes);
std::string module_path(const char* name); // a built module file in KRVN_MODULE_DIR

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
