// The file allocation table: following, extending, trimming, freeing and counting
// cluster chains on FAT12, FAT16 and FAT32. Every access goes through the sector cache;
// callers hold the partition's lock.
#pragma once
#include "cordvol/partition.h"

extern "C" {

enum : u32 {
    CLUSTER_FREE = 0,
    CLUSTER_FIRST = 2,
    CLUSTER_EOF = 0x0FFFFFFF,
    CLUSTER_ERROR = 0xFFFFFFFF,
};

// Whether `cluster` numbers a cluster of the data area (2 ... lastCluster): the only
// clusters a chain may hold.
static inline bool _FAT_fat_isDataCluster(const FatPartition* partition, u32 cluster) {
    return cluster >= CLUSTER_FIRST && cluster <= partition->lastCluster;
}

// First sector of cluster `cluster`; clusters below 2 mean the fixed root directory.
// Clusters past lastCluster have no sector: CLUSTER_ERROR, which the cache refuses.
u32 _FAT_fat_firstSectorOfCluster(const FatPartition* partition, u32 cluster);
// Sector `sector` of data cluster `cluster`; CLUSTER_ERROR, which the cache refuses, for a
// cluster outside 2 ... lastCluster or a sector outside the cluster. File data is only ever
// addressed through this: a damaged entry or link must never reach the boot sector or the
// sectors before the volume.
u32 _FAT_fat_clusterSector(const FatPartition* partition, u32 cluster, u32 sector);

// Next cluster of the chain, CLUSTER_EOF at its end (also for bad-cluster codes), 0 for a
// free entry or cluster 0, CLUSTER_ERROR when the entry cannot be read.
u32 _FAT_fat_nextCluster(FatPartition* partition, u32 cluster);

// Changes reach the medium in an order that a power cut can interrupt anywhere: every
// set of dirty cache pages may be written in any order. Where one change must reach the
// medium before another (a new cluster's end mark before the link to it, a cleared
// directory cluster before the link to it, a chain's new end before the freeing of its
// tail), the cache is flushed between the two.

// Appends a free cluster to the chain ending at `cluster` (0 starts a new chain) and
// returns it; returns the existing next cluster when the chain already continues;
// CLUSTER_ERROR when the volume is full or the search meets an unreadable entry.
u32 _FAT_fat_linkFreeCluster(FatPartition* partition, u32 cluster);
// As above; a newly allocated cluster is zeroed through the cache, and flushed before it
// is linked.
u32 _FAT_fat_linkFreeClusterCleared(FatPartition* partition, u32 cluster);

// Frees the chain starting at `cluster`: 0, or EIO when it is no data cluster. The caller
// has made sure that no entry on the medium leads into it any more.
[[nodiscard]] s32 _FAT_fat_clearLinks(FatPartition* partition, u32 cluster);
// Keeps the first `keep` clusters of the chain; returns its new last cluster (0 for none).
// The new end is flushed before the tail is freed.
u32 _FAT_fat_trimChain(FatPartition* partition, u32 start, u32 keep);
// Last cluster of the chain through `cluster`; CLUSTER_ERROR when the chain loops.
u32 _FAT_fat_lastCluster(FatPartition* partition, u32 cluster);
// The same walk; `visited` gets the clusters it stepped through, which on a looping chain
// cover every cluster of the chain (at most a few times over).
u32 _FAT_fat_walkChain(FatPartition* partition, u32 cluster, u32* visited);
// Follows up to `count` links from `*cluster`, leaving `*cluster` at the cluster reached;
// returns the links not taken. `*stop` gets the link that ended the walk early (0 or
// CLUSTER_EOF where the chain ends, CLUSTER_ERROR where it comes back to a cluster it
// passed, any other value a damaged link), CLUSTER_EOF when every link was taken.
u32 _FAT_fat_stepChain(FatPartition* partition, u32* cluster, u32 count, u32* stop);
// Whether `last` (a result of _FAT_fat_lastCluster) is a data cluster whose link is the
// end-of-chain mark, not a loop, a free entry or a link out of the cluster range.
bool _FAT_fat_endsCleanly(FatPartition* partition, u32 last);
// Whether the table holds at least `count` free clusters (false also where an entry
// cannot be read first). Reads only as far as it must.
bool _FAT_fat_hasFreeClusters(FatPartition* partition, u32 count);
// Free entries among clusters 2 ... lastCluster, up to the first unreadable entry.
u32 _FAT_fat_freeClusterCount(FatPartition* partition);

} // extern "C"
