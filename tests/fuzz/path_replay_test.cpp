// Paths the fuzzer found, replayed through the path target's steps on their volumes.
#include <gtest/gtest.h>

#include "fuzz/path.h"
#include "tests/fuzz/fixture.h"

namespace {

struct PathCase {
    const char* volume;
    const char* path;
    const char* what;
    int stat;
    int opened;
    int created; // FAT_open with O_CREAT succeeded (also for an existing file)
};

const PathCase cases[] = {
    // The directory "sub" is one cluster whose table entry points back to itself, with
    // deleted slots and no end marker: a lookup of a missing name must end. A walk reads at
    // most the 65536 slots a FAT directory can hold.
    {"path-dirloop-volume.img", "/sub/missing", "missing name in a looping directory", -1, 0, 1},
    {"path-dirloop-volume.img", "/sub/f", "file in a looping directory", 0, 1, 1},
    {"path-dirloop-volume.img", "/sub/f/x", "below a file in a looping directory", -1, 0, 0},
    {"path-volume.img", "/sub/missing", "the same volume unharmed", -1, 0, 1},
    // Names whose short name alone does not read back as the name: created as short names
    // only, they are not found again by their path, and each further creation adds a
    // duplicate entry. They get a long name.
    {"path-volume.img", "/README.", "a name ending in a dot", -1, 0, 1},
    {"path-volume.img", "/rb3/x.", "a short name ending in a dot", -1, 0, 1},
    {"path-volume.img", "/\xC3\xAA)", "a character the code page keeps as it is", -1, 0, 1},
    {"path-volume.img", "sd:/sub/\xC3\xA9T\xC3\xA9.MID", "code-page letters with an extension", -1,
     0, 1},
    // U+FFFE: a long name holding it reads back as an empty name, found by no path. Such
    // names are refused.
    {"path-volume.img", "/\xEF\xBF\xBE", "a unit long names cannot hold", -1, 0, 0},
};

TEST(PathReplay, FoundPathsEndClearly) {
    for (const PathCase& c : cases) {
        SCOPED_TRACE(std::string(c.volume) + " " + c.path + ": " + c.what);
        const std::vector<unsigned char> image = readFixture(c.volume);
        ASSERT_FALSE(image.empty());
        const PathReport r =
            path_run(image.data(), image.size(), (const u8*)c.path, strlen(c.path));
        EXPECT_EQ(r.broken, nullptr) << r.broken;
        EXPECT_EQ(r.stat, c.stat);
        EXPECT_EQ(r.opened, c.opened);
        EXPECT_EQ(r.created, c.created);
    }
}

} // namespace
