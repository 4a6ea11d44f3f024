// Fuzz fixtures: small input files kept in tests/fuzz/fixtures.
#pragma once
#include <string>
#include <vector>

// The bytes of fixtures/NAME; empty when the file cannot be read.
std::vector<unsigned char> readFixture(const std::string& name);
