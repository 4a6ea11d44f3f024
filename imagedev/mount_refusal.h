// What the tools say of a card cordvol does not mount: a volume that claims more sectors
// than its partition or its medium holds, or a card that holds another file system.
#pragma once
#include "cordvol/partition.h"
#include "loader/bytes.h"

#include <cstdio>
#include <cstring>

// Bytes as MiB with one decimal (whole MiB without one), or KiB below one MiB.
static inline void mountRefusalSize(char* out, size_t size, u64 bytes) {
    const u64 mib = 1024 * 1024;
    if (bytes < mib)
        snprintf(out, size, "%.1f KiB", (double)bytes / 1024.0);
    else if (bytes % mib == 0)
        snprintf(out, size, "%llu MiB", (unsigned long long)(bytes / mib));
    else
        snprintf(out, size, "%.1f MiB", (double)bytes / (double)mib);
}

// "the volume claims 2046.7 MiB but its partition holds 64 MiB", with the sector counts
// where the two sizes round alike; false (and `out` empty) for a refusal of another kind.
static inline bool mountRefusalText(const MountRefusal* r, const char* medium, char* out,
                                    size_t size) {
    out[0] = 0;
    if (r->reason != MOUNT_PAST_PARTITION && r->reason != MOUNT_PAST_MEDIUM)
        return false;
    const u64 claimedBytes = (u64)r->claimedSectors * r->bytesPerSector;
    const u64 holdsBytes = (u64)r->holdsSectors * r->bytesPerSector;
    char claimed[64], holds[64];
    mountRefusalSize(claimed, sizeof claimed, claimedBytes);
    mountRefusalSize(holds, sizeof holds, holdsBytes);
    // A tenth of the unit apart or less: the sectors tell them apart.
    const u64 tenth = (claimedBytes < 1024 * 1024 ? 1024 : 1024 * 1024) / 10;
    if (claimedBytes - holdsBytes <= tenth) {
        char* end = claimed + strlen(claimed);
        snprintf(end, sizeof claimed - (size_t)(end - claimed), " (%u sectors)", r->claimedSectors);
        end = holds + strlen(holds);
        snprintf(end, sizeof holds - (size_t)(end - holds), " (%u sectors)", r->holdsSectors);
    }
    if (r->reason == MOUNT_PAST_PARTITION)
        snprintf(out, size, "the volume claims %s but its partition holds %s", claimed, holds);
    else
        snprintf(out, size, "the volume claims %s but %s holds %s from its start", claimed, medium,
                 holds);
    return true;
}

// Entry `i` (0 to 3) of an MBR partition table: its type at +4, its first sector at +8 and
// its sector count at +12, both little-endian.
static inline const u8* mbrEntry(const u8* mbr, u32 i) {
    return mbr + 0x1BE + i * 16;
}

// Whether a boot sector carries the FAT16 or FAT32 signature ("FAT" at 0x36 or 0x52).
static inline bool hasFatSignature(const u8* boot) {
    return memcmp(boot + 0x36, "FAT", 3) == 0 || memcmp(boot + 0x52, "FAT", 3) == 0;
}

// The file system that a boot sector without a FAT signature names, or null: exFAT is
// how new SDXC cards come, NTFS how Windows may format a disk.
static inline const char* foreignVolumeName(const u8* boot) {
    if (memcmp(boot + 3, "EXFAT   ", 8) == 0)
        return "exFAT";
    if (memcmp(boot + 3, "NTFS    ", 8) == 0)
        return "NTFS";
    return nullptr;
}

// "no FAT volume: `where` holds exFAT, which the console cannot read: format the card ...".
static inline void foreignVolumeText(const char* kind, const char* where, char* out, size_t size) {
    snprintf(out, size,
             "no FAT volume: %s holds %s, which the console cannot read: format the card as "
             "FAT32 (FAT16 for a card of 2 GiB or less)",
             where, kind);
}

// Whether a partition table is a GPT's protective MBR: an entry of type 0xEE covers the disk,
// and the partitions are in the GPT behind it. Cards partitioned on macOS (GUID Partition
// Map) or with GPT tools come this way; the console reads only the MBR's own entries.
static inline bool isGptProtectiveMbr(const u8* mbr) {
    if (mbr[510] != 0x55 || mbr[511] != 0xAA)
        return false;
    for (u32 i = 0; i < 4; i++)
        if (mbrEntry(mbr, i)[4] == 0xEE)
            return true;
    return false;
}

// "no FAT volume: `where` has a GPT partition table, which the console cannot read: ...".
static inline void gptText(const char* where, char* out, size_t size) {
    snprintf(out, size,
             "no FAT volume: %s has a GPT partition table (GUID Partition Map), which the "
             "console cannot read: partition it with an MBR (DOS) table and format one FAT32 "
             "partition (FAT16 for a card of 2 GiB or less)",
             where);
}

// Why cordvol refused a FAT boot sector, when the usual cause shows: laid out as FAT32 (no
// root entries) with fewer than the 65525 clusters a FAT32 volume has. Either its clusters
// are too large for its size (formatters offer 64 KiB clusters on any card), and with
// smaller ones it is FAT32 after all, or the volume is too small for FAT32. False (and
// `out` empty) when that is not the cause.
static inline bool fewClustersText(const u8* boot, char* out, size_t size) {
    out[0] = 0;
    const u32 bytesPerSector = le16(boot + 0x0B), perCluster = boot[0x0D];
    const u32 reserved = le16(boot + 0x0E), tables = boot[0x10];
    const u32 sectors = le16(boot + 0x13) ? le16(boot + 0x13) : le32(boot + 0x20);
    const u32 perTable = le16(boot + 0x16) ? le16(boot + 0x16) : le32(boot + 0x24);
    const u64 meta = (u64)reserved + (u64)tables * perTable;
    if (le16(boot + 0x11) != 0 || !perCluster || !bytesPerSector || meta >= sectors)
        return false;
    const u64 clusters = (sectors - meta) / perCluster;
    if (clusters >= 65525)
        return false;
    // The largest smaller cluster that gives FAT32's count, with the larger tables it needs
    // (4 bytes a cluster in each); below 4 KiB (a volume under about 256 MiB) FAT16 is the
    // better advice.
    u32 fits = 0;
    for (u32 c = perCluster / 2; c * bytesPerSector >= 4096 && !fits; c /= 2) {
        const u64 estimate = (sectors - reserved) / c + 2;
        const u64 table = (estimate * 4 + bytesPerSector - 1) / bytesPerSector;
        const u64 used = reserved + tables * table;
        if (used < sectors && (sectors - used) / c >= 65525 + 16)
            fits = c;
    }
    const int n = snprintf(out, size,
                           "laid out as FAT32 with only %llu clusters, fewer than the 65525 a "
                           "FAT32 volume has",
                           (unsigned long long)clusters);
    if (n < 0 || (size_t)n >= size)
        return true;
    if (fits)
        snprintf(out + n, size - (size_t)n,
                 "; its clusters of %u KiB are too large for its size: format it again as FAT32 "
                 "with clusters of %u KiB or less (the formatter's default)",
                 perCluster * bytesPerSector / 1024, fits * bytesPerSector / 1024);
    else
        snprintf(out + n, size - (size_t)n, "; format a card this small as FAT16 or FAT12");
    return true;
}

// The first primary partition of an MBR table that starts at or past the medium's last
// sector (an image cut short, or a table made for a larger card), as "no FAT volume:
// partition 1 (type 0x0C) starts at sector 2048, past the end of the image (1 MiB) ...".
// False (and `out` empty) when every partition starts on the medium.
static inline bool partitionPastEndText(const u8* mbr, u64 mediumSectors, u32 bytesPerSector,
                                        const char* medium, char* out, size_t size) {
    out[0] = 0;
    if (mbr[510] != 0x55 || mbr[511] != 0xAA)
        return false;
    for (u32 i = 0; i < 4; i++) {
        const u8* e = mbrEntry(mbr, i);
        const u32 start = le32(e + 8);
        if (e[4] == 0 || e[4] == 0xEE || start == 0 || start < mediumSectors)
            continue;
        char bytes[64];
        mountRefusalSize(bytes, sizeof bytes, mediumSectors * bytesPerSector);
        snprintf(out, size,
                 "no FAT volume: partition %u (type 0x%02X) starts at sector %u, past the end "
                 "of %s (%s): the image is cut short, or its partition table was made for a "
                 "larger card",
                 i + 1, e[4], start, medium, bytes);
        return true;
    }
    return false;
}

// The first primary partition of an MBR table that is an extended partition of a type the
// console does not look into (0x05, as fdisk and sfdisk make one, or Linux's 0x85; it
// follows only 0x0F), as "no FAT volume: partition 1 is an extended partition of type 0x05
// ...". False (and `out` empty) when there is none.
static inline bool unreadExtendedText(const u8* mbr, char* out, size_t size) {
    out[0] = 0;
    if (mbr[510] != 0x55 || mbr[511] != 0xAA)
        return false;
    for (u32 i = 0; i < 4; i++) {
        const u8 type = mbrEntry(mbr, i)[4];
        if (type != 0x05 && type != 0x85)
            continue;
        snprintf(out, size,
                 "no FAT volume: partition %u is an extended partition of type 0x%02X, which the "
                 "console does not look into (it follows only type 0x0F): make the FAT "
                 "partition a primary one, or give the extended partition type 0x0F",
                 i + 1, type);
        return true;
    }
    return false;
}
