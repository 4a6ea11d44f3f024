// Operations on names: unlink, rename, mkdir, chdir, volume figures and attributes.
#include "cordvol/paths.h"

#include "loader/bytes.h"
#include "cordvol/errors.h"
#include "cordvol/fat.h"
#include "cordvol/outcome.h"
#include "cordvol/file.h"
#include "cordvol/filetime.h"

enum : u8 { ATTR_CHANGEABLE = ATTR_READONLY | ATTR_HIDDEN | ATTR_SYSTEM | ATTR_ARCHIVE };

bool _FAT_findEntry(FatPartition* partition, const char* path, DirEntry* entry) {
    if (!path || !(path = _FAT_file_skipDevice(path)))
        return false;
    return _FAT_directory_entryFromPath(partition, entry, path, nullptr);
}

// The root entry and the "." and ".." slots have no name of their own to remove,
// move or change: their short name starts with a dot, which no other entry's does.
static bool isDotOrRoot(const DirEntry* entry) {
    return entry->entryData[0] == '.';
}

static bool isRootCluster(const FatPartition* partition, u32 cluster) {
    return cluster == 0 || cluster == partition->rootDirCluster;
}

static void storeCluster(u8* entryData, u32 cluster) {
    putLe16(entryData + DIRENT_CLUSTER, (u16)cluster);
    putLe16(entryData + DIRENT_CLUSTER_HIGH, (u16)(cluster >> 16));
}

// The parent directory's cluster and the new name of `path`; 0 or ENOTDIR. `name` gets
// the last component, cut to DIR_NAME_MAX - 1 bytes.
static s32 parentOf(FatPartition* partition, const char* path, u32* parent, char* name) {
    const char* slash = (const char*)memrchr(path, '/', strlen(path));
    *parent = partition->cwdCluster;
    const char* last = path;
    if (slash) {
        DirEntry dir;
        if (!_FAT_directory_entryFromPath(partition, &dir, path, slash) ||
            !(dir.entryData[DIRENT_ATTR] & ATTR_DIRECTORY))
            return FATERR_ENOTDIR;
        *parent = _FAT_directory_entryGetCluster(partition, dir.entryData);
        last = slash + 1;
    }
    const size_t length = strnlen(last, DIR_NAME_MAX - 1);
    memset(name, 0, DIR_NAME_MAX);
    memcpy(name, last, length);
    return 0;
}

// The cluster a directory's ".." slot names; CLUSTER_ERROR when it cannot be read.
static u32 parentClusterOf(FatPartition* partition, u32 dirCluster) {
    const DirEntryPosition dotdot = {dirCluster, 0, 1};
    u8 slot[DIR_ENTRY_SIZE];
    if (!_FAT_directory_readSlot(partition, &dotdot, slot) || slot[0] != '.' || slot[1] != '.')
        return CLUSTER_ERROR;
    return _FAT_directory_entryGetCluster(partition, slot);
}

// `dir` is `cluster` itself or one of the directories above it.
static bool isAncestorOrSelf(FatPartition* partition, u32 dir, u32 cluster) {
    // A chain of ".." slots longer than the volume has clusters loops.
    for (u32 depth = 0; depth <= partition->lastCluster; depth++) {
        if (cluster == dir)
            return true;
        if (isRootCluster(partition, cluster))
            return false;
        cluster = parentClusterOf(partition, cluster);
        if (cluster == CLUSTER_ERROR)
            return true; // unreadable: refuse rather than risk a loop
    }
    return true;
}

int FAT_unlink(FatPartition* partition, const char* path) {
    if (!partition)
        return _FAT_fail(FATERR_ENODEV);
    if (partition->readOnly)
        return _FAT_fail(FATERR_EROFS);
    if (!path || !(path = _FAT_file_skipDevice(path)))
        return _FAT_fail(FATERR_EINVAL);
    OSLockMutex(&partition->lock);
    DirEntry entry;
    if (!_FAT_directory_entryFromPath(partition, &entry, path, nullptr))
        return _FAT_failUnlock(partition, FATERR_ENOENT);
    if (isDotOrRoot(&entry))
        return _FAT_failUnlock(partition, FATERR_EINVAL);
    // An open record would later write its entry back into the freed slot.
    if (_FAT_file_isOpenEntry(partition, &entry))
        return _FAT_failUnlock(partition, FATERR_EBUSY);
    const u32 cluster = _FAT_directory_entryGetCluster(partition, entry.entryData);
    if (entry.entryData[DIRENT_ATTR] & ATTR_DIRECTORY) {
        // One budget for the whole walk: a directory whose chain loops cannot be shown
        // empty, and is not removed.
        DirEntry inside;
        u32 slotsLeft = DIR_SLOTS_MAX + 2;
        bool more = _FAT_directory_firstEntryWithin(partition, &inside, cluster, &slotsLeft);
        while (more) {
            if (!_FAT_name_isDotName(inside.filename, (u32)strlen(inside.filename)))
                return _FAT_failUnlock(partition, FATERR_EPERM);
            more = _FAT_directory_nextEntryWithin(partition, &inside, &slotsLeft);
        }
        if (slotsLeft == 0)
            return _FAT_failUnlock(partition, FATERR_EIO);
        if (partition->cwdCluster == cluster)
            partition->cwdCluster = partition->rootDirCluster;
    }
    // The entry leaves the medium before its chain is freed: an entry there leading into
    // free clusters would have them handed out twice. A chain whose entry could not be
    // removed, or whose removal did not reach the medium, stays allocated (lost clusters,
    // which fsck reclaims).
    bool failed = false;
    if (!_FAT_directory_removeEntry(partition, &entry)) {
        _FAT_setError(FATERR_EIO);
        failed = true;
    }
    if (!_FAT_cache_flush(partition->cache))
        return _FAT_failUnlock(partition, FATERR_EIO);
    if (!failed && _FAT_fat_isDataCluster(partition, cluster) &&
        !_FAT_fat_clearLinks(partition, cluster)) {
        _FAT_setError(FATERR_EIO);
        failed = true;
    }
    if (!_FAT_cache_flush(partition->cache))
        return _FAT_failUnlock(partition, FATERR_EIO);
    OSUnlockMutex(&partition->lock);
    return failed ? -1 : 0;
}

// Slots an entry renamed in place may span: its long name's slots and the deleted or
// label slots between them.
enum : u32 { RENAME_SLOTS_MAX = 64 };

// Whether every slot of `entry` still reads as deleted: none was taken by another entry.
static bool slotsStillDeleted(FatPartition* partition, const DirEntry* entry) {
    DirEntryPosition pos = entry->dataStart;
    u8 slot[DIR_ENTRY_SIZE];
    for (u32 i = 0; i < RENAME_SLOTS_MAX; i++) {
        if (!_FAT_directory_readSlot(partition, &pos, slot) || slot[0] != SLOT_DELETED)
            return false;
        if (_FAT_directory_samePosition(&pos, &entry->dataEnd))
            return true;
        if (!_FAT_directory_advancePosition(partition, &pos, false))
            return false;
    }
    return false;
}

int FAT_rename(FatPartition* partition, const char* oldPath, const char* newPath) {
    if (!partition)
        return _FAT_fail(FATERR_ENODEV);
    OSLockMutex(&partition->lock);
    if (partition->readOnly)
        return _FAT_failUnlock(partition, FATERR_EROFS);
    if (!oldPath || !newPath || !(oldPath = _FAT_file_skipDevice(oldPath)) ||
        !(newPath = _FAT_file_skipDevice(newPath)))
        return _FAT_failUnlock(partition, FATERR_EINVAL);
    DirEntry oldEntry;
    if (!_FAT_directory_entryFromPath(partition, &oldEntry, oldPath, nullptr))
        return _FAT_failUnlock(partition, FATERR_ENOENT);
    if (isDotOrRoot(&oldEntry))
        return _FAT_failUnlock(partition, FATERR_EINVAL);
    // A new name that finds the entry itself (another case, or spaces and dots that names
    // drop) renames it in place.
    DirEntry newEntry;
    const bool sameEntry = _FAT_directory_entryFromPath(partition, &newEntry, newPath, nullptr);
    if (sameEntry && !_FAT_directory_samePosition(&newEntry.dataEnd, &oldEntry.dataEnd))
        return _FAT_failUnlock(partition, FATERR_EEXIST);
    u32 parent;
    const s32 error = parentOf(partition, newPath, &parent, newEntry.filename);
    if (error)
        return _FAT_failUnlock(partition, error);
    if (newEntry.filename[0] == 0)
        return _FAT_failUnlock(partition, FATERR_EINVAL);
    const bool isDir = (oldEntry.entryData[DIRENT_ATTR] & ATTR_DIRECTORY) != 0;
    const u32 cluster = _FAT_directory_entryGetCluster(partition, oldEntry.entryData);
    // A directory moved below itself would leave the tree as a loop.
    if (isDir && _FAT_fat_isDataCluster(partition, cluster) &&
        isAncestorOrSelf(partition, cluster, parent))
        return _FAT_failUnlock(partition, FATERR_EINVAL);

    // A moved directory's ".." names its new parent before the new entry is made: a ".."
    // that cannot be rewritten stops the move with nothing changed, and a move that
    // cannot be made puts the old ".." back.
    const DirEntryPosition dotdot = {cluster, 0, 1};
    u8 oldDotdot[DIR_ENTRY_SIZE];
    bool relinked = false;
    if (isDir && _FAT_fat_isDataCluster(partition, cluster)) {
        if (!_FAT_directory_readSlot(partition, &dotdot, oldDotdot))
            return _FAT_failUnlock(partition, FATERR_EIO);
        if (oldDotdot[0] == '.' && oldDotdot[1] == '.') {
            u8 slot[DIR_ENTRY_SIZE];
            memcpy(slot, oldDotdot, sizeof slot);
            storeCluster(slot, isRootCluster(partition, parent) ? 0 : parent);
            if (!_FAT_directory_writeSlot(partition, &dotdot, slot))
                return _FAT_failUnlock(partition, FATERR_EIO);
            relinked = true;
        }
    }
    memcpy(newEntry.entryData, oldEntry.entryData, DIR_ENTRY_SIZE);
    // Renamed in place, the entry's old slots make way first, or the new name would find
    // the entry itself; they come back when the new slots cannot be written.
    u8 oldLeads[RENAME_SLOTS_MAX];
    memset(oldLeads, SLOT_DELETED, sizeof oldLeads);
    if (sameEntry &&
        !_FAT_directory_markSlots(partition, &oldEntry, oldLeads, RENAME_SLOTS_MAX, false)) {
        _FAT_directory_markSlots(partition, &oldEntry, oldLeads, RENAME_SLOTS_MAX, true);
        return _FAT_failUnlock(partition, FATERR_EIO);
    }
    if (!_FAT_directory_addEntry(partition, &newEntry, parent)) {
        if (sameEntry)
            _FAT_directory_markSlots(partition, &oldEntry, oldLeads, RENAME_SLOTS_MAX, true);
        if (relinked)
            _FAT_directory_writeSlot(partition, &dotdot, oldDotdot);
        _FAT_cache_flush(partition->cache);
        return _FAT_failUnlock(partition, FATERR_ENOSPC);
    }
    // The new entry reaches the medium before the old one is removed: a power cut between
    // the two leaves the file under both names, never under none. Renamed in place, the old
    // slots (when the new ones did not take them) come back for that moment.
    const bool restored = sameEntry && slotsStillDeleted(partition, &oldEntry);
    if (restored)
        _FAT_directory_markSlots(partition, &oldEntry, oldLeads, RENAME_SLOTS_MAX, true);
    if (!_FAT_cache_flush(partition->cache))
        return _FAT_failUnlock(partition, FATERR_EIO);
    // Open records of the entry follow it to its new slots.
    for (FatFile* f = partition->firstOpenFile; f; f = f->next) {
        if (_FAT_directory_samePosition(&f->entryEnd, &oldEntry.dataEnd)) {
            f->entryStart = newEntry.dataStart;
            f->entryEnd = newEntry.dataEnd;
        }
    }
    if ((!sameEntry || restored) && !_FAT_directory_removeEntry(partition, &oldEntry))
        return _FAT_failUnlock(partition, FATERR_EIO);
    if (!_FAT_cache_flush(partition->cache))
        return _FAT_failUnlock(partition, FATERR_EIO);
    OSUnlockMutex(&partition->lock);
    return 0;
}

int FAT_mkdir(FatPartition* partition, const char* path) {
    if (!partition)
        return _FAT_fail(FATERR_ENODEV);
    if (!path || !(path = _FAT_file_skipDevice(path)))
        return _FAT_fail(FATERR_EINVAL);
    OSLockMutex(&partition->lock);
    DirEntry entry;
    if (_FAT_directory_entryFromPath(partition, &entry, path, nullptr))
        return _FAT_failUnlock(partition, FATERR_EEXIST);
    if (partition->readOnly)
        return _FAT_failUnlock(partition, FATERR_EROFS);
    u32 parent;
    const s32 error = parentOf(partition, path, &parent, entry.filename);
    if (error)
        return _FAT_failUnlock(partition, error);

    memset(entry.entryData, 0, DIR_ENTRY_SIZE);
    const u16 ctime = _FAT_filetime_getTimeFromRTC();
    const u16 cdate = _FAT_filetime_getDateFromRTC();
    putLe16(entry.entryData + DIRENT_CTIME, ctime);
    putLe16(entry.entryData + DIRENT_CDATE, cdate);
    putLe16(entry.entryData + DIRENT_MTIME, ctime);
    putLe16(entry.entryData + DIRENT_MDATE, cdate);
    putLe16(entry.entryData + DIRENT_ADATE, cdate);
    entry.entryData[DIRENT_ATTR] = ATTR_DIRECTORY;

    const u32 cluster = _FAT_fat_linkFreeClusterCleared(partition, 0);
    if (!_FAT_fat_isDataCluster(partition, cluster))
        return _FAT_failUnlock(partition, FATERR_ENOSPC);
    storeCluster(entry.entryData, cluster);

    // "." and ".." go in before the entry that makes the directory reachable.
    u8 dot[DIR_ENTRY_SIZE];
    memset(dot, 0, sizeof dot);
    memset(dot, ' ', 11);
    dot[0] = '.';
    dot[DIRENT_ATTR] = ATTR_DIRECTORY;
    storeCluster(dot, cluster);
    const u32 sector = _FAT_fat_firstSectorOfCluster(partition, cluster);
    bool dots =
        _FAT_cache_eraseWritePartialSector(partition->cache, dot, sector, 0, DIR_ENTRY_SIZE);
    dot[1] = '.';
    storeCluster(dot, parent == partition->rootDirCluster ? 0 : parent);
    dots = dots && _FAT_cache_writePartialSector(partition->cache, dot, sector, DIR_ENTRY_SIZE,
                                                 DIR_ENTRY_SIZE);
    // The new directory's cluster, cleared and marked, reaches the medium before the entry
    // that leads to it.
    dots = dots && _FAT_cache_flush(partition->cache);
    const bool added = dots && _FAT_directory_addEntry(partition, &entry, parent);
    if (!added) {
        // The cluster taken for the directory goes back to the free ones.
        _FAT_fat_clearLinks(partition, cluster);
        _FAT_cache_flush(partition->cache);
        return _FAT_failUnlock(partition, dots ? FATERR_ENOSPC : FATERR_EIO);
    }

    if (!_FAT_cache_flush(partition->cache))
        return _FAT_failUnlock(partition, FATERR_EIO);
    OSUnlockMutex(&partition->lock);
    return 0;
}

int FAT_chdir(FatPartition* partition, const char* path) {
    if (!partition)
        return _FAT_fail(FATERR_ENODEV);
    if (!path || !(path = _FAT_file_skipDevice(path)))
        return _FAT_fail(FATERR_EINVAL);
    OSLockMutex(&partition->lock);
    if (!_FAT_directory_chdir(partition, path))
        return _FAT_failUnlock(partition, FATERR_ENOTDIR);
    OSUnlockMutex(&partition->lock);
    return 0;
}

int FAT_statvfs(FatPartition* partition, const char* path, MslStatvfs* st) {
    (void)path;
    if (!partition)
        return _FAT_fail(FATERR_ENODEV);
    if (!st)
        return _FAT_fail(FATERR_EINVAL);
    OSLockMutex(&partition->lock);
    if (memcmp(&st->f_flag, "SCAN", 4) == 0)
        _FAT_partition_createFSinfo(partition);
    const u32 freeClusters = partition->fsType == FS_FAT32 ? partition->freeClusterCount
                                                           : _FAT_fat_freeClusterCount(partition);
    st->f_bsize = partition->bytesPerCluster;
    st->f_frsize = partition->bytesPerCluster;
    st->f_blocks = partition->lastCluster - 1;
    st->f_bfree = freeClusters;
    st->f_bavail = freeClusters;
    st->f_files = partition->lastCluster - 1;
    st->f_ffree = freeClusters;
    st->f_favail = freeClusters;
    st->f_fsid = partition->device->typeTag;
    st->f_flag = 2 | (partition->readOnly ? 1 : 0);
    st->f_namemax = DIR_NAME_MAX;
    OSUnlockMutex(&partition->lock);
    return 0;
}

int FAT_getAttr(FatPartition* partition, const char* path) {
    if (!partition)
        return -1;
    OSLockMutex(&partition->lock);
    DirEntry entry;
    const bool found = _FAT_findEntry(partition, path, &entry);
    OSUnlockMutex(&partition->lock);
    return found ? entry.entryData[DIRENT_ATTR] : -1;
}

int FAT_setAttr(FatPartition* partition, const char* path, u8 attr) {
    if (!partition || partition->readOnly)
        return -1;
    OSLockMutex(&partition->lock);
    DirEntry entry;
    int result = -1;
    if (_FAT_findEntry(partition, path, &entry) && !isDotOrRoot(&entry)) {
        u8 slot[DIR_ENTRY_SIZE];
        // The slot is read again so that only the attribute byte changes.
        if (_FAT_directory_readSlot(partition, &entry.dataEnd, slot)) {
            slot[DIRENT_ATTR] =
                (u8)((slot[DIRENT_ATTR] & ~ATTR_CHANGEABLE) | (attr & ATTR_CHANGEABLE));
            if (_FAT_directory_writeSlot(partition, &entry.dataEnd, slot) &&
                _FAT_cache_flush(partition->cache))
                result = slot[DIRENT_ATTR];
        }
    }
    OSUnlockMutex(&partition->lock);
    return result;
}
