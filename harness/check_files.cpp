// The files part of console-sim --check-card: every entry of the card as cordvol lists
// it; each raw file below the raw-files folder with the game path Korvane's own lookup
// gives it, and whether its cluster chain holds the whole file; the usual mistakes of
// where files lie (song files outside that folder, a configuration file by another
// name).
#include <strings.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "cordvol/dirlist.h"
#include "cordvol/fat.h"
#include "game/game.h"
#include "harness/check_common.h"
#include "korvane/rawfiles/rawfiles.h"
#include "machine/memory.h"
#include "machine/ppc_words.h"

namespace check {
namespace {

const char kDefaultRawfilesDir[] = "rb3";
// Files of a song as the game reads them, by their extensions.
const char* const kSongExtensions[] = {".mid", ".mogg", ".dta", ".png_wii", ".milo_wii"};
// The two a song has that nothing else of the game has.
const char* const kSongOnlyExtensions[] = {".mid", ".mogg"};

FatDirIter dirIter;

template <u32 N> bool hasExtension(const std::string& path, const char* const (&list)[N]) {
    std::string l = lower(path);
    for (u32 i = 0; i < N; i++) {
        size_t n = strlen(list[i]);
        if (l.size() > n && l.compare(l.size() - n, n, list[i]) == 0)
            return true;
    }
    return false;
}

// Whether `path` lies below the folder `dir` (SD paths; names compare without case).
bool below(const std::string& path, const std::string& dir) {
    return path.size() > dir.size() + 1 && path[dir.size()] == '/' &&
           strncasecmp(path.c_str(), dir.c_str(), dir.size()) == 0;
}

// The first byte of a file of `size` bytes from `first` on that its cluster chain does not
// reach; -1 when the chain holds the whole file. Follows the table only, reads no data.
s64 brokenAt(u32 partition, u32 first, u32 size) {
    const FatPartition* p = (const FatPartition*)(uintptr_t)partition;
    const u64 bytes = p->bytesPerCluster;
    const u64 need = ((u64)size + bytes - 1) / bytes;
    u32 cluster = first;
    for (u64 i = 0; i < need; i++) {
        if (cluster < CLUSTER_FIRST || cluster > p->lastCluster)
            return (s64)(i * bytes);
        if (i + 1 < need)
            cluster = boot_call(calls.nextCluster, partition, cluster);
    }
    return -1;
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

void checkFile(const std::string& relative, const CardEntry& e, const SimCheckInput* in,
               bool servedAtAll, Report* r) {
    RawFile f;
    f.sdPath = r->rawDir + "/" + relative;
    f.size = e.size;
    f.firstCluster = e.firstCluster;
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
    const s64 broken = brokenAt(calls.partition, f.firstCluster, f.size);
    if (broken >= 0)
        warn(r, "raw", "broken-chain", f.sdPath, 0,
             format("broken chain at byte %lld: the game can read only the first %lld of its %u "
                    "bytes (the card's table is damaged; copy the file again)",
                    (long long)broken, (long long)broken, f.size));
    r->files.push_back(f);
}

std::string noneServed(u32 count) {
    return count == 1 ? std::string("the card's one raw file is not served")
                      : format("none of the card's %u raw files is served", count);
}

// While the raw files are looked up, cordvol's FAT_stat answers from the listing this
// check read through cordvol's own FAT_dirnext: Korvane's own lookup then costs one probe
// of an index instead of a scan of its folder from the start for every file, which grows
// with the square of the files in a folder. A path the index cannot judge as cordvol
// would (a name beyond plain ASCII, a short-name tail, a trailing dot or space, an empty
// part), and every path the index does not hold, goes to cordvol's FAT_stat itself.
struct StatIndex {
    std::unordered_map<std::string, const CardEntry*> paths; // by lower-case SD path
    u32 entry, word;                                         // FAT_stat's first word, replaced
};
StatIndex statIndex;

bool plainPath(const char* path) {
    if (strncmp(path, "sd:/", 4) != 0)
        return false;
    u32 part = 0;
    char last = '/';
    for (const char* c = path + 4; *c; last = *c++) {
        if (*c == '/') {
            if (part == 0 || last == '.' || last == ' ')
                return false;
            part = 0;
            continue;
        }
        if (*c < 0x20 || *c > 0x7E || *c == '~')
            return false;
        part++;
    }
    return part != 0 && last != '.' && last != ' ';
}

int indexedStat(FatPartition* partition, const char* path, MslStat* st);

void patchStat(bool on) {
    memory_write_code(statIndex.entry,
                      on ? ppc_b(statIndex.entry, addr((const void*)indexedStat)) : statIndex.word);
}

int realStat(FatPartition* partition, const char* path, MslStat* st) {
    patchStat(false);
    int result = (int)boot_call(statIndex.entry, addr(partition), addr(path), addr(st));
    patchStat(true);
    return result;
}

int indexedStat(FatPartition* partition, const char* path, MslStat* st) {
    if (!plainPath(path))
        return realStat(partition, path, st);
    // A miss goes to cordvol too: a name found only through its short-name alias, or a
    // file the listing did not hold, is judged by cordvol's own lookup, errno and all.
    auto at = statIndex.paths.find(lower(path));
    if (at == statIndex.paths.end())
        return realStat(partition, path, st);
    memset(st, 0, sizeof *st);
    st->st_mode = at->second->mode;
    st->st_size = at->second->size;
    st->st_ino = at->second->firstCluster;
    return 0;
}

// Whether FAT_stat can be answered from the listing: the whole card was listed, and its
// first word can be moved aside.
bool indexStat(const Report& r) {
    statIndex.entry = calls.stat;
    statIndex.word = *(const u32*)(uintptr_t)calls.stat;
    if (r.listingCut || ppc_is_relative_branch(statIndex.word) ||
        !ppc_branch_reaches(statIndex.entry, addr((const void*)indexedStat)))
        return false;
    statIndex.paths.clear();
    for (const CardEntry& e : r.entries)
        statIndex.paths[lower(e.path)] = &e;
    patchStat(true);
    return true;
}

// Song files the game never asks for because of where they lie: outside the raw-files
// folder, or below it but not below songs/.
void checkSongLayout(Report* r) {
    std::map<std::string, u32> outside, misplaced;
    const std::string defaultDir = std::string("sd:/") + kDefaultRawfilesDir;
    // Below the folder: the files the lookup gives a game path (the others have their
    // own warning).
    for (const RawFile& f : r->files) {
        std::string relative = f.sdPath.substr(r->rawDir.size() + 1);
        size_t slash = relative.find('/');
        std::string top = slash == std::string::npos ? "" : relative.substr(0, slash);
        if (f.mapped && hasExtension(f.sdPath, kSongOnlyExtensions) && lower(top) != "songs")
            misplaced[top.empty() ? r->rawDir : r->rawDir + "/" + top]++;
    }
    for (const CardEntry& e : r->entries) {
        if (e.directory || below(e.path, r->rawDir))
            continue;
        if (hasExtension(e.path, kSongExtensions) && !below(e.path, defaultDir)) {
            size_t slash = e.path.find('/', 4);
            outside[slash == std::string::npos ? "sd:/" : e.path.substr(0, slash)]++;
        }
    }
    for (const auto& [folder, count] : outside)
        warn(r, "raw", "songs-outside", folder, 0,
             format("%u song file%s (.mid, .mogg, .dta, .png_wii, .milo_wii) outside the "
                    "raw-file folder %s: the game never reads %s; move ",
                    count, count == 1 ? "" : "s", r->rawDir.c_str(), count == 1 ? "it" : "them") +
                 (folder == "sd:/" ? "them into " + r->rawDir + "/songs/NAME/"
                                   : folder + " into " + r->rawDir + " (" + r->rawDir + "/" +
                                         baseName(folder) + ")"));
    for (const auto& [folder, count] : misplaced) {
        std::string name = baseName(folder);
        warn(r, "raw", "song-layout", folder, 0,
             format("%u song file%s (.mid, .mogg) the game never asks for: it reads songs "
                    "below %s/songs/; move ",
                    count, count == 1 ? "" : "s", r->rawDir.c_str()) +
                 (folder == r->rawDir ? "them into " + r->rawDir + "/songs/NAME/"
                                      : folder + " to " + r->rawDir + "/songs/" + name));
    }
}

bool countPiece(void* user, const u8*, u32 length) {
    *(u64*)user += length;
    return true;
}

// Every served raw file read whole through the game's file code and the modules, as the
// game reads it; the time it takes.
void readDeep(Report* r) {
    r->deep = true;
    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (const RawFile& f : r->files) {
        if (!f.served)
            continue;
        u64 bytes = 0;
        s64 n = game_read_file_stream(f.gamePath.c_str(), -1, false, countPiece, &bytes);
        r->deepBytes += bytes;
        if (n != (s64)f.size)
            warn(r, "raw", "read-failed", f.sdPath, 0,
                 n < 0 ? format("the game's read fails after %llu of its %u bytes",
                                (unsigned long long)bytes, f.size)
                       : format("the game reads %lld of its %u bytes", (long long)n, f.size));
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    r->deepSeconds =
        (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
}

} // namespace

bool walk(u32 partition, const std::string& sdDir, std::vector<CardEntry>* out, Report* r) {
    const FatPartition* p = (const FatPartition*)(uintptr_t)partition;
    std::vector<std::pair<std::string, u32>> pending = {{sdDir, 0}};
    // FAT has no links: two folder entries that name one cluster are a damaged card, and the
    // tree loops when one of them is the other's ancestor. Each folder is listed once.
    std::map<u32, std::string> listed;
    bool first = true, cut = false;
    while (!pending.empty()) {
        auto [dir, depth] = pending.back();
        pending.pop_back();
        const std::string path = dir == "sd:" ? "sd:/" : dir;
        if (!boot_call(calls.diropen, addr(&dirIter), partition, addr(path.c_str()))) {
            if (first)
                return false;
            warn(r, "card", "folder-unreadable", dir, 0,
                 "the folder cannot be read; what it held is not checked");
            continue;
        }
        first = false;
        static char name[DIR_NAME_MAX];
        MslStat st;
        std::vector<std::pair<std::string, u32>> subfolders;
        while ((s32)boot_call(calls.dirnext, addr(&dirIter), addr(name), addr(&st)) == 0) {
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
                continue;
            if (out->size() >= WALK_FILES_MAX) {
                cut = true;
                break;
            }
            CardEntry e = {dir + "/" + name, !isRegular(st), st.st_size, st.st_ino, st.st_mode};
            out->push_back(e);
            if (e.directory && !_FAT_fat_isDataCluster(p, e.firstCluster)) {
                // cordvol lists such a folder as empty: its entry is damaged.
                warn(r, "card", "folder-unreadable", e.path, 0,
                     format("the folder cannot be read: its entry names cluster %u, outside the "
                            "volume's clusters 2 to %u (a damaged entry); what it held is not "
                            "checked",
                            e.firstCluster, p->lastCluster));
            } else if (e.directory) {
                const auto before = listed.find(e.firstCluster);
                if (before != listed.end())
                    warn(r, "card", "folder-loop", e.path, 0,
                         format("the folder's entry names cluster %u, as %s's does: a damaged "
                                "entry (the tree loops when that folder holds this one); it is "
                                "checked once; run a disk check (chkdsk, or fsck.fat)",
                                e.firstCluster, before->second.c_str()));
                else if (depth + 1 >= WALK_DEPTH_MAX)
                    cut = true;
                else {
                    listed[e.firstCluster] = e.path;
                    subfolders.push_back({e.path, depth + 1});
                }
            }
        }
        boot_call(calls.dirclose, addr(&dirIter));
        // Folders in listing order.
        pending.insert(pending.end(), subfolders.rbegin(), subfolders.rend());
    }
    r->listingCut = r->listingCut || cut;
    if (cut)
        warn(r, "card", "listing-cut", sdDir == "sd:" ? "sd:/" : sdDir, 0,
             format("more than %u files or %u folder levels: the rest is not checked",
                    (u32)WALK_FILES_MAX, (u32)WALK_DEPTH_MAX));
    return true;
}

void checkRawfiles(const SimCheckInput* in, bool korvaneMounted, Report* r) {
    const ConfigRecord* record = liveConfig();
    std::string dir = std::string(record->RawfilesDir, strnlen(record->RawfilesDir, 30));
    r->rawDir = "sd:/" + dir;
    if (!r->mounted)
        return;
    // The files below the raw-files folder, by path relative to it.
    std::vector<std::pair<std::string, const CardEntry*>> files;
    for (const CardEntry& e : r->entries) {
        if (e.directory && strcasecmp(e.path.c_str(), r->rawDir.c_str()) == 0)
            r->rawDirExists = true;
        if (!e.directory && below(e.path, r->rawDir))
            files.push_back({e.path.substr(r->rawDir.size() + 1), &e});
    }
    const bool defaultDir = strcasecmp(dir.c_str(), kDefaultRawfilesDir) == 0;
    if (!r->rawDirExists && !defaultDir)
        warn(r, "raw", "rawfiles-dir-missing", r->rawDir, 0,
             "RawfilesDir is \"" + dir + "\", but the card has no such folder");
    if (!defaultDir) {
        std::string defaultPath = std::string("sd:/") + kDefaultRawfilesDir;
        u32 count = 0;
        for (const CardEntry& e : r->entries)
            count += !e.directory && below(e.path, defaultPath) &&
                     strcasecmp(baseName(e.path).c_str(), "rb3.ini") != 0;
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
    const bool indexed = indexStat(*r);
    for (const auto& [relative, entry] : files) {
        // The configuration file in the default folder is no raw file.
        if (defaultDir && strcasecmp(relative.c_str(), "rb3.ini") == 0)
            continue;
        checkFile(relative, *entry, in, servedAtAll, r);
        rawCount++;
    }
    if (indexed)
        patchStat(false);
    *mounted = wasMounted;
    std::sort(r->files.begin(), r->files.end(), [](const RawFile& a, const RawFile& b) {
        return lower(a.sdPath.substr(a.sdPath.find('/', 4))) <
               lower(b.sdPath.substr(b.sdPath.find('/', 4)));
    });
    std::set<std::string> served;
    for (const RawFile& f : r->files)
        if (f.served)
            served.insert(f.gamePath);
    r->servedPaths = (u32)served.size();
    checkSongLayout(r);
    if (in->deep)
        readDeep(r);
    if (rawCount && record->DisableRawfiles)
        warn(r, "raw", "rawfiles-disabled", r->rawDir, 0,
             "DisableRawfiles is on: " + noneServed(rawCount));
    if (rawCount && record->LegacySDMode)
        warn(r, "raw", "legacy-sd-mode", r->rawDir, 0,
             "LegacySDMode is on: the card is left to the game, so " + noneServed(rawCount));
}

void checkCardFiles(Report* r) {
    // A configuration file by another name, where the module looks for rb3.ini.
    for (const CardEntry& e : r->entries) {
        if (e.directory)
            continue;
        const std::string folder = e.path.substr(0, e.path.rfind('/'));
        if (folder != "sd:" && strcasecmp(folder.c_str(), "sd:/rb3") != 0)
            continue;
        const std::string name = lower(baseName(e.path));
        if (name == "rb3.ini" ||
            !(startsWith(name, "rb3.ini") || editDistance(name, "rb3.ini") <= 2))
            continue;
        std::string text = "not read: the configuration file is named rb3.ini (any case)";
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0)
            text += "; Windows hides the extension .txt, so this file shows as \"" +
                    baseName(e.path).substr(0, name.size() - 4) +
                    "\" there: rename it with file name extensions shown";
        else
            text += "; rename it to rb3.ini";
        warn(r, "config", "config-name", e.path, 0, text);
    }
}

} // namespace check
