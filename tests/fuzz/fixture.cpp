/*
 * Reads fixtures whole, by name, from the source directory compiled in.
 */
#include "tests/fuzz/fixture.h"

#include "tests/support/test_files.h"

std::vector<unsigned char> readFixture(const std::string& name) {
    return read_whole_file(std::string(KRVN_SOURCE_DIR) + "/tests/fuzz/fixtures/" + name);
}
