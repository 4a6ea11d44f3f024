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

// Changes volumes through the fatimg program and then judges the result with mtools and fsck.fat,
// so a mistake shared by the tool's reading and writing sides can still show. Each test formats
// the fixture's image, then issues commands through ok when they must succeed silently, or through
// run when the outcome itself is examined. Commands within a test build on each other on the one
// image, so their order matters. fsck.fat is asked after the changes because damage could hide
// behind correct listings.
const std::string kTool = std::string(KRVN_HOST_BIN) + "/fatimg";

struct ToolRun {
    int status; // exit status, or -1 when killed by a signal
    std::string out, err;
};

class FatimgWriteTest : public ScratchImageTest<> {
  protected:
    std::string q(const std::string& s) { return shQuote(s); }
    // The image is put in front of the command, so args starts with the command name, already
    // quoted for the shell where needed. Standard input defaults to /dev/null, so a command that
    // reads it sees an immediate end instead of waiting on the terminal.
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
    // Exit status 0 is not enough: anything on stderr fails as well. The EXPECT checks do not stop
    // the test, so later steps still run after a failure here.
    void ok(const std::string& args, const std::string& stdinFile = "/dev/null") {
        const ToolRun r = run(args, stdinFile);
        EXPECT_EQ(r.status, 0) << args << ": " << r.err;
        EXPECT_EQ(r.err, "") << args;
    }
    std::string read(const std::string& path) {
        std::vector<u8> bytes;
        // A failed read comes back as a text that no test stores, so the comparison fails and
        // shows why.
        if (!mtoolsRead(img, path, &bytes))
            return "<missing>";
        return std::string(bytes.begin(), bytes.end());
    }
};

std::string bigText(u32 size) {
    std::string s(size, 0);
    // The i / 509 term shifts the pattern so that swapped or repeated clusters show: offset 0
    // holds 0, offset 512 holds 6656 + 1, which is 1 as a byte.
    for (u32 i = 0; i < size; i++)
        s[i] = (char)(i * 13 + i / 509);
    return s;
}

TEST_F(FatimgWriteTest, CommandsChangeTheVolumeAsMtoolsSeesIt) {
    // Image and cluster sizes are matched to the FAT type: 2 MiB in 1024-byte clusters is at most
    // 2048, well inside FAT12, while 34 MiB in 512-byte clusters stays above the 65525 that FAT32
    // needs.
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
        // If the clusters of the longer content stayed allocated without an owner, the fsck.fat
        // run below would report them.
        ok("put " + q(dir + "/small") + " /short.txt");
        // The two moves cross directories in opposite directions, one out of the root and one back
        // into it, so each must add an entry in one directory and remove it from another.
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
        // rm refuses a directory that still has entries, so the two files go before it.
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
    // Switches apply on top of the present value 0x20: adding read-only 0x01 and hidden 0x02 and
    // clearing archive 0x20 leaves 0x03. The later call drops both and adds system, 0x04.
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
    // The expected df text is worked out from fsck.fat's figures alone. The byte count is widened
    // to 64 bits before multiplying, as free space can pass 4 GiB on larger volumes.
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
    // The rows run in order on one volume holding only /d and /d/f, and must change nothing, or
    // later rows would meet a different tree. Status 1 goes with the exact stderr; status 2 has an
    // empty err because only the usage text is looked for. The name of 256 letters is one over the
    // limit, and the bad byte after caf is at 3, counted from 0.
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
        {"mv /d/f /d/a:b:c", 1, "fatimg: /d/a:b:c: Invalid argument\n"},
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
    // After a table of failed commands the volume must still be sound and /d/f still hold its one
    // byte.
    EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + q(img));
    EXPECT_EQ(read("/d/f"), "x");
    // A volume that runs out of room: the command fails, the volume stays sound.
    ASSERT_TRUE(mkfsImage(img, 300u << 10, "-F 12 -s 1 -f 1"));
    const std::string big = bigText(400000);
    ASSERT_TRUE(writeFile(dir + "/big", std::vector<u8>(big.begin(), big.end())));
    // The 400000 bytes cannot fit in an image of 307200, so put must run out of room. Comparing
    // the whole df text from before with the one afterwards shows that the free cluster count is
    // back where it was.
    const std::string dfBefore = run("df").out;
    const ToolRun r = run("put " + q(dir + "/big") + " /big");
    EXPECT_EQ(r.status, 1);
    // The partial copy is gone, and its space with it.
    EXPECT_EQ(r.err, "fatimg: /big: No space left on device; the partial copy was removed\n");
    EXPECT_EQ(run("ls").out, "");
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
    // Size 2 belongs to the second put, and the stored name has lost its leading space; the
    // listing further down shows one file, not two.
    EXPECT_EQ(r.out.rfind("name: lead\nsize: 2\n", 0), 0u) << r.out;
    // A trailing dot: one file, found by both spellings.
    ok("put " + q(dir + "/small") + " dot.");
    ok("put " + q(dir + "/other") + " dot");
    EXPECT_EQ(run("cat dot.").out, "yy");
    EXPECT_EQ(run("ls").out, "lead\ndot\n");
    // Characters beyond the basic plane.
    const std::string emoji = "emoji\xF0\x9F\x98\x80.txt";
    ok("put " + q(dir + "/small") + " " + q(emoji));
    // This name and the next differ in a single byte, 0x81 against 0x80, in their second
    // character. If they were taken for one name, the next put would replace this file and the
    // listing would be one line short.
    ok("put " + q(dir + "/other") + " " + q("\xF0\x9F\x98\x80\xF0\x9F\x98\x81.txt"));
    ok("put " + q(dir + "/small") + " " + q("\xF0\x9F\x98\x80\xF0\x9F\x98\x80.txt"));
    EXPECT_EQ(run("ls").out, "lead\ndot\n" + emoji +
                                 "\n\xF0\x9F\x98\x80\xF0\x9F\x98\x81.txt\n"
                                 "\xF0\x9F\x98\x80\xF0\x9F\x98\x80.txt\n");
    EXPECT_EQ(run("cat " + q(emoji)).out, "x");
    // A case-only rename renames.
    ok("put " + q(dir + "/small") + " lower.txt");
    // Ignoring case, the new name already belongs to the source itself, so mv must not refuse it
    // as existing or as a move onto itself.
    ok("mv lower.txt LOWER.TXT");
    // The line feeds on both sides match only a whole name, which works because other entries are
    // listed first.
    EXPECT_NE(run("ls").out.find("\nLOWER.TXT\n"), std::string::npos);
    EXPECT_EQ(run("stat LOWER.TXT").out.find("name: LOWER.TXT\n"), 0u);
    EXPECT_EQ(read("/LOWER.TXT"), "x");
    EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + q(img));
}

} // namespace
