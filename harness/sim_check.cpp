// console-sim --check-card (see sim_check.h). Every verdict comes from the loaded modules:
// the card is mounted by tamberl and cordvol, the configuration text is parsed by
// Korvane's own parser and applied key by key by its own handler, and each raw file's
// game path is confirmed by Korvane's own lookup. Only the wording of why something
// fails (which prefix, which limit) is told here.
#include "harness/sim_check.h"

#include <math.h>
#include <strings.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "console/printf.h"
#include "cordvol/dirlist.h"
#include "cordvol/file.h"
#include "cordvol/paths.h"
#include "harness/boot.h"
#include "harness/loader.h"
#include "harness/mount_refusal.h"
#include "loader/bytes.h"
#include "korvane/config/config.h"
#include "korvane/rawfiles/rawfiles.h"
#include "loader/blockdev.h"
#include "tamberl/mount.h"

namespace {

enum : u32 {
    CONFIG_TEXT_MAX = 8191, // bytes of rb3.ini the module reads
    INI_LINE_MAX = 199,     // characters of one parser line
    WALK_DEPTH_MAX = 32,
    WALK_FILES_MAX = 20000,
    MIB = 1024 * 1024,
};

// The two places of rb3.ini, in the order the module tries them: the card's root, then
// the default raw-files directory (RawfilesDir still holds its default at that time).
const char* const kConfigPaths[] = {"sd:/rb3.ini", "sd:/rb3/rb3.ini"};
const char kDefaultRawfilesDir[] = "rb3";
const char* const kTrueTexts[] = {"true", "TRUE", "True", "1"};
const char* const kFalseTexts[] = {"false", "FALSE", "False", "0"};

// Addresses in the loaded modules.
struct Calls {
    u32 mounted, config, lookup, handler, parse;
    u32 stat, diropen, dirnext, dirclose, statvfs, open, read, close, construct, findPartition;
    u32 partition, device;
};
Calls calls;

struct Warning {
    std::string area;  // card, config or raw
    std::string kind;  // a fixed word programs can test
    std::string where; // an SD path, or empty
    u32 line;          // a line of the configuration text, or 0
    std::string text;
};

struct RawFile {
    std::string sdPath, gamePath;
    bool mapped;      // Korvane's lookup gives this file for the game path
    bool served;      // ... and the game is handed it
    const char* disc; // "replaces", "adds" or null without --disc
};

struct Report {
    // The card.
    bool present = false, mounted = false, highCapacity = false;
    std::string cardProblemKind, cardProblem;
    u32 fsType = 0;
    u64 volumeBytes = 0, freeBytes = 0;
    u32 clusterBytes = 0;
    // The configuration.
    std::string configSource; // "launcher", an SD path, or empty for the defaults
    std::string configNote;   // why the defaults apply
    std::vector<std::pair<std::string, std::string>> values; // key, formatted value
    // Raw files.
    std::string rawDir;
    bool rawDirExists = false;
    std::vector<RawFile> files;
    std::vector<Warning> warnings;
};

// Scratch memory for the module calls: console-sim's own data lies in the console's main
// memory, so the modules can use it as they use their own.
alignas(32) u8 checkCache[SD_CACHE_SIZE];
alignas(32) u8 sector[4096];
FatFile configFile;
FatDirIter dirIter;

void warn(Report* r, const char* area, const char* kind, const std::string& where, u32 line,
          const std::string& text) {
    r->warnings.push_back({area, kind, where, line, text});
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    return buffer;
}

template <u32 N> bool isOneOf(const std::string& value, const char* const (&texts)[N]) {
    for (u32 i = 0; i < N; i++)
        if (value == texts[i])
            return true;
    return false;
}

std::string lower(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    return out;
}

u32 addr(const void* p) {
    return (u32)(uintptr_t)p;
}

bool resolve(void) {
    struct Need {
        u32* slot;
        const char* module; // null: a published export
        const char* name;
    };
    const Need needs[] = {
        {&calls.mounted, "Korvane", "KRVN_Mounted"},
        {&calls.config, "Korvane", "config"},
        {&calls.lookup, "Korvane", "KRVN_GetRawfilePathInto"},
        {&calls.handler, "Korvane", "_Z13ConfigHandlerPvPKcS1_S1_"},
        {&calls.parse, "Korvane", "_Z16ini_parse_stringPKcPFiPvS0_S0_S0_ES1_"},
        {&calls.findPartition, "cordvol", "FindFirstValidPartition_buf"},
        {&calls.stat, nullptr, "FAT_stat"},
        {&calls.diropen, nullptr, "FAT_diropen"},
        {&calls.dirnext, nullptr, "FAT_dirnext"},
        {&calls.dirclose, nullptr, "FAT_dirclose"},
        {&calls.statvfs, nullptr, "FAT_statvfs"},
        {&calls.open, nullptr, "FAT_open"},
        {&calls.read, nullptr, "FAT_read"},
        {&calls.close, nullptr, "FAT_close"},
        {&calls.construct, nullptr, "FAT_partition_constructor"},
        {&calls.partition, nullptr, "sd_partition"},
        {&calls.device, nullptr, "__io_wiisd"},
    };
    for (const Need& n : needs) {
        *n.slot = n.module ? loader_symbol(n.module, n.name) : loader_export(n.name);
        if (!*n.slot) {
            fprintf(stderr, "console-sim: --check-card: the loaded modules lack %s%s%s\n",
                    n.module ? n.module : "", n.module ? " " : "", n.name);
            return false;
        }
    }
    return true;
}

ConfigRecord* liveConfig(void) {
    return (ConfigRecord*)(uintptr_t)calls.config;
}

const BlockDevice* device(void) {
    return (const BlockDevice*)(uintptr_t)calls.device;
}

bool isRegular(const MslStat& st) {
    return (st.st_mode & RAW_MODE_TYPE) == RAW_MODE_REGULAR;
}

// A regular file at the path, as the module's lookup of its own files wants it.
bool cardFileExists(const std::string& sdPath) {
    MslStat st;
    return (s32)boot_call(calls.stat, calls.partition, addr(sdPath.c_str()), addr(&st)) == 0 &&
           isRegular(st);
}

bool hasFatSignature(const u8* s) {
    return memcmp(s + 0x36, "FAT", 3) == 0 || memcmp(s + 0x52, "FAT", 3) == 0;
}

// Why the mount refused the card, as far as the mount's own steps tell: no readable
// sector, no boot signature, no FAT volume directly or through the partition table, or a
// FAT volume whose parameters cordvol refuses, among them one that claims more sectors
// than its partition or the card (of `cardBytes`) holds. The device is started.
void diagnoseMount(Report* r, u64 cardBytes) {
    const BlockDevice* d = device();
    if (!boot_call(addr((const void*)d->readSectors), 0, 1, addr(sector))) {
        r->cardProblemKind = "unreadable";
        r->cardProblem = "the card's first sector cannot be read";
        return;
    }
    if (sector[510] != 0x55 || sector[511] != 0xAA) {
        r->cardProblemKind = "no-fat-volume";
        r->cardProblem = "no FAT volume: the first sector is neither a boot sector nor a "
                         "partition table (no 55 AA signature)";
        return;
    }
    u32 at = 0;
    if (!hasFatSignature(sector)) {
        at = boot_call(calls.findPartition, calls.device, addr(sector));
        if (!at) {
            r->cardProblemKind = "no-fat-volume";
            r->cardProblem = "no FAT volume: the first sector is no FAT boot sector and the "
                             "partition table names no FAT partition";
            return;
        }
        if (!boot_call(addr((const void*)d->readSectors), at, 1, addr(sector)))
            memset(sector, 0, sizeof sector);
    }
    const u32 bytesPerSector = le16(sector + 0x0B), sectorsPerCluster = sector[0x0D];
    const u32 rootEntries = le16(sector + 0x11);
    r->cardProblemKind = "refused-volume";
    const std::string where =
        at ? format("in the partition at sector %u", at) : std::string("at the start of the card");
    // Too large for where it lies, by the mount's own rule: the primary table entry that
    // starts at the volume bounds it, and so does the card.
    if (bytesPerSector >= 512 && bytesPerSector <= 4096) {
        const u32 claimed = le16(sector + 0x13) ? le16(sector + 0x13) : le32(sector + 0x20);
        u32 partitionSectors = 0;
        alignas(32) static u8 table[4096];
        if (at && boot_call(addr((const void*)d->readSectors), 0, 1, addr(table)))
            for (u32 i = 0; i < 4; i++)
                if (le32(table + 0x1BE + 16 * i + 8) == at)
                    partitionSectors = le32(table + 0x1BE + 16 * i + 12);
        const u64 cardSectors = cardBytes / bytesPerSector;
        MountRefusal refusal;
        char why[192];
        if (!_FAT_partition_claimFits(claimed, bytesPerSector, at, partitionSectors,
                                      cardSectors > 0xFFFFFFFF ? 0xFFFFFFFF : (u32)cardSectors,
                                      &refusal) &&
            mountRefusalText(&refusal, "the card", why, sizeof why)) {
            r->cardProblem =
                format("a FAT volume %s that cordvol refuses to mount: %s", where.c_str(), why);
            return;
        }
    }
    r->cardProblem = format("a FAT volume %s that cordvol refuses to mount (boot sector: %u "
                            "bytes per sector, %u sectors per cluster, %u root entries)",
                            where.c_str(), bytesPerSector, sectorsPerCluster, rootEntries);
    // The usual cause: a small card formatted as FAT32, which needs 65525 clusters.
    u32 sectors = le16(sector + 0x13) ? le16(sector + 0x13) : le32(sector + 0x20);
    u32 perFat = le16(sector + 0x16) ? le16(sector + 0x16) : le32(sector + 0x24);
    u64 meta = (u64)le16(sector + 0x0E) + (u64)sector[0x10] * perFat;
    if (rootEntries == 0 && sectorsPerCluster && bytesPerSector && meta < sectors) {
        u64 clusters = (sectors - meta) / sectorsPerCluster;
        if (clusters < 65525)
            r->cardProblem += format(": laid out as FAT32 with only %llu clusters, fewer than "
                                     "the 65525 a FAT32 volume has; format a card this small "
                                     "as FAT16 or FAT12",
                                     (unsigned long long)clusters);
    }
}

// Mounts the card into sd_partition the way tamberl does when Korvane does not hold it
// (its mount failed, or LegacySDMode left the card to the game); diagnoses a refusal.
bool mountHere(Report* r, u64 cardBytes) {
    const BlockDevice* d = device();
    if (!boot_call(addr((const void*)d->startup))) {
        r->cardProblemKind = "card-not-ready";
        r->cardProblem = "the card does not start: the SD driver gets no usable answer from it";
        return false;
    }
    if (boot_call(calls.construct, calls.device, calls.partition, addr(checkCache), SD_CACHE_SIZE,
                  0))
        return true;
    diagnoseMount(r, cardBytes);
    boot_call(addr((const void*)d->shutdown));
    return false;
}

void checkCard(const SimCheckInput* in, bool korvaneMounted, Report* r) {
    r->present = in->image != nullptr;
    r->highCapacity = in->highCapacity;
    if (!r->present) {
        r->cardProblemKind = "no-card";
        r->cardProblem = "no card in the slot";
        return;
    }
    struct stat card;
    const u64 cardBytes = stat(in->image, &card) == 0 ? (u64)card.st_size : 0;
    r->mounted = korvaneMounted || mountHere(r, cardBytes);
    if (!r->mounted)
        return;
    const FatPartition* p = (const FatPartition*)(uintptr_t)calls.partition;
    r->fsType = p->fsType;
    // The console's mount cannot see the card's size: a volume that reaches past the card's
    // end mounts there, and its clusters past the end fail to read or write.
    const u32 start = p->cache->endSector - p->sectorCount;
    const u64 cardSectors = cardBytes / p->bytesPerSector;
    MountRefusal refusal;
    char why[192];
    if (cardBytes &&
        !_FAT_partition_claimFits(p->sectorCount, p->bytesPerSector, start, 0,
                                  cardSectors > 0xFFFFFFFF ? 0xFFFFFFFF : (u32)cardSectors,
                                  &refusal) &&
        mountRefusalText(&refusal, "the card", why, sizeof why))
        warn(r, "card", "volume-past-card", "", 0,
             std::string(why) + ": files there cannot be read or written");
    MslStatvfs vfs;
    memset(&vfs, 0, sizeof vfs);
    if ((s32)boot_call(calls.statvfs, calls.partition, addr("sd:/"), addr(&vfs)) == 0) {
        r->clusterBytes = vfs.f_frsize;
        r->volumeBytes = (u64)vfs.f_blocks * vfs.f_frsize;
        r->freeBytes = (u64)vfs.f_bfree * vfs.f_frsize;
    }
}

// ---- configuration ----

struct Pair {
    std::string section, name, value;
};

int recordPair(void* user, const char* section, const char* name, const char* value) {
    ((std::vector<Pair>*)user)->push_back({section, name, value});
    return 1;
}

// Korvane's ini_parse_string on `text`, with every pair recorded.
int parse(const std::string& text, std::vector<Pair>* pairs) {
    return (s32)boot_call(calls.parse, addr(text.c_str()), addr((const void*)recordPair),
                          addr(pairs));
}

// One line as the parser reads it: up to INI_LINE_MAX characters, its line feed
// included; a longer line of the text goes on as a further parser line.
struct Piece {
    u32 start, length;
    u32 line;          // of the text, from 1
    u32 column;        // of its first character in that line, from 1
    bool continuation; // the rest of a longer line
};

std::vector<Piece> splitLines(const std::string& text) {
    std::vector<Piece> pieces;
    u32 line = 1, lineStart = 0;
    for (u32 at = 0; at < text.size();) {
        u32 n = 0;
        bool lineFeed = false;
        while (n < INI_LINE_MAX && at + n < text.size()) {
            if (text[at + n++] == '\n') {
                lineFeed = true;
                break;
            }
        }
        pieces.push_back({at, n, line, at - lineStart + 1, at != lineStart});
        at += n;
        if (lineFeed) {
            line++;
            lineStart = at;
        }
    }
    return pieces;
}

bool blank(const std::string& text) {
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v')
            return false;
    return true;
}

std::string shown(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n' || c == '\r')
            continue;
        out += c;
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t'))
        out.pop_back();
    if (out.size() > 60)
        out = out.substr(0, 57) + "...";
    return out;
}

u32 editDistance(const std::string& a, const std::string& b) {
    std::vector<u32> row(b.size() + 1);
    for (u32 j = 0; j <= b.size(); j++)
        row[j] = j;
    for (u32 i = 1; i <= a.size(); i++) {
        u32 diagonal = row[0];
        row[0] = i;
        for (u32 j = 1; j <= b.size(); j++) {
            u32 up = row[j];
            u32 cost = a[i - 1] == b[j - 1] ? 0 : 1;
            row[j] = std::min(std::min(row[j] + 1, row[j - 1] + 1), diagonal + cost);
            diagonal = up;
        }
    }
    return row[b.size()];
}

// The known key nearest to an unknown (section, name): the same name in another section
// or another case, or a name a few letters away. Null when none is close.
const ConfigKey* nearestKey(const std::string& section, const std::string& name) {
    const ConfigKey* best = nullptr;
    u32 bestDistance = 0;
    for (u32 i = 0; i < kConfigKeyCount; i++) {
        const ConfigKey* key = &kConfigKeys[i];
        u32 d = editDistance(lower(name), lower(key->name));
        bool sameSection = lower(section) == lower(key->section);
        if (!best || d < bestDistance || (d == bestDistance && sameSection)) {
            best = key;
            bestDistance = d;
        }
    }
    bool close = bestDistance <= 2 || bestDistance * 3 <= name.size();
    return best && close ? best : nullptr;
}

std::string keyText(const std::string& section, const std::string& name) {
    if (section.empty())
        return name + " (before any section)";
    return "[" + section + "] " + name;
}

// What Korvane's handler makes of (section, name, value) alone: the field after the call,
// starting from a marker so that a value the rule refuses shows as untouched. The live
// record is restored afterwards.
std::string applyAlone(const ConfigKey* key, const Pair& pair, bool* untouched) {
    ConfigRecord* record = liveConfig();
    ConfigRecord saved;
    memcpy(&saved, record, sizeof saved);
    u8* field = (u8*)record + key->offset;
    memset(field, 0x01, key->size);
    boot_call(calls.handler, 0, addr(pair.section.c_str()), addr(pair.name.c_str()),
              addr(pair.value.c_str()));
    std::string after((const char*)field, key->size);
    memcpy(record, &saved, sizeof saved);
    *untouched = after == std::string(key->size, '\x01');
    if (key->kind == ConfigKind::Float || key->kind == ConfigKind::Bool)
        return after;
    return std::string(after.c_str());
}

void judgeValue(const ConfigKey* key, const Pair& pair, u32 line, Report* r) {
    bool untouched;
    std::string after = applyAlone(key, pair, &untouched);
    const std::string& v = pair.value;
    std::string what = keyText(pair.section, pair.name) + " = \"" + shown(v) + "\"";
    switch (key->kind) {
    case ConfigKind::Float: {
        float number;
        memcpy(&number, after.data(), sizeof number);
        char* end;
        strtod(v.c_str(), &end);
        if (end == v.c_str())
            warn(r, "config", "bad-number", "", line,
                 what + ": not a number; read as " + format("%g", (double)number));
        else if (*end)
            warn(r, "config", "bad-number", "", line,
                 what + ": read as " + format("%g", (double)number) + "; the text \"" + end +
                     "\" after the number is ignored");
        break;
    }
    case ConfigKind::Bool:
        if (after[0] == 0 && !isOneOf(v, kFalseTexts))
            warn(r, "config", "bad-boolean", "", line,
                 what + ": not a boolean; read as off (on is true, TRUE, True or 1; off is "
                        "false, FALSE, False or 0)");
        break;
    case ConfigKind::Language:
        if (untouched)
            warn(r, "config", "value-refused", "", line,
                 what + format(": %u characters; LanguageOverride takes exactly 3 and stays "
                               "as it was",
                               (u32)v.size()));
        break;
    case ConfigKind::Directory:
        if (untouched) {
            warn(r, "config", "value-refused", "", line,
                 what + ": refused (false, FALSE, False and 0 leave RawfilesDir as it was, "
                        "\"rb3\" by default); raw files cannot be switched off here, "
                        "DisableRawfiles does that");
            break;
        }
        [[fallthrough]];
    case ConfigKind::Venue:
        if (key->kind == ConfigKind::Venue && !untouched && (v == "FALSE" || v == "False"))
            warn(r, "config", "venue-name", "", line,
                 what + ": taken as the venue name \"" + v +
                     "\"; only false (lower case) means no forced venue");
        [[fallthrough]];
    case ConfigKind::Text:
        if (!untouched && after.size() < v.size())
            warn(r, "config", "value-cut", "", line,
                 what +
                     format(": %u characters, cut to the field's %u: \"", (u32)v.size(),
                            (u32)key->size - 1) +
                     shown(after) + "\"");
        break;
    }
}

// Every line the parser cannot read, every pair it reads with what the handler does with
// it. Line numbers are those of the text; a line longer than the parser's is reported
// with its parts.
void checkConfigText(const std::string& text, Report* r) {
    std::vector<Pair> all;
    parse(text, &all);
    std::vector<Piece> pieces = splitLines(text);
    size_t nextPair = 0;
    std::vector<std::pair<const ConfigKey*, u32>> seen;
    for (size_t i = 0; i < pieces.size(); i++) {
        const Piece& piece = pieces[i];
        std::string part = text.substr(piece.start, piece.length);
        if (piece.continuation && !blank(part))
            warn(r, "config", "line-too-long", "", piece.line,
                 format("longer than %u characters: the parser reads its characters from %u "
                        "on (\"%s\") as a line of their own",
                        (u32)INI_LINE_MAX, piece.column, shown(part).c_str()));
        // The parser on this line alone, after an empty line so that a byte-order mark
        // counts only at the very start: malformed, a pair, or neither.
        std::vector<Pair> one;
        int result = parse(i == 0 ? part : "\n" + part, &one);
        if (result != 0) {
            std::string s = shown(part);
            const char* why = s.size() && s[s.find_first_not_of(" \t")] == '['
                                  ? "a section header without \"]\""
                                  : "neither \"=\" nor \":\" between a key and its value";
            warn(r, "config", "malformed-line", "", piece.line,
                 "cannot be read, " + std::string(why) + ": \"" + s + "\"");
            continue;
        }
        if (one.empty())
            continue;
        if (nextPair >= all.size())
            break;
        const Pair& pair = all[nextPair++];
        const ConfigKey* key = FindConfigKey(pair.section.c_str(), pair.name.c_str());
        if (!key) {
            const ConfigKey* near = nearestKey(pair.section, pair.name);
            std::string text = "unknown key " + keyText(pair.section, pair.name) +
                               ", ignored (section and key names match exactly, case "
                               "included)";
            if (near)
                text += "; did you mean " + keyText(near->section, near->name) + "?";
            warn(r, "config", "unknown-key", "", piece.line, text);
            continue;
        }
        for (const auto& [k, firstLine] : seen)
            if (k == key)
                warn(r, "config", "duplicate-key", "", piece.line,
                     keyText(pair.section, pair.name) +
                         format(" is set again (first on line %u): this line wins", firstLine));
        seen.push_back({key, piece.line});
        judgeValue(key, pair, piece.line, r);
    }
}

// The text of the configuration file as the module reads it: its first CONFIG_TEXT_MAX
// bytes, up to a NUL.
bool readCardConfig(const std::string& path, std::string* text, Report* r) {
    s32 handle =
        (s32)boot_call(calls.open, addr(&configFile), calls.partition, addr(path.c_str()), 0);
    if (handle == -1)
        return false;
    static char buffer[CONFIG_TEXT_MAX + 1];
    u32 size = configFile.size;
    s32 n = (s32)boot_call(calls.read, (u32)handle, addr(buffer), CONFIG_TEXT_MAX);
    boot_call(calls.close, (u32)handle);
    if (n < 0)
        return false;
    buffer[n] = 0;
    *text = buffer;
    if (size > CONFIG_TEXT_MAX)
        warn(r, "config", "config-cut", path, 0,
             format("%u bytes: only the first %u are read", size, (u32)CONFIG_TEXT_MAX));
    if (text->size() < (u32)n)
        warn(r, "config", "config-cut", path, 0,
             format("a NUL byte at offset %u ends the text: the %u bytes after it are not read",
                    (u32)text->size(), (u32)n - (u32)text->size()));
    return true;
}

// Where the module took its configuration from, by its own start-up lines.
std::string loggedConfigSource(std::string* note) {
    const char* log = console_printf_log();
    std::string source;
    const char loading[] = "[KRVN:MSG] Loading config from ";
    for (const char* at = log; (at = strstr(at, "[KRVN:MSG] ")) != nullptr; at++) {
        if (strncmp(at, loading, sizeof loading - 1) == 0) {
            const char* from = at + sizeof loading - 1;
            const char* end = strstr(from, "...\n");
            if (end)
                source = std::string(from, end);
        } else if (strncmp(at, "[KRVN:MSG] No config file found", 31) == 0) {
            *note = "no rb3.ini on the card: the defaults apply";
        } else if (strncmp(at, "[KRVN:MSG] No drives mounted", 28) == 0) {
            *note = "the card is not mounted: the defaults apply";
        }
    }
    return source;
}

void checkConfig(const SimCheckInput* in, Report* r) {
    r->configSource = loggedConfigSource(&r->configNote);
    if (r->configSource == "launcher" && !in->launcherText)
        r->configSource.clear();
    if (r->mounted) {
        std::vector<std::string> present;
        for (const char* path : kConfigPaths)
            if (cardFileExists(path))
                present.push_back(path);
        for (const std::string& path : present) {
            if (path == r->configSource)
                continue;
            if (r->configSource == "launcher")
                warn(r, "config", "config-ignored", path, 0,
                     "ignored: the launcher's text is the configuration");
            else if (!r->configSource.empty())
                warn(r, "config", "config-ignored", path, 0,
                     "ignored: " + r->configSource + " is read first");
        }
    }
    std::string text;
    if (r->configSource == "launcher")
        text = in->launcherText;
    else if (!r->configSource.empty() && r->mounted && !readCardConfig(r->configSource, &text, r))
        warn(r, "config", "config-unreadable", r->configSource, 0,
             "cannot be opened or read: the defaults apply");
    if (!text.empty())
        checkConfigText(text, r);
    const ConfigRecord* record = liveConfig();
    for (u32 i = 0; i < kConfigKeyCount; i++) {
        char value[300];
        FormatConfigValue(&kConfigKeys[i], record, value, sizeof value);
        r->values.push_back({kConfigKeys[i].name, value});
    }
}

// ---- raw files ----

// Every file below `sdDir` (an SD path without its final "/"), by path relative to it.
// False when the folder cannot be opened.
bool walk(const std::string& sdDir, const std::string& relative, u32 depth,
          std::vector<std::string>* files, bool* cut) {
    std::string path = relative.empty() ? sdDir : sdDir + "/" + relative;
    if (!boot_call(calls.diropen, addr(&dirIter), calls.partition, addr(path.c_str())))
        return false;
    std::vector<std::string> directories;
    static char name[DIR_NAME_MAX];
    MslStat st;
    while ((s32)boot_call(calls.dirnext, addr(&dirIter), addr(name), addr(&st)) == 0) {
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        std::string child = relative.empty() ? name : relative + "/" + name;
        if (!isRegular(st))
            directories.push_back(child);
        else if (files->size() < WALK_FILES_MAX)
            files->push_back(child);
        else
            *cut = true;
    }
    boot_call(calls.dirclose, addr(&dirIter));
    for (const std::string& d : directories) {
        if (depth + 1 >= WALK_DEPTH_MAX)
            *cut = true;
        else
            walk(sdDir, d, depth + 1, files, cut);
    }
    return true;
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// Korvane's lookup of a game path: true when it gives `sdPath`; `probed` is the SD path
// it looked at (empty when it refused the game path before looking).
bool lookupGives(const std::string& gamePath, const std::string& sdPath, std::string* probed) {
    char out[RAW_PATH_SIZE];
    out[0] = 0;
    u32 found = boot_call(calls.lookup, addr(gamePath.c_str()), 0, addr(out));
    *probed = out;
    return found && strcasecmp(out, sdPath.c_str()) == 0;
}

void checkFile(const std::string& relative, const SimCheckInput* in, bool servedAtAll, Report* r) {
    RawFile f;
    f.sdPath = r->rawDir + "/" + relative;
    f.disc = nullptr;
    // The game asks in lower case; a path with other letters is tried as written too.
    f.gamePath = lower(relative);
    std::string probed;
    f.mapped = lookupGives(f.gamePath, f.sdPath, &probed);
    if (!f.mapped && relative != f.gamePath) {
        std::string probedAsIs;
        if (lookupGives(relative, f.sdPath, &probedAsIs)) {
            f.gamePath = relative;
            f.mapped = true;
        }
    }
    const u32 length = (u32)f.gamePath.size();
    f.served = f.mapped && length <= NEWFILE_PATH_MAX && servedAtAll;
    if (f.mapped && length > NEWFILE_PATH_MAX) {
        warn(r, "raw", "path-too-long", f.sdPath, 0,
             format("never opened: its game path has %u characters and the game's file "
                    "factory takes at most %u",
                    length, (u32)NEWFILE_PATH_MAX));
    } else if (!f.mapped) {
        if (length > RAW_GAME_PATH_MAX)
            warn(r, "raw", "path-too-long", f.sdPath, 0,
                 format("never looked up: its game path has %u characters and the lookup "
                        "takes at most %u",
                        length, (u32)RAW_GAME_PATH_MAX));
        else if (startsWith(f.gamePath, "dlc/"))
            warn(r, "raw", "dlc", f.sdPath, 0,
                 "never served: game paths under dlc/ (downloadable content) are never "
                 "replaced");
        else if (startsWith(f.gamePath, "nand/"))
            warn(r, "raw", "nand", f.sdPath, 0,
                 "never served: game paths under nand/ (console memory) are never replaced");
        else if (!probed.empty() && strcasecmp(probed.c_str(), f.sdPath.c_str()) != 0)
            warn(r, "raw", "forbidden-dots", f.sdPath, 0,
                 "never served: its name has a dot before a dot or a slash, which the "
                 "lookup reads as \"x\": the game path " +
                     f.gamePath + " is looked up as " + probed);
        else
            warn(r, "raw", "not-found", f.sdPath, 0,
                 "never served: the lookup of the game path " + f.gamePath + " does not find it");
    }
    if (f.mapped && in->disc) {
        struct stat st;
        std::string host = std::string(in->disc) + "/" + f.gamePath;
        f.disc = stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? "replaces" : "adds";
    }
    r->files.push_back(f);
}

std::string noneServed(u32 count) {
    return count == 1 ? std::string("the card's one raw file is not served")
                      : format("none of the card's %u raw files is served", count);
}

void checkRawfiles(const SimCheckInput* in, bool korvaneMounted, Report* r) {
    const ConfigRecord* record = liveConfig();
    std::string dir = std::string(record->RawfilesDir, strnlen(record->RawfilesDir, 30));
    r->rawDir = "sd:/" + dir;
    if (!r->mounted)
        return;
    std::vector<std::string> files;
    bool cut = false;
    r->rawDirExists = walk(r->rawDir, "", 0, &files, &cut);
    if (cut)
        warn(r, "raw", "listing-cut", r->rawDir, 0,
             format("more than %u files or %u folder levels: the rest is not checked",
                    (u32)WALK_FILES_MAX, (u32)WALK_DEPTH_MAX));
    const bool defaultDir = strcasecmp(dir.c_str(), kDefaultRawfilesDir) == 0;
    if (!r->rawDirExists && !defaultDir)
        warn(r, "raw", "rawfiles-dir-missing", r->rawDir, 0,
             "RawfilesDir is \"" + dir + "\", but the card has no such folder");
    if (!defaultDir) {
        std::vector<std::string> other;
        bool otherCut = false;
        std::string defaultPath = std::string("sd:/") + kDefaultRawfilesDir;
        walk(defaultPath, "", 0, &other, &otherCut);
        u32 count = 0;
        for (const std::string& f : other)
            count += strcasecmp(f.c_str(), "rb3.ini") != 0;
        if (count)
            warn(r, "raw", "wrong-folder", defaultPath, 0,
                 format("holds %u file%s, but raw files are read from ", count,
                        count == 1 ? "" : "s") +
                     r->rawDir + " (RawfilesDir)");
    }
    // The lookup answers only while Korvane holds the card; when this check mounted it,
    // ask as if Korvane did, and count nothing as served.
    s32* mounted = (s32*)(uintptr_t)calls.mounted;
    s32 wasMounted = *mounted;
    *mounted = 1;
    const bool servedAtAll = korvaneMounted && !record->DisableRawfiles;
    u32 rawCount = 0;
    for (const std::string& f : files) {
        // The configuration file in the default folder is no raw file.
        if (defaultDir && strcasecmp(f.c_str(), "rb3.ini") == 0)
            continue;
        checkFile(f, in, servedAtAll, r);
        rawCount++;
    }
    *mounted = wasMounted;
    if (rawCount && record->DisableRawfiles)
        warn(r, "raw", "rawfiles-disabled", r->rawDir, 0,
             "DisableRawfiles is on: " + noneServed(rawCount));
    if (rawCount && record->LegacySDMode)
        warn(r, "raw", "legacy-sd-mode", r->rawDir, 0,
             "LegacySDMode is on: the card is left to the game, so " + noneServed(rawCount));
}

// ---- output ----

const char* fatName(u32 type) {
    switch (type) {
    case FS_FAT12:
        return "FAT12";
    case FS_FAT16:
        return "FAT16";
    case FS_FAT32:
        return "FAT32";
    }
    return "unknown";
}

int statusOf(const Report& r) {
    if (!r.mounted)
        return CHECK_UNUSABLE;
    return r.warnings.empty() ? CHECK_CLEAN : CHECK_WARNINGS;
}

std::string mib(u64 bytes) {
    return format("%.1f MiB", (double)bytes / (double)MIB);
}

void printText(const SimCheckInput* in, const Report& r) {
    if (!r.present)
        printf("card: none: no card in the slot\n");
    else if (!r.mounted)
        printf("card: %s (%s capacity) does not mount: %s\n", in->image,
               r.highCapacity ? "high" : "standard", r.cardProblem.c_str());
    else
        printf("card: %s mounts: %s, %s capacity, %s volume (%llu bytes in clusters of %u), "
               "%s free (%llu bytes)\n",
               in->image, fatName(r.fsType), r.highCapacity ? "high" : "standard",
               mib(r.volumeBytes).c_str(), (unsigned long long)r.volumeBytes, r.clusterBytes,
               mib(r.freeBytes).c_str(), (unsigned long long)r.freeBytes);
    if (r.configSource == "launcher")
        printf("config: read from the launcher's text\n");
    else if (!r.configSource.empty())
        printf("config: read from %s\n", r.configSource.c_str());
    else
        printf("config: none: %s\n",
               r.configNote.empty() ? "the defaults apply" : r.configNote.c_str());
    for (const auto& [name, value] : r.values)
        printf("config: config.%s = %s\n", name.c_str(), value.c_str());
    if (r.mounted) {
        if (!r.rawDirExists)
            printf("raw: no folder %s: no raw files\n", r.rawDir.c_str());
        else
            printf("raw: %zu file%s in %s\n", r.files.size(), r.files.size() == 1 ? "" : "s",
                   r.rawDir.c_str());
    }
    for (const RawFile& f : r.files) {
        if (!f.mapped)
            printf("raw: %s -> none\n", f.sdPath.c_str());
        else
            printf("raw: %s -> %s%s%s\n", f.sdPath.c_str(), f.gamePath.c_str(),
                   f.disc ? (strcmp(f.disc, "replaces") == 0 ? " (replaces a disc file)"
                                                             : " (a file the disc lacks)")
                          : "",
                   f.served ? "" : " (not served)");
    }
    for (const Warning& w : r.warnings) {
        std::string where = w.where;
        if (w.line)
            where += (where.empty() ? "" : " ") + format("line %u", w.line);
        printf("warning: %s: %s%s%s\n", w.area.c_str(), where.c_str(), where.empty() ? "" : ": ",
               w.text.c_str());
    }
    int status = statusOf(r);
    if (status == CHECK_UNUSABLE)
        printf("check: the card cannot be used\n");
    else if (status == CHECK_WARNINGS)
        printf("check: %zu warning%s\n", r.warnings.size(), r.warnings.size() == 1 ? "" : "s");
    else
        printf("check: clean\n");
}

std::string jsonText(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\')
            out += '\\', out += (char)c;
        else if (c < 0x20)
            out += format("\\u%04x", c);
        else
            out += (char)c;
    }
    return out + "\"";
}

std::string jsonValue(const ConfigKey* key, const std::string& formatted) {
    if (key->kind == ConfigKind::Bool)
        return formatted == "0" ? "false" : "true";
    if (key->kind == ConfigKind::Float) {
        double v = strtod(formatted.c_str(), nullptr);
        return isfinite(v) ? formatted : jsonText(formatted);
    }
    // The formatted text is quoted; the field itself is what a program wants.
    const u8* field = (const u8*)liveConfig() + key->offset;
    return jsonText(std::string((const char*)field, strnlen((const char*)field, key->size)));
}

void printJson(const SimCheckInput* in, const Report& r) {
    std::string j = "{\"card\":{";
    j += "\"present\":" + std::string(r.present ? "true" : "false");
    j += ",\"image\":" + (in->image ? jsonText(in->image) : std::string("null"));
    j += ",\"mounted\":" + std::string(r.mounted ? "true" : "false");
    if (r.present)
        j += ",\"capacity\":" + jsonText(r.highCapacity ? "high" : "standard");
    if (r.mounted) {
        j += ",\"fatType\":" + jsonText(fatName(r.fsType));
        j += format(",\"volumeBytes\":%llu,\"freeBytes\":%llu,\"clusterBytes\":%u",
                    (unsigned long long)r.volumeBytes, (unsigned long long)r.freeBytes,
                    r.clusterBytes);
    } else {
        j += ",\"problem\":" + jsonText(r.cardProblemKind);
        j += ",\"reason\":" + jsonText(r.cardProblem);
    }
    j += "},\"config\":{\"source\":" +
         (r.configSource.empty() ? std::string("null") : jsonText(r.configSource));
    if (!r.configNote.empty() && r.configSource.empty())
        j += ",\"note\":" + jsonText(r.configNote);
    j += ",\"values\":{";
    for (u32 i = 0; i < r.values.size(); i++)
        j += std::string(i ? "," : "") + jsonText(r.values[i].first) + ":" +
             jsonValue(&kConfigKeys[i], r.values[i].second);
    j += "}},\"rawfiles\":{\"dir\":" + jsonText(r.rawDir);
    j += ",\"exists\":" + std::string(r.rawDirExists ? "true" : "false") + ",\"files\":[";
    for (u32 i = 0; i < r.files.size(); i++) {
        const RawFile& f = r.files[i];
        j += std::string(i ? "," : "") + "{\"card\":" + jsonText(f.sdPath);
        j += ",\"gamePath\":" + (f.mapped ? jsonText(f.gamePath) : std::string("null"));
        j += ",\"served\":" + std::string(f.served ? "true" : "false");
        j += ",\"disc\":" + (f.disc ? jsonText(f.disc) : std::string("null")) + "}";
    }
    j += "]},\"warnings\":[";
    for (u32 i = 0; i < r.warnings.size(); i++) {
        const Warning& w = r.warnings[i];
        j += std::string(i ? "," : "") + "{\"area\":" + jsonText(w.area) +
             ",\"kind\":" + jsonText(w.kind);
        if (!w.where.empty())
            j += ",\"path\":" + jsonText(w.where);
        if (w.line)
            j += format(",\"line\":%u", w.line);
        j += ",\"text\":" + jsonText(w.text) + "}";
    }
    j += format("],\"status\":%d}\n", statusOf(r));
    fputs(j.c_str(), stdout);
}

} // namespace

int sim_check_card(const SimCheckInput* input) {
    if (!resolve())
        return CHECK_FAILED;
    Report r;
    const bool korvaneMounted = *(volatile s32*)(uintptr_t)calls.mounted != 0;
    checkCard(input, korvaneMounted, &r);
    checkConfig(input, &r);
    checkRawfiles(input, korvaneMounted, &r);
    if (input->json)
        printJson(input, r);
    else
        printText(input, r);
    return statusOf(r);
}
