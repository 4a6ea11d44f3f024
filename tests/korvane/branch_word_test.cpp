// The I-form branch word, on both builds.
#include <gtest/gtest.h>

#include "korvane/core/branch.h"

namespace {

// The expected word is 0x48000000 plus the low 26 bits of target minus at. For the stub row,
// 0x80463014 - 0x81000004 wraps to 0xFF463010, whose low 26 bits are 0x03463010, giving
// 0x4B463010. The two farthest rows are the limits of the signed range, +0x01FFFFFC and
// -0x02000000.
TEST(BranchWord, Encodings) {
    const struct {
        const char* what;
        u32 at, target;
        u32 word; // plain branch
    } cases[] = {
        {"forward", 0x80000000, 0x80000100, 0x48000100},
        {"to itself", 0x80319BDC, 0x80319BDC, 0x48000000},
        {"the game's own b at 0x80018A78", 0x80018A78, 0x806EC0E8, 0x486D3670},
        {"backward: a stub above its game function", 0x81000004, 0x80463014, 0x4B463010},
        {"one word back", 0x80463014, 0x80463010, 0x4BFFFFFC},
        {"farthest forward", 0x80000000, 0x81FFFFFC, 0x49FFFFFC},
        {"farthest backward", 0x82000000, 0x80000000, 0x4A000000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BranchWord(c.at, c.target, false), c.word) << c.what;
        // Branch-with-link differs only in the lowest bit.
        EXPECT_EQ(BranchWord(c.at, c.target, true), c.word | 1) << c.what;
    }
}

} // namespace
