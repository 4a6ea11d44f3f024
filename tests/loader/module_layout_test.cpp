// Runs on the console build under qemu-ppc: proves the console test path executes
// big-endian PowerPC code and reads the module files as the console would.
#include <gtest/gtest.h>

#include "tests/support/test_files.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(ConsoleBuild, RunsBigEndianPowerPC) {
    const uint32_t word = 0x11223344;
    uint8_t bytes[4];
    memcpy(bytes, &word, 4);
    EXPECT_EQ(bytes[0], 0x11);
    EXPECT_EQ(bytes[3], 0x44);
#if !defined(__powerpc__) || defined(__powerpc64__)
    FAIL() << "console tests must be 32-bit PowerPC";
#endif
}

TEST(ConsoleBuild, ModuleHeadersReadNatively) {
    for (const char* name : {"Korvane", "cordvol", "mirrok", "tamberl"}) {
        std::vector<u8> f = read_whole_file(std::string(KRVN_MODULE_DIR) + "/" + name + ".mod");
        ASSERT_GE(f.size(), 52u) << name;
        // A native load of the big-endian header fields, as the console's loader does.
        uint16_t type, machine;
        uint32_t flags;
        memcpy(&type, &f[16], 2);
        memcpy(&machine, &f[18], 2);
        memcpy(&flags, &f[36], 4);
        EXPECT_EQ(type, 1) << name;     // relocatable
        EXPECT_EQ(machine, 20) << name; // PowerPC
        EXPECT_EQ(flags, 0x80000000u) << name;
    }
}

} // namespace
