// Tiny module sources for the tests, built with the cross toolchain.
#pragma once
#include <string>

#include "tests/tools/test_elf.h"

// The six descriptor lines of a module source (and the includes it needs).
std::string module_descriptor_source(const char* name, const char* version, const char* game);

// A mirrok with its whole load table and code that needs every relocation section:
// a platform call (REL24), addresses of globals (ADDR16_HA/LO), a constant record of
// function pointers and a jump table (.rela.rodata). Built once; empty on failure.
const Bytes& rich_module();
