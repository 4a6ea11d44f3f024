// Operations on paths: unlink, rename, mkdir, chdir, stat, volume figures and attributes.
#include "cordvol/paths.h"

#include "loader/bytes.h"
#include "cordvol/fat.h"
#include "cordvol/outcome.h"
#include "cordvol/file.h"
#include "cordvol/filetime.h"

enum : u8 { ATTR_CHANGEABLE = ATTR_READONLY | ATTR_HIDDEN | ATTR_SYSTEM | ATTR_ARCHIVE };

s32 _FAT_paths_findEntry(FatPartition* partition, const char* path, DirEntry* entry) {
    const s32 malformed = _FAT_file_localPath(&path);
    if (malformed != 0)
        return malformed;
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

// The cluster a directory's ".." slot names; CLUSTER_ERROR when it cannot be read.
static u32 parentClusterOf(FatPartition* partition, u32 dirCluster) {
    const DirEntryPosition dotdot = {dirCluster, 0, 1};
    u8 slot[DIR_ENTRY_SIZE];
    if (_FAT_directory_readSlot(partition, &dotdot, slot) != 0 || slot[0] != '.' || slot[1] != '.')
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

// Removes the entry `path` names (a directory only when it is empty) and frees its chain.
// A chain whose entry could not be removed stays; the call still flushes what it changed.
[[nodiscard]] static s32 unlinkPath(FatPartition* partition, const char* path) {
    if (partition->readOnly)
        return FATERR_EROFS;
    DirEntry entry;
    const s32 found = _FAT_paths_findEntry(partition, path, &entry);
    if (found != 0)
        return found;
    if (isDotOrRoot(&entry))
        return FATERR_EINVAL;
    // An open record would later write its entry back into the freed slot.
    if (_FAT_file_isOpenEntry(partition, &entry))
        return FATERR_EBUSY;
    const u32 cluster = _FAT_directory_entryGetCluster(partition, entry.entryData);
    if (entry.entryData[DIRENT_ATTR] & ATTR_DIRECTORY) {
        // One budget for the whole walk: a directory whose chain loops cannot be shown
        // empty, and is not removed.
        DirEntry inside;
        u32 slotsLeft = DIR_SLOTS_MAX + 2;
        s32 walked = _FAT_directory_firstEntryWithin(partition, &inside, cluster, &slotsLeft);
        while (walked == 0) {
            if (!_FAT_name_isDotName(inside.filename, (u32)strlen(inside.filename)))
                return FATERR_EPERM;
            walked = _FAT_directory_nextEntryWithin(partition, &inside, &slotsLeft);
        }
        // A directory that cannot be read to its end cannot be shown empty.
        if (walked == FATERR_EIO || slotsLeft == 0)
            return FATERR_EIO;
        if (partition->cwdCluster == cluster)
            partition->cwdCluster = partition->rootDirCluster;
    }
    // The entry leaves the medium before its chain is freed: an entry there leading into
    // free clusters would have them handed out twice. A chain whose entry could not be
    // removed, or whose removal did not reach the medium, stays allocated (lost clusters,
    // which fsck reclaims).
    s32 error = _FAT_directory_removeEntry(partition, &entry);
    if (_FAT_cache_flush(partition->cache) != 0)
        return FATERR_EIO;
    if (!error && _FAT_fat_isDataCluster(partition, cluster))
        error = _FAT_fat_clearLinks(partition, cluster);
    if (_FAT_cache_flush(partition->cache) != 0)
        return FATERR_EIO;
    return error;
}

int FAT_unlink(FatPartition* partition, const char* path) {
    if (!partition)
        return _FAT_outcome_result(FATERR_ENODEV);
    OSLockMutex(&partition->lock);
    const s32 error = unlinkPath(partition, path);
    OSUnlockMutex(&partition->lock);
    return _FAT_outcome_result(error);
}

// Slots an entry renamed in place may span: its long name's slots and the deleted or
// label slots between them.
enum : u32 { RENAME_SLOTS_MAX = 64 };

static u32 refuseUndeleted(void* context, u32 index, u8* slot) {
    (void)context;
    (void)index;
    return slot[0] == SLOT_DELETED ? SLOT_NEXT : SLOT_REFUSE;
}

// Whether every slot of `entry` still reads as deleted: none was taken by another entry.
static bool slotsStillDeleted(FatPartition* partition, const DirEntry* entry) {
    return _FAT_directory_walkSlots(partition, entry, RENAME_SLOTS_MAX, refuseUndeleted, nullptr) ==
           0;
}

// Gives the entry `oldPath` names the name and place `newPath` gives; the caller holds the
// lock.
[[nodiscard]] static s32 renamePath(FatPartition* partition, const char* oldPath,
                                    const char* newPath) {
    if (partition->readOnly)
        return FATERR_EROFS;
    s32 malformed = _FAT_file_localPath(&oldPath);
    if (malformed == 0)
        malformed = _FAT_file_localPath(&newPath);
    if (malformed != 0)
        return malformed;
    DirEntry oldEntry;
    const s32 found = _FAT_directory_entryFromPath(partition, &oldEntry, oldPath, nullptr);
    if (found != 0)
        return found;
    if (isDotOrRoot(&oldEntry))
        return FATERR_EINVAL;
    // A new name that finds the entry itself (another case, or spaces and dots that names
    // drop) renames it in place.
    DirEntry newEntry;
    const s32 taken = _FAT_directory_entryFromPath(partition, &newEntry, newPath, nullptr);
    if (taken == FATERR_EIO)
        return taken;
    const bool sameEntry = taken == 0;
    if (sameEntry && !_FAT_directory_samePosition(&newEntry.dataEnd, &oldEntry.dataEnd))
        return FATERR_EEXIST;
    u32 parent;
    const s32 error = _FAT_directory_parentOf(partition, newPath, &parent, newEntry.filename);
    if (error)
        return error;
    if (newEntry.filename[0] == 0)
        return FATERR_EINVAL;
    // A new name that cannot be added is refused before anything is written (renamed in
    // place, the entry's own slots make the room, and only the name is asked).
    if (sameEntry && _FAT_name_check(newEntry.filename, nullptr) != NAME_OK)
        return FATERR_ENOSPC;
    if (!sameEntry) {
        const s32 refused = _FAT_directory_canAdd(partition, newEntry.filename, parent, 0);
        if (refused != 0)
            return refused;
    }
    const bool isDir = (oldEntry.entryData[DIRENT_ATTR] & ATTR_DIRECTORY) != 0;
    const u32 cluster = _FAT_directory_entryGetCluster(partition, oldEntry.entryData);
    // A directory moved below itself would leave the tree as a loop.
    if (isDir && _FAT_fat_isDataCluster(partition, cluster) &&
        isAncestorOrSelf(partition, cluster, parent))
        return FATERR_EINVAL;

    // A moved directory's ".." names its new parent before the new entry is made: a ".."
    // that cannot be rewritten stops the move with nothing changed, and a move that
    // cannot be made puts the old ".." back.
    const DirEntryPosition dotdot = {cluster, 0, 1};
    u8 oldDotdot[DIR_ENTRY_SIZE];
    bool relinked = false;
    if (isDir && _FAT_fat_isDataCluster(partition, cluster)) {
        if (_FAT_directory_readSlot(partition, &dotdot, oldDotdot) != 0)
            return FATERR_EIO;
        if (oldDotdot[0] == '.' && oldDotdot[1] == '.') {
            u8 slot[DIR_ENTRY_SIZE];
            memcpy(slot, oldDotdot, sizeof slot);
            storeCluster(slot, isRootCluster(partition, parent) ? 0 : parent);
            if (_FAT_directory_writeSlot(partition, &dotdot, slot) != 0)
                return FATERR_EIO;
            relinked = true;
        }
    }
    memcpy(newEntry.entryData, oldEntry.entryData, DIR_ENTRY_SIZE);
    // Renamed in place, the entry's old slots make way first, or the new name would find
    // the entry itself; they come back when the new slots cannot be written.
    u8 oldLeads[RENAME_SLOTS_MAX];
    memset(oldLeads, SLOT_DELETED, sizeof oldLeads);
    if (sameEntry &&
        _FAT_directory_markSlots(partition, &oldEntry, oldLeads, RENAME_SLOTS_MAX, false) != 0) {
        // A roll-back: the call fails with EIO whether or not it succeeds.
        (void)_FAT_directory_markSlots(partition, &oldEntry, oldLeads, RENAME_SLOTS_MAX, true);
        return FATERR_EIO;
    }
    const s32 added = _FAT_directory_addEntry(partition, &newEntry, parent);
    if (added != 0) {
        // Roll-backs: the call fails with the error that stopped it whether or not they do.
        if (sameEntry)
            (void)_FAT_directory_markSlots(partition, &oldEntry, oldLeads, RENAME_SLOTS_MAX, true);
        if (relinked)
            (void)_FAT_directory_writeSlot(partition, &dotdot, oldDotdot);
        (void)_FAT_cache_flush(partition->cache);
        return added;
    }
    // The new entry reaches the medium before the old one is removed: a power cut between
    // the two leaves the file under both names, never under none. Renamed in place, the old
    // slots (when the new ones did not take them) come back for that moment.
    const bool restored = sameEntry && slotsStillDeleted(partition, &oldEntry);
    // Slots not brought back leave the file under its new name alone for that moment.
    if (restored)
        (void)_FAT_directory_markSlots(partition, &oldEntry, oldLeads, RENAME_SLOTS_MAX, true);
    if (_FAT_cache_flush(partition->cache) != 0)
        return FATERR_EIO;
    // Open records of the entry follow it to its new slots.
    for (FatFile* f = partition->firstOpenFile; f; f = f->next) {
        if (_FAT_directory_samePosition(&f->entryEnd, &oldEntry.dataEnd)) {
            f->entryStart = newEntry.dataStart;
            f->entryEnd = newEntry.dataEnd;
        }
    }
    if ((!sameEntry || restored) && _FAT_directory_removeEntry(partition, &oldEntry) != 0)
        return FATERR_EIO;
    if (_FAT_cache_flush(partition->cache) != 0)
        return FATERR_EIO;
    return 0;
}

int FAT_rename(FatPartition* partition, const char* oldPath, const char* newPath) {
    if (!partition)
        return _FAT_outcome_result(FATERR_ENODEV);
    OSLockMutex(&partition->lock);
    const s32 error = renamePath(partition, oldPath, newPath);
    OSUnlockMutex(&partition->lock);
    return _FAT_outcome_result(error);
}

// Makes the directory `path` names, with its "." and ".." slots; the caller holds the lock.
[[nodiscard]] static s32 makeDirectory(FatPartition* partition, const char* path) {
    const s32 malformed = _FAT_file_localPath(&path);
    if (malformed != 0)
        return malformed;
    DirEntry entry;
    const s32 found = _FAT_directory_entryFromPath(partition, &entry, path, nullptr);
    if (found == 0)
        return FATERR_EEXIST;
    if (found == FATERR_EIO)
        return found;
    if (partition->readOnly)
        return FATERR_EROFS;
    u32 parent;
    s32 error = _FAT_directory_parentOf(partition, path, &parent, entry.filename);
    if (error)
        return error;
    // Everything that can refuse the directory is asked before its cluster is taken and
    // written: a refused mkdir leaves the volume as it was.
    EntryName plan;
    error = _FAT_directory_planEntry(partition, entry.filename, parent, 1, &plan);
    if (error)
        return error;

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
        return FATERR_ENOSPC;
    storeCluster(entry.entryData, cluster);

    // "." and ".." go in before the entry that makes the directory reachable.
    u8 dot[DIR_ENTRY_SIZE];
    memset(dot, 0, sizeof dot);
    memset(dot, ' ', 11);
    dot[0] = '.';
    dot[DIRENT_ATTR] = ATTR_DIRECTORY;
    storeCluster(dot, cluster);
    const u32 sector = _FAT_fat_firstSectorOfCluster(partition, cluster);
    error = _FAT_cache_eraseWritePartialSector(partition->cache, dot, sector, 0, DIR_ENTRY_SIZE);
    dot[1] = '.';
    storeCluster(dot, parent == partition->rootDirCluster ? 0 : parent);
    if (!error)
        error = _FAT_cache_writePartialSector(partition->cache, dot, sector, DIR_ENTRY_SIZE,
                                              DIR_ENTRY_SIZE);
    // The new directory's cluster, cleared and marked, reaches the medium before the entry
    // that leads to it.
    if (!error)
        error = _FAT_cache_flush(partition->cache);
    if (!error)
        error = _FAT_directory_addPlanned(partition, &entry, parent, &plan);
    if (error) {
        // The cluster taken for the directory goes back to the free ones (a roll-back: the
        // call fails with the error that stopped it whether or not it does).
        (void)_FAT_fat_clearLinks(partition, cluster);
        (void)_FAT_cache_flush(partition->cache);
        return error;
    }
    return _FAT_cache_flush(partition->cache);
}

int FAT_mkdir(FatPartition* partition, const char* path) {
    if (!partition)
        return _FAT_outcome_result(FATERR_ENODEV);
    OSLockMutex(&partition->lock);
    const s32 error = makeDirectory(partition, path);
    OSUnlockMutex(&partition->lock);
    return _FAT_outcome_result(error);
}

// Makes the directory `path` names the volume's current one; the caller holds the lock.
[[nodiscard]] static s32 changeDirectory(FatPartition* partition, const char* path) {
    const s32 malformed = _FAT_file_localPath(&path);
    return malformed != 0 ? malformed : _FAT_directory_chdir(partition, path);
}

int FAT_chdir(FatPartition* partition, const char* path) {
    if (!partition)
        return _FAT_outcome_result(FATERR_ENODEV);
    OSLockMutex(&partition->lock);
    const s32 error = changeDirectory(partition, path);
    OSUnlockMutex(&partition->lock);
    return _FAT_outcome_result(error);
}

// The stat record of the entry `path` names; the caller holds the lock.
[[nodiscard]] static s32 statPath(FatPartition* partition, const char* path, MslStat* st) {
    if (!st)
        return FATERR_EINVAL;
    DirEntry entry;
    const s32 found = _FAT_paths_findEntry(partition, path, &entry);
    if (found != 0)
        return found;
    _FAT_directory_entryStat(partition, entry.entryData, st);
    return 0;
}

int FAT_stat(FatPartition* partition, const char* path, MslStat* st) {
    if (!partition)
        return _FAT_outcome_result(FATERR_ENODEV);
    OSLockMutex(&partition->lock);
    const s32 error = statPath(partition, path, st);
    OSUnlockMutex(&partition->lock);
    return _FAT_outcome_result(error);
}

// The figures of the volume; the caller holds the lock.
[[nodiscard]] static s32 statVolume(FatPartition* partition, MslStatvfs* st) {
    if (!st)
        return FATERR_EINVAL;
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
    return 0;
}

// `path` names the volume; every path of it has the same figures.
int FAT_statvfs(FatPartition* partition, const char* path, MslStatvfs* st) {
    (void)path;
    if (!partition)
        return _FAT_outcome_result(FATERR_ENODEV);
    OSLockMutex(&partition->lock);
    const s32 error = statVolume(partition, st);
    OSUnlockMutex(&partition->lock);
    return _FAT_outcome_result(error);
}

// The attribute byte of the entry `path` names, or -1; the caller holds the lock.
static int readAttributes(FatPartition* partition, const char* path) {
    DirEntry entry;
    if (_FAT_paths_findEntry(partition, path, &entry) != 0)
        return -1;
    return entry.entryData[DIRENT_ATTR];
}

// The entry's new attribute byte, or -1; the caller holds the lock.
static int changeAttributes(FatPartition* partition, const char* path, u8 attr) {
    DirEntry entry;
    if (_FAT_paths_findEntry(partition, path, &entry) != 0 || isDotOrRoot(&entry))
        return -1;
    u8 slot[DIR_ENTRY_SIZE];
    // The slot is read again so that only the attribute byte changes.
    if (_FAT_directory_readSlot(partition, &entry.dataEnd, slot) != 0)
        return -1;
    slot[DIRENT_ATTR] = (u8)((slot[DIRENT_ATTR] & ~ATTR_CHANGEABLE) | (attr & ATTR_CHANGEABLE));
    if (_FAT_directory_writeSlot(partition, &entry.dataEnd, slot) != 0 ||
        _FAT_cache_flush(partition->cache) != 0)
        return -1;
    return slot[DIRENT_ATTR];
}

// Both attribute calls store no error number: -1 is their whole report.
int FAT_getAttr(FatPartition* partition, const char* path) {
    if (!partition)
        return -1;
    OSLockMutex(&partition->lock);
    const int attr = readAttributes(partition, path);
    OSUnlockMutex(&partition->lock);
    return attr;
}

int FAT_setAttr(FatPartition* partition, const char* path, u8 attr) {
    if (!partition || partition->readOnly)
        return -1;
    OSLockMutex(&partition->lock);
    const int result = changeAttributes(partition, path, attr);
    OSUnlockMutex(&partition->lock);
    return result;
}
