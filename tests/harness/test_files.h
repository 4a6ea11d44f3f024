// Scratch folders and whole-file reads and writes for the harness tests.
#pragma once
#include <string>
#include <vector>

#include "loader/platform.h"

// A fresh folder under /tmp (mkdtemp), so parallel test runs never collide.
std::string make_scratch_dir(void);
std::vector<u8> read_whole_file(const std::string& path);
bool write_whole_file(const std::string& path, const std::vector<u8>& bytes);
// Copies one file; false when it is missing or empty.
bool copy_file(const std::string& from, const std::string& to);
