// fatimg's tree commands (put -r, get, get -r, cp, rm -r, mkdir -p, and put, cp and mv into
// an existing directory) against the same steps done with mtools on a copy of the image:
// the trees, their bytes and fsck.fat. Also the refusals with their exact messages, a copy
// that fails part-way, the progress line, and two programs on one image at once.
#include <gtest/gtest.h>

#include "tests/cordvol/fatimage.h"
#include "tests/cordvol/scratch_test.h"
#include "tests/cordvol/mtoolsview.h"

#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

const std::string kTool = std::string(KRVN_HOST_BIN) + "/fatimg";

using ToolRun = Captured;

class FatimgTreeTest : public ScratchImageTest<> {
  protected:
    std::string q(const std::string& s) { return shQuote(s); }
    // fatimg IMAGE ARGS run in the scratch folder.
    ToolRun run(const std::string& image, const std::string& args) {
        return runCaptured("cd " + q(dir) + " && " + q(kTool) + " " + q(image) + " " + args, dir,
                           "/dev/null");
    }
    // A folder tree of `files` files in `folders` folders with long and non-ASCII names,
    // and one file of 300000 bytes; its path.
    std::string makeTree(const std::string& name, u32 folders, u32 files) {
        const std::string root = dir + "/" + name;
        const char* const stems[] = {"Song", "Überraschung", "ñandú largo", "曲", "a b c d e f g"};
        EXPECT_TRUE(sh("mkdir -p " + q(root)));
        for (u32 f = 0; f < folders; f++)
            EXPECT_TRUE(
                sh("mkdir -p " + q(root + "/" + stems[f % 5] + " folder " + std::to_string(f))));
        for (u32 i = 0; i < files; i++) {
            const u32 f = i % folders;
            const std::string path = root + "/" + stems[f % 5] + " folder " + std::to_string(f) +
                                     "/" + stems[i % 5] + " track number " + std::to_string(i) +
                                     ".mogg";
            const std::string text = "file " + std::to_string(i) + "\n";
            EXPECT_TRUE(writeFile(path, std::vector<u8>(text.begin(), text.end())));
        }
        std::vector<u8> big(300000);
        for (size_t k = 0; k < big.size(); k++)
            big[k] = (u8)(k * 7 + k / 251);
        EXPECT_TRUE(writeFile(root + "/big.bin", big));
        return root;
    }
    // The whole volume as mtools reads it, copied out into `into` (made here).
    void dump(const std::string& image, const std::string& into) {
        ASSERT_TRUE(sh("rm -rf " + q(into) + " && mkdir -p " + q(into)));
        // An empty root has nothing to copy, and mcopy then fails.
        const std::string listing = shOutput(MTOOLS_ENV "mdir -b -i " + q(image) + " ::/");
        if (!listing.empty()) {
            ASSERT_TRUE(mtool("mcopy -s -n -i " + q(image) + " '::*' " + q(into))) << listing;
        }
    }
    // The two volumes hold the same tree with the same bytes, and both pass fsck.
    void expectSameVolume(const std::string& ours, const std::string& theirs) {
        EXPECT_TRUE(fsckClean(ours)) << shOutput("fsck.fat -n " + q(ours));
        EXPECT_TRUE(fsckClean(theirs)) << shOutput("fsck.fat -n " + q(theirs));
        dump(ours, dir + "/dump-ours");
        dump(theirs, dir + "/dump-mtools");
        // Times differ (the copies were made at different moments): names and bytes count.
        EXPECT_EQ(shOutput("diff -r " + q(dir + "/dump-ours") + " " + q(dir + "/dump-mtools")), "");
        EXPECT_EQ(shOutput("cd " + q(dir + "/dump-ours") + " && find . | sort | wc -l"),
                  shOutput("cd " + q(dir + "/dump-mtools") + " && find . | sort | wc -l"));
    }
};

TEST_F(FatimgTreeTest, EachCommandDoesWhatTheSameMtoolsStepsDo) {
    const std::string tree = makeTree("tree", 12, 300);
    ASSERT_TRUE(writeFile(dir + "/one.txt", {'o', 'n', 'e'}));
    const std::string base = dir + "/base.img", theirs = dir + "/theirs.img";
    const std::string m = MTOOLS_ENV;
    const std::string i = " -i " + q(theirs) + " ";
    const struct {
        const char* name;
        std::string fatimg;   // the command's words after the image
        std::string mtools;   // the same steps with mtools on the copy
        std::string hostDiff; // for get: two host folders that must hold the same
    } cases[] = {
        {"put -r into the root", "put -r " + q(tree) + " /", m + "mcopy -s" + i + q(tree) + " ::/",
         ""},
        {"put -r into an existing directory", "put -r -v " + q(tree) + " /songs",
         m + "mcopy -s" + i + q(tree) + " ::/songs", ""},
        {"put -r to a new name", "put -r " + q(tree) + " sd:/fresh",
         m + "mcopy -s" + i + q(tree) + " ::/fresh", ""},
        {"put into an existing directory", "put " + q(dir + "/one.txt") + " ::songs",
         m + "mcopy" + i + q(dir + "/one.txt") + " ::/songs", ""},
        {"mkdir -p", "mkdir -p /songs/a/b/c",
         m + "mmd" + i + "::/songs/a ::/songs/a/b ::/songs/a/b/c", ""},
        {"mkdir -p of what exists", "mkdir -p /songs/sub", "true", ""},
        {"rm -r", "rm -r /songs", m + "mdeltree" + i + "::/songs", ""},
        {"rm -r of a file", "rm -r /first.txt", m + "mdel" + i + "::/first.txt", ""},
        {"cp into an existing directory", "cp /first.txt /songs",
         m + "mcopy -n" + i + "::/first.txt " + q(dir + "/x.txt") + " && " + m + "mcopy" + i +
             q(dir + "/x.txt") + " ::/songs/first.txt",
         ""},
        {"cp to a new name", "cp sd:/songs/sub/in.txt /copied.txt",
         m + "mcopy -n" + i + "::/songs/sub/in.txt " + q(dir + "/x.txt") + " && " + m + "mcopy" +
             i + q(dir + "/x.txt") + " ::/copied.txt",
         ""},
        {"cp -r", "cp -r -v /songs /again",
         "rm -rf " + q(dir + "/x") + " && mkdir " + q(dir + "/x") + " && " + m + "mcopy -s -n" + i +
             "::/songs " + q(dir + "/x") + " && " + m + "mcopy -s" + i + q(dir + "/x/songs") +
             " ::/again",
         ""},
        {"mv into an existing directory", "mv /first.txt /songs",
         m + "mmove" + i + "::/first.txt ::/songs", ""},
        {"mv of a directory into one", "mv /songs/sub /", m + "mmove" + i + "::/songs/sub ::/", ""},
        {"get -r", "get -r /songs got", "",
         "rm -rf want && mkdir want && " + m + "mcopy -s -n" + i +
             "::/songs want && diff -r got/songs want/songs"},
        {"get into an existing folder", "get /songs/sub/in.txt got", "",
         "mkdir -p want && " + m + "mcopy -n" + i +
             "::/songs/sub/in.txt want/in.txt && cmp got/in.txt want/in.txt"},
        {"get to a name", "get ::/first.txt got/named.txt", "",
         m + "mcopy -n" + i + "::/first.txt want.txt && cmp got/named.txt want.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each step starts from one volume mtools filled.
        ASSERT_TRUE(mkfsImage(base, 64u << 20, "-F 32 -s 1 -f 1"));
        const std::string b = " -i " + q(base) + " ";
        ASSERT_TRUE(mtool("mmd" + b + "::/songs ::/songs/sub"));
        ASSERT_TRUE(mtool("mcopy" + b + q(dir + "/one.txt") + " ::/first.txt"));
        ASSERT_TRUE(mtool("mcopy" + b + q(dir + "/one.txt") + " ::/songs/sub/in.txt"));
        ASSERT_TRUE(sh("cp " + q(base) + " " + q(theirs)));
        ASSERT_TRUE(sh("cd " + q(dir) + " && rm -rf got want want.txt && mkdir got"));
        const ToolRun r = run(base, c.fatimg);
        ASSERT_EQ(r.status, 0) << c.fatimg << ": " << r.err;
        EXPECT_EQ(r.err, "");
        // Lines on standard output only with -v.
        if (c.fatimg.find(" -v ") == std::string::npos)
            EXPECT_EQ(r.out, "");
        else
            EXPECT_NE(r.out.find(" -> "), std::string::npos) << r.out;
        if (c.hostDiff.empty()) {
            ASSERT_TRUE(sh(c.mtools)) << c.mtools;
            expectSameVolume(base, theirs);
        } else {
            EXPECT_TRUE(sh("cd " + q(dir) + " && " + c.hostDiff)) << c.hostDiff;
        }
    }
    // The tree went in whole: every file, each once.
    ASSERT_TRUE(mkfsImage(base, 64u << 20, "-F 32 -s 1 -f 1"));
    const ToolRun r = run(base, "put -r -v " + q(tree) + " /");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(splitLines(r.out).size(), 301u);
}

TEST_F(FatimgTreeTest, RefusalsSayWhyAndChangeNothing) {
    ASSERT_TRUE(mkfsImage(img, 6u << 20, "-F 16 -s 1 -f 1"));
    ASSERT_TRUE(writeFile(dir + "/small", {'x'}));
    ASSERT_TRUE(sh("mkdir -p " + q(dir + "/folder")));
    const std::string i = " -i " + q(img) + " ";
    ASSERT_TRUE(mtool("mmd" + i + "::/d ::/d/sub"));
    ASSERT_TRUE(mtool("mcopy" + i + q(dir + "/small") + " ::/d/f"));
    ASSERT_TRUE(mtool("mcopy" + i + q(dir + "/small") + " ::/d/sub/f"));
    ASSERT_TRUE(mtool("mcopy" + i + q(dir + "/small") + " ::/ro.txt"));
    ASSERT_TRUE(mtool("mattrib +r" + i + "::/ro.txt"));
    const std::string before = shOutput("sha256sum < " + q(img));
    const auto usage = [](const std::string& command, const std::string& line) {
        return "fatimg: " + command + "\nusage: fatimg [OPTIONS] IMAGE " + line +
               "\nsee fatimg --help\n";
    };
    const struct {
        std::string args;
        int status;
        std::string err;
    } cases[] = {
        {"ls -a", 2, usage("ls: unknown option '-a'", "ls [-l] [-R] [PATH]")},
        {"ls / /rb3", 2, usage("ls: extra argument '/rb3'", "ls [-l] [-R] [PATH]")},
        {"mkdir", 2, usage("mkdir: missing PATH", "mkdir [-p] PATH")},
        {"mkdir -p", 2, usage("mkdir: missing PATH", "mkdir [-p] PATH")},
        {"rm -r", 2, usage("rm: missing PATH", "rm [-r] [-v] PATH")},
        {"rm A B", 2, usage("rm: extra argument 'B'", "rm [-r] [-v] PATH")},
        {"put -x a b", 2, usage("put: unknown option '-x'", "put [-r] [-v] SRC PATH")},
        {"put /only", 2, usage("put: missing PATH", "put [-r] [-v] SRC PATH")},
        {"get", 2, usage("get: missing PATH", "get [-r] [-v] PATH [LOCAL|-]")},
        {"cat /a /b", 2, usage("cat: extra argument '/b'", "cat PATH")},
        {"attr /d/f +x", 2,
         usage("attr: unknown attribute change '+x'", "attr PATH [+r|-r|+h|-h|+s|-s|+a|-a]...")},
        {"df extra", 2, usage("df: extra argument 'extra'", "df")},
        {"frob", 2, usage("unknown command 'frob'", "COMMAND [ARGS]")},
        {"mv /d /d/sub", 1, "fatimg: /d/sub/d: cannot move a directory into its own subtree\n"},
        {"mv /d /d/new", 1, "fatimg: /d/new: cannot move a directory into its own subtree\n"},
        {"mv ::/D ::/d/sub/deeper", 1,
         "fatimg: /d/sub/deeper: cannot move a directory into its own subtree\n"},
        {"cp -r /d /d/sub", 1, "fatimg: /d/sub/d: cannot copy a directory into its own subtree\n"},
        {"cp -r / /x", 1, "fatimg: /x: cannot copy a directory into its own subtree\n"},
        {"cp /d /x", 1, "fatimg: /d: Is a directory (cp -r copies a directory tree)\n"},
        {"cp /d/f /d", 1, "fatimg: /d/f: is the source itself\n"},
        {"mv /d/f /d", 1, "fatimg: /d/f: is the source itself\n"},
        {"mv /d/f /d/sub", 1, "fatimg: /d/sub/f: File exists\n"},
        {"get /d", 1, "fatimg: /d: Is a directory (get -r copies a directory tree)\n"},
        {"put " + q(dir + "/folder") + " /x", 1,
         "fatimg: " + dir + "/folder: Is a directory (put -r copies a folder tree)\n"},
        {"put - /d", 1, "fatimg: /d: Is a directory\n"},
        {"rm -r /", 1, "fatimg: /: the root directory cannot be removed\n"},
        {"rm -r /gone", 1, "fatimg: /gone: No such file or directory\n"},
        {"mkdir -p /d/f/x", 1, "fatimg: /d/f: Not a directory\n"},
        {"mkdir -p /d/f", 1, "fatimg: /d/f: File exists\n"},
        // A read-only file refuses a new content; the volume is not read-only.
        {"put " + q(dir + "/small") + " /ro.txt", 1, "fatimg: /ro.txt: Permission denied\n"},
        {"cp /d/f /ro.txt", 1, "fatimg: /ro.txt: Permission denied\n"},
        {"put -r " + q(dir + "/small") + " ::ro.txt", 1, "fatimg: /ro.txt: Permission denied\n"},
    };
    for (const auto& c : cases) {
        const ToolRun r = run(img, c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_EQ(r.err, c.err) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
        EXPECT_EQ(shOutput("sha256sum < " + q(img)), before) << c.args;
    }
    // mtools' drive form names the same entries.
    const ToolRun r = run(img, "ls ::/d");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "sub\nf\n");
    EXPECT_EQ(run(img, "cat ::d/f").out, "x");
}

TEST_F(FatimgTreeTest, AHostNameThatFatRefusesStopsTheTreeUnderItsWholePath) {
    // put -r makes each item by its name within its folder; a name with ':' must not
    // lose the part before it as a device prefix (a file "b" made in its place).
    ASSERT_TRUE(sh("mkdir -p " + q(dir + "/t/in")));
    ASSERT_TRUE(writeFile(dir + "/t/a:b", {'x'}));
    ASSERT_TRUE(writeFile(dir + "/t/in/ok", {'y'}));
    ASSERT_TRUE(mkfsImage(img, 2u << 20, "-F 12 -s 1 -f 1"));
    const ToolRun r = run(img, "put -r " + q(dir + "/t") + " /");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fatimg: /t/a:b: invalid character ':'\n"
                     "fatimg: put: 0 of 2 files copied (0 bytes) before the failure\n");
    EXPECT_EQ(run(img, "ls -R /").out, "/:\nt\n\n/t:\n");
    EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + q(img));
}

TEST_F(FatimgTreeTest, ACopyThatFailsPartWaySaysWhatWasCopied) {
    // 40 files of 20000 bytes onto a volume with room for about half of them.
    ASSERT_TRUE(sh("mkdir -p " + q(dir + "/many")));
    for (u32 k = 0; k < 40; k++) {
        std::vector<u8> bytes(20000, (u8)('a' + k % 26));
        ASSERT_TRUE(writeFile(dir + "/many/file " + std::to_string(100 + k) + ".bin", bytes));
    }
    ASSERT_TRUE(mkfsImage(img, 600u << 10, "-F 12 -s 1 -f 1"));
    const ToolRun r = run(img, "put -r -v " + q(dir + "/many") + " /");
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> copied = splitLines(r.out);
    ASSERT_GT(copied.size(), 5u);
    ASSERT_LT(copied.size(), 40u);
    const std::string failed = "/many/file " + std::to_string(100 + copied.size()) + ".bin";
    EXPECT_EQ(r.err, "fatimg: " + failed +
                         ": No space left on device; the partial copy was removed\n"
                         "fatimg: put: " +
                         std::to_string(copied.size()) + " of 40 files copied (" +
                         std::to_string(copied.size() * 20000) + " bytes) before the failure\n");
    EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + q(img));
    // Every file reported is there whole, and nothing else.
    bool listed = false;
    EXPECT_EQ(mtoolsList(img, "/many", &listed).size(), copied.size());
    for (size_t k = 0; k < copied.size(); k++) {
        const std::string name = "/many/file " + std::to_string(100 + k) + ".bin";
        EXPECT_EQ(copied[k], dir + "/many/file " + std::to_string(100 + k) + ".bin -> " + name);
        std::vector<u8> bytes;
        ASSERT_TRUE(mtoolsRead(img, name, &bytes)) << name;
        EXPECT_EQ(bytes, std::vector<u8>(20000, (u8)('a' + k % 26))) << name;
    }
}

TEST_F(FatimgTreeTest, AProgressLineOnlyOnATerminal) {
    ASSERT_TRUE(mkfsImage(img, 34u << 20, "-F 32 -s 1 -f 1"));
    std::vector<u8> big(12u << 20, 0x5A);
    ASSERT_TRUE(writeFile(dir + "/big.bin", big));
    // script(1) gives the command a terminal and copies what it shows.
    const std::string shown = shOutput(
        "script -qec " + q(q(kTool) + " " + q(img) + " put " + q(dir + "/big.bin") + " /big.bin") +
        " /dev/null");
    EXPECT_NE(shown.find("12.0 MiB of 12.0 MiB, "), std::string::npos) << shown;
    EXPECT_NE(shown.find(" left"), std::string::npos) << shown;
    // get shows it too; small copies, and copies whose standard error is no terminal, none.
    const std::string out =
        shOutput("script -qec " + q(q(kTool) + " " + q(img) + " get /big.bin " + q(dir + "/b2")) +
                 " /dev/null");
    EXPECT_NE(out.find("12.0 MiB of 12.0 MiB"), std::string::npos) << out;
    const ToolRun r = run(img, "get /big.bin " + q(dir + "/back.bin"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(sh("cmp " + q(dir + "/big.bin") + " " + q(dir + "/back.bin")));
    ASSERT_TRUE(writeFile(dir + "/little", std::vector<u8>(100000, 1)));
    const std::string none = shOutput(
        "script -qec " + q(q(kTool) + " " + q(img) + " put " + q(dir + "/little") + " /little") +
        " /dev/null");
    EXPECT_EQ(none, "");
}

TEST_F(FatimgTreeTest, WritersOnOneImageTakeTurns) {
    ASSERT_TRUE(mkfsImage(img, 34u << 20, "-F 32 -s 1 -f 1"));
    // Eight puts of 2 MiB each at once: each waits for the one before, all succeed.
    for (u32 k = 0; k < 8; k++)
        ASSERT_TRUE(writeFile(dir + "/in" + std::to_string(k), std::vector<u8>(2u << 20, (u8)k)));
    std::string race;
    for (u32 k = 0; k < 8; k++) {
        const std::string n = std::to_string(k);
        race += "(" + q(kTool) + " " + q(img) + " put " + q(dir + "/in" + n) + " /file" + n +
                "; echo $? >" + q(dir + "/status" + n) + ") 2>" + q(dir + "/err" + n) + " & ";
    }
    ASSERT_TRUE(sh(race + "wait"));
    for (u32 k = 0; k < 8; k++) {
        const std::string n = std::to_string(k);
        EXPECT_EQ(shOutput("cat " + q(dir + "/status" + n)), "0\n") << n;
        EXPECT_EQ(shOutput("cat " + q(dir + "/err" + n)), "") << n;
        std::vector<u8> bytes;
        ASSERT_TRUE(mtoolsRead(img, "/file" + n, &bytes)) << n;
        EXPECT_EQ(bytes, std::vector<u8>(2u << 20, (u8)k)) << n;
    }
    EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + q(img));

    // Another program holds the image: a writer waits its bound and gives up, and so does
    // a reader while the holder writes; a reader shares a reading holder's lock.
    const std::string before = shOutput("sha256sum < " + q(img));
    const std::string busy = "fatimg: " + img + ": the image is in use by another program\n";
    const struct {
        const char* holder;
        std::string args;
        int status;
        std::string err;
    } cases[] = {
        {"-x", "put " + q(dir + "/in0") + " /late", 1, busy},
        {"-x", "ls /", 1, busy},
        {"-s", "mkdir /late", 1, busy},
        {"-s", "cat /file1 >/dev/null", 0, ""},
    };
    // The holder keeps the lock until the command has ended (a file it waits for), not for
    // a fixed time that every case would sleep out.
    for (const auto& c : cases) {
        const std::string o = dir + "/held.txt", done = q(dir + "/done");
        const int rc = system(("rm -f " + done + "; flock " + std::string(c.holder) + " " + q(img) +
                               " sh -c " + q("while [ ! -e " + done + " ]; do sleep 0.05; done") +
                               " & sleep 0.5; " + q(kTool) + " --wait 1 " + q(img) + " " + c.args +
                               " 2>" + q(o) + "; s=$?; touch " + done + "; wait; exit $s")
                                  .c_str());
        EXPECT_EQ(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, c.status) << c.args;
        EXPECT_EQ(shOutput("cat " + q(o)), c.err) << c.args;
    }
    EXPECT_EQ(shOutput("sha256sum < " + q(img)), before);
}

} // namespace
