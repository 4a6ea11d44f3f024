// The four module files booted by the console double with a card image made by the real
// tools (mkfs.fat, then mcopy) and a disc folder, and calls into the loaded Korvane.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "loader/platform.h"

// (path on the card or disc, contents)
using FileList = std::vector<std::pair<std::string, std::string>>;

// A fresh folder under /tmp, removed with its contents when the object goes.
struct Scratch {
    std::string dir;
    Scratch();
    ~Scratch();
    std::string file(const std::string& name) const { return dir + "/" + name; }
};

bool RunTool(const std::string& command);
// A file's whole contents; empty when it cannot be read.
std::string Slurp(const std::string& path);

// build/bin/console-sim with `args`, its output kept in the scratch folder.
struct SimResult {
    int status; // exit status, or -1 when it did not exit normally
    std::string out, err;
};
SimResult Sim(const Scratch& s, const std::string& args);
// A FAT image of `mib` MiB (mkfs.fat with `format`, e.g. "-F 16") holding `files`.
bool MakeCard(const std::string& image, const FileList& files, u32 mib = 16,
              const char* format = "-F 16");
// The files below a folder that stands for the disc.
bool MakeDisc(const std::string& dir, const FileList& files);
std::string Pattern(u32 size, u32 seed); // `size` bytes that differ with `seed`

struct BootOptions {
    std::string image;              // the card in the slot; empty: no card
    std::string disc;               // the disc folder; empty: no disc
    const char* launcher = nullptr; // a launcher's INI text
    bool emulator = false;
    u32 readFailSector = 0xFFFFFFFF; // a card sector whose reads fail; none by default
};
// The card sector at which `bytes` (a file's contents, which start a cluster) lie in the
// image; 0xFFFFFFFF when they are not there.
u32 CardSectorOf(const std::string& image, const std::string& bytes);
// Writes `bytes` as the whole file at `path`.
bool WriteBytes(const std::string& path, const std::string& bytes);
// The little-endian 16-bit value at `at` of `b`.
u32 Le16At(const std::string& b, size_t at);
// A FAT16 card whose table loses the link after the 33rd cluster of the file that holds
// `bytes`: the chain ends, as a damaged card's does, 33 clusters into the file.
bool BreakChain(const std::string& image, const std::string& bytes);
// A fresh console: slot, disc and emulator device as asked, the four modules loaded, the
// launcher text handed over, the log cleared, then the game's start-up.
void Boot(const BootOptions& options);

// Korvane's symbol, and a call of its function with integer arguments.
u32 KorvaneSymbol(const char* name);
u32 CallKorvane(const char* name, u32 a0 = 0, u32 a1 = 0, u32 a2 = 0, u32 a3 = 0, u32 a4 = 0,
                u32 a5 = 0);
s32 KorvaneMounted();
template <typename T> u32 Address(T* p) {
    return (u32)(uintptr_t)p;
}

// The module's lines of the log since the boot's start, in order.
std::vector<std::string> KorvaneLines();
// Those of the start-up up to and including "[KRVN:MSG] Starting Rock Band 3...\n" (the
// game's constructor adds lines of its own after it); all lines when it is missing.
std::vector<std::string> StartupLines();
// The access-log lines ("[KRVN:MSG] File: ...").
std::vector<std::string> AccessLines();

// A game path read as the game's file code does (NewFile, then the disc functions); the
// bytes read, or an empty optional-like flag through `ok`.
std::string GameRead(const std::string& path, bool* ok, std::string* opened = nullptr,
                     bool async = false);
