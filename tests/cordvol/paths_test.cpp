// Path lookup and the current directory on FAT16 and FAT32 volumes made by mtools: the
// root forms, repeated and trailing slashes, "." and "..", device prefixes, long
// components, and lookup by short alias.
#include <gtest/gtest.h>

#include "cordvol/errors.h"
#include "cordvol/file.h"
#include "cordvol/paths.h"
#include "tests/cordvol/fatimage.h"

#include <string>

namespace {

class PathsTest : public ::testing::TestWithParam<const char*> {
  protected:
    std::string dir;
    std::string img;
    FatPartition* p = nullptr;
    void SetUp() override {
        dir = makeScratchDir();
        ASSERT_FALSE(dir.empty());
        img = dir + "/vol.img";
        const bool fat32 = std::string(GetParam()).find("32") != std::string::npos;
        ASSERT_TRUE(mkfsImage(img, fat32 ? 34u << 20 : 6u << 20, GetParam()));
        const std::string src = dir + "/src";
        ASSERT_TRUE(writeFile(src, std::vector<u8>(10, 1)));
        const std::string i = " -i " + shQuote(img) + " ";
        ASSERT_TRUE(mtool("mmd" + i + "::a ::a/b ::sub ::a/b/deep"));
        ASSERT_TRUE(mtool("mcopy" + i + shQuote(src) + " ::a/f"));
        ASSERT_TRUE(mtool("mcopy" + i + shQuote(src) + " ::a/b/g.txt"));
        ASSERT_TRUE(mtool("mcopy" + i + shQuote(src) + " ::ReadMe.txt"));
        p = mountImage(0, img);
        ASSERT_NE(p, nullptr);
    }
    void TearDown() override {
        closeAllSlots();
        removeTree(dir);
    }
    u32 clusterOf(const char* path) {
        DirEntry e;
        if (_FAT_directory_entryFromPath(p, &e, path, nullptr) != 0)
            return 0xDEAD;
        return _FAT_directory_entryGetCluster(p, e.entryData);
    }
};

TEST_P(PathsTest, PathsResolveAsWritten) {
    const u32 root = p->rootDirCluster;
    const u32 a = clusterOf("/a");
    const u32 b = clusterOf("/a/b");
    ASSERT_NE(a, 0xDEADu);
    ASSERT_NE(b, 0xDEADu);
    ASSERT_NE(a, b);
    struct Case {
        const char* path;
        const char* name; // null: the lookup fails; "." with cluster root: the root entry
        u32 cluster;
    } cases[] = {
        {"/", ".", root},
        {"//", ".", root},
        {"", ".", root},
        {".", ".", root},
        {"..", ".", root},
        {"/./", ".", root},
        {"/../..", ".", root},
        {"a", "a", a},
        {"/a/", "a", a},
        {"a//b/", "b", b},
        {"a///b//", "b", b},
        {"/a/./b", "b", b},
        {"a/b/..", "..", a},
        {"a/f", "f", 0},
        {"a/f/", nullptr, 0},
        {"a/f/x", nullptr, 0},
        {"a/x", nullptr, 0},
        {"A/B/G.TXT", "g.txt", 0},
        {"a/b/deep/../..", "..", a},
        {"readme.txt", "ReadMe.txt", 0},
        {"README.TXT", "ReadMe.txt", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        DirEntry e;
        const bool found = _FAT_directory_entryFromPath(p, &e, c.path, nullptr) == 0;
        ASSERT_EQ(found, c.name != nullptr);
        if (!found)
            continue;
        EXPECT_EQ(std::string(e.filename), c.name);
        if (c.cluster) {
            EXPECT_EQ(_FAT_directory_entryGetCluster(p, e.entryData), c.cluster);
        }
        if (std::string(c.name) == "." && c.cluster == root) {
            EXPECT_EQ(e.dataStart.cluster, 0u);
            EXPECT_EQ(e.dataStart.offset, 0);
        }
    }
    // A first-level ".." holds cluster 0. On FAT32 that is no cluster, so the lookup
    // gives the root entry; on FAT16 the slot itself already names the fixed root.
    DirEntry up;
    ASSERT_EQ(_FAT_directory_entryFromPath(p, &up, "/sub/..", nullptr), 0);
    EXPECT_EQ(_FAT_directory_entryGetCluster(p, up.entryData), root);
    EXPECT_EQ(std::string(up.filename), p->fsType == FS_FAT32 ? "." : "..");

    // A path end inside the string ends the lookup there.
    const char* path = "a/b/g.txt";
    DirEntry e;
    ASSERT_EQ(_FAT_directory_entryFromPath(p, &e, path, path + 3), 0);
    EXPECT_EQ(std::string(e.filename), "b");
    ASSERT_EQ(_FAT_directory_entryFromPath(p, &e, path, path + 1), 0);
    EXPECT_EQ(std::string(e.filename), "a");

    // Components of more than 768 bytes are refused outright.
    EXPECT_EQ(_FAT_directory_entryFromPath(p, &e, ("a/" + std::string(769, 'x')).c_str(), nullptr),
              FATERR_ENOENT);
    // The short alias of the long name is the one mdir shows.
    const std::string out = shOutput(MTOOLS_ENV "mdir -i " + shQuote(img) + " ::");
    EXPECT_NE(out.find("README   TXT        10"), std::string::npos) << out;
}

TEST_P(PathsTest, DevicePrefixAndSecondColon) {
    MslStat x, y;
    ASSERT_EQ(FAT_stat(p, "sd:/a/b/g.txt", &x), 0);
    ASSERT_EQ(FAT_stat(p, "/a/b/g.txt", &y), 0);
    EXPECT_EQ(x.st_ino, y.st_ino);
    ASSERT_EQ(FAT_stat(p, "anything:a/b/g.txt", &y), 0);
    EXPECT_EQ(x.st_ino, y.st_ino);
    *OSThreadErrorWord(OSGetCurrentThread()) = 0;
    EXPECT_EQ(FAT_stat(p, "sd:/a:b", &y), -1);
    EXPECT_EQ(*OSThreadErrorWord(OSGetCurrentThread()), FATERR_EINVAL);
    FatFile f = {}, g = {};
    ASSERT_NE(FAT_open(&f, p, "sd:/a/f", FAT_O_RDONLY), -1);
    ASSERT_NE(FAT_open(&g, p, "/a/f", FAT_O_RDONLY), -1);
    EXPECT_EQ(f.firstCluster, g.firstCluster);
    EXPECT_TRUE(_FAT_directory_samePosition(&f.entryEnd, &g.entryEnd));
    EXPECT_EQ(FAT_close(&f), 0);
    EXPECT_EQ(FAT_close(&g), 0);
}

TEST_P(PathsTest, CurrentDirectory) {
    const u32 root = p->rootDirCluster;
    EXPECT_EQ(p->cwdCluster, root);
    ASSERT_EQ(_FAT_directory_chdir(p, "a"), 0);
    const u32 a = p->cwdCluster;
    EXPECT_EQ(a, clusterOf("/a"));
    DirEntry e;
    EXPECT_EQ(_FAT_directory_entryFromPath(p, &e, "b/g.txt", nullptr), 0);
    EXPECT_EQ(_FAT_directory_entryFromPath(p, &e, "f", nullptr), 0);
    // An empty relative path names the root only while the root is current.
    EXPECT_EQ(_FAT_directory_entryFromPath(p, &e, "", nullptr), FATERR_ENOENT);
    // A file or a missing name leaves the current directory alone.
    EXPECT_EQ(_FAT_directory_chdir(p, "f"), FATERR_ENOTDIR);
    EXPECT_EQ(_FAT_directory_chdir(p, "nothing"), FATERR_ENOTDIR);
    EXPECT_EQ(p->cwdCluster, a);
    ASSERT_EQ(_FAT_directory_chdir(p, ".."), 0);
    EXPECT_EQ(p->cwdCluster, root);
    ASSERT_EQ(_FAT_directory_chdir(p, "/a/b"), 0);
    ASSERT_EQ(_FAT_directory_chdir(p, "/"), 0);
    EXPECT_EQ(p->cwdCluster, root);
    EXPECT_EQ(_FAT_directory_entryFromPath(p, &e, "", nullptr), 0);
}

INSTANTIATE_TEST_SUITE_P(Volumes, PathsTest, ::testing::Values("-F 16 -s 1", "-F 32 -s 1"));

} // namespace
