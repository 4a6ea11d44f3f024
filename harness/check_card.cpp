// The card part of console-sim --check-card: whether the card mounts and why not, which
// partition the console uses and what the others hold, whether the volume claims more
// than the card or its partition holds, and where the four module files lie on it.
#include <stdio.h>
#include <strings.h>

#include "console/sdcard.h"
#include "cordvol/file.h"
#include "cordvol/paths.h"
#include "harness/check_common.h"
#include "harness/loader.h"
#include "imagedev/mount_refusal.h"
#include "loader/bytes.h"
#include "tamberl/mount.h"

namespace check {
namespace {

enum : u32 {
    SECTOR = 512,
    PARTITIONS_MAX = 16,
    MODULE_CHUNK = 0x10000,
};

// Scratch memory for the module calls: console-sim's own data lies in the console's main
// memory, so the modules can use it as they use their own.
alignas(32) u8 checkCache[SD_CACHE_SIZE];
alignas(32) u8 otherCache[SD_CACHE_SIZE];
alignas(32) u8 sector[4096];
alignas(32) u8 chunk[MODULE_CHUNK];
FatPartition otherPartition;
FatFile moduleFile;

bool readSector(u32 at, u8* into) {
    return boot_call(addr((const void*)device()->readSectors), at, 1, addr(into)) != 0;
}

std::string foreignProblem(const char* kind, const std::string& where) {
    char text[256];
    foreignVolumeText(kind, where.c_str(), text, sizeof text);
    return text;
}

u32 sectorsOf(const u8* boot) {
    return le16(boot + 0x13) ? le16(boot + 0x13) : le32(boot + 0x20);
}

// The primary table entry's length for a partition that starts at `start`; 0 when no
// primary entry starts there (a logical partition, or no table).
u32 tableLength(u32 start) {
    static u8 mbr[SECTOR];
    if (!start || !readSector(0, mbr))
        return 0;
    for (u32 i = 0; i < 4; i++) {
        const u8* e = mbrEntry(mbr, i);
        if (e[4] != 0 && le32(e + 8) == start)
            return le32(e + 12);
    }
    return 0;
}

// Why a volume at `start` cannot be trusted with its size: it claims sectors past its
// partition's end or the card's, by cordvol's own rule and in the tools' words. Empty when
// it fits.
std::string overrun(const u8* boot, u32 start, u64 cardBytes) {
    const u32 bytesPerSector = le16(boot + 0x0B);
    if (bytesPerSector == 0)
        return "";
    const u64 cardSectors = cardBytes / bytesPerSector;
    MountRefusal refusal;
    char why[192];
    if (_FAT_partition_claimFits(sectorsOf(boot), bytesPerSector, start, tableLength(start),
                                 cardSectors > 0xFFFFFFFF ? 0xFFFFFFFF : (u32)cardSectors,
                                 &refusal) ||
        !mountRefusalText(&refusal, "the card", why, sizeof why))
        return "";
    if (refusal.reason == MOUNT_PAST_PARTITION)
        return std::string(why) + ": the console would read and write past the partition's "
                                  "end; format the partition again with its real size";
    return std::string(why) + ": what lies past the card's end cannot be read; the image is "
                              "cut short or was formatted for a larger card";
}

// Why the partition table `mbr` names no FAT partition the console finds, by the first of
// the usual causes that shows: exFAT or NTFS in a partition, a GPT, a partition past the
// card's end, or an extended partition of a type the console does not look into.
void diagnoseNoFatPartition(Report* r, const u8* mbr) {
    for (const Partition& p : r->partitions) {
        if (p.holds == "exFAT" || p.holds == "NTFS") {
            r->cardProblemKind = lower(p.holds);
            r->cardProblem = foreignProblem(p.holds.c_str(),
                                            format("partition %u (type 0x%02X)", p.number, p.type));
            return;
        }
    }
    char text[320];
    if (isGptProtectiveMbr(mbr)) {
        gptText("the card", text, sizeof text);
        r->cardProblemKind = "gpt";
    } else if (partitionPastEndText(mbr, r->cardBytes / SECTOR, SECTOR, "the card", text,
                                    sizeof text)) {
        r->cardProblemKind = "cut-short";
    } else if (unreadExtendedText(mbr, text, sizeof text)) {
        r->cardProblemKind = "extended-type";
    } else {
        r->cardProblemKind = "no-fat-volume";
        snprintf(text, sizeof text,
                 "no FAT volume: the first sector is no FAT boot sector and the partition table "
                 "names no FAT partition");
    }
    r->cardProblem = text;
}

// Why the mount refused the card, as far as the mount's own steps tell: no readable
// sector, no boot signature, no FAT volume directly or through the partition table, or a
// FAT volume whose parameters cordvol refuses. The device is started.
void diagnoseMount(Report* r) {
    if (!readSector(0, sector)) {
        r->cardProblemKind = "unreadable";
        r->cardProblem = "the card's first sector cannot be read";
        return;
    }
    if (const char* foreign = foreignVolumeName(sector)) {
        r->cardProblemKind = lower(foreign);
        r->cardProblem = foreignProblem(foreign, "the card");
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
        // The search reads into `sector`: the table is kept for the diagnosis.
        static u8 mbr[SECTOR];
        memcpy(mbr, sector, SECTOR);
        at = boot_call(calls.findPartition, calls.device, addr(sector));
        if (!at) {
            diagnoseNoFatPartition(r, mbr);
            return;
        }
        if (!readSector(at, sector))
            memset(sector, 0, sizeof sector);
    }
    const u32 bytesPerSector = le16(sector + 0x0B), sectorsPerCluster = sector[0x0D];
    const u32 rootEntries = le16(sector + 0x11);
    r->cardProblemKind = "refused-volume";
    const std::string where =
        at ? format("in the partition at sector %u", at) : std::string("at the start of the card");
    std::string tooLarge = overrun(sector, at, r->cardBytes);
    if (!tooLarge.empty()) {
        r->cardProblem =
            format("a FAT volume %s that cordvol refuses to mount: ", where.c_str()) + tooLarge;
        return;
    }
    r->cardProblem = format("a FAT volume %s that cordvol refuses to mount (boot sector: %u "
                            "bytes per sector, %u sectors per cluster, %u root entries)",
                            where.c_str(), bytesPerSector, sectorsPerCluster, rootEntries);
    // The usual cause: a FAT32 layout with fewer than its 65525 clusters.
    char few[320];
    if (fewClustersText(sector, few, sizeof few))
        r->cardProblem += std::string(": ") + few;
}

void listPartitions(Report* r);

// Mounts the card into sd_partition the way tamberl does when Korvane does not hold it
// (its mount failed, or LegacySDMode left the card to the game); diagnoses a refusal.
bool mountHere(Report* r) {
    const BlockDevice* d = device();
    if (!boot_call(addr((const void*)d->startup))) {
        r->cardProblemKind = "card-not-ready";
        r->cardProblem = "the card does not start: the SD driver gets no usable answer from it";
        return false;
    }
    if (boot_call(calls.construct, calls.device, calls.partition, addr(checkCache), SD_CACHE_SIZE,
                  0))
        return true;
    listPartitions(r);
    diagnoseMount(r);
    boot_call(addr((const void*)d->shutdown));
    return false;
}

// cordvol's own walk of the partition table visits every partition with its first sector.
Report* visiting;
bool visitPartition(void*, u32 number, u32 start, const u8* first) {
    if (visiting->partitions.size() >= PARTITIONS_MAX)
        return true;
    Partition p = {number, start, 0, 0, ""};
    if (hasFatSignature(first))
        p.holds = "FAT";
    else if (const char* foreign = foreignVolumeName(first))
        p.holds = foreign;
    visiting->partitions.push_back(p);
    return false;
}

void listPartitions(Report* r) {
    static u8 mbr[SECTOR];
    r->partitions.clear();
    if (!readSector(0, mbr) || mbr[510] != 0x55 || mbr[511] != 0xAA || hasFatSignature(mbr) ||
        foreignVolumeName(mbr))
        return;
    visiting = r;
    boot_call(calls.partitionWalk, calls.device, addr(sector), addr((const void*)visitPartition),
              0);
    for (Partition& p : r->partitions) {
        for (u32 i = 0; i < 4 && p.number <= 4; i++)
            if (i + 1 == p.number) {
                p.type = mbrEntry(mbr, i)[4];
                p.sectors = le32(mbrEntry(mbr, i) + 12);
            }
        if (p.holds.empty())
            p.holds = format("no FAT volume (type 0x%02X)", p.type);
    }
}

// What a FAT partition the console does not use holds, mounted beside the used one.
std::string otherHolds(const Partition& p, Report* r) {
    if (!boot_call(calls.construct, calls.device, addr(&otherPartition), addr(otherCache),
                   SD_CACHE_SIZE, p.start))
        return "a FAT volume cordvol refuses to mount";
    const u32 at = addr(&otherPartition);
    std::vector<std::string> found;
    for (const char* path : {"sd:/rb3.ini", "sd:/rb3/rb3.ini"}) {
        MslStat st;
        if ((s32)boot_call(calls.stat, at, addr(path), addr(&st)) == 0 && isRegular(st))
            found.push_back(path + 3);
    }
    std::vector<CardEntry> entries;
    Report scratch;
    walk(at, "sd:/rb3", &entries, &scratch);
    u32 files = 0;
    for (const CardEntry& e : entries)
        files += !e.directory;
    if (files)
        found.push_back(format("%u file%s below /rb3", files, files == 1 ? "" : "s"));
    if (found.empty())
        return "FAT, with no rb3.ini and no /rb3 folder";
    std::string text = "FAT with ";
    for (size_t i = 0; i < found.size(); i++)
        text += (i ? " and " : "") + found[i];
    return text;
}

} // namespace

void checkCard(const SimCheckInput* in, bool korvaneMounted, Report* r) {
    r->present = in->image != nullptr;
    r->highCapacity = in->highCapacity;
    if (!r->present) {
        r->cardProblemKind = "no-card";
        r->cardProblem = "no card in the slot";
        return;
    }
    sd_card_image_bytes(in->image, &r->cardBytes);
    r->mounted = korvaneMounted || mountHere(r);
    if (!r->mounted)
        return;
    listPartitions(r);
    const FatPartition* p = livePartition();
    r->fsType = p->fsType;
    MslStatvfs vfs;
    memset(&vfs, 0, sizeof vfs);
    if ((s32)boot_call(calls.statvfs, calls.partition, addr("sd:/"), addr(&vfs)) == 0) {
        r->clusterBytes = vfs.f_frsize;
        r->volumeBytes = (u64)vfs.f_blocks * vfs.f_frsize;
        r->freeBytes = (u64)vfs.f_bfree * vfs.f_frsize;
    }
    // The mount's own rule: the first sector when it is a FAT boot sector, else the first
    // partition of the table that is one.
    if (readSector(0, sector) && !hasFatSignature(sector))
        r->volumeStart = boot_call(calls.findPartition, calls.device, addr(sector));
    if (readSector(r->volumeStart, sector)) {
        std::string tooLarge = overrun(sector, r->volumeStart, r->cardBytes);
        if (!tooLarge.empty())
            warn(r, "card", "volume-too-large", "", 0, tooLarge);
    }
    u32 used = 0;
    for (const Partition& q : r->partitions)
        if (q.start == r->volumeStart)
            used = q.number;
    for (Partition& q : r->partitions) {
        if (q.number == used) {
            q.holds = "FAT, the volume the console uses";
            continue;
        }
        if (q.holds == "FAT")
            q.holds = otherHolds(q, r);
        warn(r, "card", "other-partition", format("partition %u", q.number), 0,
             format("at sector %u, %s: never read, the console uses only partition %u (the first "
                    "FAT one); move what it holds there, or make the card one FAT32 partition",
                    q.start, q.holds.c_str(), used));
    }
}

// The whole of card file `path` through the modules, or false when it cannot be read.
bool readCardFile(const std::string& path, std::vector<u8>* out) {
    out->clear();
    s32 handle =
        (s32)boot_call(calls.open, addr(&moduleFile), calls.partition, addr(path.c_str()), 0);
    if (handle == -1)
        return false;
    s32 n;
    while ((n = (s32)boot_call(calls.read, (u32)handle, addr(chunk), MODULE_CHUNK)) > 0)
        out->insert(out->end(), chunk, chunk + n);
    boot_call(calls.close, (u32)handle);
    return n == 0;
}

bool readHostFile(const char* path, std::vector<u8>* out) {
    out->clear();
    FILE* f = fopen(path, "rb");
    if (!f)
        return false;
    static u8 piece[MODULE_CHUNK];
    size_t n;
    while ((n = fread(piece, 1, sizeof piece, f)) > 0)
        out->insert(out->end(), piece, piece + n);
    const bool ok = !ferror(f);
    fclose(f);
    return ok;
}

// Whether `copy` is `original` with a CR put before every LF byte, as a copy in text mode
// (FTP's ASCII mode) writes it.
bool isTextModeCopy(const std::vector<u8>& original, const std::vector<u8>& copy) {
    size_t at = 0;
    for (u8 c : original) {
        if (c == '\n' && (at >= copy.size() || copy[at++] != '\r'))
            return false;
        if (at >= copy.size() || copy[at++] != c)
            return false;
    }
    return at == copy.size() && copy.size() > original.size();
}

void checkModules(Report* r) {
    std::vector<u8> onCard, booted;
    for (u32 i = 0; i < loader_module_count(); i++) {
        const LoadedModule* m = loader_module(i);
        ModuleFile f = {baseName(m->path), "", false, false};
        const bool haveBooted = readHostFile(m->path, &booted);
        for (const CardEntry& e : r->entries) {
            if (e.directory || strcasecmp(baseName(e.path).c_str(), f.name.c_str()) != 0)
                continue;
            if (f.sdPath.empty() || !f.same) {
                f.sdPath = e.path;
                const bool read = haveBooted && readCardFile(e.path, &onCard);
                f.same = read && onCard == booted;
                f.textCopy = read && !f.same && isTextModeCopy(booted, onCard);
            }
        }
        if (f.sdPath.empty())
            warn(r, "module", "module-missing", f.name, 0,
                 format("not on the card: copy %s to the folder your module loader loads "
                        "modules from",
                        m->path));
        else if (f.textCopy)
            warn(r, "module", "module-text-copy", f.sdPath, 0,
                 format("a copy in text mode of %s (FTP's ASCII mode puts a CR before every "
                        "LF byte), which the module loader cannot load: copy it again in binary "
                        "mode",
                        m->path));
        else if (!f.same)
            warn(r, "module", "module-differs", f.sdPath, 0,
                 format("differs from %s, which this check ran: another version of %s", m->path,
                        f.name.c_str()));
        r->modules.push_back(f);
    }
}

} // namespace check
