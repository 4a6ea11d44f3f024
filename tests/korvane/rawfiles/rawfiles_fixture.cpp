// Cards, discs and boots for the raw-file tests.
#include "tests/korvane/rawfiles/rawfiles_fixture.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "console/disc.h"
#include "console/ios.h"
#include "console/printf.h"
#include "console/sdio.h"
#include "game/game.h"
#include "harness/boot.h"
#include "harness/loader.h"
#include "tests/mirrok/sd_strict.h"
#include "tests/support/bytes.h"
#include "tests/support/scratch.h"

// The program's last check: the booted mirrok broke none of the SD slot's rules.
[[maybe_unused]] static ::testing::Environment* const sd_strict_check =
    ::testing::AddGlobalTestEnvironment(new SdNoRefusalsEnvironment);

Scratch::Scratch() {
    dir = makeScratchDir();
}

Scratch::~Scratch() {
    if (!dir.empty())
        removeTree(dir);
}

bool RunTool(const std::string& command) {
    // A group, so that a list of commands (a && b) runs with the path and quietly too.
    std::string line = "{ PATH=/usr/sbin:/sbin:$PATH; " + command + "; } >/dev/null 2>&1";
    return system(line.c_str()) == 0;
}

std::string Slurp(const std::string& path) {
    std::string text;
    FILE* f = fopen(path.c_str(), "rb");
    char buffer[4096];
    size_t n;
    while (f && (n = fread(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    if (f)
        fclose(f);
    return text;
}

SimResult Sim(const Scratch& s, const std::string& args) {
    std::string command = std::string(KRVN_HOST_BIN) + "/console-sim " + args + " >" +
                          s.file("out") + " 2>" + s.file("err");
    int raw = system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(s.file("out")), Slurp(s.file("err"))};
}

namespace {

bool writeHostFile(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

std::vector<std::string> parentsOf(const std::string& path) {
    std::vector<std::string> parents;
    for (size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1))
        parents.push_back(path.substr(0, at));
    return parents;
}

} // namespace

bool MakeCard(const std::string& image, const FileList& files, u32 mib, const char* format) {
    // One shell for mkfs.fat and every mmd and mcopy, each step only after the last one
    // succeeded: a process started from the test costs most under qemu-ppc.
    std::string steps =
        "mkfs.fat " + std::string(format) + " -C '" + image + "' " + std::to_string(mib * 1024);
    std::vector<std::string> made, hostFiles;
    bool written = true;
    for (const auto& [path, bytes] : files) {
        for (const std::string& dir : parentsOf(path)) {
            bool known = false;
            for (const std::string& m : made)
                known = known || m == dir;
            if (!known) {
                steps += " && mmd -i '" + image + "' '::" + dir + "'";
                made.push_back(dir);
            }
        }
        const std::string host = image + ".file" + std::to_string(hostFiles.size());
        hostFiles.push_back(host);
        written = written && writeHostFile(host, bytes);
        steps += " && mcopy -i '" + image + "' '" + host + "' '::" + path + "'";
    }
    const bool ok = written && RunTool(steps);
    for (const std::string& host : hostFiles)
        remove(host.c_str());
    return ok;
}

bool MakeDisc(const std::string& dir, const FileList& files) {
    mkdir(dir.c_str(), 0755);
    for (const auto& [path, bytes] : files) {
        for (const std::string& parent : parentsOf(path))
            mkdir((dir + "/" + parent).c_str(), 0755);
        if (!writeHostFile(dir + "/" + path, bytes))
            return false;
    }
    return true;
}

std::string Pattern(u32 size, u32 seed) {
    const std::vector<u8> bytes = scatteredBytes(size, seed);
    return std::string(bytes.begin(), bytes.end());
}

u32 CardSectorOf(const std::string& image, const std::string& bytes) {
    std::string card;
    FILE* f = fopen(image.c_str(), "rb");
    char buffer[1 << 16];
    size_t n;
    while (f && (n = fread(buffer, 1, sizeof buffer, f)) > 0)
        card.append(buffer, n);
    if (f)
        fclose(f);
    for (size_t at = card.find(bytes); at != std::string::npos; at = card.find(bytes, at + 1))
        if (at % 512 == 0)
            return (u32)(at / 512);
    return 0xFFFFFFFF;
}

bool WriteBytes(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    bool ok = f && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return f && fclose(f) == 0 && ok;
}

u32 Le16At(const std::string& b, size_t at) {
    return (u8)b[at] | (u32)(u8)b[at + 1] << 8;
}

bool BreakChain(const std::string& image, const std::string& bytes) {
    std::string b = Slurp(image);
    const u32 reserved = Le16At(b, 0x0E), fats = (u8)b[0x10], rootEntries = Le16At(b, 0x11);
    const u32 perFat = Le16At(b, 0x16), perCluster = (u8)b[0x0D];
    const u32 dataStart = reserved + fats * perFat + rootEntries * 32 / 512;
    const size_t at = b.find(bytes.substr(0, 512));
    if (at == std::string::npos || at % 512)
        return false;
    const u32 cluster = ((u32)(at / 512) - dataStart) / perCluster + 2 + 32;
    b[reserved * 512 + cluster * 2] = 0;
    b[reserved * 512 + cluster * 2 + 1] = 0;
    return WriteBytes(image, b);
}

void Boot(const BootOptions& options) {
    ASSERT_TRUE(sd_model_register());
    sd_model_eject();
    if (!options.image.empty()) {
        SdCardSwitches sw;
        ASSERT_TRUE(sd_model_switches_for_image(options.image.c_str(), &sw));
        sw.readFailSector = options.readFailSector;
        ASSERT_TRUE(sd_model_insert(options.image.c_str(), &sw));
    }
    ASSERT_TRUE(console_disc_set_root(options.disc.empty() ? nullptr : options.disc.c_str()));
    console_ios_set_emulator(options.emulator);
    char error[BOOT_ERROR_SIZE];
    ASSERT_TRUE(boot_reset(error, sizeof error)) << error;
    ASSERT_TRUE(boot_load_modules(KRVN_MODULE_DIR, error, sizeof error)) << error;
    if (options.launcher) {
        ASSERT_TRUE(boot_hand_launcher_text(options.launcher, strlen(options.launcher), error,
                                            sizeof error))
            << error;
    }
    console_printf_set_echo(false);
    console_printf_clear();
    sd_model_reset_counters();
    console_disc_reset_counters();
    boot_start(0);
    ASSERT_TRUE(game_constructed(nullptr, nullptr, nullptr));
}

u32 KorvaneSymbol(const char* name) {
    u32 address = loader_symbol("Korvane", name);
    EXPECT_NE(address, 0u) << "Korvane has no symbol " << name;
    return address;
}

u32 CallKorvane(const char* name, u32 a0, u32 a1, u32 a2, u32 a3, u32 a4, u32 a5) {
    u32 address = KorvaneSymbol(name);
    return address ? boot_call(address, a0, a1, a2, a3, a4, a5) : 0xDEADBEEF;
}

s32 KorvaneMounted() {
    return *(volatile s32*)(uintptr_t)KorvaneSymbol("KRVN_Mounted");
}

std::vector<std::string> KorvaneLines() {
    std::vector<std::string> lines;
    for (const char* at = console_printf_log(); *at;) {
        const char* end = strchr(at, '\n');
        std::string line = end ? std::string(at, end + 1) : std::string(at);
        if (line.rfind("[KRVN:MSG] ", 0) == 0)
            lines.push_back(line);
        at += line.size();
    }
    return lines;
}

std::vector<std::string> StartupLines() {
    std::vector<std::string> lines = KorvaneLines();
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i] == "[KRVN:MSG] Starting Rock Band 3...\n")
            return std::vector<std::string>(lines.begin(), lines.begin() + (long)i + 1);
    return lines;
}

std::vector<std::string> AccessLines() {
    std::vector<std::string> access;
    for (const std::string& line : KorvaneLines())
        if (line.rfind("[KRVN:MSG] File: ", 0) == 0)
            access.push_back(line);
    return access;
}

std::string GameRead(const std::string& path, bool* ok, std::string* opened, bool async) {
    static char buffer[4 << 20];
    char openedPath[GAME_FILE_PATH_MAX];
    s32 n =
        game_read_file(path.c_str(), buffer, sizeof buffer, async, openedPath, sizeof openedPath);
    *ok = n >= 0;
    if (opened)
        *opened = openedPath;
    return n >= 0 ? std::string(buffer, (size_t)n) : std::string();
}
