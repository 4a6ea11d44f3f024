// The Dolphin target end to end: bare-metal programs of the console build boot in the
// Dolphin emulator through dolphin-run; Dolphin's own SD device over a raw card image
// judges our driver, file system and mount code, and console-sim inside Dolphin must
// print what it prints in the console double under qemu. Every run has a user folder
// of its own, so the tests run side by side.
#include "harness/sha256.h"
#include "tests/cordvol/fatimage.h"
#include "tests/tamberl/sd_card.h" // kCardFiles, cardBytes

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

const char DOLPHIN[] = "/usr/games/dolphin-emu-nogui";
const std::string BIN = KRVN_HOST_BIN;

#define SKIP_WITHOUT_DOLPHIN()                                                                     \
    if (access(DOLPHIN, X_OK) != 0)                                                                \
    GTEST_SKIP() << "dolphin-emu-nogui is not installed: the Dolphin test is skipped"

struct Outcome {
    std::string out;
    std::string err;
    int status;
};

std::string wholeText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<u8> wholeFile(const std::string& path) {
    std::string text = wholeText(path);
    return std::vector<u8>(text.begin(), text.end());
}

Outcome run(const std::string& command, const std::string& dir) {
    std::string out = dir + "/run.out", err = dir + "/run.err";
    int raw = system((command + " >" + shQuote(out) + " 2>" + shQuote(err)).c_str());
    Outcome r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = wholeText(out);
    r.err = wholeText(err);
    return r;
}

std::string hexSha256(const std::vector<u8>& bytes) {
    char hex[SHA256_HEX_SIZE];
    sha256_hex(bytes.data(), (u32)bytes.size(), hex);
    return hex;
}

// A file the card holds afterwards: its bytes are the pattern of (size, seed).
struct Expected {
    u32 size;
    u32 seed;
};

struct DolphinCardCase {
    const char* name;
    const char* mkfs; // mkfs.fat options
    u64 mib;          // image size
    bool highCapacity;
    u32 partitionStart; // first sector of the one FAT partition of an MBR; 0: no table
};

// mtools' name of the volume: the image, at the partition's byte offset when there is one.
std::string volumeOf(const std::string& image, const DolphinCardCase& c) {
    return shQuote(image + (c.partitionStart ? "@@" + std::to_string(c.partitionStart * 512ull)
                                             : std::string()));
}

// mkfs.fat on a sparse image (inside one partition when the case has a table), then
// every file of kCardFiles copied on by mcopy, folders by mmd.
bool makeCard(const std::string& image, const std::string& dir, const DolphinCardCase& c) {
    if (!sh("truncate -s " + std::to_string(c.mib) + "M " + shQuote(image)))
        return false;
    std::string offset;
    if (c.partitionStart) {
        std::string script = "label: dos\nstart=" + std::to_string(c.partitionStart) +
                             (c.highCapacity ? ", type=c\n" : ", type=e\n");
        if (!writeFile(dir + "/table", std::vector<u8>(script.begin(), script.end())) ||
            !sh("sfdisk -q " + shQuote(image) + " < " + shQuote(dir + "/table")))
            return false;
        offset = " --offset " + std::to_string(c.partitionStart);
    }
    if (!sh("mkfs.fat --invariant " + std::string(c.mkfs) + offset + " -n KRVNCARD " +
            shQuote(image)))
        return false;
    const std::string on = " -i " + volumeOf(image, c) + " ";
    for (u32 i = 0; i < kCardFileCount; i++) {
        const std::string path = kCardFiles[i].path;
        for (size_t slash = path.find('/', 1); slash != std::string::npos;
             slash = path.find('/', slash + 1))
            sh(MTOOLS_ENV "mmd -D s" + on + shQuote("::" + path.substr(0, slash))); // may exist
        const std::string host = dir + "/file" + std::to_string(i);
        if (!writeFile(host, cardBytes(kCardFiles[i].size, i + 1)) ||
            !sh(MTOOLS_ENV "mcopy" + on + shQuote(host) + " " + shQuote("::" + path)))
            return false;
    }
    return true;
}

class DolphinCard : public ::testing::TestWithParam<DolphinCardCase> {};

// mcopy's tree (nested folders, long names, sizes 0 to 5 MiB), a file mcopy left in
// two pieces, then creation, writing across clusters, truncation, a rename across
// folders, a folder made and one removed, everything written back and unmounted.
TEST_P(DolphinCard, TheShippedModulesReadAndWriteDolphinsCard) {
    SKIP_WITHOUT_DOLPHIN();
    const DolphinCardCase& c = GetParam();
    std::string dir = makeScratchDir();
    ASSERT_FALSE(dir.empty());
    std::string image = dir + "/card.img";
    ASSERT_TRUE(makeCard(image, dir, c));
    std::map<std::string, Expected> tree;
    for (u32 i = 0; i < kCardFileCount; i++)
        tree[kCardFiles[i].path] = {kCardFiles[i].size, i + 1};
    // First fit: the third file fills the hole the first one left and goes on after the
    // second, in two pieces.
    ASSERT_TRUE(writeFile(dir + "/hole", cardBytes(20000, 50)));
    ASSERT_TRUE(writeFile(dir + "/keep", cardBytes(3000, 51)));
    ASSERT_TRUE(writeFile(dir + "/frag", cardBytes(300000, 52)));
    const std::string m = MTOOLS_ENV "m";
    const std::string on = " -i " + volumeOf(image, c) + " ";
    ASSERT_TRUE(sh(m + "copy" + on + shQuote(dir + "/hole") + " ::/HOLE.BIN"));
    ASSERT_TRUE(sh(m + "copy" + on + shQuote(dir + "/keep") + " ::/KEEP.BIN"));
    ASSERT_TRUE(sh(m + "del" + on + "::/HOLE.BIN"));
    ASSERT_TRUE(sh(m + "copy" + on + shQuote(dir + "/frag") + " '::/songs/fragmented file.bin'"));
    tree["/KEEP.BIN"] = {3000, 51};
    tree["/songs/fragmented file.bin"] = {300000, 52};
    // The partition table, the boot sector and FAT32's backup of it must stay as sfdisk
    // and mkfs.fat wrote them; the FS info sector between them changes with every
    // allocation.
    auto bootSectors = [&] {
        std::vector<u8> b = readBytes(image, 0, 512);
        u64 volume = c.partitionStart * 512ull;
        for (u64 at : {volume, c.highCapacity ? volume + 6 * 512 : volume}) {
            std::vector<u8> sector = readBytes(image, at, 512);
            b.insert(b.end(), sector.begin(), sector.end());
        }
        return b;
    };
    std::vector<u8> firstSectors = bootSectors();
    // A sector away from every file system structure, for the addressing check.
    std::vector<u8> sector1000 = readBytes(image, 1000 * 512, 512);

    // The same steps on our SD card model under qemu, on a copy of the card.
    std::string modelImage = dir + "/model.img";
    ASSERT_TRUE(sh("cp --sparse=always " + shQuote(image) + " " + shQuote(modelImage)));
    std::string steps =
        "device sector 1000 mount list / mkdir /made "
        "write '/made/written across clusters.bin' 200000 61 "
        "write /made/SMALL.TXT 1 62 "
        "truncate /BIG.BIN 100000 truncate /SECTOR.BIN 0 "
        "rename '/songs/odd size.dat' '/made/renamed from songs.dat' "
        "mkdir /removed mkdir '/songs/rb3/a folder of its own' remove /removed remove /ONE.BIN "
        "unmount";
    Outcome r = run(BIN + "/dolphin-run --timeout 120 --sd " + shQuote(image) + " --sd-log " +
                        shQuote(dir + "/sd.log") + " " + BIN + "/dolphin-card modules " + steps,
                    dir);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    Outcome model =
        run("qemu-ppc " KRVN_CONSOLE_BIN "/dolphin-card-model " + shQuote(modelImage) + " " + steps,
            dir);
    ASSERT_EQ(model.status, 0) << model.out << model.err;

    // The reads: every file of the tree with its bytes, listed through FAT_diropen.
    std::vector<std::string> lines = splitLines(r.out);
    std::map<std::string, std::string> listed;
    for (const std::string& line : lines)
        if (line.rfind("file ", 0) == 0) {
            size_t hash = line.rfind(' '), size = line.rfind(' ', hash - 1);
            listed[line.substr(5, size - 5)] = line.substr(size + 1);
        }
    ASSERT_EQ(listed.size(), tree.size()) << r.out;
    for (const auto& [path, e] : tree) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(listed.count(path));
        EXPECT_EQ(listed[path],
                  std::to_string(e.size) + " " + hexSha256(cardBytes(e.size, e.seed)));
    }
    // What ran is what ships: the module files in the program are build/modules' bytes.
    for (const char* name : {"mirrok", "cordvol", "tamberl", "Korvane"}) {
        std::string path = std::string(KRVN_MODULE_DIR) + "/" + name + ".mod";
        std::vector<u8> bytes = wholeFile(path);
        ASSERT_FALSE(bytes.empty()) << path;
        EXPECT_NE(r.out.find("module " + path + " " + std::to_string(bytes.size()) + " " +
                             hexSha256(bytes) + "\n"),
                  std::string::npos)
            << path;
    }
    // mirrok's identification and addressing: ready, and sector 1000 read as the byte
    // address 0x7D000 on the standard card, as block 1000 on the high-capacity one.
    EXPECT_NE(r.out.find("device ready inserted\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("sector 1000 " + hexSha256(sector1000) + "\n"), std::string::npos);
    std::string sdLog = wholeText(dir + "/sd.log");
    const char* address =
        c.highCapacity ? "from 0x000003e8 bsize 512" : "from 0x0007d000 bsize 512";
    EXPECT_NE(sdLog.find(std::string("DMA Read 1 Block(s) ") + address), std::string::npos)
        << sdLog.substr(0, 4000);
    // On the standard card the commands without data go in the plain form, which Dolphin
    // logs with the command number in hexadecimal: select, block length 512, then the
    // application command and the bus width (ACMD6) come first.
    if (!c.highCapacity) {
        std::vector<std::string> commands;
        for (const std::string& line : splitLines(sdLog)) {
            size_t at = line.find("IOCTL_SENDCMD ");
            if (at != std::string::npos)
                commands.push_back(line.substr(at + 14, line.find(' ', at + 14) - at - 14));
        }
        ASSERT_GE(commands.size(), 4u) << sdLog.substr(0, 4000);
        EXPECT_EQ(std::vector<std::string>(commands.begin(), commands.begin() + 4),
                  (std::vector<std::string>{"7", "10", "37", "6"}));
    }
    // Dolphin and our model agree: the same lines for the same steps, and the same
    // traffic, counted by Dolphin's log and by the model.
    std::vector<std::string> inDolphin, inModel = splitLines(model.out);
    for (const std::string& line : lines)
        if (line.rfind("module ", 0) != 0)
            inDolphin.push_back(line);
    ASSERT_GE(inModel.size(), 2u);
    EXPECT_EQ(inModel.back(), "refused 0") << model.out; // the strict model took every request
    inModel.pop_back();
    std::string traffic = inModel.back();
    inModel.pop_back();
    EXPECT_EQ(inDolphin, inModel);
    u64 read = 0, written = 0, transfers = 0, plain = 0;
    for (const std::string& line : splitLines(sdLog)) {
        unsigned long blocks;
        size_t at;
        if ((at = line.find("DMA Read ")) != std::string::npos &&
            sscanf(line.c_str() + at, "DMA Read %lu Block", &blocks) == 1) {
            read += blocks;
            transfers++;
        } else if ((at = line.find("DMA Write ")) != std::string::npos &&
                   sscanf(line.c_str() + at, "DMA Write %lu Block", &blocks) == 1) {
            written += blocks;
            transfers++;
        } else if (line.find("IOCTL_SENDCMD ") != std::string::npos) {
            plain++;
        }
    }
    EXPECT_EQ(traffic, "traffic " + std::to_string(read) + " blocks read, " +
                           std::to_string(written) + " written, " + std::to_string(transfers) +
                           " transfers, " + std::to_string(plain) + " plain commands");
    // Only commands Dolphin implements: it names every other one.
    EXPECT_EQ(sdLog.find("Unknown"), std::string::npos) << sdLog.substr(0, 4000);
    EXPECT_NE(sdLog.find("DMA Write"), std::string::npos);

    // After Dolphin: a clean volume holding exactly the expected tree.
    tree.erase("/ONE.BIN");
    tree["/BIG.BIN"] = {100000, 0};
    tree["/SECTOR.BIN"] = {0, 0};
    tree["/made/renamed from songs.dat"] = tree["/songs/odd size.dat"];
    tree.erase("/songs/odd size.dat");
    tree["/made/written across clusters.bin"] = {200000, 61};
    tree["/made/SMALL.TXT"] = {1, 62};
    if (c.partitionStart) {
        // fsck.fat judges a volume file: the partition, copied out.
        std::string volume = dir + "/volume.img";
        ASSERT_TRUE(sh("dd if=" + shQuote(image) + " of=" + shQuote(volume) +
                       " bs=512 conv=sparse status=none skip=" + std::to_string(c.partitionStart)));
        EXPECT_TRUE(fsckClean(volume));
        unlink(volume.c_str());
    } else {
        EXPECT_TRUE(fsckClean(image));
    }
    std::vector<std::string> entries = splitLines(shOutput(m + "dir -/ -b" + on + "::/"));
    std::vector<std::string> files, folders;
    for (const std::string& e : entries)
        (e.back() == '/' ? folders : files).push_back(e.substr(2));
    std::sort(files.begin(), files.end());
    std::sort(folders.begin(), folders.end());
    std::vector<std::string> want;
    for (const auto& [path, e] : tree)
        want.push_back(path);
    EXPECT_EQ(files, want);
    EXPECT_EQ(folders, (std::vector<std::string>{"/made/", "/songs/", "/songs/rb3/",
                                                 "/songs/rb3/a folder of its own/"}));
    std::vector<u8> big = cardBytes(5 * 1048576, 0);
    for (u32 i = 0; i < kCardFileCount; i++)
        if (std::string(kCardFiles[i].path) == "/BIG.BIN")
            big = cardBytes(kCardFiles[i].size, i + 1);
    for (const auto& [path, e] : tree) {
        SCOPED_TRACE(path);
        std::string copy = dir + "/back";
        ASSERT_TRUE(sh(m + "copy -n" + on + shQuote("::" + path) + " " + shQuote(copy)));
        std::vector<u8> bytes = wholeFile(copy);
        if (path == "/BIG.BIN") {
            EXPECT_TRUE(bytes == std::vector<u8>(big.begin(), big.begin() + 100000));
        } else {
            EXPECT_TRUE(bytes == cardBytes(e.size, e.seed)) << bytes.size();
        }
        unlink(copy.c_str());
    }
    EXPECT_TRUE(bootSectors() == firstSectors);
    removeTree(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Cards, DolphinCard,
    ::testing::Values(DolphinCardCase{"Fat16Standard128MiB", "-F 16", 128, false, 0},
                      DolphinCardCase{"Fat32HighCapacity2560MiB", "-F 32", 2560, true, 0},
                      DolphinCardCase{"Fat16PartitionedStandard256MiB", "-F 16", 256, false, 2048}),
    [](const ::testing::TestParamInfo<DolphinCardCase>& info) { return info.param.name; });

// console-sim inside Dolphin prints what console-sim prints under qemu, line for line,
// but for the line that names the target.
struct SimCase {
    const char* name;
    bool card;
    const char* options;
};

class DolphinConsoleSim : public ::testing::TestWithParam<SimCase> {};

TEST_P(DolphinConsoleSim, PrintsTheLinesOfTheConsoleDouble) {
    SKIP_WITHOUT_DOLPHIN();
    const SimCase& c = GetParam();
    std::string dir = makeScratchDir();
    ASSERT_FALSE(dir.empty());
    std::string options = c.options;
    for (size_t at; (at = options.find("SRC/")) != std::string::npos;)
        options.replace(at, 4, std::string(KRVN_SOURCE_DIR) + "/");
    std::string qemuCard = dir + "/qemu.img", dolphinCard = dir + "/dolphin.img";
    if (c.card) {
        // The example card, and a raw file beside the example's that only the card has.
        ASSERT_TRUE(sh("truncate -s 64M " + shQuote(qemuCard)));
        ASSERT_TRUE(sh("mkfs.fat -F 16 -n KORVANE " + shQuote(qemuCard)));
        ASSERT_TRUE(sh(MTOOLS_ENV "mcopy -s -i " + shQuote(qemuCard) +
                       " " KRVN_SOURCE_DIR "/examples/sdcard/* ::/"));
        ASSERT_TRUE(writeFile(dir + "/raw", cardBytes(100000, 9)));
        ASSERT_TRUE(sh(MTOOLS_ENV "mcopy -i " + shQuote(qemuCard) + " " + shQuote(dir + "/raw") +
                       " ::/rb3/songs/extra.mogg"));
        ASSERT_TRUE(sh("cp " + shQuote(qemuCard) + " " + shQuote(dolphinCard)));
    }
    Outcome q = run(
        BIN + "/console-sim " + (c.card ? "--sd " + shQuote(qemuCard) + " " : "") + options, dir);
    Outcome d = run(BIN + "/console-sim --dolphin " +
                        (c.card ? "--sd " + shQuote(dolphinCard) + " " : "") + options,
                    dir);
    ASSERT_EQ(q.status, 0) << q.out << q.err;
    ASSERT_EQ(d.status, 0) << d.out << d.err;
    std::vector<std::string> ql = splitLines(q.out), dl = splitLines(d.out);
    ASSERT_FALSE(dl.empty());
    EXPECT_EQ(dl[0], "sim: target dolphin");
    dl.erase(dl.begin());
    // The card's path is the only other difference: each run has a copy of its own.
    for (std::string& line : dl)
        if (line.rfind("sim: SD card ", 0) == 0)
            line.replace(13, dolphinCard.size(), qemuCard);
    EXPECT_EQ(ql, dl);
    // The lines the comparison is about are there at all.
    EXPECT_NE(q.out.find("[KRVN:MSG] Loaded!"), std::string::npos) << q.out;
    if (options.find("--read") != std::string::npos) {
        EXPECT_NE(q.out.find(" sha256="), std::string::npos) << q.out;
    }
    removeTree(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Boots, DolphinConsoleSim,
    ::testing::Values(SimCase{"PlainBoot", false, "--frames 3"},
                      SimCase{
                          "CardBootReadsFromCardAndDisc", true,
                          "--disc SRC/examples/disc --read songs/korvane/korvane.dta "
                          "--read songs/gen/songs.dta --read songs/extra.mogg --read ui/title.txt"},
                      SimCase{"LauncherBoot", true,
                              "--launcher SRC/examples/launcher.ini --disc SRC/examples/disc "
                              "--read songs/korvane/korvane.dta --read songs/gen/songs.dta"},
                      SimCase{"PrintConfig", true, "--print-config --frames 2"}),
    [](const ::testing::TestParamInfo<SimCase>& info) { return info.param.name; });

// A raw file larger than any read buffer is read whole inside Dolphin too: the read line
// gives the file's size and the digest of all its bytes.
TEST(DolphinRead, LargeFileWhole) {
    SKIP_WITHOUT_DOLPHIN();
    std::string dir = makeScratchDir();
    ASSERT_FALSE(dir.empty());
    const std::string card = dir + "/card.img";
    const std::vector<u8> big = cardBytes(40000000, 12);
    ASSERT_TRUE(sh("truncate -s 64M " + shQuote(card)));
    ASSERT_TRUE(sh("mkfs.fat -F 16 " + shQuote(card)));
    ASSERT_TRUE(writeFile(dir + "/big", big));
    ASSERT_TRUE(sh(MTOOLS_ENV "mmd -i " + shQuote(card) + " ::rb3 ::rb3/songs"));
    ASSERT_TRUE(sh(MTOOLS_ENV "mcopy -i " + shQuote(card) + " " + shQuote(dir + "/big") +
                   " ::rb3/songs/big.mogg"));
    Outcome d =
        run(BIN + "/console-sim --dolphin --sd " + shQuote(card) + " --read songs/big.mogg", dir);
    EXPECT_EQ(d.status, 0) << d.out << d.err;
    EXPECT_NE(d.out.find("sim: read songs/big.mogg from sd:/rb3/songs/big.mogg 40000000 sha256=" +
                         hexSha256(big) + "\n"),
              std::string::npos)
        << d.out << d.err;
    removeTree(dir);
}

// The one answer that must differ: Korvane's emulator check opens "/dev/dolphin" through
// IPC, which Dolphin's IOS has and the console (and the console double without
// --emulator) has not.
TEST(DolphinIos, KorvaneFindsDolphinsOwnDevice) {
    SKIP_WITHOUT_DOLPHIN();
    std::string dir = makeScratchDir();
    ASSERT_FALSE(dir.empty());
    const std::string ask = " --no-sd --dta krvn_is_emulator";
    Outcome d = run(BIN + "/console-sim --dolphin" + ask, dir);
    Outcome q = run(BIN + "/console-sim" + ask, dir);
    ASSERT_EQ(d.status, 0) << d.out << d.err;
    ASSERT_EQ(q.status, 0) << q.out << q.err;
    EXPECT_NE(d.out.find("sim: dta krvn_is_emulator -> 1\n"), std::string::npos) << d.out;
    EXPECT_NE(q.out.find("sim: dta krvn_is_emulator -> 0\n"), std::string::npos) << q.out;
    removeTree(dir);
}

// The runner: the program's lines come back byte for byte on their own streams, its
// status becomes the runner's, and every way a run can go wrong is named.
TEST(DolphinRun, ReportsTheProgramsLinesAndStatus) {
    SKIP_WITHOUT_DOLPHIN();
    std::string dir = makeScratchDir();
    ASSERT_FALSE(dir.empty());
    const std::string hello = BIN + "/dolphin-run " + BIN + "/metal-hello";
    Outcome r = run(hello + " escape status 3", dir);
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_EQ(r.out, "metal: hello 4.50 7 0 ticks\n"
                     "caf\xC3\xA9 \\ ~ tab\there \x01\n");
    EXPECT_EQ(r.err, "to standard error\n");

    struct Failure {
        const char* options;
        const char* arguments;
        int status;
        const char* message;
    };
    const Failure failures[] = {
        {"--emulator /nonexistent/dolphin-emu-nogui", "", 125, "not installed"},
        {"--sd /nonexistent/card.img", "", 125, "no such SD card image"},
        {"", "silent", 123, "the program never reported an exit"},
        {"--timeout 3", "hang", 124, "no exit within 3 s, the watchdog ended Dolphin"},
        // The exception vectors report where the program stopped.
        {"", "crash", 134, "metal: exception 0x700 at 0x81"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.arguments);
        Outcome o =
            run(BIN + "/dolphin-run " + f.options + " " + BIN + "/metal-hello " + f.arguments, dir);
        EXPECT_EQ(o.status, f.status) << o.out << o.err;
        EXPECT_NE(o.err.find(f.message), std::string::npos) << o.err;
    }
    removeTree(dir);
}

} // namespace
