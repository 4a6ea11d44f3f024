// Listing a directory one entry at a time. A record without a partition is refused
// before any lock: there is no lock to take.
#include "cordvol/dirlist.h"

#include "cordvol/errors.h"
#include "cordvol/outcome.h"
#include "cordvol/paths.h"

// Places the listing at the directory's first entry; the caller holds the lock.
static void restartListing(FatDirIter* dir) {
    dir->slotsLeft = DIR_LIST_SLOTS;
    const s32 walked = _FAT_directory_firstEntryWithin(dir->partition, &dir->entry,
                                                       dir->firstCluster, &dir->slotsLeft);
    dir->hasEntry = walked == 0;
    dir->walkError = walked == FATERR_EIO ? walked : 0;
}

// Starts the listing of the directory `found` is the entry of; the caller holds the lock.
[[nodiscard]] static s32 startListing(FatDirIter* dir, FatPartition* partition,
                                      const DirEntry* found) {
    if (!(found->entryData[DIRENT_ATTR] & ATTR_DIRECTORY))
        return FATERR_ENOTDIR;
    dir->firstCluster = _FAT_directory_entryGetCluster(partition, found->entryData);
    // On FAT32 a directory entry with cluster 0 (a "..") means the root, as in a lookup.
    if (dir->firstCluster == 0 && partition->fsType == FS_FAT32)
        dir->firstCluster = partition->rootDirCluster;
    restartListing(dir);
    dir->isOpen = true;
    return 0;
}

// Starts the listing of the directory `path` names; the caller holds the lock.
[[nodiscard]] static s32 openListing(FatDirIter* dir, FatPartition* partition, const char* path) {
    DirEntry found;
    const s32 error = _FAT_paths_findEntry(partition, path, &found);
    if (error != 0)
        return error;
    return startListing(dir, partition, &found);
}

// FAT_diropen of a path, or of an entry a walk has just read.
static FatDirIter* openDir(FatDirIter* dir, FatPartition* partition, const char* path,
                           const DirEntry* entry) {
    if (!dir) {
        _FAT_outcome_result(FATERR_EBADF);
        return nullptr;
    }
    dir->partition = partition;
    dir->isOpen = false;
    dir->hasEntry = false;
    if (!partition) {
        _FAT_outcome_result(FATERR_ENODEV);
        return nullptr;
    }
    OSLockMutex(&partition->lock);
    const s32 error =
        entry ? startListing(dir, partition, entry) : openListing(dir, partition, path);
    OSUnlockMutex(&partition->lock);
    return _FAT_outcome_result(error) == 0 ? dir : nullptr;
}

FatDirIter* FAT_diropen(FatDirIter* dir, FatPartition* partition, const char* path) {
    return openDir(dir, partition, path, nullptr);
}

FatDirIter* _FAT_dirlist_openEntry(FatDirIter* dir, FatPartition* partition,
                                   const DirEntry* entry) {
    if (!entry) {
        _FAT_outcome_result(FATERR_EINVAL);
        return nullptr;
    }
    return openDir(dir, partition, nullptr, entry);
}

// Takes the lock of the listing's volume for an open listing: the volume, locked, or
// null with nothing held.
static FatPartition* lockListing(FatDirIter* dir) {
    if (!dir || !dir->partition)
        return nullptr;
    FatPartition* partition = dir->partition;
    OSLockMutex(&partition->lock);
    if (dir->isOpen)
        return partition;
    OSUnlockMutex(&partition->lock);
    return nullptr;
}

int FAT_dirreset(FatDirIter* dir) {
    FatPartition* partition = lockListing(dir);
    if (!partition)
        return _FAT_outcome_result(FATERR_EBADF);
    restartListing(dir);
    OSUnlockMutex(&partition->lock);
    return 0;
}

// Reports the entry the listing stands on and moves past it; the caller holds the lock.
[[nodiscard]] static s32 nextListed(FatDirIter* dir, char* name, MslStat* st) {
    if (!dir->hasEntry) // a loop or an unreadable slot, or the end
        return dir->slotsLeft == 0 ? FATERR_EIO : dir->walkError ? dir->walkError : FATERR_ENOENT;
    strncpy(name, dir->entry.filename, DIR_NAME_MAX);
    name[DIR_NAME_MAX - 1] = 0;
    if (st)
        _FAT_directory_entryStat(dir->partition, dir->entry.entryData, st);
    const s32 walked = _FAT_directory_nextEntryWithin(dir->partition, &dir->entry, &dir->slotsLeft);
    dir->hasEntry = walked == 0;
    dir->walkError = walked == FATERR_EIO ? walked : 0;
    return 0;
}

int FAT_dirnext(FatDirIter* dir, char* name, MslStat* st) {
    FatPartition* partition = name ? lockListing(dir) : nullptr;
    if (!partition)
        return _FAT_outcome_result(FATERR_EBADF);
    const s32 error = nextListed(dir, name, st);
    OSUnlockMutex(&partition->lock);
    return _FAT_outcome_result(error);
}

int FAT_dirclose(FatDirIter* dir) {
    if (!dir || !dir->partition)
        return 0;
    OSLockMutex(&dir->partition->lock);
    dir->isOpen = false;
    OSUnlockMutex(&dir->partition->lock);
    return 0;
}
