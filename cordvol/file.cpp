// Open files: open, close, read, seek and fstat, and the write-back of a file's directory
// entry.
#include "cordvol/file.h"

#include "loader/bytes.h"
#include "cordvol/errors.h"
#include "cordvol/outcome.h"
#include "cordvol/fat.h"
#include "cordvol/filetime.h"

const char* _FAT_file_skipDevice(const char* path) {
    // A device prefix ends before the first '/': a ':' further on is part of a name, where
    // it is no character a FAT name may hold, not a prefix that moves the path elsewhere.
    const char* colon = strchr(path, ':');
    const char* slash = strchr(path, '/');
    if (colon && (!slash || colon < slash))
        path = colon + 1;
    return strchr(path, ':') ? nullptr : path;
}

s32 _FAT_file_localPath(const char** path) {
    const char* local = *path ? _FAT_file_skipDevice(*path) : nullptr;
    if (!local)
        return FATERR_EINVAL;
    *path = local;
    return 0;
}

static bool isListed(const FatPartition* partition, const FatFile* file) {
    for (const FatFile* f = partition->firstOpenFile; f; f = f->next)
        if (f == file)
            return true;
    return false;
}

// Creates the missing entry `path` names; 0 or an error number.
[[nodiscard]] static s32 createEntry(FatPartition* partition, DirEntry* entry, const char* path) {
    u32 parent;
    const s32 error = _FAT_directory_parentOf(partition, path, &parent, entry->filename);
    if (error != 0)
        return error;
    memset(entry->entryData, 0, sizeof entry->entryData);
    putLe16(entry->entryData + DIRENT_CTIME, _FAT_filetime_getTimeFromRTC());
    putLe16(entry->entryData + DIRENT_CDATE, _FAT_filetime_getDateFromRTC());
    // Asked first: growing the directory writes before the entry's own slots would fail.
    EntryName plan;
    const s32 refused = _FAT_directory_planEntry(partition, entry->filename, parent, 0, &plan);
    return refused != 0 ? refused : _FAT_directory_addPlanned(partition, entry, parent, &plan);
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
[[nodiscard]] static s32 openFile(FatFile* file, FatPartition* partition, const char* path,
                                  int flags) {
    if (!file)
        return FATERR_EBADF;
    const s32 malformed = _FAT_file_localPath(&path);
    if (malformed != 0)
        return malformed;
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
    const s32 found = _FAT_directory_entryFromPath(partition, &entry, path, nullptr);
    // A directory that cannot be read may hold the name: nothing is created in it.
    if (found == FATERR_EIO)
        return found;
    const bool exists = found == 0;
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
        // The emptied entry stands on the medium: clusters not freed are lost, not shared.
        (void)_FAT_fat_clearLinks(partition, chain);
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
[[nodiscard]] static s32 closeFile(FatFile* file) {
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

s32 _FAT_file_stepCluster(FatPartition* partition, ClusterPosition* pos, u32 remain, bool write) {
    const u32 spc = partition->sectorsPerCluster;
    if (!write) {
        if (pos->sector < spc)
            return 0;
        const u32 next = _FAT_fat_nextCluster(partition, pos->cluster);
        if (remain == 0 && next == CLUSTER_EOF)
            return 0;
        if (!_FAT_fat_isDataCluster(partition, next))
            return FATERR_EIO;
        pos->cluster = next;
        pos->sector = 0;
        return 0;
    }
    if (remain == 0)
        return 0;
    if (pos->sector > spc)
        return FATERR_EINVAL;
    if (pos->sector == spc) {
        u32 next = _FAT_fat_nextCluster(partition, pos->cluster);
        s32 error = FATERR_EIO; // a link that is no cluster, or an unreadable table
        if (next == CLUSTER_EOF || next == CLUSTER_FREE) {
            next = _FAT_fat_linkFreeCluster(partition, pos->cluster);
            error = FATERR_ENOSPC;
        }
        if (!_FAT_fat_isDataCluster(partition, next))
            return error;
        pos->cluster = next;
        pos->sector = 0;
    }
    return 0;
}

// Whether the cache page that holds the last sector of `cluster` goes on past it.
static bool endsInsidePage(const FatPartition* partition, u32 cluster) {
    const u32 end =
        _FAT_fat_firstSectorOfCluster(partition, cluster) + partition->sectorsPerCluster;
    return end % CACHE_SECTORS_PER_PAGE != 0;
}

// Moves a position inside its cluster past `bytes` bytes.
static void moveInCluster(const FatPartition* partition, ClusterPosition* pos, u32 bytes) {
    const u32 at = pos->byte + bytes;
    pos->sector += at / partition->bytesPerSector;
    pos->byte = at % partition->bytesPerSector;
}

// A transfer under way: the bytes left to move, where they are in memory and in the file,
// and the whole sectors it moved just before the position on consecutive sectors, whose
// bytes the cache takes from memory for a page it shares with the next piece.
typedef struct Transfer {
    FatPartition* partition;
    u8* memory;
    u32 remain;
    ClusterPosition* pos;
    u32 how;
    bool write;
    u32 behind;
} Transfer;

// Counts the `moved` bytes of a piece: memory and the bytes left go past them.
static void passBytes(Transfer* t, u32 moved) {
    t->memory += moved;
    t->remain -= moved;
}

// The rest of the cluster the position stands in, in one call. From the start of a
// cluster with more than a cluster to move, the runs take it instead, so that it travels
// in the same device call as the clusters after it.
[[nodiscard]] static s32 moveClusterRest(Transfer* t) {
    FatPartition* partition = t->partition;
    ClusterPosition* pos = t->pos;
    const u32 bps = partition->bytesPerSector;
    const u32 spc = partition->sectorsPerCluster;
    const u32 bpc = partition->bytesPerCluster;
    const u32 remain = t->remain;
    const u32 into = pos->sector * bps + pos->byte;
    const u32 first = into == 0 && remain > bpc ? 0 : bpc - into < remain ? bpc - into : remain;
    if (first == 0)
        return 0;
    // When this cluster ends inside a cache page, a write links the next cluster first (if
    // bytes are left for it): if it follows on the medium, the sectors of it in that page
    // that the write fills are the write's too (the clusters after it may be anyone's).
    // Otherwise the next cluster is linked after this one's bytes moved.
    u32 next = CLUSTER_EOF;
    s32 stop = 0;
    const bool ahead = t->write && remain > first && endsInsidePage(partition, pos->cluster);
    if (ahead) {
        ClusterPosition past = {pos->cluster, spc, 0};
        stop = _FAT_file_stepCluster(partition, &past, remain - first, true);
        next = past.cluster;
    }
    const bool follows = ahead && stop == 0 && next == pos->cluster + 1;
    // The sector a write starts in keeps the bytes it does not write, even when the write
    // ends the file inside it.
    const bool within = pos->byte == 0 && first < bps;
    const u32 how = t->how == CACHE_WRITE_LAST && within ? CACHE_WRITE : t->how;
    const u32 after = follows ? (remain - first < bpc ? remain - first : bpc) / bps : 0;
    s32 error;
    const u32 moved =
        _FAT_cache_moveBytes(partition->cache, _FAT_file_positionSector(partition, pos), pos->byte,
                             first, t->memory, how, 0, after, &error);
    moveInCluster(partition, pos, moved);
    passBytes(t, moved);
    if (error != 0)
        return error;
    if (stop != 0)
        return stop;
    t->behind = follows ? spc - (into + bps - 1) / bps : 0;
    if (!ahead)
        return _FAT_file_stepCluster(partition, pos, t->remain, t->write);
    pos->cluster = next;
    pos->sector = 0;
    return 0;
}

// A run of consecutive whole clusters from the position's cluster on, moved in one call,
// and the link after its last cluster where that was learnt.
typedef struct ClusterRun {
    u32 end;   // its last cluster
    u32 bytes; // a whole number of clusters, at most the bytes left
    u32 next;  // the link after `end`, when `known`
    bool known;
    s32 stop; // why a write could not link the cluster after the run
} ClusterRun;

// A read learns every link of the run and the one after it. A write links the clusters
// its bytes need, and the one after the run when the run ends inside a page (its last
// bytes may then share that page); a failure to link one ends the run before it.
static void findRun(const Transfer* t, ClusterRun* run) {
    FatPartition* partition = t->partition;
    const u32 spc = partition->sectorsPerCluster;
    const u32 bpc = partition->bytesPerCluster;
    const u32 remain = t->remain;
    run->end = t->pos->cluster;
    run->bytes = bpc;
    run->next = CLUSTER_EOF;
    run->known = false;
    run->stop = 0;
    for (;;) {
        if (t->write && (run->bytes == remain ||
                         (run->bytes + bpc > remain && !endsInsidePage(partition, run->end))))
            return;
        if (t->write) {
            ClusterPosition past = {run->end, spc, 0};
            run->stop = _FAT_file_stepCluster(partition, &past, remain - run->bytes, true);
            if (run->stop != 0)
                return;
            run->next = past.cluster;
        } else {
            run->next = _FAT_fat_nextCluster(partition, run->end);
        }
        run->known = true;
        if (run->next != run->end + 1 || run->bytes + bpc > remain)
            return;
        run->end = run->next;
        run->bytes += bpc;
        run->known = false;
    }
}

// Moves one run of whole clusters. A read ends cleanly at the chain's end, after the run;
// any other link after it that is no cluster is damage.
[[nodiscard]] static s32 moveRun(Transfer* t) {
    FatPartition* partition = t->partition;
    ClusterPosition* pos = t->pos;
    const u32 bps = partition->bytesPerSector;
    ClusterRun run;
    findRun(t, &run);
    const bool follows = run.known && run.next == run.end + 1;
    s32 error;
    const u32 moved = _FAT_cache_moveBytes(
        partition->cache, _FAT_file_positionSector(partition, pos), 0, run.bytes, t->memory, t->how,
        t->behind, follows ? (t->remain - run.bytes) / bps : 0, &error);
    // A run counts only whole: the position stays at its start when it failed.
    if (error != 0)
        return error;
    passBytes(t, moved);
    t->behind = follows ? moved / bps : 0;
    // The position stays just past the run, or moves onto the cluster after it.
    pos->cluster = run.end;
    pos->sector = partition->sectorsPerCluster;
    if (run.stop != 0)
        return run.stop;
    if (!run.known)
        return 0;
    if (_FAT_fat_isDataCluster(partition, run.next)) {
        pos->cluster = run.next;
        pos->sector = 0;
        return 0;
    }
    return t->remain == 0 && run.next == CLUSTER_EOF ? 0 : FATERR_EIO;
}

// The whole sectors left and the part of the last one, in one call.
[[nodiscard]] static s32 moveTail(Transfer* t) {
    FatPartition* partition = t->partition;
    const s32 stepped = _FAT_file_stepCluster(partition, t->pos, t->remain, t->write);
    if (stepped != 0)
        return stepped;
    s32 error;
    const u32 moved =
        _FAT_cache_moveBytes(partition->cache, _FAT_file_positionSector(partition, t->pos), 0,
                             t->remain, t->memory, t->how, t->behind, 0, &error);
    moveInCluster(partition, t->pos, moved);
    passBytes(t, moved);
    return error;
}

u32 _FAT_file_transfer(FatPartition* partition, u8* memory, u32 length, ClusterPosition* pos,
                       u32 how, s32* error) {
    const bool write = how != CACHE_READ;
    Transfer t = {partition, memory, length, pos, how, write, 0};
    *error = _FAT_file_stepCluster(partition, pos, length, write);
    if (*error == 0)
        *error = moveClusterRest(&t);
    while (*error == 0 && t.remain >= partition->bytesPerCluster)
        *error = moveRun(&t);
    if (*error == 0 && t.remain > 0)
        *error = moveTail(&t);
    return length - t.remain;
}

// Reads at the record's position: the bytes read, or -1 when none could be, and in
// `*error` 0 or why the read ended early (EOVERFLOW at the end of the file, EIO). The
// caller holds the lock.
[[nodiscard]] static int readFile(FatFile* file, u8* buffer, size_t length, s32* error) {
    *error = 0;
    if (!file->canRead) {
        *error = FATERR_EBADF;
        return -1;
    }
    if (file->position >= file->size || file->firstCluster == 0) {
        *error = FATERR_EOVERFLOW;
        return 0;
    }
    u32 count = length > 0x7FFFFFFF ? 0x7FFFFFFF : (u32)length;
    if (count > file->size - file->position) {
        count = file->size - file->position;
        *error = FATERR_EOVERFLOW;
    }
    ClusterPosition pos = file->rwPos;
    s32 stopped;
    const u32 done = _FAT_file_transfer(file->partition, buffer, count, &pos, CACHE_READ, &stopped);
    if (stopped)
        *error = stopped;
    // The walk moves `pos` only by the steps that succeeded, so it matches `done`.
    file->rwPos = pos;
    file->position += done;
    return (int)done;
}

int FAT_read(FatFile* file, char* buffer, size_t length) {
    if (length == 0)
        return 0;
    FatPartition* partition = _FAT_file_lockOpen(file);
    if (!partition)
        return _FAT_outcome_result(FATERR_EBADF);
    s32 error;
    const int result = readFile(file, (u8*)buffer, length, &error);
    OSUnlockMutex(&partition->lock);
    return _FAT_outcome_count(error, result);
}

// Moves the record's position; `*target` gets the new one. The caller holds the lock.
[[nodiscard]] static s32 seekFile(FatFile* file, int offset, int whence, s32* target) {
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
[[nodiscard]] static s32 statOpenFile(FatFile* file, MslStat* st) {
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
