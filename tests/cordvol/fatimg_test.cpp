// The fatimg tool against mtools: listings, file bytes, stat lines and created files on
// images made by mkfs.fat (bare, partitioned, 4096-byte sectors), and its answers to
// missing paths, bad usage and images that hold no FAT volume.
#include <gtest/gtest.h>

#include "tests/cordvol/fatimage.h"
#include "tests/cordvol/scratch_test.h"

#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

// Runs the fatimg program as a separate process on images filled by mtools and holds its output
// against what mtools shows or a fixed text. fill gives a formatted image a known tree; run then
// starts the tool and returns its exit status and both streams. The partition tests fill a bare
// volume in a file of its own and copy it behind a partition table. All runs of a test share one
// folder for their output, so they must follow each other.
const std::string kTool = std::string(KRVN_HOST_BIN) + "/fatimg";

struct ToolRun {
    int status; // exit status, or -1 when killed by a signal
    std::string out, err;
};

// The tool's path is quoted here but args goes to the shell as it is, so callers quote each word
// that needs it. The next run in the folder overwrites both files, which is why they are read into
// the result at once.
ToolRun run(const std::string& dir, const std::string& args) {
    const std::string o = dir + "/out.txt", e = dir + "/err.txt";
    const int rc =
        system((shQuote(kTool) + " " + args + " >" + shQuote(o) + " 2>" + shQuote(e)).c_str());
    ToolRun r;
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = shOutput("cat " + shQuote(o));
    r.err = shOutput("cat " + shQuote(e));
    return r;
}

bool mtool(const std::string& args) {
    return sh(MTOOLS_ENV + args);
}

class FatimgTest : public ScratchImageTest<> {
  protected:
    std::string q(const std::string& s) { return shQuote(s); }
    // It must return void because the ASSERT macros leave it with a plain return. Directories are
    // made before the files that are copied into them.
    void fill(const std::string& image) {
        const std::string i = " -i " + q(image) + " ";
        ASSERT_TRUE(writeFile(dir + "/small", std::vector<u8>{'h', 'i', '\n'}));
        std::vector<u8> big(300000);
        // The k / 251 term breaks the 256-byte period of k * 7, so a wrong or repeated sector
        // shows: offset 0 holds 0, offset 512 holds 3584 + 2, which is 2 as a byte.
        for (size_t k = 0; k < big.size(); k++)
            big[k] = (u8)(k * 7 + k / 251);
        ASSERT_TRUE(writeFile(dir + "/big", big));
        ASSERT_TRUE(mtool("mmd" + i + "::sub ::sub/deeper"));
        ASSERT_TRUE(mtool("mcopy" + i + q(dir + "/small") + " " + q("::A Long Name.txt")));
        ASSERT_TRUE(mtool("mcopy" + i + q(dir + "/big") + " ::sub/big.bin"));
        ASSERT_TRUE(
            mtool("mcopy" + i + q(dir + "/small") + " " + q("::sub/\xCE\xB1\xCE\xB2\xCE\xB3.txt")));
        // FAT keeps modification times in steps of two seconds, so the even second 12 survives
        // unchanged. TZ is UTC for both touch and mcopy -m, or the stored local time could differ
        // from the one the tests expect.
        ASSERT_TRUE(sh("TZ=UTC touch -d '2022-07-08 09:10:12' " + q(dir + "/small")));
        ASSERT_TRUE(sh("TZ=UTC " MTOOLS_ENV "mcopy -m" + i + q(dir + "/small") + " ::DATED.TXT"));
    }
};

TEST_F(FatimgTest, ReadsWhatMtoolsWrote) {
    // The cluster count decides the FAT type, so sizes fit the options: 6 MiB in 512-byte clusters
    // is at most 12288, inside the FAT16 range, and 34 MiB gives up to 69632, enough for FAT32
    // after its tables are taken off. With 4096-byte sectors, 24 MiB is at most 6144 clusters,
    // again FAT16.
    const struct {
        const char* options;
        u64 bytes;
    } volumes[] = {{"-F 12", 2u << 20},
                   {"-F 16 -s 1", 6u << 20},
                   {"-F 32 -s 1", 34u << 20},
                   {"-F 16 -S 4096 -s 1", 24u << 20}};
    for (const auto& v : volumes) {
        SCOPED_TRACE(v.options);
        ASSERT_TRUE(mkfsImage(img, v.bytes, v.options));
        fill(img);
        for (const char* d : {"/", "/sub"}) {
            ToolRun r = run(dir, q(img) + " ls " + d);
            ASSERT_EQ(r.status, 0) << r.err;
            std::string expect;
            const std::string bare =
                shOutput(MTOOLS_ENV "mdir -b -i " + q(img) + " " + q(std::string("::") + d));
            size_t pos = 0;
            // Only text from a :: onwards counts, which skips other output. For ::/sub/deeper/ the
            // closing slash goes first, then everything up to the last slash, leaving deeper.
            // Appending in mdir's order makes the comparison cover order as well as names.
            while ((pos = bare.find("::", pos)) != std::string::npos) {
                size_t end = bare.find('\n', pos);
                std::string line = bare.substr(pos, end - pos);
                if (line.back() == '/')
                    line.pop_back();
                expect += line.substr(line.rfind('/') + 1) + "\n";
                pos = end;
            }
            EXPECT_EQ(r.out, expect);
        }
        ToolRun r = run(dir, q(img) + " cat /sub/big.bin");
        ASSERT_EQ(r.status, 0) << r.err;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing two 300000-byte texts; the
        // size check after it rules out that both sides are equally short.
        EXPECT_TRUE(r.out == shOutput(MTOOLS_ENV "mtype -i " + q(img) + " ::sub/big.bin"));
        EXPECT_EQ(r.out.size(), 300000u);
        r = run(dir, q(img) + " cat " + q("sd:/a long name.TXT"));
        EXPECT_EQ(r.out, "hi\n");

        r = run(dir, q(img) + " ls -l /");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("- 3 2022-07-08 09:10:12 DATED.TXT\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("d 0 "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(" sub\n"), std::string::npos) << r.out;

        r = run(dir, q(img) + " stat /DATED.TXT");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("size: 3\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("attributes: 0x20\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("modified: 2022-07-08 09:10:12\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("short name: DATED.TXT\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("first cluster: "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("created: "), std::string::npos) << r.out;
        // FAT stores a date but no time of day for the last access, so only the date can be
        // expected.
        EXPECT_NE(r.out.find("accessed: 2022-07-08"), std::string::npos) << r.out;
        r = run(dir, q(img) + " stat sub");
        EXPECT_NE(r.out.find("attributes: 0x10\n"), std::string::npos) << r.out;
        r = run(dir, q(img) + " stat " + q("A Long Name.txt"));
        // The short name drops the spaces, turns to upper case and keeps six characters before the
        // tail: ALONGNAME becomes ALONGN~1.
        EXPECT_NE(r.out.find("short name: ALONGN~1.TXT\n"), std::string::npos) << r.out;
    }
}

TEST_F(FatimgTest, TouchCreatesAnEntryMtoolsAndFsckAccept) {
    ASSERT_TRUE(mkfsImage(img, 34u << 20, "-F 32 -s 1 -f 1"));
    fill(img);
    ToolRun r = run(dir, q(img) + " touch " + q("/sub/deeper/Fresh File.dat"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // Touching what exists changes nothing.
    r = run(dir, q(img) + " touch /DATED.TXT");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string listing = shOutput(MTOOLS_ENV "mdir -b -i " + q(img) + " ::sub/deeper");
    EXPECT_NE(listing.find("::/sub/deeper/Fresh File.dat"), std::string::npos) << listing;
    // The date set by fill must still be there after the touch, down to the minute that mdir
    // prints.
    EXPECT_NE(shOutput(MTOOLS_ENV "mdir -i " + q(img) + " ::")
                  .find("DATED    TXT         3 "
                        "2022-07-08   9:10"),
              std::string::npos);
    EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + q(img));
    r = run(dir, q(img) + " ls -l /sub/deeper");
    EXPECT_EQ(r.out.substr(0, 4), "- 0 ");
    r = run(dir, q(img) + " touch /nodir/x");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fatimg: /nodir/x: Not a directory\n");
    r = run(dir, q(img) + " touch " + q("/bad*name"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fatimg: /bad*name: No space left on device\n");
}

TEST_F(FatimgTest, PartitionedImageWithLargeSectors) {
    // A disk of 4096-byte sectors with one FAT32 partition at sector 256.
    const std::string part = dir + "/part.img";
    ASSERT_TRUE(mkfsImage(part, 300u << 20, "-F 32 -S 4096 -s 1"));
    fill(part);
    // One MiB more than the partition: sector 256 times 4096 bytes is exactly 1 MiB, which is also
    // where dd puts the volume with seek=1.
    ASSERT_TRUE(makeSparseFile(img, (301u << 20)));
    std::vector<u8> mbr(512, 0);
    mbr[446 + 4] = 0x0C;
    mbr[446 + 8] = 0x00; // start 256 (little-endian)
    mbr[446 + 9] = 0x01;
    // Start and length count 4096-byte sectors, not 512-byte ones: 300 MiB is 76800, or 0x12C00,
    // stored as 00 2C 01 00.
    const u32 count = (300u << 20) / 4096;
    for (int k = 0; k < 4; k++)
        mbr[446 + 12 + k] = (u8)(count >> (8 * k));
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    ASSERT_TRUE(writeBytes(img, 0, mbr));
    // conv=sparse skips blocks of zeros, which works because the target was just created and
    // already reads as zeros there.
    ASSERT_TRUE(
        sh("dd if=" + q(part) + " of=" + q(img) + " bs=1M seek=1 conv=notrunc,sparse status=none"));
    const ToolRun r = run(dir, q(img) + " cat /sub/big.bin");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), 300000u);
    EXPECT_TRUE(r.out == shOutput(MTOOLS_ENV "mtype -i " + q(part) + " ::sub/big.bin"));
}

TEST_F(FatimgTest, PartitionedImage) {
    // A disk with one FAT16 partition at sector 2048.
    ASSERT_TRUE(makeSparseFile(img, 12u << 20));
    ASSERT_TRUE(
        writeFile(dir + "/table", std::vector<u8>{'2', '0', '4', '8', ',', ',', '6', '\n'}));
    ASSERT_TRUE(sh("sfdisk " + q(img) + " < " + q(dir + "/table")));
    const std::string part = dir + "/part.img";
    // The volume takes what is left after the first 2048 sectors, 12 MiB less 1 MiB, so it ends
    // exactly with the image.
    ASSERT_TRUE(mkfsImage(part, (12u << 20) - 2048 * 512, "-F 16 -s 1"));
    fill(part);
    ASSERT_TRUE(
        sh("dd if=" + q(part) + " of=" + q(img) + " bs=512 seek=2048 conv=notrunc status=none"));
    ToolRun r = run(dir, q(img) + " cat /sub/" + q("\xCE\xB1\xCE\xB2\xCE\xB3.txt"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "hi\n");
}

// Files that end exactly at the end of their last cluster (2 KiB clusters) come out whole,
// and reaching the end of the chain there is no read error.
TEST_F(FatimgTest, CatOfFilesFillingTheirClustersExactly) {
    ASSERT_TRUE(mkfsImage(img, 12u << 20, "-F 16 -s 4"));
    ASSERT_EQ(fsckInfo(img).bytesPerCluster, 2048u);
    for (u32 clusters : {1u, 2u}) {
        SCOPED_TRACE(clusters);
        std::string bytes(clusters * 2048, '\0');
        // The clusters term makes the two files differ, and k / 509 makes the second cluster
        // unlike the first: with two clusters, offset 0 holds 2 and offset 2048 holds 6.
        for (size_t k = 0; k < bytes.size(); k++)
            bytes[k] = (char)(k * 13 + clusters + k / 509);
        const std::string name = "c" + std::to_string(clusters) + ".bin";
        ASSERT_TRUE(writeFile(dir + "/" + name, std::vector<u8>(bytes.begin(), bytes.end())));
        ASSERT_TRUE(mtool("mcopy -i " + q(img) + " " + q(dir + "/" + name) + " ::" + name));
        const ToolRun r = run(dir, q(img) + " cat " + name);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.out == bytes) << r.out.size() << " bytes";
    }
}

TEST_F(FatimgTest, FailuresAndUsage) {
    ASSERT_TRUE(mkfsImage(img, 6u << 20, "-F 16 -s 1"));
    fill(img);
    struct Case {
        std::string args;
        int status;
        std::string err; // exact stderr; "usage" for the usage text
    } cases[] = {
        {q(img) + " cat /none", 1, "fatimg: /none: No such file or directory\n"},
        {q(img) + " cat /sub", 1, "fatimg: /sub: Is a directory\n"},
        {q(img) + " ls /none", 1, "fatimg: /none: No such file or directory\n"},
        {q(img) + " stat sd:/a:b", 1, "fatimg: sd:/a:b: Invalid argument\n"},
        {q(img) + " ls /DATED.TXT/", 1, "fatimg: /DATED.TXT/: No such file or directory\n"},
        {q(dir + "/missing.img") + " ls", 1,
         "fatimg: " + dir + "/missing.img: No such file or directory\n"},
        {q(dir + "/small") + " ls", 1, "fatimg: " + dir + "/small: no FAT volume found\n"},
        {q(img), 2, "usage"},
        {q(img) + " frobnicate /x", 2, "usage"},
        {q(img) + " cat", 2, "usage"},
        {q(img) + " cat a b", 2, "usage"},
        {q(img) + " ls -x", 2, "usage"},
        {q(img) + " ls / /sub", 2, "usage"},
        {"", 2, "usage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const ToolRun r = run(dir, c.args);
        EXPECT_EQ(r.status, c.status);
        if (c.err == "usage") {
            // rfind with position 0 can match only at the start, so this tests a prefix and leaves
            // the rest of the usage text free to change.
            EXPECT_EQ(r.err.rfind("usage: fatimg IMAGE COMMAND [ARGS]\n", 0), 0u) << r.err;
        } else {
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_EQ(r.out, "");
    }
    const ToolRun help = run(dir, "--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: fatimg", 0), 0u);
    EXPECT_EQ(help.err, "");
    // Every command the tool takes is in its help.
    for (const char* command :
         {"ls", "cat", "stat", "touch", "put", "mkdir", "rm", "mv", "attr", "df"})
        EXPECT_NE(help.out.find(std::string("\n  ") + command + " "), std::string::npos) << command;

    // Damaged images: cut short, or with a garbage boot sector. Never a crash.
    const std::vector<u8> head = readBytes(img, 0, 64 * 512);
    ASSERT_EQ(head.size(), 64u * 512);
    ASSERT_TRUE(writeFile(dir + "/cut.img", head));
    std::vector<u8> noise(1 << 16);
    for (size_t k = 0; k < noise.size(); k++)
        noise[k] = (u8)(k * 131 + (k >> 7));
    // With the signature bytes in place, a check of them alone cannot turn the image away.
    noise[510] = 0x55;
    noise[511] = 0xAA;
    ASSERT_TRUE(writeFile(dir + "/noise.img", noise));
    for (const char* bad : {"cut.img", "noise.img"}) {
        for (const char* cmd : {" ls -l /sub", " cat /sub/big.bin", " stat /DATED.TXT"}) {
            SCOPED_TRACE(std::string(bad) + cmd);
            const ToolRun r = run(dir, q(dir + "/" + bad) + cmd);
            // Damage may go unnoticed or be reported, so both 0 and 1 pass; death by a signal
            // arrives as -1 and fails.
            EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status;
            if (r.status == 1) {
                EXPECT_EQ(r.err.rfind("fatimg: ", 0), 0u) << r.err;
            }
        }
    }
}

} // namespace
