// The read path against mtools: names listed and looked up as mdir shows them, file
// contents read back through open, read and seek, stat values, path forms and the error
// numbers of the file operations, on FAT12, FAT16 and FAT32 images.
#include <gtest/gtest.h>

#include "console/clock.h"
#include "cordvol/errors.h"
#include "cordvol/fat.h"
#include "cordvol/file.h"
#include "cordvol/paths.h"
#include "tests/cordvol/fatimage.h"
#include "tests/cordvol/mtoolsview.h"
#include "tests/cordvol/scratch_test.h"
#include "tests/support/bytes.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// The file calls leave their error number in the current thread's error word, so read it directly
// after the call under test. The directory calls used here return their error number instead and
// are compared without it.
s32 lastError() {
    return *OSThreadErrorWord(OSGetCurrentThread());
}
// Needed before a call whose error word is checked for 0, or which may repeat the error of an
// earlier call: a leftover FATERR_EOVERFLOW would otherwise pass for a fresh one.
void clearError() {
    *OSThreadErrorWord(OSGetCurrentThread()) = 0;
}

// Names in a directory as cordvol walks it, without "." and "..".
std::vector<std::string> listDir(FatPartition* p, u32 cluster) {
    std::vector<std::string> names;
    DirEntry e;
    // The entry is also the cursor: each step continues from what the previous one left in `e`.
    // Any non-zero result ends the walk, so an error halfway shows up as a list that is too short,
    // not as a separate failure.
    for (bool ok = _FAT_directory_getFirstEntry(p, &e, cluster) == 0; ok;
         ok = _FAT_directory_getNextEntry(p, &e) == 0) {
        const std::string n = e.filename;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    return names;
}

// Names of a directory as mdir shows them, in its order, without the '/' of a directory.
std::vector<std::string> mdirNames(const std::string& img, const std::string& dir) {
    bool ok = false;
    // A failed mdir is recorded without stopping, and the comparison in the caller then runs on
    // whatever names were returned.
    std::vector<std::string> names = mtoolsList(img, dir, &ok);
    EXPECT_TRUE(ok) << "mdir " << dir;
    for (std::string& name : names)
        if (!name.empty() && name.back() == '/')
            name.pop_back();
    return names;
}

// The short alias mdir shows for a long name ("LONGFI~1.TEX"), or "".
std::string mdirAlias(const std::string& img, const std::string& dir, const std::string& name) {
    // An empty result means either that the name is not listed or that it has no alias. Callers
    // skip their alias checks on it.
    for (const MdirEntry& e : mdirEntries(MTOOLS_ENV, img, dir))
        if (e.longName == name)
            return e.alias;
    return "";
}

// Each test builds an image with the mkfs and mtools helpers, mounts it in slot 0 and compares
// what cordvol returns with the source bytes or the tools' output. Tests that loop over volumes
// reuse one image path, so they close the slots at the end of each pass.
class FileReadTest : public ScratchImageTest<> {
  protected:
    void SetUp() override {
        ScratchImageTest::SetUp();
        console_clock_use_host();
    }
    std::string file(const std::string& name) { return dir + "/" + name; }
    // Copies `bytes` into the image as `path` (mtools syntax without "::").
    void put(const std::string& img, const std::string& path, const std::vector<u8>& bytes) {
        // One source file serves all calls and keeps the bytes of the last one, which the names
        // test copies once more as "::abc". An ASSERT failing in here leaves only this helper; the
        // calling test runs on.
        const std::string src = file("src.bin");
        ASSERT_TRUE(writeFile(src, bytes));
        ASSERT_TRUE(
            mtool("mcopy -i " + shQuote(img) + " " + shQuote(src) + " " + shQuote("::" + path)))
            << path;
    }
    // Reads the whole file through FAT_read in pieces of `chunk` bytes.
    std::vector<u8> readAll(FatPartition* p, const std::string& path, u32 chunk) {
        // The record must start zeroed, because FAT_open refuses one that is marked open.
        FatFile f = {};
        std::vector<u8> out;
        // ADD_FAILURE and a return stand in for ASSERT, which cannot be used in a function that
        // returns a value.
        if (FAT_open(&f, p, path.c_str(), FAT_O_RDONLY) == -1) {
            ADD_FAILURE() << "open " << path << " errno " << lastError();
            return out;
        }
        std::vector<char> buf(chunk);
        for (;;) {
            const int n = FAT_read(&f, buf.data(), chunk);
            // 0 is the normal end of the file; a negative count also ends the loop but is recorded
            // as a failure. A short last piece is kept, and the following read then returns 0.
            if (n <= 0) {
                EXPECT_EQ(n, 0);
                break;
            }
            out.insert(out.end(), buf.begin(), buf.begin() + n);
        }
        // Catches a loop that stopped early as well as a position that drifted from the bytes
        // handed out.
        EXPECT_EQ(f.position, f.size);
        EXPECT_EQ(FAT_close(&f), 0);
        return out;
    }
};

struct Volume {
    const char* options;
    u64 bytes;
};
// The FAT width follows from the cluster count, so size and cluster size must fit each other.
// Before the FATs and directories take their share, 2 MiB in 1024-byte clusters gives 2048 (FAT12
// needs fewer than 4085), 6 MiB in 512-byte ones 12288 (FAT16), and 34 MiB 69632 (FAT32 needs at
// least 65525).
const Volume kVolumes[] = {
    {"-F 12 -s 2", 2u << 20},
    {"-F 16 -s 1", 6u << 20},
    {"-F 32 -s 1", 34u << 20},
};

// ---- names ----

TEST_F(FileReadTest, NamesListAndLookUpAsMdirShowsThem) {
    // 250 + 5 = 255 characters, the longest name FAT can store. The last lookup below adds one
    // more and must find nothing.
    const std::string n255 = std::string(250, 'n') + ".long";
    // A long-name slot holds 13 UTF-16 units, so the lengths matter: 13 and 26 fill one and two
    // slots with no terminator, 25 leaves room for just the terminator, and 255 needs 20 slots.
    // "README.TXT" fits the short form as it is.
    const std::vector<std::string> names = {
        "with spaces in it.txt",
        ".leading dot",
        "several.dots.in.one.name",
        "MiXeD CaSe.TxT",
        "\xCE\x91\xCE\x92\xCE\x93 \xCE\xB4.txt",                         // Greek
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xE2\x82\xAC\xE2\x84\xA2", // CJK, euro, trade mark
        "thirteen13.ab",                                                 // 13 characters
        "twenty-six characters.abc",                                     // 25 + 1
        "exactly 26 characters.text",
        n255,
        "Abc",
        "README.TXT",
        "lower.txt",
    };
    // These two guard the table: an edit that changes the length of either name would lose the
    // case of exactly filled slots without any test failing.
    ASSERT_EQ(std::string("exactly 26 characters.text").size(), 26u);
    ASSERT_EQ(std::string("thirteen13.ab").size(), 13u);
    for (const Volume& v : kVolumes) {
        SCOPED_TRACE(v.options);
        const std::string img = file("names.img");
        ASSERT_TRUE(mkfsImage(img, v.bytes, v.options));
        ASSERT_TRUE(mtool("mmd -i " + shQuote(img) + " ::sub"));
        // Sizes and seeds follow the index, so the root files have 1 to 13 bytes and those in sub
        // 7 to 19.
        for (size_t i = 0; i < names.size(); i++) {
            put(img, names[i], scatteredBytes((u32)i + 1, (u32)i));
            put(img, "sub/" + names[i], scatteredBytes((u32)i + 7, (u32)i));
        }
        // The same name in another case is the same entry to FAT (mcopy overwrites it).
        ASSERT_TRUE(
            mtool("mcopy -D o -i " + shQuote(img) + " " + shQuote(file("src.bin")) + " ::abc"));
        // Mount only after mtools has finished writing, so that nothing cordvol reads from the
        // image changes underneath it.
        FatPartition* p = mountImage(0, img);
        ASSERT_NE(p, nullptr);
        // The vectors are compared in order, so this checks the sequence of the directory walk as
        // well as the names.
        EXPECT_EQ(listDir(p, p->rootDirCluster), mdirNames(img, "/"));
        DirEntry sub;
        ASSERT_EQ(_FAT_directory_entryFromPath(p, &sub, "/sub", nullptr), 0);
        EXPECT_EQ(listDir(p, _FAT_directory_entryGetCluster(p, sub.entryData)),
                  mdirNames(img, "/sub"));
        // Keeps the comparison above from passing on two lists that are equally short: sub must
        // hold one entry for each name.
        EXPECT_EQ(mdirNames(img, "/sub").size(), names.size());

        for (const std::string& n : names) {
            SCOPED_TRACE(n);
            DirEntry e;
            ASSERT_EQ(_FAT_directory_entryFromPath(p, &e, ("/sub/" + n).c_str(), nullptr), 0);
            // Only the length and the case-folded first letter are checked for every name; the
            // exact spelling is checked below where an alias exists. The u8 cast keeps UTF-8 lead
            // bytes such as 0xCE from indexing the case table with a negative number.
            const std::string found = e.filename;
            // mdir lists the alias alone when the name needs no long name.
            EXPECT_EQ(__lcase[(u8)found[0]], __lcase[(u8)n[0]]);
            EXPECT_EQ(found.size(), n.size());
            const std::string alias = mdirAlias(img, "/sub", n);
            if (!alias.empty()) {
                // The alias and the long name must lead to one entry: the lookup by alias returns
                // the long name, and both results end at the same directory position.
                DirEntry byAlias;
                ASSERT_EQ(
                    _FAT_directory_entryFromPath(p, &byAlias, ("sub/" + alias).c_str(), nullptr), 0)
                    << alias;
                EXPECT_EQ(std::string(byAlias.filename), n);
                EXPECT_TRUE(_FAT_directory_samePosition(&byAlias.dataEnd, &e.dataEnd));
            }
        }
        // Letter case does not matter as far as the case table folds.
        DirEntry e;
        EXPECT_EQ(_FAT_directory_entryFromPath(p, &e, "ABC", nullptr), 0);
        EXPECT_EQ(_FAT_directory_entryFromPath(p, &e, "readme.txt", nullptr), 0);
        EXPECT_EQ(_FAT_directory_entryFromPath(p, &e, "LOWER.TXT", nullptr), 0);
        EXPECT_EQ(_FAT_directory_entryFromPath(p, &e, "mixed case.txt", nullptr), 0);
        // One letter short of an existing name: a lookup that compared only a prefix would wrongly
        // succeed here.
        EXPECT_EQ(_FAT_directory_entryFromPath(p, &e, "mixed case.tx", nullptr), FATERR_ENOENT);
        EXPECT_EQ(_FAT_directory_entryFromPath(p, &e, (n255 + "x").c_str(), nullptr),
                  FATERR_ENOENT);
        // The next pass formats the same image path again, so the mount has to be gone by then.
        closeAllSlots();
    }
}

// ---- contents ----

TEST_F(FileReadTest, ContentsEqualTheSource) {
    for (const Volume& v : kVolumes) {
        SCOPED_TRACE(v.options);
        const std::string img = file("data.img");
        ASSERT_TRUE(mkfsImage(img, v.bytes, v.options));
        const u32 bpc = fsckInfo(img).bytesPerCluster;
        // Also protects the size table below, where bpc - 1 would wrap around for 0.
        ASSERT_GT(bpc, 0u);
        ASSERT_TRUE(mtool("mmd -i " + shQuote(img) + " ::a ::a/b ::a/b/c"));
        // A fragmented chain: holes left by deleted files are filled by the next copy.
        put(img, "gap1", scatteredBytes(3 * bpc, 90));
        put(img, "keep1", scatteredBytes(bpc, 91));
        put(img, "gap2", scatteredBytes(2 * bpc, 92));
        put(img, "keep2", scatteredBytes(bpc, 93));
        // Leaves a hole of three clusters and one of two, with keep1 between them and keep2
        // behind. A file larger than the first hole cannot lie in one piece there.
        ASSERT_TRUE(mtool("mdel -i " + shQuote(img) + " ::gap1 ::gap2"));
        // The sizes sit on and next to the sector and cluster edges, plus an empty file and one of
        // several clusters. The last one depends on the volume: 3 MiB + 77 would not fit on the 2
        // MiB image, which gets 1 MiB + 77.
        const u32 sizes[] = {0,           1,
                             511,         512,
                             513,         bpc - 1,
                             bpc,         bpc + 1,
                             7 * bpc + 3, v.bytes > (4u << 20) ? (3u << 20) + 77 : (1u << 20) + 77};
        for (u32 i = 0; i < sizeof sizes / sizeof sizes[0]; i++)
            put(img, "a/b/c/f" + std::to_string(i), scatteredBytes(sizes[i], i));
        FatPartition* p = mountImage(0, img);
        ASSERT_NE(p, nullptr);
        for (u32 i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
            SCOPED_TRACE(sizes[i]);
            // Built again from the same size and seed as in the copy loop, so the two loops must
            // keep using the same pair.
            const std::vector<u8> expect = scatteredBytes(sizes[i], i);
            const std::string path = "/a/b/c/f" + std::to_string(i);
            // 2 MiB takes every file in one read except the one of 3 MiB + 77, which needs two.
            // 512 keeps to sector edges, 777 drifts across them, and bpc + 5 makes each full read
            // cross a cluster edge.
            for (u32 chunk : {1u << 21, 512u, 777u, bpc + 5})
                EXPECT_TRUE(readAll(p, path, chunk) == expect) << "chunk " << chunk;
        }
        // The kept file behind the refilled holes must still have its own bytes. This path has no
        // leading '/', which also starts at the root.
        EXPECT_TRUE(readAll(p, "keep2", 4096) == scatteredBytes(bpc, 93));
        closeAllSlots();
    }
}

TEST_F(FileReadTest, ReadsAtTheEndOfAFile) {
    const std::string img = file("end.img");
    ASSERT_TRUE(mkfsImage(img, 12u << 20, "-F 16 -s 4"));
    // Four sectors of 512 bytes, as asked for with "-s 4". The tests below calculate with this
    // number.
    const u32 bpc = 2048;
    put(img, "empty", {});
    put(img, "full", scatteredBytes(3 * bpc, 1));
    put(img, "odd", scatteredBytes(1000, 2));
    FatPartition* p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    char buf[8192];

    FatFile f = {};
    ASSERT_NE(FAT_open(&f, p, "/empty", FAT_O_RDONLY), -1);
    clearError();
    // The end of a file is not a failure: the count is 0, not -1, and only the error word tells.
    EXPECT_EQ(FAT_read(&f, buf, 10), 0);
    EXPECT_EQ(lastError(), FATERR_EOVERFLOW);
    ASSERT_EQ(FAT_close(&f), 0);

    // A read cut at the end returns what there is and says so.
    ASSERT_NE(FAT_open(&f, p, "odd", FAT_O_RDONLY), -1);
    ASSERT_EQ(FAT_seek(&f, -10, SEEK_END), 990);
    clearError();
    EXPECT_EQ(FAT_read(&f, buf, 100), 10);
    EXPECT_EQ(lastError(), FATERR_EOVERFLOW);
    EXPECT_EQ(f.position, 1000u);
    EXPECT_EQ(memcmp(buf, scatteredBytes(1000, 2).data() + 990, 10), 0);
    ASSERT_EQ(FAT_close(&f), 0);

    // Reading a file that fills its clusters exactly ends just past its last cluster.
    ASSERT_NE(FAT_open(&f, p, "full", FAT_O_RDONLY), -1);
    clearError();
    EXPECT_EQ(FAT_read(&f, buf, 3 * bpc), (int)(3 * bpc));
    EXPECT_EQ(lastError(), 0);
    // At the end of a full chain the position stays in the last cluster, with a sector number one
    // past its last sector. Stepping on would give CLUSTER_EOF, from which no later seek or read
    // could be located.
    EXPECT_EQ(f.rwPos.sector, p->sectorsPerCluster);
    EXPECT_EQ(f.rwPos.byte, 0u);
    EXPECT_EQ(_FAT_fat_nextCluster(p, f.rwPos.cluster), CLUSTER_EOF);
    EXPECT_EQ(f.rwPos.cluster, _FAT_fat_lastCluster(p, f.firstCluster));
    EXPECT_EQ(FAT_read(&f, buf, 1), 0);
    EXPECT_EQ(lastError(), FATERR_EOVERFLOW);
    // The same end reached by seeking.
    ASSERT_EQ(FAT_seek(&f, 0, SEEK_SET), 0);
    // Seeking to the end must give the same form of position as reading up to it, not the start of
    // a cluster that does not exist.
    ASSERT_EQ(FAT_seek(&f, 0, SEEK_END), (int)(3 * bpc));
    EXPECT_EQ(f.rwPos.sector, p->sectorsPerCluster);
    EXPECT_EQ(f.rwPos.cluster, _FAT_fat_lastCluster(p, f.firstCluster));
    // Back from there and read again.
    ASSERT_EQ(FAT_seek(&f, -(int)bpc - 3, SEEK_CUR), (int)(2 * bpc - 3));
    // From 6144 back by 2051 is 4093, three bytes before the third cluster. The read takes those
    // three bytes and then the whole last cluster, so it has to leave the past-the-end position
    // and cross an edge.
    EXPECT_EQ(FAT_read(&f, buf, bpc + 3), (int)(bpc + 3));
    EXPECT_EQ(memcmp(buf, scatteredBytes(3 * bpc, 1).data() + 2 * bpc - 3, bpc + 3), 0);
    ASSERT_EQ(FAT_close(&f), 0);

    // Length 0 is answered before anything is looked at.
    EXPECT_EQ(FAT_read(nullptr, buf, 0), 0);
}

// Files of exactly one and two clusters, read whole and in pieces whose last one ends at
// the end of the final cluster: reaching the end of the chain there is no error.
TEST_F(FileReadTest, ReadsEndingAtTheLastClusterEnd) {
    const Volume volumes[] = {
        {"-F 12 -s 4", 4u << 20}, {"-F 16 -s 4", 12u << 20}, {"-F 32 -s 1", 34u << 20}};
    for (const Volume& v : volumes) {
        SCOPED_TRACE(v.options);
        const std::string img = file("exact.img");
        ASSERT_TRUE(mkfsImage(img, v.bytes, v.options));
        const u32 bpc = fsckInfo(img).bytesPerCluster;
        ASSERT_GT(bpc, 0u);
        put(img, "c1", scatteredBytes(bpc, 11));
        put(img, "c2", scatteredBytes(2 * bpc, 12));
        FatPartition* p = mountImage(0, img);
        ASSERT_NE(p, nullptr);
        // The pieces end inside a sector, on a cluster edge or across one. In {100, bpc - 100,
        // bpc} the second piece ends exactly at the first cluster's end, so the third must move on
        // to the next cluster before it reads.
        const struct {
            u32 clusters;
            std::vector<u32> pieces; // their sum is the file's size
        } cases[] = {
            {1, {bpc}},
            {1, {bpc / 4, bpc / 4, bpc / 4, bpc / 4}},
            {1, {100, bpc - 100}},
            {2, {2 * bpc}},
            {2, {bpc, bpc}},
            {2, {100, bpc - 100, bpc}},
            {2, {bpc + bpc / 2, bpc / 2}},
            {2, {bpc / 2, bpc + bpc / 2}},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.clusters << " cluster(s) in " << c.pieces.size()
                                            << " pieces, first " << c.pieces[0]);
            // The seed is 10 plus the cluster count, matching the 11 and 12 used when c1 and c2
            // were written.
            const std::vector<u8> expect = scatteredBytes(c.clusters * bpc, 10 + c.clusters);
            const std::string name = "c" + std::to_string(c.clusters);
            FatFile f = {};
            ASSERT_NE(FAT_open(&f, p, name.c_str(), FAT_O_RDONLY), -1);
            std::vector<char> buf(2 * bpc);
            u32 at = 0;
            for (u32 n : c.pieces) {
                // Cleared before each piece, so that an error set by any of them shows, not only
                // one from the last.
                clearError();
                ASSERT_EQ(FAT_read(&f, buf.data(), n), (int)n) << "at " << at;
                EXPECT_EQ(lastError(), 0) << "at " << at;
                EXPECT_EQ(memcmp(buf.data(), expect.data() + at, n), 0) << "at " << at;
                at += n;
            }
            EXPECT_EQ(f.position, f.size);
            EXPECT_EQ(f.rwPos.sector, p->sectorsPerCluster);
            EXPECT_EQ(f.rwPos.cluster, _FAT_fat_lastCluster(p, f.firstCluster));
            // Only a read that starts with nothing left reports the end; the piece that consumed
            // the last byte did not.
            EXPECT_EQ(FAT_read(&f, buf.data(), 1), 0);
            EXPECT_EQ(lastError(), FATERR_EOVERFLOW);
            ASSERT_EQ(FAT_close(&f), 0);
        }
        closeAllSlots();
    }
}

TEST_F(FileReadTest, SeekAndReadAgainstTheSource) {
    const std::string img = file("seek.img");
    ASSERT_TRUE(mkfsImage(img, 6u << 20, "-F 16 -s 2"));
    const u32 size = 20000;
    const std::vector<u8> src = scatteredBytes(size, 5);
    put(img, "f.bin", src);
    FatPartition* p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    FatFile f = {};
    ASSERT_NE(FAT_open(&f, p, "f.bin", FAT_O_RDONLY), -1);
    // The steps depend on their order, since SEEK_CUR starts where the previous read stopped: 5000
    // + 100 - 3000 = 2100, and 17 + 9000 + 1024 = 10041. Clusters have 1024 bytes here, so the two
    // bytes read at 1023 lie in different clusters.
    struct Step {
        int offset, whence, expect, readLength;
    } steps[] = {
        {5000, SEEK_SET, 5000, 100}, {-3000, SEEK_CUR, 2100, 1500}, {1023, SEEK_SET, 1023, 2},
        {0, SEEK_END, 20000, 0},     {-1, SEEK_END, 19999, 5},      {17, SEEK_SET, 17, 9000},
        {1024, SEEK_CUR, 10041, 30}, {0, SEEK_SET, 0, 20000},       {-19000, SEEK_END, 1000, 1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << s.offset << "/" << s.whence);
        ASSERT_EQ(FAT_seek(&f, s.offset, s.whence), s.expect);
        // One byte more than needed, so that the buffer is never empty and data() is a real
        // pointer for the step that reads nothing.
        std::vector<char> buf(s.readLength + 1);
        // Cuts the wanted count at the end of the file: five bytes asked for at 19999 give min(5,
        // 1) = 1.
        const int want = std::min(s.readLength, (int)size - s.expect);
        if (s.readLength) {
            ASSERT_EQ(FAT_read(&f, buf.data(), s.readLength), want);
        }
        EXPECT_EQ(memcmp(buf.data(), src.data() + s.expect, want), 0);
        // The position advances by the bytes returned, not by the bytes asked for.
        EXPECT_EQ(f.position, (u32)(s.expect + want));
    }
    // Beyond the end: the position moves, a read returns nothing.
    EXPECT_EQ(FAT_seek(&f, 30000, SEEK_SET), 30000);
    clearError();
    char c;
    EXPECT_EQ(FAT_read(&f, &c, 1), 0);
    EXPECT_EQ(lastError(), FATERR_EOVERFLOW);
    // And back into the file from there.
    EXPECT_EQ(FAT_seek(&f, 4444, SEEK_SET), 4444);
    // A seek beyond the end must not spoil the record: after a seek back inside, reading works as
    // before.
    ASSERT_EQ(FAT_read(&f, &c, 1), 1);
    EXPECT_EQ((u8)c, src[4444]);

    // -20001 from the end of 20000 bytes lands at -1, and 3 is none of the three whence values.
    // From position 100, 0x7FFFFFF0 more exceeds the largest int, 2147483647, which is reported as
    // an overflow and not as an invalid argument.
    struct Bad {
        int offset, whence;
        s32 error;
    } bad[] = {
        {-1, SEEK_SET, FATERR_EINVAL},
        {-20001, SEEK_END, FATERR_EINVAL},
        {0, 3, FATERR_EINVAL},
        {0x7FFFFFF0, SEEK_CUR, FATERR_EOVERFLOW},
    };
    for (const Bad& b : bad) {
        clearError();
        // Gives every case the same known start, so the last check shows that a refused seek
        // leaves the position alone.
        EXPECT_EQ(FAT_seek(&f, 100, SEEK_SET), 100);
        EXPECT_EQ(FAT_seek(&f, b.offset, b.whence), -1);
        EXPECT_EQ(lastError(), b.error);
        EXPECT_EQ(f.position, 100u);
    }
    ASSERT_EQ(FAT_close(&f), 0);
    clearError();
    EXPECT_EQ(FAT_seek(&f, 0, SEEK_SET), -1);
    EXPECT_EQ(lastError(), FATERR_EBADF);
}

// A seek target the chain does not reach fails and leaves the record as it was.
TEST_F(FileReadTest, SeekIntoAChainCutShortFails) {
    const std::string img = file("cut.img");
    ASSERT_TRUE(mkfsImage(img, 6u << 20, "-F 16 -s 1"));
    // 4096 bytes are eight clusters of 512, all of them still claimed by the directory entry after
    // the chain is cut.
    put(img, "f.bin", scatteredBytes(4096, 3));
    FatPartition* p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    FatFile f = {};
    ASSERT_NE(FAT_open(&f, p, "f.bin", FAT_O_RDONLY), -1);
    // Cut the chain after its second cluster: the entry claims eight.
    const u32 second = _FAT_fat_nextCluster(p, f.firstCluster);
    // fatStart counts sectors, while the raw edit of the image needs a byte offset.
    const u64 fatByte = (u64)p->fatStart * p->bytesPerSector;
    // 0xFFFF is an end-of-chain mark in FAT16, so the file keeps its size but has only 1024 bytes
    // within reach.
    ASSERT_TRUE(setRawEntry(img, fatByte, 16, second, 0xFFFF));
    // The edit went straight into the image file. Mounting again makes cordvol read the changed
    // FAT instead of anything it kept in memory.
    closeAllSlots();
    p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    // The record was never closed and still belongs to the earlier mount. It is zeroed because
    // FAT_open refuses a record marked open.
    f = FatFile{};
    ASSERT_NE(FAT_open(&f, p, "f.bin", FAT_O_RDONLY), -1);
    ASSERT_EQ(FAT_seek(&f, 700, SEEK_SET), 700);
    const ClusterPosition before = f.rwPos;
    clearError();
    // 3000 is inside the recorded size but lies in the sixth cluster, and the chain now ends after
    // the second.
    EXPECT_EQ(FAT_seek(&f, 3000, SEEK_SET), -1);
    EXPECT_EQ(lastError(), FATERR_EINVAL);
    EXPECT_EQ(f.position, 700u);
    EXPECT_EQ(f.rwPos.cluster, before.cluster);
    EXPECT_EQ(f.rwPos.sector, before.sector);
    EXPECT_EQ(f.rwPos.byte, before.byte);
    // A read across the cut returns the bytes before it, with EIO.
    char buf[4096];
    clearError();
    // The count is the 324 bytes up to the cut, not -1. FATERR_EIO tells this apart from the
    // normal end of a file, which gives FATERR_EOVERFLOW.
    EXPECT_EQ(FAT_read(&f, buf, 3000), 1024 - 700);
    EXPECT_EQ(lastError(), FATERR_EIO);
    EXPECT_EQ(memcmp(buf, scatteredBytes(4096, 3).data() + 700, 1024 - 700), 0);
    EXPECT_EQ(f.position, 1024u);
    ASSERT_EQ(FAT_close(&f), 0);
}

// ---- stat ----

TEST_F(FileReadTest, StatAgreesWithMtools) {
    for (const Volume& v : kVolumes) {
        SCOPED_TRACE(v.options);
        const std::string img = file("stat.img");
        ASSERT_TRUE(mkfsImage(img, v.bytes, v.options));
        ASSERT_TRUE(mtool("mmd -i " + shQuote(img) + " ::dir"));
        const std::string src = file("dated.bin");
        ASSERT_TRUE(writeFile(src, scatteredBytes(1234, 4)));
        // UTC for both touch and mcopy keeps the machine's time zone out of the stored time, and
        // -m makes mcopy keep the file's date. The seconds are even because FAT stores the write
        // time in steps of two.
        ASSERT_TRUE(sh("TZ=UTC touch -d '2021-03-04 05:06:08' " + shQuote(src)));
        ASSERT_TRUE(sh("TZ=UTC " MTOOLS_ENV "mcopy -m -i " + shQuote(img) + " " + shQuote(src) +
                       " ::dir/dated.bin"));
        put(img, "ro.txt", scatteredBytes(10, 1));
        ASSERT_TRUE(mtool("mattrib -i " + shQuote(img) + " +r ::ro.txt"));
        const std::string attr = shOutput(MTOOLS_ENV "mattrib -i " + shQuote(img) + " ::ro.txt");
        // Confirms that the attribute was really set, so a wrong mode below can be laid to cordvol
        // and not to the set-up. The mdir check does the same for size and date.
        ASSERT_NE(attr.find('R'), std::string::npos) << attr;
        const std::string mdir = shOutput(MTOOLS_ENV "mdir -i " + shQuote(img) + " ::dir");
        ASSERT_NE(mdir.find("1234 2021-03-04   5:06"), std::string::npos) << mdir;

        FatPartition* p = mountImage(0, img);
        ASSERT_NE(p, nullptr);
        MslStat st;
        clearError();
        ASSERT_EQ(FAT_stat(p, "sd:/dir/dated.bin", &st), 0);
        EXPECT_EQ(st.st_size, 1234u);
        // 0x8000 marks a regular file and 0x4000 a directory; 0x124 is read permission for all
        // (octal 444) and 0x92 write permission (octal 222). The read-only file further down lacks
        // the 0x92.
        EXPECT_EQ(st.st_mode, 0x8124u | 0x92u);
        // Only the last two letters fit: 'G' is 0x47 and 'D' is 0x44.
        EXPECT_EQ(st.st_dev, 0x4744u); // "IMGD"
        EXPECT_EQ(st.st_rdev, st.st_dev);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_blksize, p->bytesPerSector);
        // Rounded up to whole sectors: with 512 bytes each, (1234 + 511) / 512 = 3.
        EXPECT_EQ(st.st_blocks, (1234 + p->bytesPerSector - 1) / p->bytesPerSector);
        OSCalendarTime t;
        OSTicksToCalendarTime(st.st_mtime, &t);
        EXPECT_EQ(t.year, 2021);
        // Months count from 0, so 2 is March.
        EXPECT_EQ(t.mon, 2);
        EXPECT_EQ(t.mday, 4);
        EXPECT_EQ(t.hour, 5);
        EXPECT_EQ(t.min, 6);
        EXPECT_EQ(t.sec, 8);
        // FAT keeps only a date for the last access, so the time of day comes out as midnight.
        OSTicksToCalendarTime(st.st_atime, &t);
        EXPECT_EQ(t.hour, 0);
        EXPECT_EQ(st.st_spare1, 0);
        EXPECT_EQ(st.st_spare2, 0);

        ASSERT_EQ(FAT_stat(p, "/dir", &st), 0);
        EXPECT_EQ(st.st_mode, 0x4124u | 0x92u);
        DirEntry e;
        ASSERT_EQ(_FAT_directory_entryFromPath(p, &e, "dir", nullptr), 0);
        EXPECT_EQ(st.st_ino, _FAT_directory_entryGetCluster(p, e.entryData));
        // Without this, the comparison above would also pass if both sides were 0.
        EXPECT_NE(st.st_ino, 0u);
        ASSERT_EQ(FAT_stat(p, "ro.txt", &st), 0);
        EXPECT_EQ(st.st_mode, 0x8124u);
        EXPECT_EQ(st.st_size, 10u);
        // The root has no directory entry of its own, so its values come from the partition:
        // st_ino is rootDirCluster.
        ASSERT_EQ(FAT_stat(p, "/", &st), 0);
        EXPECT_EQ(st.st_mode, 0x4124u | 0x92u);
        EXPECT_EQ(st.st_ino, p->rootDirCluster);

        // fstat re-reads the entry of the open file.
        FatFile f = {};
        ASSERT_NE(FAT_open(&f, p, "dir/dated.bin", FAT_O_RDONLY), -1);
        MslStat fst;
        // Filled again because `st` still holds the values of the root. The byte comparison below
        // then covers every field at once.
        ASSERT_EQ(FAT_stat(p, "dir/dated.bin", &st), 0);
        ASSERT_EQ(FAT_fstat(&f, &fst), 0);
        EXPECT_EQ(memcmp(&st, &fst, sizeof st), 0);
        EXPECT_EQ(fst.st_ino, f.firstCluster);
        ASSERT_EQ(FAT_close(&f), 0);
        clearError();
        EXPECT_EQ(FAT_fstat(&f, &fst), -1);
        EXPECT_EQ(lastError(), FATERR_EBADF);
        clearError();
        EXPECT_EQ(FAT_stat(p, "dir/none", &st), -1);
        EXPECT_EQ(lastError(), FATERR_ENOENT);
        // The error word is not cleared between these last calls; each expects a different number,
        // so a leftover from the one before would be noticed.
        EXPECT_EQ(FAT_stat(nullptr, "dir", &st), -1);
        EXPECT_EQ(lastError(), FATERR_ENODEV);
        EXPECT_EQ(FAT_stat(p, "sd:/dir:x", &st), -1);
        EXPECT_EQ(lastError(), FATERR_EINVAL);
        closeAllSlots();
    }
}

} // namespace
