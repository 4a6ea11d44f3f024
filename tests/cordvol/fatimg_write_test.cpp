// fatimg's write side against mtools and fsck.fat: put (from a file and from standard
// input), mkdir, rm, mv and attr on each FAT type, df against fsck's figures, and the
// failures each command must report with a non-zero exit.
#include <gtest/gtest.h>

#include "tests/cordvol/fatimage.h"
#include "tests/cordvol/scratch_test.h"
#include "tests/cordvol/mtoolsview.h"

#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

const std::string kTool = std::string(KRVN_HOST_BIN) + "/fatimg";

struct ToolRun {
    int status; // exit status, or -1 when killed by a signal
    std::string out, err;
};

class FatimgWriteTest : public ScratchImageTest<> {
  protected:
    std::string q(const std::string& s) { return shQuote(s); }
    ToolRun run(const std::string& args, const std::string& stdinFile = "/dev/null") {
        const std::string o = dir + "/out.txt", e = dir + "/err.txt";
        const int rc = system((q(kTool) + " " + q(img) + " " + args + " <" + q(stdinFile) + " >" +
                               q(o) + " 2>" + q(e))
                                  .c_str());
        ToolRun r;
        r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        r.out = shOutput("cat " + q(o));
        r.err = shOutput("cat " + q(e));
        return r;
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
        {"mkdir /none/x", 1, "fatimg: /none/x: Not a directory\n"},
        {"rm /d", 1, "fatimg: /d: Operation not permitted\n"},
        {"rm /gone", 1, "fatimg: /gone: No such file or directory\n"},
        {"mv /gone /x", 1, "fatimg: /gone: No such file or directory\n"},
        {"mv /d/f /d", 1, "fatimg: /d/f: File exists\n"},
        {"put " + q(dir + "/nothere") + " /x", 1,
         "fatimg: " + dir + "/nothere: No such file or directory\n"},
        {"put " + q(dir + "/small") + " /nodir/x", 1, "fatimg: /nodir/x: Not a directory\n"},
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
    // A volume that runs out of room: the command fails, the volume stays sound.
    ASSERT_TRUE(mkfsImage(img, 300u << 10, "-F 12 -s 1 -f 1"));
    const std::string big = bigText(400000);
    ASSERT_TRUE(writeFile(dir + "/big", std::vector<u8>(big.begin(), big.end())));
    const ToolRun r = run("put " + q(dir + "/big") + " /big");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fatimg: /big: No space left on device\n");
    EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + q(img));
}

} // namespace
