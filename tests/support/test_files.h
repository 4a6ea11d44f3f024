// Whole-file reads and writes for the tests (scratch folders:
// tests/support/scratch.h).
#pragma once
#include <string>
#include <vector>

#include "loader/platform.h"
#include "tests/support/scratch.h"

std::vector<u8> read_whole_file(const std::string& path);
bool write_whole_file(const std::string& path, const std::vector<u8>& bytes);
// Copies one file; false when it is missing or empty.
bool copy_file(const std::string& from, const std::string& to);
