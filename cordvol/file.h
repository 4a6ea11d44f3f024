// Open files: the open-file record, open, close, read, seek and fstat, the write-back of
// an open file's directory entry. (FAT_stat, which takes a path, is in paths.h.)
#pragma once
#include "cordvol/directory.h"
#include "cordvol/fat.h"

extern "C" {

typedef struct ClusterPosition {
    u32 cluster; // 0 and 1: the fixed root region
    u32 sector;  // 0 ... sectorsPerCluster; sectorsPerCluster = just past this cluster
    u32 byte;    // 0 ... bytesPerSector - 1
} ClusterPosition;

// The device sector a position stands on; CLUSTER_ERROR, which the cache refuses, outside
// the data area.
static inline u32 _FAT_file_positionSector(const FatPartition* partition,
                                           const ClusterPosition* pos) {
    return _FAT_fat_clusterSector(partition, pos->cluster, pos->sector);
}

// The handle of an open file is the record's address; `size` must stay first.
struct FatFile {
    u32 size;
    u32 firstCluster; // 0 while the file owns no cluster
    u32 position;
    ClusterPosition rwPos;     // where `position` lies in the chain
    ClusterPosition appendPos; // the end of the file, for append mode
    DirEntryPosition entryStart;
    DirEntryPosition entryEnd; // the short slot
    FatPartition* partition;
    FatFile* prev;
    FatFile* next;
    bool canRead;
    bool canWrite;
    bool appendMode;
    bool isOpen;
    bool isDirty; // the directory entry must be rewritten
};

intptr_t FAT_open(FatFile* file, FatPartition* partition, const char* path, int flags);
int FAT_close(FatFile* file);
int FAT_read(FatFile* file, char* buffer, size_t length);
int FAT_seek(FatFile* file, int offset, int whence);
int FAT_fstat(FatFile* file, MslStat* st);
// The caller holds the lock; returns 0 or an error number and stores none.
int FAT_syncToDisc(FatFile* file);

// Steps a position that stands just past its cluster onto the next one, `remain` bytes
// being left to move. A read follows the chain, and one that has ended may stay past the
// last cluster; a write steps only while bytes are left, linking a free cluster where the
// chain ends. 0 or the error number (FATERR_EIO a damaged link, FATERR_ENOSPC no room,
// FATERR_EINVAL a position past its cluster's end).
[[nodiscard]] s32 _FAT_file_stepCluster(FatPartition* partition, ClusterPosition* pos, u32 remain,
                                        bool write);

// Moves `length` bytes between `memory` and the file from `*pos` on, `how` as the cache's
// _FAT_cache_moveBytes: both directions walk the chain the same way, the rest of the
// position's cluster, then runs of consecutive whole clusters, then the whole sectors and
// the part of the last one, each in one cache call. Returns the bytes moved and stores 0
// or the error number that ended it early in `*error`; `*pos` moves only by the steps
// that succeeded. The caller holds the lock.
[[nodiscard]] u32 _FAT_file_transfer(FatPartition* partition, u8* memory, u32 length,
                                     ClusterPosition* pos, u32 how, s32* error);

// 0, or an error number. The caller holds the lock.
[[nodiscard]] s32 _FAT_file_writeEntry(FatFile* file);

// Whether an open record of the partition holds the entry. The caller holds the lock.
bool _FAT_file_isOpenEntry(const FatPartition* partition, const DirEntry* entry);

// Takes the lock of the volume an open record belongs to and checks the record under
// it (another thread may close it until the lock is held): the volume, locked, or null
// with nothing held for a null or closed record.
FatPartition* _FAT_file_lockOpen(FatFile* file);

// The path after its device prefix (the text up to a ':' before the first '/'); null
// when any other ':' follows.
const char* _FAT_file_skipDevice(const char* path);
// Moves `*path` past its device prefix, once, where an operation that takes a path
// starts: 0, or EINVAL for a missing path or one where any other ':' follows.
[[nodiscard]] s32 _FAT_file_localPath(const char** path);

} // extern "C"
