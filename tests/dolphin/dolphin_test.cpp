// The Dolphin target end to end: bare-metal programs of the console build boot in the
// Dolphin emulator through dolphin-run; Dolphin's own SD device over a raw card image
// judges our driver, file system and mount code, and console-sim inside Dolphin must
// print what it prints in the console double under qemu. Every run has a user folder
// of its own, so the tests run side by side.
#include "harness/sha256.h"
#include "tests/cordvol/fatimage.h"
#include "tests/tamberl/sd_card.h" // kCardFiles, cardBytes

#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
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

// What a file holds, up to a read error: a /proc file of a process that ends while it is
// read fails with ESRCH, which must read as a process that is gone, not end the test.
std::string wholeText(const std::string& path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, (size_t)n);
    }
    close(fd);
    return text;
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

// Runs each of `commands` as run() does, all at once, each in a folder of its own under
// `dir`; their outcomes in the same order.
std::vector<Outcome> runAtOnce(const std::vector<std::string>& commands, const std::string& dir) {
    std::vector<Outcome> outcomes(commands.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < commands.size(); i++) {
        const std::string folder = dir + "/run" + std::to_string(i);
        mkdir(folder.c_str(), 0755);
        threads.emplace_back(
            [&outcomes, &commands, i, folder] { outcomes[i] = run(commands[i], folder); });
    }
    for (std::thread& t : threads)
        t.join();
    return outcomes;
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
        // The watchdog takes 1 s to a day, whole seconds only.
        {"--timeout 0", "", 125, "--timeout 0: needs a whole number of seconds from 1 to 86400"},
        {"--timeout -5", "", 125, "from 1 to 86400"},
        {"--timeout 86401", "", 125, "from 1 to 86400"},
        {"--timeout 99999999999999999999", "", 125, "from 1 to 86400"},
        {"--timeout 5s", "", 125, "from 1 to 86400"},
    };
    // Every run boots Dolphin or is refused before it would; the runs are independent, so
    // they go at once: the first is the program's own, then one for each failure, then
    // commands beside the run (their lines follow the program's, a failure is reported,
    // and one that does not end is stopped after the run, with nothing of it left).
    std::vector<std::string> commands = {BIN + "/dolphin-run " + BIN +
                                         "/metal-hello escape status 3"};
    for (const Failure& f : failures)
        commands.push_back(BIN + "/dolphin-run " + f.options + " " + BIN + "/metal-hello " +
                           f.arguments);
    commands.push_back(BIN + "/dolphin-run --beside 'echo first; echo second; exit 3' " +
                       "--beside 'sleep 97.25' " + BIN + "/metal-hello");
    const std::vector<Outcome> outcomes = runAtOnce(commands, dir);

    const Outcome& r = outcomes.front();
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_EQ(r.out, "metal: hello 4.50 7 0 ticks\n"
                     "caf\xC3\xA9 \\ ~ tab\there \x01\n");
    EXPECT_EQ(r.err, "to standard error\n");
    for (size_t i = 0; i < std::size(failures); i++) {
        const Failure& f = failures[i];
        const Outcome& o = outcomes[1 + i];
        SCOPED_TRACE(f.arguments);
        EXPECT_EQ(o.status, f.status) << o.out << o.err;
        EXPECT_NE(o.err.find(f.message), std::string::npos) << o.err;
    }
    const Outcome& beside = outcomes.back();
    EXPECT_EQ(beside.status, 0) << beside.err;
    EXPECT_EQ(beside.out, "metal: hello 4.50 7 0 ticks\nbeside: first\nbeside: second\n");
    EXPECT_NE(beside.err.find("--beside echo first; echo second; exit 3: exit status 3\n"),
              std::string::npos)
        << beside.err;
    EXPECT_NE(beside.err.find("--beside sleep 97.25: still running after the run, stopped\n"),
              std::string::npos)
        << beside.err;
    EXPECT_EQ(shOutput("pgrep -f 'sleep 97[.]25' || true"), "");
    // A file too large for the payload is refused by its size, before it is ever opened
    // (strace lists every file the run opens).
    ASSERT_TRUE(sh("truncate -s 3G " + shQuote(dir + "/large")));
    const std::string trace = dir + "/opened.trace";
    Outcome large =
        run("strace -f -qq -e trace=open,openat -o " + shQuote(trace) + " " + BIN +
                "/dolphin-run --file " + shQuote(dir + "/large") + " " + BIN + "/metal-hello",
            dir);
    EXPECT_EQ(large.status, 125);
    EXPECT_NE(large.err.find("more than 16777216"), std::string::npos) << large.err;
    const std::string opened = wholeText(trace);
    EXPECT_NE(opened.find("openat("), std::string::npos) << "strace saw no open at all";
    EXPECT_EQ(opened.find("\"" + dir + "/large\""), std::string::npos) << opened;
    removeTree(dir);
}

// A process as /proc names it: its number and its start time (field 22 of its stat), so
// that a number the kernel hands to a new process after the first ended is not taken for
// the first (numbers come round quickly where pid_max is 32768).
struct Proc {
    pid_t pid;
    std::string start;
};

// Field `n` (counted from 1) of /proc/PID/stat, or "" when there is no such process.
std::string statField(pid_t pid, int n) {
    std::string stat = wholeText("/proc/" + std::to_string(pid) + "/stat");
    size_t at = stat.rfind(')');
    if (at == std::string::npos)
        return "";
    std::istringstream rest(stat.substr(at + 1));
    std::string field;
    for (int i = 3; i <= n; i++) // field 2 is the name, inside the brackets
        if (!(rest >> field))
            return "";
    return field;
}

// The processes a process started, and theirs (from /proc, by parent).
std::vector<Proc> descendants(pid_t root) {
    std::map<pid_t, std::vector<pid_t>> children;
    for (const std::string& entry : splitLines(shOutput("ls /proc"))) {
        pid_t pid = atoi(entry.c_str());
        if (pid > 0)
            children[atoi(statField(pid, 4).c_str())].push_back(pid);
    }
    std::vector<Proc> all;
    std::vector<pid_t> todo = {root};
    while (!todo.empty()) {
        pid_t p = todo.back();
        todo.pop_back();
        for (pid_t c : children[p]) {
            all.push_back({c, statField(c, 22)});
            todo.push_back(c);
        }
    }
    return all;
}

// True while `p` is the same process and has not ended (a zombie has ended).
bool running(const Proc& p) {
    const std::string state = statField(p.pid, 3);
    return !state.empty() && state != "Z" && statField(p.pid, 22) == p.start;
}

// The user folder of the Dolphin among `pids` (its -u argument), once it runs.
std::string userFolder(const std::vector<Proc>& procs) {
    for (const Proc& p : procs) {
        std::string cmdline = wholeText("/proc/" + std::to_string(p.pid) + "/cmdline");
        std::vector<std::string> args;
        for (size_t at = 0; at < cmdline.size();) {
            size_t end = cmdline.find('\0', at);
            args.push_back(cmdline.substr(at, end - at));
            at = end == std::string::npos ? cmdline.size() : end + 1;
        }
        for (size_t i = 0; i + 1 < args.size(); i++)
            if (args[i] == "-u" && args[0].find("dolphin-emu") != std::string::npos)
                return args[i + 1];
    }
    return "";
}

// dolphin-run stopped by a signal while Dolphin runs a program that never ends, with a
// listener beside it in the private network: Dolphin and the listener end, the
// temporary folder goes, and the status is 128 + the signal. Killed outright, it leaves
// its folder, but what it started still ends, and the next run removes the folder. The
// runs keep their folders in a TMPDIR of their own, where no other test's run clears
// a killed run's folder before this one looks.
TEST(DolphinRun, SignalsLeaveNoProcessAndNoFolder) {
    SKIP_WITHOUT_DOLPHIN();
    std::string dir = makeScratchDir();
    ASSERT_FALSE(dir.empty());
    const std::string tmp = dir + "/tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
        SCOPED_TRACE(sig);
        pid_t runner = fork();
        if (runner == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            setenv("TMPDIR", tmp.c_str(), 1);
            execl((BIN + "/dolphin-run").c_str(), "dolphin-run", "--timeout", "120", "--beside",
                  (BIN + "/krvn-events --count 100").c_str(), (BIN + "/metal-hello").c_str(),
                  "hang", (char*)nullptr);
            _exit(127);
        }
        ASSERT_GT(runner, 0);
        std::vector<Proc> started;
        std::string folder;
        for (int i = 0; i < 1000 && folder.empty(); i++) {
            usleep(10000);
            started = descendants(runner);
            folder = userFolder(started);
        }
        ASSERT_FALSE(folder.empty()) << "Dolphin never started";
        EXPECT_EQ(folder.rfind(tmp + "/dolphin-run." + std::to_string(runner) + ".", 0), 0u)
            << folder;
        ASSERT_GE(started.size(), 3u); // Dolphin, the shell beside it and krvn-events
        usleep(500000);                // the boot under way
        kill(runner, sig);
        int raw = 0;
        pid_t ended = 0;
        for (int i = 0; i < 3000 && ended == 0; i++) {
            ended = waitpid(runner, &raw, WNOHANG);
            if (ended == 0)
                usleep(10000);
        }
        ASSERT_EQ(ended, runner) << "dolphin-run did not end within 30 s";
        if (sig == SIGKILL) {
            EXPECT_TRUE(WIFSIGNALED(raw));
        } else {
            ASSERT_TRUE(WIFEXITED(raw));
            EXPECT_EQ(WEXITSTATUS(raw), 128 + sig);
        }
        // What the run started ends with it (Dolphin within its grace after SIGINT).
        std::vector<Proc> left = started;
        for (int i = 0; i < 1500 && !left.empty(); i++) {
            usleep(10000);
            left.erase(
                std::remove_if(left.begin(), left.end(), [](const Proc& p) { return !running(p); }),
                left.end());
        }
        std::string names;
        for (const Proc& p : left) {
            std::string cmdline = wholeText("/proc/" + std::to_string(p.pid) + "/cmdline");
            std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
            names += "\n  " + std::to_string(p.pid) + ": " + cmdline;
        }
        EXPECT_TRUE(left.empty()) << left.size() << " processes of the run left:" << names;
        for (const Proc& p : left)
            if (running(p))
                kill(p.pid, SIGKILL);
        EXPECT_EQ(access(folder.c_str(), F_OK) == 0, sig == SIGKILL) << folder;
        if (sig == SIGKILL) {
            Outcome next = run(
                "TMPDIR=" + shQuote(tmp) + " " + BIN + "/dolphin-run " + BIN + "/metal-hello", dir);
            EXPECT_EQ(next.status, 0) << next.err;
            EXPECT_NE(access(folder.c_str(), F_OK), 0) << "the next run left " << folder;
        }
    }
    removeTree(dir);
}

// A run removes the folders that runs before it left, and only those: a folder whose run
// has ended, or whose number now belongs to another process, goes; one whose run is still
// writing its owner line (no file yet, or part of the line) stays.
TEST(DolphinRun, RemovesOnlyTheFoldersOfEndedRuns) {
    SKIP_WITHOUT_DOLPHIN();
    std::string dir = makeScratchDir();
    ASSERT_FALSE(dir.empty());
    pid_t ended = fork();
    if (ended == 0)
        _exit(0);
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    const std::string self = std::to_string(getpid());
    const struct {
        std::string name;
        bool hasOwner;
        std::string owner;
        bool kept;
    } folders[] = {
        {"dolphin-run." + self + ".Amakin", false, "", true},
        {"dolphin-run." + self + ".Bwriti", true, "", true},
        {"dolphin-run." + self + ".Chalfw", true, self, true},
        {"dolphin-run." + self + ".Dreuse", true, self + " 1\n", false},
        {"dolphin-run." + std::to_string(ended) + ".Eended", false, "", false},
    };
    for (const auto& f : folders) {
        ASSERT_EQ(mkdir((dir + "/" + f.name).c_str(), 0700), 0);
        if (f.hasOwner) {
            ASSERT_TRUE(writeFile(dir + "/" + f.name + "/owner",
                                  std::vector<u8>(f.owner.begin(), f.owner.end())));
        }
    }
    Outcome r =
        run("TMPDIR=" + shQuote(dir) + " " + BIN + "/dolphin-run " + BIN + "/metal-hello", dir);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& f : folders)
        EXPECT_EQ(access((dir + "/" + f.name).c_str(), F_OK) == 0, f.kept) << f.name;
    removeTree(dir);
}

// An emulator that does not answer SIGINT (as Dolphin may not while it starts) does not
// outlive a runner that is killed outright: after the grace it is killed.
TEST(DolphinRun, AnEmulatorDeafToSigintEndsAfterTheGrace) {
    SKIP_WITHOUT_DOLPHIN();
    std::string dir = makeScratchDir();
    ASSERT_FALSE(dir.empty());
    const std::string deaf = dir + "/deaf-emulator";
    const std::string script = "#!/bin/sh\ntrap '' INT\nexec sleep 297\n";
    ASSERT_TRUE(writeFile(deaf, std::vector<u8>(script.begin(), script.end())));
    ASSERT_EQ(chmod(deaf.c_str(), 0755), 0);
    pid_t runner = fork();
    if (runner == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        setenv("TMPDIR", dir.c_str(), 1);
        execl((BIN + "/dolphin-run").c_str(), "dolphin-run", "--emulator", deaf.c_str(),
              (BIN + "/metal-hello").c_str(), (char*)nullptr);
        _exit(127);
    }
    ASSERT_GT(runner, 0);
    Proc emulator = {0, ""};
    for (int i = 0; i < 1000 && !emulator.pid; i++) {
        usleep(10000);
        for (const Proc& p : descendants(runner))
            if (wholeText("/proc/" + std::to_string(p.pid) + "/cmdline").rfind("sleep", 0) == 0)
                emulator = p;
    }
    ASSERT_GT(emulator.pid, 0) << "the emulator never started";
    ASSERT_TRUE(running(emulator));
    kill(runner, SIGKILL);
    ASSERT_EQ(waitpid(runner, nullptr, 0), runner);
    bool ended = false;
    for (int i = 0; i < 2000 && !ended; i++) { // the grace is 10 s
        usleep(10000);
        ended = !running(emulator);
    }
    EXPECT_TRUE(ended) << "the emulator outlived its grace";
    if (running(emulator))
        kill(emulator.pid, SIGKILL);
    removeTree(dir);
}

// The platform's socket functions, the same steps in Dolphin (with the private network of
// --net, and in the empty namespace of a plain run) and on the console double under qemu:
// where the two consoles differ, the test says how.
TEST(DolphinNet, PlatformSocketsAgainstTheConsoleDouble) {
    SKIP_WITHOUT_DOLPHIN();
    std::string dir = makeScratchDir();
    ASSERT_FALSE(dir.empty());
    const std::string program = BIN + "/dolphin-net 192.0.2.1";
    Outcome net = run(BIN + "/dolphin-run --net " + program, dir);
    Outcome empty = run(BIN + "/dolphin-run " + program, dir);
    Outcome model = run("qemu-ppc " KRVN_CONSOLE_BIN "/dolphin-net-model 192.0.2.1", dir);
    ASSERT_EQ(net.status, 0) << net.out << net.err;
    ASSERT_EQ(empty.status, 0) << empty.out << empty.err;
    ASSERT_EQ(model.status, 0) << model.out << model.err;
    struct Step {
        const char* dolphinNet;   // dolphin-run --net: 10.0.1.2/24, every address routed
        const char* dolphinEmpty; // no network at all
        const char* double_;      // the console double, loopback only
    };
    const Step steps[] = {
        {"net: host 10.0.1.2", "net: host 10.0.1.30", "net: host 127.0.0.37"},
        {"net: socket ok", "net: socket ok", "net: socket ok"},
        {"net: bind 0", "net: bind 0", "net: bind 0"},
        // Binding a bound socket: Dolphin passes the host's -1 on, the double says EINVAL.
        {"net: bind again -1", "net: bind again -1", "net: bind again -28"},
        {"net: bind taken -3", "net: bind taken -3", "net: bind taken -3"},
        {"net: nonblocking 0 flags 4", "net: nonblocking 0 flags 4", "net: nonblocking 0 flags 4"},
        {"net: receive empty -6", "net: receive empty -6", "net: receive empty -6"},
        {"net: send self 4", "net: send self -40", "net: send self 4"},
        {"net: receive self 4 from 10.0.1.2:9103 same", "net: receive self -6",
         "net: receive self 4 from 127.0.0.37:9103 same"},
        // Broadcast reaches every socket of the port in Dolphin's network (the permission
        // given at creation works); the double delivers it to 127.0.0.1 only.
        {"net: send broadcast 3", "net: send broadcast -40", "net: send broadcast 3"},
        {"net: receive broadcast 3 from 10.0.1.2:* same", "net: receive broadcast -6",
         "net: receive broadcast -6"},
        // With --net every address is routed into the namespace: nothing is unreachable.
        {"net: send unreachable 1", "net: send unreachable -40", "net: send unreachable -40"},
        {"net: send bad record -28", "net: send bad record -28", "net: send bad record -28"},
        {"net: close 0", "net: close 0", "net: close 0"},
        {"net: close again -8", "net: close again -8", "net: close again -8"},
        {"net: receive closed -8", "net: receive closed -8", "net: receive closed -8"},
        // The socket table: 24 in Dolphin, refused with its EMFILE -33; 32 in the double,
        // refused with -31. Neither is one of the transient -48 and -45.
        {"net: table 24 open then -33 error word -33", "net: table 24 open then -33 error word -33",
         "net: table 32 open then -31 error word -31"},
        {"net: socket after closing ok", "net: socket after closing ok",
         "net: socket after closing ok"},
    };
    std::vector<std::string> n = splitLines(net.out), e = splitLines(empty.out),
                             m = splitLines(model.out);
    const size_t count = sizeof steps / sizeof steps[0];
    ASSERT_EQ(n.size(), count) << net.out;
    ASSERT_EQ(e.size(), count) << empty.out;
    ASSERT_EQ(m.size(), count) << model.out;
    for (size_t i = 0; i < count; i++) {
        EXPECT_EQ(fnmatch(steps[i].dolphinNet, n[i].c_str(), 0), 0) << n[i];
        EXPECT_EQ(fnmatch(steps[i].dolphinEmpty, e[i].c_str(), 0), 0) << e[i];
        EXPECT_EQ(fnmatch(steps[i].double_, m[i].c_str(), 0), 0) << m[i];
    }
    removeTree(dir);
}

// The same boot in a network namespace of the test's own under qemu: the console double's
// loopback network (127.0.0.37, broadcasts to 127.0.0.1, the gateway 127.0.0.1:5351) is
// private there, so fixed ports never meet other tests. `peer` runs beside the boot,
// which starts once the peer has bound its socket; its lines go to PEER.
Outcome qemuInNamespace(const std::string& simOptions, const std::string& peer,
                        const std::string& dir) {
    std::string script = "ip link set lo up || exit 125\n" + peer + " > " +
                         shQuote(dir + "/peer.out") +
                         " &\n"
                         "p=$!\n"
                         "for i in $(seq 300); do\n"
                         "  [ $(wc -l < /proc/net/udp) -gt 1 ] && break; sleep 0.01\n"
                         "done\n" +
                         BIN + "/console-sim " + simOptions +
                         "\n"
                         "s=$?\n"
                         "wait $p\n"
                         "exit $s\n";
    EXPECT_TRUE(writeFile(dir + "/qemu.sh", std::vector<u8>(script.begin(), script.end())));
    return run("unshare --net sh " + shQuote(dir + "/qemu.sh"), dir);
}

std::string launcherFile(const std::string& dir, const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name;
    EXPECT_TRUE(writeFile(path, std::vector<u8>(text.begin(), text.end())));
    return path;
}

// The lines of a Dolphin run split into the program's own (without the target line)
// and those of the command beside it.
void splitDolphinLines(const std::string& out, std::vector<std::string>* sim,
                       std::vector<std::string>* beside) {
    for (const std::string& line : splitLines(out)) {
        if (line.rfind("beside: ", 0) == 0)
            beside->push_back(line.substr(8));
        else if (line != "sim: target dolphin")
            sim->push_back(line);
    }
}

// One datagram as dolphin-net-peer prints it: "KIND ADDR:PORT HEX".
struct Datagram {
    std::string address;
    std::string port;
    std::string hex;
};

std::vector<Datagram> datagrams(const std::vector<std::string>& lines) {
    std::vector<Datagram> v;
    for (const std::string& line : lines) {
        size_t space = line.find(' '), colon = line.find(':'), last = line.rfind(' ');
        if (space == std::string::npos || colon == std::string::npos || last <= colon)
            continue;
        v.push_back({line.substr(space + 1, colon - space - 1),
                     line.substr(colon + 1, last - colon - 1), line.substr(last + 1)});
    }
    return v;
}

// A play session's event datagrams, sent to the broadcast address, to an address, or to
// an address and port, reach a listener beside Dolphin byte for byte as they reach one
// beside qemu, but for the platform byte (7): 3, "emulator", from Dolphin; 2 from qemu.
struct EventCase {
    const char* name;
    const char* dolphinTarget; // BroadcastTarget in Dolphin's network
    const char* qemuTarget;    // the same in the double's loopback network
    const char* dolphinListen; // where the listener binds
    const char* qemuListen;
    bool listenerHoldsEventPort; // the listener binds port 21070 in Dolphin's network
};

class DolphinEvents : public ::testing::TestWithParam<EventCase> {};

TEST_P(DolphinEvents, DatagramsAreTheBytesOfTheConsoleDouble) {
    SKIP_WITHOUT_DOLPHIN();
    const EventCase& c = GetParam();
    std::string dir = makeScratchDir();
    ASSERT_FALSE(dir.empty());
    const std::string events = "[Events]\nEnableEvents = true\nBroadcastTarget = ";
    std::string dl = launcherFile(dir, "dolphin.ini", events + c.dolphinTarget + "\n");
    std::string ql = launcherFile(dir, "qemu.ini", events + c.qemuTarget + "\n");
    const std::string sim = "--modules " KRVN_MODULE_DIR " --play --launcher ";
    const std::string peer = BIN + "/dolphin-net-peer listen ";
    Outcome d = run(BIN + "/console-sim --dolphin " + sim + shQuote(dl) + " --beside " +
                        shQuote(peer + c.dolphinListen + " 10 10"),
                    dir);
    Outcome q = qemuInNamespace(sim + shQuote(ql), peer + c.qemuListen + " 10 10", dir);
    ASSERT_EQ(d.status, 0) << d.out << d.err;
    ASSERT_EQ(q.status, 0) << q.out << q.err;
    EXPECT_EQ(d.err, "");
    std::vector<std::string> dolphinSim, dolphinPeer;
    splitDolphinLines(d.out, &dolphinSim, &dolphinPeer);
    EXPECT_EQ(dolphinSim, splitLines(q.out));
    std::vector<Datagram> fromDolphin = datagrams(dolphinPeer),
                          fromQemu = datagrams(splitLines(wholeText(dir + "/peer.out")));
    ASSERT_EQ(fromDolphin.size(), 10u) << d.out << d.err;
    ASSERT_EQ(fromQemu.size(), 10u) << wholeText(dir + "/peer.out");
    // The version event first: "KRVN", protocol 0, type 0, 4 bytes, platform, "0.7\0".
    EXPECT_EQ(fromDolphin[0].hex, "4b52564e00000403302e3700");
    for (size_t i = 0; i < fromDolphin.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(fromDolphin[i].address, "10.0.1.2");
        EXPECT_EQ(fromQemu[i].address, "127.0.0.37");
        // The event socket's own port; but in Dolphin the console's sockets are the
        // listener's host's, so while the listener holds 21070 on the same machine the
        // console's bind of 21070 fails (Korvane ignores it) and the datagrams leave from
        // a port of the host's choosing. The double binds the console's own address.
        if (c.listenerHoldsEventPort)
            EXPECT_NE(fromDolphin[i].port, "21070");
        else
            EXPECT_EQ(fromDolphin[i].port, "21070");
        EXPECT_EQ(fromQemu[i].port, "21070");
        std::string h = fromQemu[i].hex;
        ASSERT_GE(h.size(), 16u);
        EXPECT_EQ(h.substr(14, 2), "02");
        h.replace(14, 2, "03");
        EXPECT_EQ(fromDolphin[i].hex, h);
    }
    removeTree(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, DolphinEvents,
    ::testing::Values(EventCase{"Broadcast", "", "", "0.0.0.0 21070", "127.0.0.1 21070", true},
                      EventCase{"Address", "10.0.1.7", "127.0.0.7", "10.0.1.7 21070",
                                "127.0.0.7 21070", true},
                      EventCase{"AddressAndPort", "10.0.1.7:4567", "127.0.0.7:4567",
                                "10.0.1.7 4567", "127.0.0.7 4567", false}),
    [](const ::testing::TestParamInfo<EventCase>& info) { return info.param.name; });

// krvn-events --json beside Dolphin shows the session as it shows the same session of
// the console double (the platform aside); with EnableOrvenet the service host the
// game resolves is the replacement on both consoles.
TEST(DolphinNet, KrvnEventsShowsTheSessionAndTheRedirection) {
    SKIP_WITHOUT_DOLPHIN();
    std::string dir = makeScratchDir();
    ASSERT_FALSE(dir.empty());
    std::string ini = launcherFile(dir, "launcher.ini",
                                   "[Events]\nEnableEvents = true\n"
                                   "[Orvenet]\nEnableOrvenet = true\n"
                                   "OrvenetAddress = orvenet.example\n");
    const std::string sim = "--modules " KRVN_MODULE_DIR " --play --launcher " + shQuote(ini);
    const std::string listener = BIN + "/krvn-events --json --count 10 --timeout 20";
    Outcome d = run(BIN + "/console-sim --dolphin " + sim + " --beside " + shQuote(listener), dir);
    Outcome q = qemuInNamespace(sim, listener + " --bind 127.0.0.1", dir);
    ASSERT_EQ(d.status, 0) << d.out << d.err;
    ASSERT_EQ(q.status, 0) << q.out << q.err;
    std::vector<std::string> dolphinSim, dolphinEvents;
    splitDolphinLines(d.out, &dolphinSim, &dolphinEvents);
    EXPECT_EQ(dolphinSim, splitLines(q.out));
    std::vector<std::string> qemuEvents = splitLines(wholeText(dir + "/peer.out"));
    ASSERT_EQ(dolphinEvents.size(), 10u) << d.out;
    for (std::string& line : qemuEvents) {
        size_t at = line.find("\"platform\":\"console\"");
        ASSERT_NE(at, std::string::npos) << line;
        line.replace(at, 20, "\"platform\":\"emulator\"");
    }
    EXPECT_EQ(dolphinEvents, qemuEvents);
    EXPECT_EQ(dolphinEvents.back(),
              "{\"type\":\"game_state\",\"type_number\":1,\"platform\":\"emulator\",\"state\":0}");
    EXPECT_NE(d.out.find("sim: play: lookup rb3-wii-ps.harmonixmusic.com resolves "
                         "orvenet.example\n"),
              std::string::npos)
        << d.out;
    removeTree(dir);
}

// Port mapping against a gateway responder at x.y.z.1:5351: PCP granted (with a lifetime
// of one tick, so the renewal comes within the run), PCP refused as an unsupported
// version and NAT-PMP granted, and no answer at all. The requests are the same bytes from
// both consoles, but for the console's own address inside the PCP request (bytes 20-23).
struct PortMapCase {
    const char* name;
    const char* answers;            // PCP, then NAT-PMP: grant, unsupported or silent
    int requests;                   // what the gateway waits for
    const char* outcome;            // console-sim's line
    std::vector<const char*> kinds; // the requests' leading bytes, in order
};

class DolphinPortMap : public ::testing::TestWithParam<PortMapCase> {};

TEST_P(DolphinPortMap, RequestsAreTheBytesOfTheConsoleDouble) {
    SKIP_WITHOUT_DOLPHIN();
    const PortMapCase& c = GetParam();
    std::string dir = makeScratchDir();
    ASSERT_FALSE(dir.empty());
    std::string ini = launcherFile(dir, "launcher.ini", "[Network]\nEnableNATPMP = true\n");
    // 400 frames: past the first answer's time-out (poll 366), and past a renewal.
    const std::string sim =
        "--modules " KRVN_MODULE_DIR " --frames 400 --play --launcher " + shQuote(ini);
    auto gateway = [&](const char* address) {
        return BIN + "/dolphin-net-peer gateway " + address + " " + c.answers + " 1 " +
               std::to_string(c.requests) + " 3";
    };
    Outcome d = run(
        BIN + "/console-sim --dolphin " + sim + " --beside " + shQuote(gateway("10.0.1.1")), dir);
    Outcome q = qemuInNamespace(sim, gateway("127.0.0.1"), dir);
    ASSERT_EQ(d.status, 0) << d.out << d.err;
    ASSERT_EQ(q.status, 0) << q.out << q.err;
    std::vector<std::string> dolphinSim, dolphinGateway;
    splitDolphinLines(d.out, &dolphinSim, &dolphinGateway);
    EXPECT_EQ(dolphinSim, splitLines(q.out));
    EXPECT_NE(d.out.find(std::string("sim: play: port mapping ") + c.outcome + "\n"),
              std::string::npos)
        << d.out << d.err;
    std::vector<Datagram> fromDolphin = datagrams(dolphinGateway),
                          fromQemu = datagrams(splitLines(wholeText(dir + "/peer.out")));
    ASSERT_EQ(fromDolphin.size(), c.kinds.size()) << d.out << d.err;
    ASSERT_EQ(fromQemu.size(), c.kinds.size()) << wholeText(dir + "/peer.out");
    for (size_t i = 0; i < c.kinds.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(fromDolphin[i].address, "10.0.1.2");
        EXPECT_EQ(fromQemu[i].address, "127.0.0.37");
        EXPECT_EQ(fromDolphin[i].hex.rfind(c.kinds[i], 0), 0u) << fromDolphin[i].hex;
        std::string h = fromQemu[i].hex, dh = fromDolphin[i].hex;
        if (h.size() == 120) { // PCP: the console's IPv4-mapped address
            EXPECT_EQ(h.substr(40, 8), "7f000025");
            EXPECT_EQ(dh.substr(40, 8), "0a000102");
            h.replace(40, 8, "0a000102");
        }
        EXPECT_EQ(dh, h);
    }
    removeTree(dir);
}

const char PCP_MAP[] = "0201000000000e10"; // version 2, MAP request, lifetime 3600
const char NATPMP_ADDRESS[] = "00000000";
const char NATPMP_MAP[] = "00010000238f238f00000e10"; // the whole 12-byte request

INSTANTIATE_TEST_SUITE_P(
    Gateways, DolphinPortMap,
    ::testing::Values(
        PortMapCase{"PcpGranted",
                    "grant grant",
                    2,
                    "granted, external 203.0.113.7 port 9103",
                    {PCP_MAP, PCP_MAP}},
        PortMapCase{"PcpRefusedNatPmpGranted",
                    "unsupported grant",
                    4,
                    "granted, external 203.0.113.7 port 9103",
                    {PCP_MAP, NATPMP_ADDRESS, NATPMP_MAP, NATPMP_MAP}},
        PortMapCase{
            "NoAnswer", "silent silent", 1, "not granted, external 0.0.0.0 port 0", {PCP_MAP}}),
    [](const ::testing::TestParamInfo<PortMapCase>& info) { return info.param.name; });

// console-sim's --ip in Dolphin is the address of its private network; the datagrams
// come from there. Loopback or a network's own addresses are refused.
TEST(DolphinNet, TheConsoleAddressOption) {
    SKIP_WITHOUT_DOLPHIN();
    std::string dir = makeScratchDir();
    ASSERT_FALSE(dir.empty());
    std::string ini = launcherFile(dir, "launcher.ini", "[Events]\nEnableEvents = true\n");
    const std::string sim =
        BIN + "/console-sim --dolphin --modules " KRVN_MODULE_DIR " --play --launcher " +
        shQuote(ini);
    Outcome d = run(sim + " --ip 192.168.77.40 --beside " +
                        shQuote(BIN + "/dolphin-net-peer listen 0.0.0.0 21070 1 10"),
                    dir);
    ASSERT_EQ(d.status, 0) << d.out << d.err;
    EXPECT_NE(d.out.find("beside: datagram 192.168.77.40:"), std::string::npos) << d.out;
    for (const char* ip : {"127.0.0.5", "10.0.1.1", "10.0.1.255", "10.0.1", "0.1.2.3"}) {
        SCOPED_TRACE(ip);
        Outcome r = run(sim + " --ip " + ip, dir);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind(std::string("console-sim: --ip ") + ip + ": not an address", 0), 0u)
            << r.err;
    }
    removeTree(dir);
}

} // namespace
