// One mounted FAT volume, and mounting it: the partition search, the boot sector and the
// FAT32 FS information sector.
#pragma once
#include "cordvol/cache.h"
#include "loader/platform.h"
#include "loader/blockdev.h"

extern "C" {

// An open file; defined with the file handles. Open files of a volume are linked from
// FatPartition.firstOpenFile through their `next` field.
typedef struct FatFile FatFile;

enum : u32 {
    FS_UNKNOWN = 0,
    FS_FAT12 = 1,
    FS_FAT16 = 2,
    FS_FAT32 = 3,
};

// fsInfoSector of a volume whose FS information sector lies outside its reserved region:
// past every device's end, so the cache refuses every access to it.
enum : u32 { FSINFO_NONE = 0xFFFFFFFF };

typedef struct FatPartition {
    const BlockDevice* device;
    SectorCache* cache;
    u32 fsType;
    u64 totalSize; // bytes from the first data sector to the end of the volume
    u32 rootDirStart;
    u32 rootDirCluster; // FAT32 only; 0 on FAT12/FAT16
    u32 sectorCount;
    u32 dataStart; // sector of cluster 2
    u32 bytesPerSector;
    u32 sectorsPerCluster;
    u32 bytesPerCluster;
    u32 fsInfoSector;
    u32 fatStart; // first sector of the table copy in use
    u32 sectorsPerFat;
    u32 lastCluster; // cluster count + 1
    u32 firstFree;   // where the next free-cluster search starts (it wraps at the end)
    u32 freeClusterCount;
    u32 lastAllocCluster;
    u32 cwdCluster;
    s32 openFileCount;
    FatFile* firstOpenFile;
    OSMutex lock;
    bool readOnly;
    char label[12];
    // Table copies kept in step with the one at fatStart: every copy of the volume, or 1
    // when a FAT32 volume names a single active copy. PC tools compare the copies, so an
    // allocation written to one copy only would read as a damaged volume there.
    u32 fatCopies;
} FatPartition;

// Mounts the FAT volume whose boot sector is at `startSector` (0: search the partition
// table) into `partition`, building the cache in `cacheBuffer`. Null when no sound FAT
// volume is found, or when the volume claims sectors past the end of its partition as
// the partition table gives it (the block device does not tell its own size).
FatPartition* FAT_partition_constructor(const BlockDevice* device, FatPartition* partition,
                                        void* cacheBuffer, u32 cacheSize, u32 startSector);

// Why a mount refused a volume.
enum : u32 {
    MOUNT_OK = 0,
    MOUNT_NO_VOLUME,      // no sound FAT volume there
    MOUNT_PAST_PARTITION, // the volume claims more sectors than its partition holds
    MOUNT_PAST_MEDIUM,    // the volume claims sectors past the end of the medium
};
typedef struct MountRefusal {
    u32 reason;
    u32 bytesPerSector; // of the volume, for the two claims below
    u32 claimedSectors; // the volume's sector count
    u32 holdsSectors;   // what its partition, or the medium from its start, holds
} MountRefusal;
// Whether every sector a volume of `claimedSectors` from `start` claims lies inside its
// partition (`partitionSectors` from its table entry; 0: no entry bounds it) and inside the
// medium (`mediumSectors`; 0: unknown); when not, `*refusal` says why. A volume that claims
// more would have its clusters past the end read from and written over another partition,
// or over nothing. (Inline: console-sim tells a refused card's reason by the same rule.)
static inline bool _FAT_partition_claimFits(u32 claimedSectors, u32 bytesPerSector, u32 start,
                                            u32 partitionSectors, u32 mediumSectors,
                                            MountRefusal* refusal) {
    refusal->bytesPerSector = bytesPerSector;
    refusal->claimedSectors = claimedSectors;
    if (partitionSectors != 0 && claimedSectors > partitionSectors) {
        refusal->reason = MOUNT_PAST_PARTITION;
        refusal->holdsSectors = partitionSectors;
        return false;
    }
    if (mediumSectors != 0 && (u64)start + claimedSectors > mediumSectors) {
        refusal->reason = MOUNT_PAST_MEDIUM;
        refusal->holdsSectors = start < mediumSectors ? mediumSectors - start : 0;
        return false;
    }
    return true;
}

// FAT_partition_constructor, also refusing a volume that reaches past `mediumSectors` (the
// medium's size in sectors; 0 when unknown) or, at a given `startSector`, past
// `partitionSectors` (its table entry's size; 0 when none bounds it), and telling why it
// refused in `*refusal` (when given).
FatPartition* _FAT_partition_mount(const BlockDevice* device, FatPartition* partition,
                                   void* cacheBuffer, u32 cacheSize, u32 startSector,
                                   u32 partitionSectors, u32 mediumSectors, MountRefusal* refusal);
// The sector count of the partition table entry (or logical partition) that starts at
// `start`, walked as _FAT_partition_walk walks; 0 when none does. `buffer` holds one sector.
u32 _FAT_partition_entrySectors(const BlockDevice* device, u8* buffer, u32 start);
// Unmounts: writes back every open file's entry, the FS information sector and the
// cache. The records stay as they are.
void FAT_partition_destructor(FatPartition* partition);

// Start sector of the first partition table entry (or logical partition) whose sector
// carries the FAT signature, or 0. `buffer` holds one device sector.
u32 FindFirstValidPartition_buf(const BlockDevice* device, u8* buffer);

// Walks the partition table in the order the search above takes: the four primary
// entries, and in place of an extended entry (type 0x0F) the first 8 logical partitions
// of its chain. `visit` receives each partition's number as PC systems count them (1-4
// for the primary entries, 5 on for the logical ones), its start sector and that sector
// (in `buffer`). The walk ends at the first visit that returns true and gives that
// partition's start; 0 when none does or a sector cannot be read.
typedef bool (*PartitionVisit)(void* context, u32 number, u32 start, const u8* sector);
u32 _FAT_partition_walk(const BlockDevice* device, u8* buffer, PartitionVisit visit, void* context);

void _FAT_partition_createFSinfo(FatPartition* partition);
void _FAT_partition_writeFSinfo(FatPartition* partition);

} // extern "C"
