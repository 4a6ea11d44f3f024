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

// 0, or an error number. The caller holds the lock.
s32 _FAT_file_writeEntry(FatFile* file);

// Whether an open record of the partition holds the entry. The caller holds the lock.
bool _FAT_file_isOpenEntry(const FatPartition* partition, const DirEntry* entry);

// Takes the lock of the volume an open record belongs to and checks the record under
// it (another thread may close it until the lock is held): the volume, locked, or null
// with nothing held for a null or closed record.
FatPartition* _FAT_file_lockOpen(FatFile* file);

// The path after its device prefix; null when a second ':' follows.
const char* _FAT_file_skipDevice(const char* path);

} // extern "C"
