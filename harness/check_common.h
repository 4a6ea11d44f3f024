// The parts of console-sim --check-card (harness/sim_check.h) share one report and the
// addresses of the loaded modules' functions they call: the card and its partitions
// (check_card.cpp), the configuration (check_config.cpp), the files on the card
// (check_files.cpp) and the printed report (check_report.cpp).
#pragma once
#include <stdarg.h>

#include <string>
#include <vector>

#include "cordvol/partition.h"
#include "harness/boot.h"
#include "harness/sim_check.h"
#include "korvane/config/config.h"
#include "loader/blockdev.h"

namespace check {

enum : u32 {
    MIB = 1024 * 1024,
    WALK_DEPTH_MAX = 32,
    WALK_FILES_MAX = 20000,
};

// Addresses in the loaded modules.
struct Calls {
    u32 mounted, config, lookup, handler, parse;
    u32 stat, diropen, dirnext, dirclose, statvfs, open, read, close, construct, findPartition;
    u32 partitionWalk, nextCluster;
    u32 partition, device;
};
extern Calls calls;

struct Warning {
    std::string area;  // card, config, module or raw
    std::string kind;  // a fixed word programs can test
    std::string where; // an SD path, or empty
    u32 line;          // a line of the configuration text, or 0
    std::string text;
};

// One entry of the card's folders, as cordvol lists it.
struct CardEntry {
    std::string path; // SD path, "sd:/..."
    bool directory;
    u32 size;
    u32 firstCluster;
    u32 mode; // st_mode of cordvol's status record
};

struct RawFile {
    std::string sdPath, gamePath;
    u32 size, firstCluster;
    bool mapped;      // Korvane's lookup gives this file for the game path
    bool served;      // ... and the game is handed it
    const char* disc; // "replaces", "adds" or null without --disc
};

struct Partition {
    u32 number, start, sectors; // sectors: the table's length; 0 when it names none
    u8 type;                    // the table's type byte
    std::string holds;          // what it holds, for the report
};

struct ModuleFile {
    std::string name;   // Korvane.mod, ...
    std::string sdPath; // where it lies on the card; empty when it is missing
    bool same;          // byte for byte the module file the check booted
    bool textCopy;      // that file copied in text mode: a CR before every LF byte
};

struct Report {
    // The card.
    bool present = false, mounted = false, highCapacity = false;
    u64 cardBytes = 0;
    std::string cardProblemKind, cardProblem;
    u32 fsType = 0, volumeStart = 0;
    u64 volumeBytes = 0, freeBytes = 0;
    u32 clusterBytes = 0;
    std::vector<Partition> partitions;
    std::vector<ModuleFile> modules;
    // Every entry of the mounted volume, in the order cordvol lists them; cut short when
    // the card holds more than the walk takes.
    std::vector<CardEntry> entries;
    bool listingCut = false;
    // The configuration.
    std::string configSource; // "launcher", an SD path, or empty for the defaults
    std::string configNote;   // why the defaults apply
    std::vector<std::pair<std::string, std::string>> values; // key, formatted value
    // Raw files, sorted by game path.
    std::string rawDir;
    bool rawDirExists = false;
    std::vector<RawFile> files;
    u32 servedPaths = 0;
    // --deep: bytes the game read from the card and how long that took.
    bool deep = false;
    u64 deepBytes = 0;
    double deepSeconds = 0;
    std::vector<Warning> warnings;
};

void warn(Report* r, const char* area, const char* kind, const std::string& where, u32 line,
          const std::string& text);
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string lower(const std::string& text);
std::string mib(u64 bytes);
u32 editDistance(const std::string& a, const std::string& b);
bool startsWith(const std::string& text, const char* prefix);
// The last part of a path, after its final "/".
std::string baseName(const std::string& path);

inline u32 addr(const void* p) {
    return (u32)(uintptr_t)p;
}
inline ConfigRecord* liveConfig(void) {
    return (ConfigRecord*)(uintptr_t)calls.config;
}
inline const BlockDevice* device(void) {
    return (const BlockDevice*)(uintptr_t)calls.device;
}
inline FatPartition* livePartition(void) {
    return (FatPartition*)(uintptr_t)calls.partition;
}
bool isRegular(const MslStat& st);
// A regular file at the path of the mounted card, as the module's lookup wants it.
bool cardFileExists(const std::string& sdPath);

// check_card.cpp: whether the card mounts (as Korvane left it, or mounted here the way
// tamberl does), what it is and what its other partitions hold; then the module files.
void checkCard(const SimCheckInput* in, bool korvaneMounted, Report* r);
void checkModules(Report* r);
// check_files.cpp: every entry of a mounted volume below `sdDir`; false when the folder
// cannot be opened. Folders that cannot be opened are warned about.
bool walk(u32 partition, const std::string& sdDir, std::vector<CardEntry>* out, Report* r);
void checkCardFiles(Report* r);
void checkRawfiles(const SimCheckInput* in, bool korvaneMounted, Report* r);
// check_config.cpp.
void checkConfig(const SimCheckInput* in, Report* r);
// check_report.cpp.
int statusOf(const Report& r);
void printText(const SimCheckInput* in, const Report& r);
void printJson(const SimCheckInput* in, const Report& r);

} // namespace check
