// fatimg's write side against mtools and fsck.fat: put (from a file and from standard
// input), mkdir, rm, mv and attr on each FAT type, df against fsck's figures, and the
// failures each command must report with a non-zero exit.
#include <gtest/gtest.h>

#include "tests/cordvol/fatimage.h"
#include "tests/cordvol/scratch_test.h"
#include "tests/cordvol/mtoolsview.h"
#include "tests/support/scratch.h"

#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

const std::string kTool = std::string(KRVN_HOST_BIN) + "/fatimg";

using ToolRun = Captured;

class FatimgWriteTest : public ScratchImageTest<> {
  protected:
    std::string q(const std::string& s) { return shQuote(s); }
    ToolRun run(const std::string& args, const std::string& stdinFile = "/dev/null") {
        return runCaptured(q(kTool) + " " + q(img) + " " + args, dir, stdinFile);
    }
    void ok(const std::string& args, const std::string& stdinFile = "/dev/null") {
        const ToolRun r = run(args, stdinFile);
        EXPECT_EQ(r.status, 0) << args << ": " << r.err;
        EXPECT_EQ(r.err, "") << args;
    }
    std::string read(const std::string& path) {
        std::vector<u8> bytes;
        if (!mtoolsRead(img, path, &bytes))
            return "<missing>";
        return std::string(bytes.begin(), bytes.end());
    }
};

std::string bigText(u32 size) {
    std::string s(size, 0);
    for (u32 i = 0; i < size; i++)
        s[i] = (char)(i * 13 + i / 509);
    return s;
}

TEST_F(FatimgWriteTest, CommandsChangeTheVolumeAsMtoolsSeesIt) {
    const struct {
        const char* options;
        u64 bytes;
    } volumes[] = {{"-F 12 -s 2 -f 1", 2u << 20},
                   {"-F 16 -s 1 -f 1", 6u << 20},
                   {"-F 32 -s 1 -f 1", 34u << 20}};
    const std::string big = bigText(300000);
    ASSERT_TRUE(writeFile(dir + "/big", std::vector<u8>(big.begin(), big.end())));
    ASSERT_TRUE(writeFile(dir + "/small", {'s', 'm', 'a', 'l', 'l'}));
    for (const auto& v : volumes) {
        SCOPED_TRACE(v.options);
        ASSERT_TRUE(mkfsImage(img, v.bytes, v.options));
        ok("mkdir /songs");
        ok("mkdir " + q("/songs/Long Directory Name"));
        ok("put " + q(dir + "/big") + " " + q("/songs/Long Directory Name/big file.bin"));
        ok("put - /songs/stdin.txt", dir + "/small");
        // put onto an existing, longer file truncates it.
        ok("put " + q(dir + "/big") + " /short.txt");
        ok("put " + q(dir + "/small") + " /short.txt");
        ok("mv /short.txt " + q("/songs/Long Directory Name/moved.txt"));
        ok("mv /songs/stdin.txt /stdin.txt");
        ok("mkdir /empty");
        ok("rm /empty");
        EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + q(img));
        EXPECT_EQ(read("/songs/Long Directory Name/big file.bin"), big);
        EXPECT_EQ(read("/songs/Long Directory Name/moved.txt"), "small");
        EXPECT_EQ(read("/stdin.txt"), "small");
        bool listed = false;
        EXPECT_EQ(mtoolsList(img, "/", &listed), (std::vector<std::string>{"songs/", "stdin.txt"}));
        // ls walks the listing as mdir does.
        const ToolRun ls = run("ls /songs");
        EXPECT_EQ(ls.status, 0);
        EXPECT_EQ(ls.out, "Long Directory Name\n");
        ok("rm " + q("/songs/Long Directory Name/big file.bin"));
        ok("rm " + q("/songs/Long Directory Name/moved.txt"));
        ok("rm " + q("/songs/Long Directory Name"));
        EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + q(img));
        EXPECT_EQ(mtoolsList(img, "/songs", &listed), std::vector<std::string>{});
    }
}

TEST_F(FatimgWriteTest, AttrAndDf) {
    ASSERT_TRUE(mkfsImage(img, 34u << 20, "-F 32 -s 1 -f 1"));
    ASSERT_TRUE(writeFile(dir + "/small", {'x'}));
    ok("put " + q(dir + "/small") + " /a.txt");
    ToolRun r = run("attr /a.txt");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0x20\n");
    r = run("attr /a.txt +r +h -a");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0x03\n");
    const std::string shown = shOutput(MTOOLS_ENV "mattrib -i " + q(img) + " ::a.txt");
    EXPECT_NE(shown.find("  HR"), std::string::npos) << shown;
    r = run("attr /a.txt -r -h +s");
    EXPECT_EQ(r.out, "0x04\n");
    EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + q(img));

    const FsckInfo info = fsckInfo(img);
    ASSERT_TRUE(info.ok);
    r = run("df");
    EXPECT_EQ(r.status, 0) << r.err;
    const u32 freeClusters = info.clusters - info.usedClusters;
    EXPECT_EQ(r.out, "cluster size: " + std::to_string(info.bytesPerCluster) +
                         "\nclusters: " + std::to_string(info.clusters) +
                         "\nfree clusters: " + std::to_string(freeClusters) + "\nfree bytes: " +
                         std::to_string((u64)freeClusters * info.bytesPerCluster) + "\n");
}

TEST_F(FatimgWriteTest, FailuresExitNonZeroWithAReason) {
    ASSERT_TRUE(mkfsImage(img, 6u << 20, "-F 16 -s 1 -f 1"));
    ASSERT_TRUE(writeFile(dir + "/small", {'x'}));
    ok("mkdir /d");
    ok("put " + q(dir + "/small") + " /d/f");
    const struct {
        std::string args;
        int status;
        std::string err;
    } cases[] = {
        {"mkdir /d", 1, "fatimg: /d: File exists\n"},
        // A name that comes to an existing one is that one.
        {"mkdir " + q(" d."), 1, "fatimg:  d.: File exists\n"},
        // The missing or wrong part of a path is named.
        {"mkdir /none/x", 1, "fatimg: /none: No such file or directory\n"},
        {"mkdir sd:/d/none/deeper/x", 1, "fatimg: sd:/d/none: No such file or directory\n"},
        {"mkdir /d/f/x", 1, "fatimg: /d/f: Not a directory\n"},
        {"touch //d//none//x", 1, "fatimg: //d//none: No such file or directory\n"},
        {"rm /d", 1, "fatimg: /d: Directory not empty\n"},
        {"rm /gone", 1, "fatimg: /gone: No such file or directory\n"},
        {"mv /gone /x", 1, "fatimg: /gone: No such file or directory\n"},
        // mv names the destination when it is at fault; into a directory is below it.
        {"mv /d/f /d", 1, "fatimg: /d/f: is the source itself\n"},
        {"mv /d/f /none/x", 1, "fatimg: /none: No such file or directory\n"},
        {"mv /d/f " + q("/d/bad|name"), 1, "fatimg: /d/bad|name: invalid character '|' in name\n"},
        // A ':' past the first '/' is part of a name, where no ':' may stand.
        {"mv /d/f /d/a:b:c", 1, "fatimg: /d/a:b:c: invalid character ':'\n"},
        {"put " + q(dir + "/small") + " /d/a:b.txt", 1,
         "fatimg: /d/a:b.txt: invalid character ':'\n"},
        {"mkdir sd:/d/x:y", 1, "fatimg: sd:/d/x:y: invalid character ':'\n"},
        {"touch /a:/b", 1, "fatimg: /a:/b: invalid character ':'\n"},
        {"mv /d /d/f/inside", 1,
         "fatimg: /d/f/inside: cannot move a directory into its own subtree\n"},
        {"put " + q(dir + "/nothere") + " /x", 1,
         "fatimg: " + dir + "/nothere: No such file or directory\n"},
        {"put " + q(dir + "/small") + " /nodir/x", 1,
         "fatimg: /nodir: No such file or directory\n"},
        // Names that cannot be stored: which character, or why.
        {"put " + q(dir + "/small") + " " + q("/d/a\tb"), 1,
         "fatimg: /d/a\tb: invalid character 0x09 in name\n"},
        {"put " + q(dir + "/small") + " " + q("/d/" + std::string(256, 'n')), 1,
         "fatimg: /d/" + std::string(256, 'n') + ": name too long: more than 255 UTF-16 units\n"},
        {"put " + q(dir + "/small") + " " + q("/d/caf\xE9"), 1,
         "fatimg: /d/caf\xE9: invalid name: byte 0xE9 at 3 is not UTF-8\n"},
        {"touch " + q("/d/..."), 1,
         "fatimg: /d/...: invalid name: nothing is left once spaces and trailing dots are "
         "dropped\n"},
        {"mkdir " + q("/d/x\xEF\xBF\xBF"), 1,
         "fatimg: /d/x\xEF\xBF\xBF: invalid character U+FFFF in name\n"},
        {"attr /gone", 1, "fatimg: /gone: No such file or directory\n"},
        {"attr /d/f +x", 2, ""},
        {"attr /d/f r", 2, ""},
        {"put /only-one", 2, ""},
        {"mv /d", 2, ""},
        {"df extra", 2, ""},
    };
    for (const auto& c : cases) {
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        if (c.status == 1)
            EXPECT_EQ(r.err, c.err) << c.args;
        else
            EXPECT_NE(r.err.find("usage: fatimg"), std::string::npos) << c.args;
    }
    EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + q(img));
    EXPECT_EQ(read("/d/f"), "x");
    EXPECT_EQ(run("ls -R /").out, "/:\nd\n\n/d:\nf\n") << "nothing was made elsewhere";
    // A volume that runs out of room: the command fails, the volume stays sound.
    ASSERT_TRUE(mkfsImage(img, 300u << 10, "-F 12 -s 1 -f 1"));
    const std::string big = bigText(400000);
    ASSERT_TRUE(writeFile(dir + "/big", std::vector<u8>(big.begin(), big.end())));
    const std::string dfBefore = run("df").out;
    const ToolRun r = run("put " + q(dir + "/big") + " /big");
    EXPECT_EQ(r.status, 1);
    // The partial copy is gone, and its space with it.
    EXPECT_EQ(r.err, "fatimg: /big: No space left on device; the partial copy was removed\n");
    EXPECT_EQ(run("ls").out, "");
    EXPECT_EQ(run("df").out, dfBefore);
    EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + q(img));
}

// Volumes that claim more than their place holds: mkfs.fat --offset without a count over a
// smaller first partition, and an image file cut short. fatimg refuses them, says why, and
// leaves the image as it was (the second partition's boot sector above all).
TEST_F(FatimgWriteTest, VolumesLargerThanTheirPartitionOrFileAreRefused) {
    ASSERT_TRUE(makeSparseFile(img, 24u << 20));
    ASSERT_TRUE(sh("printf 'label: dos\\nstart=2048, size=16384, type=6\\n"
                   "start=18432, type=6\\n' | sfdisk " +
                   q(img)));
    ASSERT_TRUE(sh("mkfs.fat --invariant --offset 2048 " + q(img)));
    ASSERT_TRUE(sh("mkfs.fat --invariant --offset 18432 " + q(img) + " 3072"));
    ASSERT_TRUE(writeFile(dir + "/small", {'x'}));
    const std::vector<u8> before = readBytes(img, 0, 24u << 20);
    const std::string why =
        "fatimg: " + img + ": the volume claims 23 MiB but its partition holds 8 MiB\n";
    for (const std::string& args : std::vector<std::string>{
             "ls", "--partition 1 ls", "put " + q(dir + "/small") + " /x", "df"}) {
        const ToolRun r = run(args);
        EXPECT_EQ(r.status, 1) << args;
        EXPECT_EQ(r.err, why) << args;
    }
    EXPECT_TRUE(readBytes(img, 0, 24u << 20) == before);
    ok("--partition 2 put " + q(dir + "/small") + " /x");
    EXPECT_EQ(run("--partition 2 cat /x").out, "x");

    // A bare volume whose file was cut to 420 KB.
    ASSERT_TRUE(mkfsImage(img, 4u << 20, "-F 12"));
    ASSERT_TRUE(sh("truncate -s 420000 " + q(img)));
    const ToolRun r = run("put " + q(dir + "/small") + " /x");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "fatimg: " + img +
                  ": the volume claims 4 MiB but the image holds 410.0 KiB from its start\n");
    EXPECT_EQ(shOutput("stat -c %s " + q(img)), "420000\n");
}

// A directory whose entry leads past the volume cannot be read, and one whose chain
// leads there after its first cluster can be read only that far: ls prints what it read
// and fails.
TEST_F(FatimgWriteTest, ListingAnUnreadableDirectoryFails) {
    ASSERT_TRUE(mkfsImage(img, 6u << 20, "-F 16 -s 1 -f 1"));
    ok("mkdir /D");
    const FsckInfo info = fsckInfo(img);
    ASSERT_TRUE(info.ok);
    // The root's first slot is /d; its first cluster field at byte 26.
    const u64 root =
        (u64)(readLe(img, 0x0E, 2) + readLe(img, 0x10, 1) * readLe(img, 0x16, 2)) * 512;
    ASSERT_EQ(readBytes(img, root, 2), (std::vector<u8>{'D', ' '}));
    ASSERT_TRUE(writeLe(img, root + 26, 2, info.clusters + 100));
    const ToolRun r = run("ls /D");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "fatimg: /D: Input/output error\n");
    const ToolRun put = run("put /dev/null /D/x");
    EXPECT_EQ(put.status, 1);
    EXPECT_EQ(put.err, "fatimg: /D/x: Input/output error\n");

    // /E: 16 slots per cluster, "." and ".." and 20 files, then its first cluster's link
    // is pointed past the volume.
    ok("mkdir /E");
    std::string listing;
    for (int i = 0; i < 20; i++) {
        const std::string name = "F" + std::to_string(i);
        ok("touch /E/" + name);
        if (i < 14)
            listing += name + "\n";
    }
    const u64 second = root + 32; // /E's slot
    ASSERT_EQ(readBytes(img, second, 2), (std::vector<u8>{'E', ' '}));
    const u32 first = readLe(img, second + 26, 2);
    const u64 fat = (u64)readLe(img, 0x0E, 2) * 512;
    ASSERT_TRUE(setRawEntry(img, fat, 16, first, info.clusters + 100));
    const ToolRun e = run("ls /E");
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.out, listing);
    EXPECT_EQ(e.err, "fatimg: /E: Input/output error\n");
}

// The largest file FAT holds is 4 GiB - 1 bytes: a copy of 4 GiB fails with that reason
// once the file holds them all, and the partial copy goes (on a sparse FAT32 image).
// A host file too large for FAT is refused before anything is copied, and the file of that
// name on the volume is left as it was; from standard input the copy finds out at the limit,
// and the partial copy goes.
TEST_F(FatimgWriteTest, AFileTooLargeForFatIsRefusedAndRemoved) {
    const LargeScratchDir large(4200ull << 20);
    img = large.file("vol.img");
    ASSERT_TRUE(mkfsImage(img, 4200ull << 20, "-F 32 -s 64"));
    ASSERT_TRUE(makeSparseFile(dir + "/huge", 4ull << 30));
    ASSERT_TRUE(writeFile(dir + "/small", {'k', 'e', 'p', 't'}));
    ok("put " + q(dir + "/small") + " /kept.bin");
    const std::string dfBefore = run("df").out;
    ToolRun r = run("put " + q(dir + "/huge") + " /kept.bin");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fatimg: /kept.bin: file too large for FAT (at most 4 GiB - 1 bytes)\n");
    EXPECT_EQ(read("/kept.bin"), "kept");
    r = run("put - /h.bin", dir + "/huge");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fatimg: /h.bin: file too large for FAT (at most 4 GiB - 1 bytes)\n");
    EXPECT_EQ(run("ls").out, "kept.bin\n");
    EXPECT_EQ(run("df").out, dfBefore);
    EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + q(img));
}

TEST_F(FatimgWriteTest, NamesAsPeopleTypeThem) {
    ASSERT_TRUE(mkfsImage(img, 6u << 20, "-F 16 -s 1 -f 1"));
    ASSERT_TRUE(writeFile(dir + "/small", {'x'}));
    ASSERT_TRUE(writeFile(dir + "/other", {'y', 'y'}));
    // Spaces around a name: the second put finds the first file and replaces it.
    ok("put " + q(dir + "/small") + " " + q(" lead"));
    ok("put " + q(dir + "/other") + " " + q(" lead"));
    ToolRun r = run("stat " + q(" lead"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("name: lead\nsize: 2\n", 0), 0u) << r.out;
    // A trailing dot: one file, found by both spellings.
    ok("put " + q(dir + "/small") + " dot.");
    ok("put " + q(dir + "/other") + " dot");
    EXPECT_EQ(run("cat dot.").out, "yy");
    EXPECT_EQ(run("ls").out, "lead\ndot\n");
    // Characters beyond the basic plane.
    const std::string emoji = "emoji\xF0\x9F\x98\x80.txt";
    ok("put " + q(dir + "/small") + " " + q(emoji));
    ok("put " + q(dir + "/other") + " " + q("\xF0\x9F\x98\x80\xF0\x9F\x98\x81.txt"));
    ok("put " + q(dir + "/small") + " " + q("\xF0\x9F\x98\x80\xF0\x9F\x98\x80.txt"));
    EXPECT_EQ(run("ls").out, "lead\ndot\n" + emoji +
                                 "\n\xF0\x9F\x98\x80\xF0\x9F\x98\x81.txt\n"
                                 "\xF0\x9F\x98\x80\xF0\x9F\x98\x80.txt\n");
    EXPECT_EQ(run("cat " + q(emoji)).out, "x");
    // A case-only rename renames.
    ok("put " + q(dir + "/small") + " lower.txt");
    ok("mv lower.txt LOWER.TXT");
    EXPECT_NE(run("ls").out.find("\nLOWER.TXT\n"), std::string::npos);
    EXPECT_EQ(run("stat LOWER.TXT").out.find("name: LOWER.TXT\n"), 0u);
    EXPECT_EQ(read("/LOWER.TXT"), "x");
    EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + q(img));
}

} // namespace
