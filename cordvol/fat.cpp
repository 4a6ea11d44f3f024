// Allocation table entries of the three widths, and the chain operations built on them.
#include "cordvol/fat.h"

#include "cordvol/cache.h"
#include "cordvol/errors.h"
#include "loader/bytes.h"

u32 _FAT_fat_firstSectorOfCluster(const FatPartition* partition, u32 cluster) {
    if (cluster < CLUSTER_FIRST)
        return partition->rootDirStart;
    if (cluster > partition->lastCluster)
        return CLUSTER_ERROR;
    // The mount guarantees that every cluster up to lastCluster lies inside the volume.
    return partition->dataStart + (cluster - CLUSTER_FIRST) * partition->sectorsPerCluster;
}

u32 _FAT_fat_clusterSector(const FatPartition* partition, u32 cluster, u32 sector) {
    if (!_FAT_fat_isDataCluster(partition, cluster) || sector >= partition->sectorsPerCluster)
        return CLUSTER_ERROR;
    return _FAT_fat_firstSectorOfCluster(partition, cluster) + sector;
}

// The top four bits of a FAT32 entry are reserved: no reader sees them, every write
// keeps what the first copy holds there.
enum : u32 { FAT32_ENTRY_MASK = 0x0FFFFFFF };

// Sector and offset of the table byte at position `byte`.
static void locate(const FatPartition* partition, u64 byte, u32* sector, u32* offset) {
    *sector = partition->fatStart + (u32)(byte / partition->bytesPerSector);
    *offset = (u32)(byte % partition->bytesPerSector);
}

// The two bytes that hold a FAT12 entry; the second may open the next sector.
static void locate12(const FatPartition* partition, u32 cluster, u32 sector[2], u32 offset[2]) {
    locate(partition, (u64)cluster * 3 / 2, &sector[0], &offset[0]);
    sector[1] = sector[0];
    offset[1] = offset[0] + 1;
    if (offset[1] == partition->bytesPerSector) {
        sector[1]++;
        offset[1] = 0;
    }
}

u32 _FAT_fat_nextCluster(FatPartition* partition, u32 cluster) {
    if (cluster == CLUSTER_FREE)
        return CLUSTER_FREE;
    // The table has no entry past lastCluster (the mount checked that it has all others).
    if (cluster > partition->lastCluster)
        return CLUSTER_ERROR;
    SectorCache* cache = partition->cache;
    u32 sector, offset, value;
    switch (partition->fsType) {
    case FS_FAT12: {
        u32 sectors[2], offsets[2], lo, hi;
        locate12(partition, cluster, sectors, offsets);
        if (_FAT_cache_readLittleEndianValue(cache, &lo, sectors[0], offsets[0], 1) != 0 ||
            _FAT_cache_readLittleEndianValue(cache, &hi, sectors[1], offsets[1], 1) != 0)
            return CLUSTER_ERROR;
        value = (cluster & 1) ? (lo >> 4) | (hi << 4) : lo | ((hi & 0xF) << 8);
        return value > 0xFF6 ? CLUSTER_EOF : value;
    }
    case FS_FAT16:
        locate(partition, (u64)cluster * 2, &sector, &offset);
        if (_FAT_cache_readLittleEndianValue(cache, &value, sector, offset, 2) != 0)
            return CLUSTER_ERROR;
        return value > 0xFFF6 ? CLUSTER_EOF : value;
    case FS_FAT32:
        locate(partition, (u64)cluster * 4, &sector, &offset);
        if (_FAT_cache_readLittleEndianValue(cache, &value, sector, offset, 4) != 0)
            return CLUSTER_ERROR;
        value &= FAT32_ENTRY_MASK;
        return value > 0x0FFFFFF6 ? CLUSTER_EOF : value;
    default:
        return CLUSTER_ERROR;
    }
}

// Writes one little-endian value of the table into every kept copy, at the same offset;
// EIO when the first copy's sector, the one every read uses, could not be had. The
// other copies are mirrors: one that cannot be written leaves the copies differing, as
// fsck reports, but does not change what the volume reads.
[[nodiscard]] static s32 writeTableValue(FatPartition* partition, u32 value, u32 sector, u32 offset,
                                         u32 width) {
    s32 error = 0;
    for (u32 copy = 0; copy < partition->fatCopies; copy++) {
        const s32 written = _FAT_cache_writeLittleEndianValue(
            partition->cache, value, sector + copy * partition->sectorsPerFat, offset, width);
        if (copy == 0)
            error = written;
    }
    return error;
}

// 0, or EIO when the entry could not be written (or `cluster` is no data cluster); a
// device failure on write-back shows at the flush.
[[nodiscard]] static s32 setEntry(FatPartition* partition, u32 cluster, u32 value) {
    if (!_FAT_fat_isDataCluster(partition, cluster))
        return FATERR_EIO;
    SectorCache* cache = partition->cache;
    u32 sector, offset;
    switch (partition->fsType) {
    case FS_FAT12: {
        u32 sectors[2], offsets[2], lo, hi;
        locate12(partition, cluster, sectors, offsets);
        if (cluster & 1) {
            if (_FAT_cache_readLittleEndianValue(cache, &lo, sectors[0], offsets[0], 1) != 0)
                return FATERR_EIO;
            lo = (lo & 0x0F) | ((value & 0xF) << 4);
            hi = (value >> 4) & 0xFF;
        } else {
            if (_FAT_cache_readLittleEndianValue(cache, &hi, sectors[1], offsets[1], 1) != 0)
                return FATERR_EIO;
            lo = value & 0xFF;
            hi = (hi & 0xF0) | ((value >> 8) & 0xF);
        }
        const s32 low = writeTableValue(partition, lo, sectors[0], offsets[0], 1);
        const s32 high = writeTableValue(partition, hi, sectors[1], offsets[1], 1);
        return low != 0 ? low : high;
    }
    case FS_FAT16:
        locate(partition, (u64)cluster * 2, &sector, &offset);
        return writeTableValue(partition, value & 0xFFFF, sector, offset, 2);
    case FS_FAT32: {
        locate(partition, (u64)cluster * 4, &sector, &offset);
        u32 old;
        if (_FAT_cache_readLittleEndianValue(cache, &old, sector, offset, 4) != 0)
            return FATERR_EIO;
        return writeTableValue(partition, (old & ~FAT32_ENTRY_MASK) | (value & FAT32_ENTRY_MASK),
                               sector, offset, 4);
    }
    default:
        return FATERR_EIO;
    }
}

// The first and last sector holding entry `cluster` (they differ for a FAT12 entry that
// opens the next sector).
static void entrySectors(const FatPartition* partition, u32 cluster, u32* first, u32* last) {
    u32 offset;
    const u64 width = partition->fsType == FS_FAT12 ? 3 : partition->fsType == FS_FAT16 ? 4 : 8;
    locate(partition, (u64)cluster * width / 2, first, &offset);
    *last = *first;
    if (partition->fsType == FS_FAT12 && offset + 1 == partition->bytesPerSector)
        (*last)++;
}

// Whether the entries of `a` and `b` lie in one sector, which reaches the medium in one
// piece.
static bool oneSector(const FatPartition* partition, u32 a, u32 b) {
    u32 a0, a1, b0, b1;
    entrySectors(partition, a, &a0, &a1);
    entrySectors(partition, b, &b0, &b1);
    return a0 == a1 && b0 == b1 && a0 == b0;
}

// The continuation of the chain at `cluster`, when it already has one (also CLUSTER_ERROR
// for an unreadable link, which must not be overwritten: the chain may go on behind it);
// CLUSTER_FREE when a new cluster is to be linked after it.
static u32 existingNext(FatPartition* partition, u32 cluster) {
    if (cluster > partition->lastCluster)
        return CLUSTER_ERROR;
    const u32 current = _FAT_fat_nextCluster(partition, cluster);
    if (_FAT_fat_isDataCluster(partition, current) || current == CLUSTER_ERROR)
        return current;
    return CLUSTER_FREE;
}

// Finds a free cluster and marks it as a chain's end; CLUSTER_ERROR when there is none.
static u32 allocate(FatPartition* partition) {
    const u32 last = partition->lastCluster;
    u32 i = partition->firstFree < CLUSTER_FIRST ? CLUSTER_FIRST : partition->firstFree;
    bool wrapped = false;
    if (i > last) {
        i = CLUSTER_FIRST;
        wrapped = true;
    }
    // A FAT32 root whose entry reads as free is a damaged table, not room: handing it out
    // would write a file's data over the whole root directory.
    for (u32 entry; (entry = _FAT_fat_nextCluster(partition, i)) != CLUSTER_FREE ||
                    i == partition->rootDirCluster;) {
        // A table that cannot be read ends the search: on a card whose table lies past
        // its end every further entry would fail too, once per cluster of the volume.
        if (entry == CLUSTER_ERROR)
            return CLUSTER_ERROR;
        if (++i > last) {
            if (wrapped) {
                partition->firstFree = last + 1;
                return CLUSTER_ERROR;
            }
            wrapped = true;
            i = CLUSTER_FIRST;
        }
    }
    partition->firstFree = i;
    // The new cluster is marked in use before anything links to it: a cluster handed out
    // while its entry still reads free would be handed out again.
    if (setEntry(partition, i, CLUSTER_EOF) != 0)
        return CLUSTER_ERROR;
    return i;
}

// Links `added`, just allocated, after `cluster` (when that is a data cluster) and
// counts the allocation; on failure `added` is free again. The mark of `added` reaches
// the medium before the link, which would otherwise lead a chain into a cluster the
// table there marks free: when the two entries lie in different sectors the cache is
// flushed between them.
static u32 linkAllocated(FatPartition* partition, u32 cluster, u32 added) {
    if (_FAT_fat_isDataCluster(partition, cluster) &&
        ((!oneSector(partition, cluster, added) && _FAT_cache_flush(partition->cache) != 0) ||
         setEntry(partition, cluster, added) != 0)) {
        // Undone as far as it can be: a mark that stays is a lost cluster, never a shared one.
        (void)setEntry(partition, added, CLUSTER_FREE);
        return CLUSTER_ERROR;
    }
    if (partition->freeClusterCount > 0)
        partition->freeClusterCount--;
    partition->lastAllocCluster = added;
    return added;
}

u32 _FAT_fat_linkFreeCluster(FatPartition* partition, u32 cluster) {
    const u32 current = existingNext(partition, cluster);
    if (current != CLUSTER_FREE)
        return current;
    const u32 added = allocate(partition);
    if (added == CLUSTER_ERROR)
        return CLUSTER_ERROR;
    return linkAllocated(partition, cluster, added);
}

u32 _FAT_fat_linkFreeClusterCleared(FatPartition* partition, u32 cluster) {
    const u32 current = existingNext(partition, cluster);
    if (current != CLUSTER_FREE)
        return _FAT_fat_isDataCluster(partition, current) ? current : CLUSTER_ERROR;
    const u32 added = allocate(partition);
    if (added == CLUSTER_ERROR)
        return CLUSTER_ERROR;
    // Old bytes left in a directory's new cluster would read as entries: the zeros reach
    // the medium before the link that makes them part of the directory, and a cluster
    // that cannot be cleared goes back.
    const u32 first = _FAT_fat_firstSectorOfCluster(partition, added);
    // The whole cluster in one call, so the cache reads none of its sectors first.
    const s32 cleared =
        _FAT_cache_writeSectors(partition->cache, first, partition->sectorsPerCluster, nullptr);
    if (cleared != 0 ||
        (_FAT_fat_isDataCluster(partition, cluster) && _FAT_cache_flush(partition->cache) != 0)) {
        // Undone as far as it can be: a mark that stays is a lost cluster, never a shared one.
        (void)setEntry(partition, added, CLUSTER_FREE);
        return CLUSTER_ERROR;
    }
    return linkAllocated(partition, cluster, added);
}

s32 _FAT_fat_clearLinks(FatPartition* partition, u32 cluster) {
    if (!_FAT_fat_isDataCluster(partition, cluster))
        return FATERR_EIO;
    if (cluster < partition->firstFree)
        partition->firstFree = cluster;
    const u32 maxFree = partition->sectorCount / partition->sectorsPerCluster;
    // Each entry is cleared before the walk moves on, so a looping chain ends when it
    // meets a cleared entry; the step bound covers entries that cannot be written.
    for (u32 steps = 0; steps < partition->lastCluster; steps++) {
        const u32 next = _FAT_fat_nextCluster(partition, cluster);
        if (setEntry(partition, cluster, CLUSTER_FREE) == 0 &&
            partition->freeClusterCount < maxFree)
            partition->freeClusterCount++;
        if (!_FAT_fat_isDataCluster(partition, next))
            break;
        cluster = next;
    }
    return 0;
}

u32 _FAT_fat_trimChain(FatPartition* partition, u32 start, u32 keep) {
    if (keep == 0) {
        // Clusters that cannot be freed stay lost, which fsck reclaims.
        (void)_FAT_fat_clearLinks(partition, start);
        return 0;
    }
    u32 last = start;
    u32 next = _FAT_fat_nextCluster(partition, last);
    // Bounded by the cluster count as well, so that a looping chain cannot hold the walk.
    for (u32 i = 1;
         i < keep && i < partition->lastCluster && _FAT_fat_isDataCluster(partition, next); i++) {
        last = next;
        next = _FAT_fat_nextCluster(partition, last);
    }
    // next is the link after the kept part whenever the walk was not cut short; either
    // way a data cluster there starts the rest to free. The kept part ends first: a chain
    // whose end mark could not be written keeps its tail rather than linking into free
    // clusters. The mark reaches the medium before any of the freeing, or a power cut
    // could leave the kept chain leading into clusters marked free there; a tail whose
    // freeing cannot follow is lost, which fsck reclaims. The mark is set again after the
    // freeing, which on a looping chain comes round to the kept end too.
    if (!_FAT_fat_isDataCluster(partition, last))
        return last;
    if (setEntry(partition, last, CLUSTER_EOF) == 0 && _FAT_fat_isDataCluster(partition, next) &&
        _FAT_cache_flush(partition->cache) == 0) {
        // A tail that cannot be freed is lost, and the end mark already stands on the medium.
        (void)_FAT_fat_clearLinks(partition, next);
        (void)setEntry(partition, last, CLUSTER_EOF);
    }
    return last;
}

u32 _FAT_fat_walkChain(FatPartition* partition, u32 cluster, u32* visited) {
    // Brent's cycle search: the tortoise waits at powers of two, so a loop is found within
    // a few times its own length plus the links before it, not after lastCluster steps.
    u32 tortoise = cluster;
    u32 power = 1;
    u32 lambda = 1;
    u32 steps = 1;
    for (;;) {
        const u32 next = _FAT_fat_nextCluster(partition, cluster);
        if (!_FAT_fat_isDataCluster(partition, next)) {
            *visited = steps;
            return cluster;
        }
        // A chain has at most lastCluster - 1 links; more means it loops.
        if (next == tortoise || steps >= partition->lastCluster) {
            *visited = steps;
            return CLUSTER_ERROR;
        }
        cluster = next;
        steps++;
        if (power == lambda) {
            tortoise = cluster;
            power *= 2;
            lambda = 0;
        }
        lambda++;
    }
}

u32 _FAT_fat_stepChain(FatPartition* partition, u32* cluster, u32 count, u32* stop) {
    // The same cycle search as the walk above: a chain that comes back to a cluster is
    // damage, and a step count taken from a file's size could go round it for millions.
    u32 tortoise = *cluster;
    u32 power = 1;
    u32 lambda = 1;
    *stop = CLUSTER_EOF;
    for (; count > 0; count--) {
        const u32 next = _FAT_fat_nextCluster(partition, *cluster);
        if (!_FAT_fat_isDataCluster(partition, next)) {
            *stop = next;
            return count;
        }
        if (next == tortoise) {
            *stop = CLUSTER_ERROR;
            return count;
        }
        *cluster = next;
        if (power == lambda) {
            tortoise = next;
            power *= 2;
            lambda = 0;
        }
        lambda++;
    }
    return 0;
}

u32 _FAT_fat_lastCluster(FatPartition* partition, u32 cluster) {
    u32 visited;
    return _FAT_fat_walkChain(partition, cluster, &visited);
}

bool _FAT_fat_endsCleanly(FatPartition* partition, u32 last) {
    return _FAT_fat_isDataCluster(partition, last) &&
           _FAT_fat_nextCluster(partition, last) == CLUSTER_EOF;
}

bool _FAT_fat_hasFreeClusters(FatPartition* partition, u32 count) {
    // From where the allocation's search starts, round the table once; the clusters
    // counted are the ones it would hand out (a FAT32 root that reads free is not one).
    const u32 clusters = partition->lastCluster - 1;
    u32 c = partition->firstFree;
    if (c < CLUSTER_FIRST || c > partition->lastCluster)
        c = CLUSTER_FIRST;
    u32 found = 0;
    for (u32 seen = 0; seen < clusters && found < count; seen++) {
        const u32 next = _FAT_fat_nextCluster(partition, c);
        if (next == CLUSTER_ERROR)
            return false;
        if (next == CLUSTER_FREE && c != partition->rootDirCluster)
            found++;
        c = c == partition->lastCluster ? CLUSTER_FIRST : c + 1;
    }
    return found >= count;
}

u32 _FAT_fat_freeClusterCount(FatPartition* partition) {
    u32 count = 0;
    u32 c = CLUSTER_FIRST;
    // FAT16 and FAT32 entries never straddle a sector: they are read a block of entries
    // at a time, one cache lookup per block rather than per entry (a large FAT32 card
    // holds millions). FAT12 goes entry by entry.
    if (partition->fsType == FS_FAT16 || partition->fsType == FS_FAT32) {
        const u32 width = partition->fsType == FS_FAT16 ? 2 : 4;
        enum : u32 { BLOCK_BYTES = 512 };
        u8 block[BLOCK_BYTES];
        while (c <= partition->lastCluster) {
            u32 sector, offset;
            locate(partition, (u64)c * width, &sector, &offset);
            u32 bytes = partition->bytesPerSector - offset;
            if (bytes > BLOCK_BYTES)
                bytes = BLOCK_BYTES;
            u32 entries = bytes / width;
            if (entries > partition->lastCluster - c + 1)
                entries = partition->lastCluster - c + 1;
            // The count stops at the first entry that cannot be read, for the same reason
            // as the free-cluster search.
            if (_FAT_cache_readPartialSector(partition->cache, block, sector, offset,
                                             entries * width) != 0)
                return count;
            static const u8 zeros[BLOCK_BYTES] = {};
            if (memcmp(block, zeros, entries * width) == 0) {
                count += entries; // most of a table is free
            } else {
                for (u32 i = 0; i < entries; i++)
                    if ((width == 2 ? le16(block + 2 * i)
                                    : le32(block + 4 * i) & FAT32_ENTRY_MASK) == 0)
                        count++;
            }
            c += entries;
        }
        return count;
    }
    for (; c <= partition->lastCluster; c++) {
        const u32 entry = _FAT_fat_nextCluster(partition, c);
        if (entry == CLUSTER_ERROR)
            break;
        if (entry == CLUSTER_FREE)
            count++;
    }
    return count;
}
