// Mounting and unmounting: the partition search, the boot sector's parameter block and
// the FAT32 FS information sector.
#include "cordvol/partition.h"

#include "loader/bytes.h"
#include "cordvol/cache.h"
#include "cordvol/errors.h"
#include "cordvol/fat.h"
#include "cordvol/file.h"

enum : u32 {
    BPB_BYTES_PER_SECTOR = 0x0B,
    BPB_SECTORS_PER_CLUSTER = 0x0D,
    BPB_RESERVED_SECTORS = 0x0E,
    BPB_FAT_COUNT = 0x10,
    BPB_ROOT_ENTRIES = 0x11,
    BPB_SECTORS16 = 0x13,
    BPB_SECTORS_PER_FAT16 = 0x16,
    BPB_SECTORS32 = 0x20,
    BPB_SECTORS_PER_FAT32 = 0x24,
    BPB_EXT_FLAGS = 0x28,
    BPB_LABEL16 = 0x2B,
    BPB_ROOT_CLUSTER = 0x2C,
    BPB_FSINFO_SECTOR = 0x30,
    BPB_FAT_SIGNATURE16 = 0x36,
    BPB_LABEL32 = 0x47,
    BPB_FAT_SIGNATURE32 = 0x52,
    BOOT_SIGNATURE = 0x1FE,

    MBR_TABLE = 0x1BE,
    MBR_ENTRY_SIZE = 16,
    MBR_ENTRY_TYPE = 4,
    MBR_ENTRY_LBA = 8,
    MBR_ENTRY_SECTORS = 12,
    MBR_EXTENDED_LBA = 0x0F,
    EBR_CHAIN_LIMIT = 8,

    FSINFO_LEAD = 0,
    FSINFO_STRUCT = 484,
    FSINFO_FREE = 488,
    FSINFO_LAST_ALLOC = 492,
    FSINFO_LEAD_SIGNATURE = 0x41615252,
    FSINFO_STRUCT_SIGNATURE = 0x61417272,

    LABEL_LENGTH = 11,
    MIN_CACHE_BUFFER = 4096,
    // Clusters numbered 0x0FFFFFF7 and up would read as bad or end-of-chain codes.
    FAT32_MAX_CLUSTERS = 0x0FFFFFF5,
    FAT12_MAX_CLUSTERS = 4084,
    FAT16_MAX_CLUSTERS = 65524,
    // Table copies kept in step: as many as mkfs.fat makes. A boot sector may name up to
    // 255; every table write would then touch that many sectors, and no PC tool reads
    // copies past the second.
    FAT_COPIES_KEPT = 4,
};

static bool hasFatSignature(const u8* sector) {
    return memcmp(sector + BPB_FAT_SIGNATURE16, "FAT", 3) == 0 ||
           memcmp(sector + BPB_FAT_SIGNATURE32, "FAT", 3) == 0;
}

[[nodiscard]] static s32 readSector(const BlockDevice* device, u32 sector, u8* buffer) {
    return device->readSectors(sector, 1, buffer) ? 0 : FATERR_EIO;
}

// Whether one device sector holds a whole `bytesPerSector` logical sector. The cache moves
// `bytesPerSector` bytes per sector number; a device with smaller sectors moves fewer, so
// every sector of the volume would land on other bytes than its layout says (a 1024-byte
// volume on a 512-byte SD card). Such a device leaves the second half of the buffer as it
// was; two reads over two different fills tell that apart from bytes that equal the fill.
static bool holdsWholeSectors(const BlockDevice* device, u32 sector, u32 bytesPerSector,
                              u8* buffer) {
    if (bytesPerSector <= 512)
        return true; // no device sector is smaller
    const u32 half = bytesPerSector / 2;
    for (u32 pass = 0; pass < 2; pass++) {
        const u8 fill = pass == 0 ? 0x00 : 0xFF;
        memset(buffer + half, fill, half);
        if (readSector(device, sector, buffer) != 0)
            return false;
        for (u32 i = half; i < bytesPerSector; i++)
            if (buffer[i] != fill)
                return true;
    }
    return false;
}

// The walk of _FAT_partition_walk; `*sectors` (when given) gets the sector count its table
// entry gives the partition the walk ends at.
static u32 walkPartitions(const BlockDevice* device, u8* buffer, PartitionVisit visit,
                          void* context, u32* sectors) {
    if (readSector(device, 0, buffer) != 0)
        return 0;
    u8 table[4 * MBR_ENTRY_SIZE];
    memcpy(table, buffer + MBR_TABLE, sizeof table);

    u32 logicalNumber = 5;
    for (u32 i = 0; i < 4; i++) {
        const u8* entry = table + i * MBR_ENTRY_SIZE;
        const u8 type = entry[MBR_ENTRY_TYPE];
        const u32 lba = le32(entry + MBR_ENTRY_LBA);
        if (type == 0)
            continue;
        if (type != MBR_EXTENDED_LBA) {
            if (readSector(device, lba, buffer) != 0)
                return 0;
            if (visit(context, i + 1, lba, buffer)) {
                if (sectors)
                    *sectors = le32(entry + MBR_ENTRY_SECTORS);
                return lba;
            }
            continue;
        }
        const u32 base = lba;
        u32 next = 0;
        for (u32 n = 0; n < EBR_CHAIN_LIMIT; n++) {
            const u64 record = (u64)base + next;
            if (record > 0xFFFFFFFF)
                break;
            if (readSector(device, (u32)record, buffer) != 0)
                return 0;
            const u64 logical = record + le32(buffer + MBR_TABLE + MBR_ENTRY_LBA);
            const u32 logicalSectors = le32(buffer + MBR_TABLE + MBR_ENTRY_SECTORS);
            next = le32(buffer + MBR_TABLE + MBR_ENTRY_SIZE + MBR_ENTRY_LBA);
            if (logical > 0xFFFFFFFF)
                break;
            if (readSector(device, (u32)logical, buffer) != 0)
                return 0;
            if (visit(context, logicalNumber++, (u32)logical, buffer)) {
                if (sectors)
                    *sectors = logicalSectors;
                return (u32)logical;
            }
            if (next == 0)
                break;
        }
    }
    return 0;
}

u32 _FAT_partition_walk(const BlockDevice* device, u8* buffer, PartitionVisit visit,
                        void* context) {
    return walkPartitions(device, buffer, visit, context, nullptr);
}

static bool isFatPartition(void* context, u32 number, u32 start, const u8* sector) {
    (void)context;
    (void)number;
    (void)start;
    return hasFatSignature(sector);
}

u32 FindFirstValidPartition_buf(const BlockDevice* device, u8* buffer) {
    return _FAT_partition_walk(device, buffer, isFatPartition, nullptr);
}

static bool startsAt(void* context, u32 number, u32 start, const u8* sector) {
    (void)number;
    (void)sector;
    return start == *(const u32*)context;
}

static void copyLabel(char* label, const u8* source) {
    u32 n = 0;
    while (n < LABEL_LENGTH && source[n] != 0) {
        label[n] = (char)source[n];
        n++;
    }
    memset(label + n, 0, 12 - n);
}

// Bytes the table needs for entries 0 ... lastCluster of the given width.
static u64 tableBytesNeeded(u32 fsType, u32 lastCluster) {
    const u64 entries = (u64)lastCluster + 1;
    if (fsType == FS_FAT12)
        return (entries * 3 + 1) / 2;
    return entries * (fsType == FS_FAT16 ? 2 : 4);
}

static bool isPowerOfTwo(u32 v) {
    return v != 0 && (v & (v - 1)) == 0;
}

// Whether the parameter block in `boot` describes a volume that can be used safely,
// decoding it into `p` as it goes. Every value from the medium is checked before it addresses
// anything.
static bool decodeBootSector(FatPartition* p, const u8* boot, u32 start) {
    const u32 bytesPerSector = le16(boot + BPB_BYTES_PER_SECTOR);
    // Power-of-two sizes keep every cached page 32-byte aligned.
    if (bytesPerSector < 512 || bytesPerSector > 4096 || !isPowerOfTwo(bytesPerSector))
        return false;
    const u32 sectorsPerCluster = boot[BPB_SECTORS_PER_CLUSTER];
    const u32 reserved = le16(boot + BPB_RESERVED_SECTORS);
    const u32 fatCount = boot[BPB_FAT_COUNT];
    const u32 rootEntries = le16(boot + BPB_ROOT_ENTRIES);
    u32 sectorCount = le16(boot + BPB_SECTORS16);
    if (sectorCount == 0)
        sectorCount = le32(boot + BPB_SECTORS32);
    u32 sectorsPerFat = le16(boot + BPB_SECTORS_PER_FAT16);
    if (sectorsPerFat == 0)
        sectorsPerFat = le32(boot + BPB_SECTORS_PER_FAT32);
    // A table over the boot sector, no table at all, or clusters of no sectors.
    if (sectorsPerCluster == 0 || reserved == 0 || fatCount == 0 || sectorsPerFat == 0)
        return false;

    const u64 end = (u64)start + sectorCount;
    const u64 fatStart = (u64)start + reserved;
    const u64 rootDirStart = fatStart + (u64)fatCount * sectorsPerFat;
    const u64 rootDirSectors = ((u64)rootEntries * 32 + bytesPerSector - 1) / bytesPerSector;
    const u64 dataStart = rootDirStart + rootDirSectors;
    if (end > 0xFFFFFFFF || dataStart > end)
        return false;
    const u32 clusterCount = (u32)((end - dataStart) / sectorsPerCluster);

    p->bytesPerSector = bytesPerSector;
    p->sectorCount = sectorCount;
    p->sectorsPerFat = sectorsPerFat;
    p->sectorsPerCluster = sectorsPerCluster;
    p->bytesPerCluster = bytesPerSector * sectorsPerCluster;
    p->fatStart = (u32)fatStart;
    p->rootDirStart = (u32)rootDirStart;
    p->dataStart = (u32)dataStart;
    p->totalSize = (u64)(sectorCount - ((u32)dataStart - start)) * bytesPerSector;
    const u32 fsInfoRelative = le16(boot + BPB_FSINFO_SECTOR) ? le16(boot + BPB_FSINFO_SECTOR) : 1;
    // Outside the reserved region the "FS information" would be table or file data, which
    // a rebuild would wipe.
    p->fsInfoSector = fsInfoRelative < reserved ? start + fsInfoRelative : FSINFO_NONE;
    p->lastCluster = clusterCount + 1;
    p->firstFree = CLUSTER_FIRST;
    p->freeClusterCount = 0;
    p->lastAllocCluster = 0;

    if (clusterCount <= FAT16_MAX_CLUSTERS) {
        // A volume laid out for FAT32 (no fixed root region) with too few clusters to be
        // one: read by its cluster count its root would be empty and every table write
        // would use the wrong entry width, destroying its data. It is not mounted.
        if (rootEntries == 0)
            return false;
        p->fsType = clusterCount <= FAT12_MAX_CLUSTERS ? FS_FAT12 : FS_FAT16;
        p->rootDirCluster = 0;
        p->fatCopies = fatCount < FAT_COPIES_KEPT ? fatCount : FAT_COPIES_KEPT;
    } else {
        if (clusterCount > FAT32_MAX_CLUSTERS)
            return false;
        p->fsType = FS_FAT32;
        p->rootDirCluster = le32(boot + BPB_ROOT_CLUSTER);
        if (p->rootDirCluster < CLUSTER_FIRST || p->rootDirCluster > p->lastCluster)
            return false;
        const u8 flags = boot[BPB_EXT_FLAGS];
        p->fatCopies = fatCount < FAT_COPIES_KEPT ? fatCount : FAT_COPIES_KEPT;
        if (flags & 0x80) {
            p->fatCopies = 1;
            const u32 active = flags & 0x0F;
            if (active >= fatCount)
                return false;
            p->fatStart += active * sectorsPerFat;
        }
    }
    // Every entry up to lastCluster must lie inside one table copy.
    return tableBytesNeeded(p->fsType, p->lastCluster) <= (u64)sectorsPerFat * bytesPerSector;
}

// Takes the free-cluster count from a FAT32 volume's FS information sector, rebuilding the
// sector when it is missing or its count cannot be the volume's.
static void readFsInfo(FatPartition* p);

FatPartition* FAT_partition_constructor(const BlockDevice* device, FatPartition* partition,
                                        void* cacheBuffer, u32 cacheSize, u32 startSector) {
    return _FAT_partition_mount(device, partition, cacheBuffer, cacheSize, startSector, 0, 0,
                                nullptr);
}

u32 _FAT_partition_entrySectors(const BlockDevice* device, u8* buffer, u32 start) {
    u32 sectors = 0;
    return walkPartitions(device, buffer, startsAt, &start, &sectors) != 0 ? sectors : 0;
}

FatPartition* _FAT_partition_mount(const BlockDevice* device, FatPartition* partition,
                                   void* cacheBuffer, u32 cacheSize, u32 startSector,
                                   u32 partitionSectors, u32 mediumSectors, MountRefusal* refusal) {
    MountRefusal ignored;
    if (!refusal)
        refusal = &ignored;
    memset(refusal, 0, sizeof *refusal);
    refusal->reason = MOUNT_NO_VOLUME;
    if (!cacheBuffer || cacheSize < MIN_CACHE_BUFFER || !device)
        return nullptr;
    u8* buffer = (u8*)cacheBuffer;
    if (startSector == 0)
        partitionSectors = 0; // no partition, or one the search below finds
    if (readSector(device, startSector, buffer) != 0)
        return nullptr;
    if (buffer[BOOT_SIGNATURE] != 0x55 || buffer[BOOT_SIGNATURE + 1] != 0xAA)
        return nullptr;
    if (startSector == 0 && !hasFatSignature(buffer)) {
        startSector = walkPartitions(device, buffer, isFatPartition, nullptr, &partitionSectors);
        if (readSector(device, startSector, buffer) != 0)
            return nullptr;
    }
    if (!hasFatSignature(buffer) || !partition)
        return nullptr;

    memset(&partition->lock, 0, sizeof partition->lock);
    copyLabel(
        partition->label,
        buffer + (memcmp(buffer + BPB_FAT_SIGNATURE16, "FAT", 3) == 0 ? BPB_LABEL16 : BPB_LABEL32));
    partition->device = device;
    if (!decodeBootSector(partition, buffer, startSector))
        return nullptr;
    if (!_FAT_partition_claimFits(partition->sectorCount, partition->bytesPerSector, startSector,
                                  partitionSectors, mediumSectors, refusal))
        return nullptr;
    if (!holdsWholeSectors(device, startSector, partition->bytesPerSector, buffer))
        return nullptr;

    // Every boot-sector field has been read: the buffer now becomes the cache.
    partition->cache =
        _FAT_cache_constructor(cacheBuffer, cacheSize, device, startSector + partition->sectorCount,
                               partition->bytesPerSector);
    if (!partition->cache)
        return nullptr;
    partition->cwdCluster = partition->rootDirCluster;
    partition->readOnly = (device->features & BLOCKDEV_CAN_WRITE) == 0;
    partition->openFileCount = 0;
    partition->firstOpenFile = nullptr;
    readFsInfo(partition);
    refusal->reason = MOUNT_OK;
    return partition;
}

[[nodiscard]] static s32 readFsInfoValue(FatPartition* p, u32 offset, u32* value) {
    return _FAT_cache_readLittleEndianValue(p->cache, value, p->fsInfoSector, offset, 4);
}

static void readFsInfo(FatPartition* p) {
    if (p->fsType != FS_FAT32)
        return;
    u32 value;
    if (readFsInfoValue(p, FSINFO_LEAD, &value) != 0)
        return;
    if (value != FSINFO_LEAD_SIGNATURE) {
        _FAT_partition_createFSinfo(p);
        return;
    }
    if (readFsInfoValue(p, FSINFO_STRUCT, &value) != 0)
        return;
    if (value != FSINFO_STRUCT_SIGNATURE) {
        _FAT_partition_createFSinfo(p);
        return;
    }
    if (readFsInfoValue(p, FSINFO_FREE, &value) != 0)
        return;
    // 0 and counts above the number of clusters (0xFFFFFFFF, "unknown", among them) are
    // no count of this volume: recount.
    if (value == 0 || value > p->lastCluster - 1) {
        _FAT_partition_createFSinfo(p);
        return;
    }
    p->freeClusterCount = value;
    u32 lastAlloc;
    if (readFsInfoValue(p, FSINFO_LAST_ALLOC, &lastAlloc) == 0) {
        p->lastAllocCluster = lastAlloc;
        // The search resumes where the volume last allocated: on a nearly full volume the
        // used clusters lie below it, and starting at 2 would read every table page that
        // holds them. The hint is taken as a place to start, whether it names the last
        // cluster allocated or the next free one; a value outside the data clusters
        // ("unknown" is 0xFFFFFFFF) leaves the search at 2.
        if (_FAT_fat_isDataCluster(p, lastAlloc))
            p->firstFree = lastAlloc;
    }
}

void _FAT_partition_createFSinfo(FatPartition* p) {
    if (p->readOnly || p->fsType != FS_FAT32)
        return;
    SectorCache* cache = p->cache;
    const u32 sector = p->fsInfoSector;
    if (_FAT_cache_writePartialSector(cache, nullptr, sector, 0, p->bytesPerSector) != 0)
        return;
    // The FS information holds hints no file depends on, and a mount checks its
    // signatures and count: a write of it that fails is dropped.
    (void)_FAT_cache_writeLittleEndianValue(cache, FSINFO_LEAD_SIGNATURE, sector, FSINFO_LEAD, 4);
    (void)_FAT_cache_writeLittleEndianValue(cache, FSINFO_STRUCT_SIGNATURE, sector, FSINFO_STRUCT,
                                            4);
    p->freeClusterCount = _FAT_fat_freeClusterCount(p);
    (void)_FAT_cache_writeLittleEndianValue(cache, p->freeClusterCount, sector, FSINFO_FREE, 4);
    (void)_FAT_cache_writeLittleEndianValue(cache, p->lastAllocCluster, sector, FSINFO_LAST_ALLOC,
                                            4);
    (void)_FAT_cache_writeLittleEndianValue(cache, 0x55, sector, BOOT_SIGNATURE, 1);
    (void)_FAT_cache_writeLittleEndianValue(cache, 0xAA, sector, BOOT_SIGNATURE + 1, 1);
    (void)_FAT_cache_flush(cache);
}

void _FAT_partition_writeFSinfo(FatPartition* p) {
    if (p->fsType != FS_FAT32)
        return;
    u32 lead, structure;
    if (readFsInfoValue(p, FSINFO_LEAD, &lead) != 0 ||
        readFsInfoValue(p, FSINFO_STRUCT, &structure) != 0)
        return;
    if (lead != FSINFO_LEAD_SIGNATURE || structure != FSINFO_STRUCT_SIGNATURE)
        return;
    SectorCache* cache = p->cache;
    // Hints, as in _FAT_partition_createFSinfo: a write of them that fails is dropped.
    (void)_FAT_cache_writeLittleEndianValue(cache, p->freeClusterCount, p->fsInfoSector,
                                            FSINFO_FREE, 4);
    (void)_FAT_cache_writeLittleEndianValue(cache, p->lastAllocCluster, p->fsInfoSector,
                                            FSINFO_LAST_ALLOC, 4);
    (void)_FAT_cache_flush(cache);
}

// Every step's failure is left to the next mount to find: an unmount has no one to tell.
static void unmount(FatPartition* partition) {
    for (FatFile* f = partition->firstOpenFile; f; f = f->next)
        FAT_syncToDisc(f);
    _FAT_partition_writeFSinfo(partition);
    (void)_FAT_cache_destructor(partition->cache);
}

void FAT_partition_destructor(FatPartition* partition) {
    if (!partition)
        return;
    OSLockMutex(&partition->lock);
    unmount(partition);
    OSUnlockMutex(&partition->lock);
}
