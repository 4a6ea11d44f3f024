// Listing a directory one entry at a time. A record without a partition is refused
// before any lock: there is no lock to take.
#include "cordvol/dirlist.h"

#include "cordvol/errors.h"
#include "cordvol/outcome.h"
#include "cordvol/file.h"

FatDirIter* FAT_diropen(FatDirIter* dir, FatPartition* partition, const char* path) {
    if (!dir) {
        _FAT_setError(FATERR_EBADF);
        return nullptr;
    }
    dir->partition = partition;
    dir->isOpen = false;
    dir->hasEntry = false;
    if (!partition) {
        _FAT_setError(FATERR_ENODEV);
        return nullptr;
    }
    if (!path || !(path = _FAT_file_skipDevice(path))) {
        _FAT_setError(FATERR_EINVAL);
        return nullptr;
    }
    OSLockMutex(&partition->lock);
    DirEntry found;
    s32 error = 0;
    if (!_FAT_directory_entryFromPath(partition, &found, path, nullptr))
        error = FATERR_ENOENT;
    else if (!(found.entryData[DIRENT_ATTR] & ATTR_DIRECTORY))
        error = FATERR_ENOTDIR;
    if (error) {
        OSUnlockMutex(&partition->lock);
        _FAT_setError(error);
        return nullptr;
    }
    dir->firstCluster = _FAT_directory_entryGetCluster(partition, found.entryData);
    dir->slotsLeft = DIR_LIST_SLOTS;
    dir->hasEntry =
        _FAT_directory_firstEntryWithin(partition, &dir->entry, dir->firstCluster, &dir->slotsLeft);
    dir->isOpen = true;
    OSUnlockMutex(&partition->lock);
    return dir;
}

int FAT_dirreset(FatDirIter* dir) {
    if (!dir || !dir->partition) {
        _FAT_setError(FATERR_EBADF);
        return -1;
    }
    FatPartition* partition = dir->partition;
    OSLockMutex(&partition->lock);
    if (!dir->isOpen) {
        OSUnlockMutex(&partition->lock);
        _FAT_setError(FATERR_EBADF);
        return -1;
    }
    dir->slotsLeft = DIR_LIST_SLOTS;
    dir->hasEntry =
        _FAT_directory_firstEntryWithin(partition, &dir->entry, dir->firstCluster, &dir->slotsLeft);
    OSUnlockMutex(&partition->lock);
    return 0;
}

int FAT_dirnext(FatDirIter* dir, char* name, MslStat* st) {
    if (!dir || !dir->partition || !name) {
        _FAT_setError(FATERR_EBADF);
        return -1;
    }
    FatPartition* partition = dir->partition;
    OSLockMutex(&partition->lock);
    s32 error = 0;
    if (!dir->isOpen)
        error = FATERR_EBADF;
    else if (!dir->hasEntry)
        error = dir->slotsLeft == 0 ? FATERR_EIO : FATERR_ENOENT; // a loop, or the end
    if (error) {
        OSUnlockMutex(&partition->lock);
        _FAT_setError(error);
        return -1;
    }
    strncpy(name, dir->entry.filename, DIR_NAME_MAX);
    name[DIR_NAME_MAX - 1] = 0;
    if (st)
        _FAT_directory_entryStat(partition, dir->entry.entryData, st);
    dir->hasEntry = _FAT_directory_nextEntryWithin(partition, &dir->entry, &dir->slotsLeft);
    OSUnlockMutex(&partition->lock);
    return 0;
}

int FAT_dirclose(FatDirIter* dir) {
    if (!dir || !dir->partition)
        return 0;
    OSLockMutex(&dir->partition->lock);
    dir->isOpen = false;
    OSUnlockMutex(&dir->partition->lock);
    return 0;
}
