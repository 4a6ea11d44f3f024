#include "tests/fuzz/fixture.h"

#include <stdio.h>

std::vector<unsigned char> readFixture(const std::string& name) {
    std::vector<unsigned char> bytes;
    FILE* f = fopen((std::string(KRVN_SOURCE_DIR) + "/tests/fuzz/fixtures/" + name).c_str(), "rb");
    if (!f)
        return bytes;
    unsigned char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    fclose(f);
    return bytes;
}
