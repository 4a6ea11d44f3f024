// Open files: open, close, read, seek and fstat, and the write-back of a file's directory
// entry.
#include "cordvol/file.h"

#include "loader/bytes.h"
#include "cordvol/errors.h"
#include "cordvol/outcome.h"
#include "cordvol/fat.h"
#include "cordvol/filetime.h"

const char* _FAT_file_skipDevice(const char* path) {
    const char* colon = strchr(path, ':');
    if (colon)
        path = colon + 1;
    return strchr(path, ':') ? nullptr : path;
}

static bool isListed(const FatPartition* partition, const FatFile* file) {
    for (const FatFile* f = partition->firstOpenFile; f; f = f->next)
        if (f == file)
            return true;
    return false;
}

// Creates the missing entry `path` names; 0 or an error number.
static s32 createEntry(FatPartition* partition, DirEntry* entry, const char* path) {
    const char* slash = (const char*)memrchr(path, '/', strlen(path));
    u32 parent = partition->cwdCluster;
    const char* name = path;
    if (slash) {
        if (_FAT_directory_entryFromPath(partition, entry, path, slash) != 0 ||
            !(entry->entryData[DIRENT_ATTR] & ATTR_DIRECTORY))
            return FATERR_ENOTDIR;
        parent = _FAT_directory_entryGetCluster(partition, entry->entryData);
        name = slash + 1;
    }
    const size_t length = strnlen(name, DIR_NAME_MAX - 1);
    memset(entry->filename, 0, sizeof entry->filename);
    memcpy(entry->filename, name, length);
    memset(entry->entryData, 0, sizeof entry->entryData);
    putLe16(entry->entryData + DIRENT_CTIME, _FAT_filetime_getTimeFromRTC());
    putLe16(entry->entryData + DIRENT_CDATE, _FAT_filetime_getDateFromRTC());
    if (_FAT_directory_addEntry(partition, entry, parent) != 0)
        return FATERR_ENOSPC;
    return 0;
}

FatPartition* _FAT_file_lockOpen(FatFile* file) {
    // A record that was never opened has a partition pointer that means nothing: the
    // flag is read once before the lock so that such a record is refused without it.
    if (!file || !file->isOpen)
        return nullptr;
    FatPartition* partition = file->partition;
    OSLockMutex(&partition->lock);
    if (file->isOpen && file->partition == partition)
        return partition;
    OSUnlockMutex(&partition->lock);
    return nullptr;
}

// An open record of the file whose short slot is `entryEnd`; null when there is none.
static const FatFile* openRecord(const FatPartition* partition, const DirEntryPosition* entryEnd) {
    for (const FatFile* f = partition->firstOpenFile; f; f = f->next)
        if (_FAT_directory_samePosition(&f->entryEnd, entryEnd))
            return f;
    return nullptr;
}

bool _FAT_file_isOpenEntry(const FatPartition* partition, const DirEntry* entry) {
    return openRecord(partition, &entry->dataEnd) != nullptr;
}

// Opens `path` into `file`; the caller holds the lock.
static s32 openFile(FatFile* file, FatPartition* partition, const char* path, int flags) {
    if (!file)
        return FATERR_EBADF;
    if (!path || !(path = _FAT_file_skipDevice(path)))
        return FATERR_EINVAL;
    const int mode = flags & FAT_O_ACCMODE;
    if (mode == 3)
        return FATERR_EACCES;
    const bool canRead = mode != FAT_O_WRONLY;
    const bool canWrite = mode != FAT_O_RDONLY;
    if (canWrite && partition->readOnly)
        return FATERR_EROFS;

    // A record that is open (here or on another volume) must not be linked a second
    // time; the list is searched too, in case the record's flag was overwritten.
    if (file->isOpen || isListed(partition, file))
        return FATERR_EBUSY;
    file->canRead = canRead;
    file->canWrite = canWrite;
    file->appendMode = false;

    DirEntry entry;
    const bool exists = _FAT_directory_entryFromPath(partition, &entry, path, nullptr) == 0;
    if (exists && (flags & FAT_O_CREAT) && (flags & FAT_O_EXCL))
        return FATERR_EEXIST;
    if (exists) {
        if (entry.entryData[DIRENT_ATTR] & ATTR_DIRECTORY)
            return FATERR_EISDIR;
        file->isDirty = false;
    } else {
        if (!(flags & FAT_O_CREAT))
            return FATERR_ENOENT;
        if (partition->readOnly)
            return FATERR_EROFS;
        const s32 error = createEntry(partition, &entry, path);
        if (error)
            return error;
        file->isDirty = true;
    }

    file->size = le32(entry.entryData + DIRENT_SIZE);
    if (canWrite && (entry.entryData[DIRENT_ATTR] & ATTR_READONLY))
        return FATERR_EROFS;
    file->partition = partition;
    file->firstCluster = _FAT_directory_entryGetCluster(partition, entry.entryData);
    // Records of one file share one view of it: a record already open holds a size and a
    // chain the entry shows only once that record is written back.
    if (const FatFile* holder = openRecord(partition, &entry.dataEnd)) {
        file->size = holder->size;
        file->firstCluster = holder->firstCluster;
    }
    // An entry naming a cluster the volume does not have is damage: no position may ever
    // hold such a cluster, or its sectors would be reckoned from an error value.
    if (file->firstCluster != 0 && !_FAT_fat_isDataCluster(partition, file->firstCluster))
        return FATERR_EIO;
    file->entryStart = entry.dataStart;
    file->entryEnd = entry.dataEnd;
    if ((flags & FAT_O_TRUNC) && canWrite && file->firstCluster != 0) {
        // Another open record of the file would go on reading and writing the freed chain.
        if (_FAT_file_isOpenEntry(partition, &entry))
            return FATERR_EBUSY;
        // The emptied entry reaches the medium before the chain is freed: an entry there
        // leading into free clusters would have them handed out twice.
        const u32 chain = file->firstCluster;
        file->firstCluster = 0;
        file->size = 0;
        file->isDirty = true;
        if (_FAT_file_writeEntry(file) != 0)
            return FATERR_EIO;
        _FAT_fat_clearLinks(partition, chain);
        file->isDirty = true; // closing stamps the entry as it would have
    }
    file->rwPos.cluster = file->firstCluster;
    file->rwPos.sector = 0;
    file->rwPos.byte = 0;
    file->position = 0;
    if (flags & FAT_O_APPEND) {
        const u32 bpc = partition->bytesPerCluster;
        file->appendMode = true;
        file->appendPos.cluster = _FAT_fat_lastCluster(partition, file->firstCluster);
        // A chain that loops or ends in a bad link has no end to append at.
        if (file->firstCluster != 0 && !_FAT_fat_endsCleanly(partition, file->appendPos.cluster))
            return FATERR_EIO;
        file->appendPos.sector = (file->size % bpc) / partition->bytesPerSector;
        file->appendPos.byte = file->size % partition->bytesPerSector;
        if (file->size > 0 && file->size % bpc == 0) {
            file->appendPos.sector = partition->sectorsPerCluster;
            file->appendPos.byte = 0;
        }
    } else {
        file->appendMode = false;
        file->appendPos = file->rwPos;
    }

    file->isOpen = true;
    partition->openFileCount++;
    file->prev = nullptr;
    file->next = partition->firstOpenFile;
    if (file->next)
        file->next->prev = file;
    partition->firstOpenFile = file;
    return 0;
}

intptr_t FAT_open(FatFile* file, FatPartition* partition, const char* path, int flags) {
    if (!partition)
        return _FAT_outcome_result(FATERR_ENODEV);
    OSLockMutex(&partition->lock);
    const s32 error = openFile(file, partition, path, flags);
    OSUnlockMutex(&partition->lock);
    return error ? _FAT_outcome_result(error) : (intptr_t)file;
}

s32 _FAT_file_writeEntry(FatFile* file) {
    if (!file->canWrite || !file->isDirty) {
        file->isDirty = false;
        return 0;
    }
    FatPartition* partition = file->partition;
    // The chain the entry is to name (its clusters marked and linked) reaches the medium
    // before the entry does: an entry leading into clusters the table there marks free
    // would hand them out twice.
    if (_FAT_cache_flush(partition->cache) != 0)
        return FATERR_EIO;
    u8 slot[DIR_ENTRY_SIZE];
    // Never write back a slot that could not be read: it would overwrite the entry.
    if (_FAT_directory_readSlot(partition, &file->entryEnd, slot) != 0)
        return FATERR_EIO;
    const u16 time = _FAT_filetime_getTimeFromRTC();
    const u16 date = _FAT_filetime_getDateFromRTC();
    putLe16(slot + DIRENT_CLUSTER, (u16)file->firstCluster);
    putLe16(slot + DIRENT_CLUSTER_HIGH, (u16)(file->firstCluster >> 16));
    putLe32(slot + DIRENT_SIZE, file->size);
    putLe16(slot + DIRENT_MTIME, time);
    putLe16(slot + DIRENT_MDATE, date);
    putLe16(slot + DIRENT_ADATE, date);
    slot[DIRENT_ATTR] |= ATTR_ARCHIVE;
    if (_FAT_directory_writeSlot(partition, &file->entryEnd, slot) != 0)
        return FATERR_EIO;
    if (_FAT_cache_flush(partition->cache) != 0)
        return FATERR_EIO;
    file->isDirty = false;
    return 0;
}

int FAT_syncToDisc(FatFile* file) {
    if (!file || !file->isOpen)
        return FATERR_EBADF;
    return _FAT_file_writeEntry(file);
}

// Writes the entry back and takes the record out of the volume's list, which happens even
// when the write-back fails; the caller holds the lock.
static s32 closeFile(FatFile* file) {
    FatPartition* partition = file->partition;
    const s32 error = file->canWrite ? _FAT_file_writeEntry(file) : 0;
    file->isOpen = false;
    partition->openFileCount--;
    if (file->next)
        file->next->prev = file->prev;
    if (file->prev)
        file->prev->next = file->next;
    else
        partition->firstOpenFile = file->next;
    file->prev = nullptr;
    file->next = nullptr;
    return error;
}

int FAT_close(FatFile* file) {
    FatPartition* partition = _FAT_file_lockOpen(file);
    if (!partition)
        return _FAT_outcome_result(FATERR_EBADF);
    const s32 error = closeFile(file);
    OSUnlockMutex(&partition->lock);
    return _FAT_outcome_result(error);
}

// Steps a position that stands just past its cluster onto the next one: 0, or EIO where
// the chain has no next cluster.
static s32 stepCluster(FatPartition* partition, ClusterPosition* pos) {
    const u32 next = _FAT_fat_nextCluster(partition, pos->cluster);
    if (!_FAT_fat_isDataCluster(partition, next))
        return FATERR_EIO;
    pos->cluster = next;
    pos->sector = 0;
    return 0;
}

// Reads `count` whole sectors at the position into `*dst` and moves past them.
static s32 readWholeSectors(FatPartition* partition, ClusterPosition* pos, u32 count, u8** dst,
                            u32* remain) {
    if (count == 0)
        return 0;
    const s32 error = _FAT_cache_readSectors(partition->cache,
                                             _FAT_file_positionSector(partition, pos), count, *dst);
    if (error != 0)
        return error;
    const u32 bytes = count * partition->bytesPerSector;
    pos->sector += count;
    *remain -= bytes;
    *dst += bytes;
    return 0;
}

// Moves up to `length` bytes from the position on; returns the bytes moved, fewer when a
// sector could not be read or the chain ended early.
static u32 readChain(FatFile* file, u8* dst, u32 length, ClusterPosition* pos) {
    FatPartition* partition = file->partition;
    SectorCache* cache = partition->cache;
    const u32 bps = partition->bytesPerSector;
    const u32 spc = partition->sectorsPerCluster;
    const u32 bpc = partition->bytesPerCluster;
    u32 remain = length;

    if (pos->sector >= spc && stepCluster(partition, pos) != 0)
        return 0;
    // Head: the rest of a partly read sector.
    u32 n = remain < bps - pos->byte ? remain : bps - pos->byte;
    if (n < bps) {
        if (_FAT_cache_readPartialSector(cache, dst, _FAT_file_positionSector(partition, pos),
                                         pos->byte, n) != 0)
            return length - remain;
        pos->byte += n;
        remain -= n;
        dst += n;
        if (pos->byte == bps) {
            pos->byte = 0;
            pos->sector++;
        }
    }
    // Whole sectors up to the end of this cluster. A position at the start of a cluster
    // with a whole cluster or more to read goes straight to the runs, so that the cluster
    // travels in the same device call as the ones after it.
    u32 k = spc - pos->sector;
    if ((u64)k * bps >= remain)
        k = remain / bps;
    else if (pos->sector == 0 && pos->byte == 0)
        k = 0;
    if (readWholeSectors(partition, pos, k, &dst, &remain) != 0)
        return length - remain;
    if (pos->sector >= spc) {
        const u32 next = _FAT_fat_nextCluster(partition, pos->cluster);
        if (!(remain == 0 && next == CLUSTER_EOF)) {
            if (!_FAT_fat_isDataCluster(partition, next))
                return length - remain;
            pos->cluster = next;
            pos->sector = 0;
        }
    }
    // Runs of consecutive whole clusters, one request each.
    while (remain >= bpc) {
        u32 run = 0;
        u32 current = pos->cluster;
        u32 end;
        u32 next;
        do {
            end = current;
            next = _FAT_fat_nextCluster(partition, end);
            run += bpc;
            current = next;
        } while (next == end + 1 && run + bpc <= remain);
        if (_FAT_cache_readSectors(cache, _FAT_file_positionSector(partition, pos), run / bps,
                                   dst) != 0)
            return length - remain;
        remain -= run;
        dst += run;
        if (!_FAT_fat_isDataCluster(partition, next)) {
            // The position stays just past the run that was read.
            pos->cluster = end;
            pos->sector = spc;
            if (remain == 0 && next == CLUSTER_EOF)
                break;
            return length - remain;
        }
        pos->cluster = next;
        pos->sector = 0;
    }
    // Whole sectors left, then the tail.
    k = remain / bps;
    if (readWholeSectors(partition, pos, k, &dst, &remain) != 0)
        return length - remain;
    if (remain > 0) {
        if (_FAT_cache_readPartialSector(cache, dst, _FAT_file_positionSector(partition, pos), 0,
                                         remain) != 0)
            return length - remain;
        pos->byte += remain;
        remain = 0;
    }
    return length;
}

// Reads at the record's position; `*result` gets the bytes read (or -1). A read cut at the
// end of the file reports EOVERFLOW, one that ends early EIO. The caller holds the lock.
static s32 readFile(FatFile* file, u8* buffer, size_t length, int* result) {
    *result = -1;
    if (!file->canRead)
        return FATERR_EBADF;
    *result = 0;
    if (file->position >= file->size || file->firstCluster == 0)
        return FATERR_EOVERFLOW;
    s32 error = 0;
    u32 count = length > 0x7FFFFFFF ? 0x7FFFFFFF : (u32)length;
    if (count > file->size - file->position) {
        count = file->size - file->position;
        error = FATERR_EOVERFLOW;
    }
    ClusterPosition pos = file->rwPos;
    const u32 done = readChain(file, buffer, count, &pos);
    if (done < count)
        error = FATERR_EIO;
    // readChain moves `pos` only by the steps that succeeded, so it matches `done`.
    file->rwPos = pos;
    file->position += done;
    *result = (int)done;
    return error;
}

int FAT_read(FatFile* file, char* buffer, size_t length) {
    if (length == 0)
        return 0;
    FatPartition* partition = _FAT_file_lockOpen(file);
    if (!partition)
        return _FAT_outcome_result(FATERR_EBADF);
    int result;
    const s32 error = readFile(file, (u8*)buffer, length, &result);
    OSUnlockMutex(&partition->lock);
    return _FAT_outcome_count(error, result);
}

// Moves the record's position; `*target` gets the new one. The caller holds the lock.
static s32 seekFile(FatFile* file, int offset, int whence, s32* target) {
    FatPartition* partition = file->partition;
    u32 base;
    if (whence == SEEK_SET)
        base = 0;
    else if (whence == SEEK_CUR)
        base = file->position;
    else if (whence == SEEK_END)
        base = file->size;
    else
        return FATERR_EINVAL;
    *target = (s32)(base + (u32)offset);
    if (*target < 0)
        return offset > 0 ? FATERR_EOVERFLOW : FATERR_EINVAL;

    if ((u32)*target <= file->size && file->firstCluster != 0) {
        const u32 bps = partition->bytesPerSector;
        const u32 spc = partition->sectorsPerCluster;
        const u32 bpc = partition->bytesPerCluster;
        u32 count = (u32)*target / bpc;
        u32 start = file->firstCluster;
        if ((u32)*target >= file->position) {
            u32 current = file->position / bpc;
            if (file->rwPos.sector == spc && current > 0)
                current--;
            count -= current;
            start = file->rwPos.cluster;
        }
        // The new position is built aside and stored only once it is reachable.
        ClusterPosition pos;
        pos.sector = ((u32)*target % bpc) / bps;
        pos.byte = (u32)*target % bps;
        u32 next;
        count = _FAT_fat_stepChain(partition, &start, count, &next);
        if (count > 0) {
            // A link that is neither a cluster nor an end, or a chain that loops, is
            // damage, not a short chain.
            if (next != CLUSTER_EOF && next != CLUSTER_FREE)
                return FATERR_EIO;
            if (count == 1 && (u32)*target == file->size && pos.sector == 0) {
                pos.sector = spc; // the end of a file that fills its last cluster
                pos.byte = 0;
            } else {
                return FATERR_EINVAL;
            }
        }
        pos.cluster = start;
        file->rwPos = pos;
    }
    file->position = (u32)*target;
    return 0;
}

int FAT_seek(FatFile* file, int offset, int whence) {
    FatPartition* partition = _FAT_file_lockOpen(file);
    if (!partition)
        return _FAT_outcome_result(FATERR_EBADF);
    s32 target;
    const s32 error = seekFile(file, offset, whence, &target);
    OSUnlockMutex(&partition->lock);
    return error ? _FAT_outcome_result(error) : target;
}

// The stat record of an open file, its entry read again; the caller holds the lock.
static s32 statOpenFile(FatFile* file, MslStat* st) {
    FatPartition* partition = file->partition;
    if (!st)
        return FATERR_EINVAL;
    DirEntry entry;
    entry.dataStart = file->entryStart;
    entry.dataEnd = file->entryEnd;
    if (_FAT_directory_entryFromPosition(partition, &entry) != 0)
        return FATERR_EIO;
    _FAT_directory_entryStat(partition, entry.entryData, st);
    // The record is newer than an entry not yet written back.
    st->st_ino = file->firstCluster;
    st->st_size = file->size;
    return 0;
}

int FAT_fstat(FatFile* file, MslStat* st) {
    FatPartition* partition = _FAT_file_lockOpen(file);
    if (!partition)
        return _FAT_outcome_result(FATERR_EBADF);
    const s32 error = statOpenFile(file, st);
    OSUnlockMutex(&partition->lock);
    return _FAT_outcome_result(error);
}
