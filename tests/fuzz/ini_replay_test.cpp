// Configuration texts the fuzzer found, replayed through the ini target's steps: each
// must end with no broken rule and with the comparison with inih made or skipped as its
// row says.
#include <gtest/gtest.h>

#include "fuzz/ini.h"
#include "tests/fuzz/fixture.h"

#include <string>

namespace {

struct IniCase {
    const char* what;
    std::string text;
    bool compared; // inih parsed it too: no line of it begins with white space
    u32 pairs;
};

TEST(IniReplay, FoundTextsEndClearly) {
    const std::vector<unsigned char> found = readFixture("ini-bom-long-line.ini");
    ASSERT_FALSE(found.empty());
    const std::string bom = "\xEF\xBB\xBF";
    // One line of 997 bytes after a byte-order mark, cut into 199-byte lines: the sixth
    // starts with a vertical tab at byte 995, which inih reads as a continuation of the
    // last name and our parser (which has no continuations) does not. The rule that
    // skips such texts must count the mark in the first line's 199 bytes: without it, it
    // sees the tab at a line's 4th byte and compares, finding the continuation pair.
    const IniCase cases[] = {
        {"the found text", std::string(found.begin(), found.end()), false, 1},
        {"its shape: a full first line after the mark, then a tab",
         bom + "name=" + std::string(199 - 3 - 5, 'v') + "\v`", false, 1},
        {"the same without the tab", bom + "name=" + std::string(199 - 3 - 5, 'v') + "x=`", true,
         2},
    };
    for (const IniCase& c : cases) {
        SCOPED_TRACE(c.what);
        const IniReport r = ini_run((const u8*)c.text.data(), c.text.size());
        EXPECT_EQ(r.broken, nullptr) << r.broken;
        EXPECT_EQ(r.compared, c.compared);
        EXPECT_EQ(r.pairs, c.pairs);
    }
}

} // namespace
