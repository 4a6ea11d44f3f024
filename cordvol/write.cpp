// Writing open files: write, truncate and sync.
#include "cordvol/write.h"

#include "cordvol/errors.h"
#include "cordvol/fat.h"
#include "cordvol/outcome.h"

// Where byte `offset` (at most `size`) lies in the chain; the end of a file that fills
// its last cluster stands just past that cluster. Positions past the end of the file
// get the end of the file: the next write zero-fills from there and sets rwPos anew.
static ClusterPosition locate(FatFile* file, u32 offset) {
    FatPartition* partition = file->partition;
    const u32 bps = partition->bytesPerSector;
    const u32 spc = partition->sectorsPerCluster;
    const u32 bpc = partition->bytesPerCluster;
    ClusterPosition pos = {file->firstCluster, 0, 0};
    if (file->firstCluster == 0)
        return pos;
    if (offset > file->size)
        offset = file->size;
    u32 steps = offset / bpc;
    bool pastEnd = false;
    if (offset > 0 && offset % bpc == 0) {
        steps--;
        pastEnd = true;
    }
    u32 stop;
    _FAT_fat_stepChain(partition, &pos.cluster, steps, &stop);
    if (pastEnd) {
        pos.sector = spc;
    } else {
        pos.sector = (offset % bpc) / bps;
        pos.byte = offset % bps;
    }
    return pos;
}

// Cuts the chain back to the clusters `size` bytes need, so that a failed extension
// leaves no cluster past the file's end, and places rwPos and appendPos again.
static void cutChainTo(FatFile* file, u32 size) {
    FatPartition* partition = file->partition;
    const u32 bpc = partition->bytesPerCluster;
    if (file->firstCluster != 0) {
        if (size == 0) {
            // Clusters that cannot be freed stay lost, which fsck reclaims.
            (void)_FAT_fat_clearLinks(partition, file->firstCluster);
            file->firstCluster = 0;
        } else {
            _FAT_fat_trimChain(partition, file->firstCluster, (size - 1) / bpc + 1);
        }
    }
    file->size = size;
    file->rwPos = locate(file, file->position);
    file->appendPos = locate(file, size);
    file->isDirty = true;
}

// Gives the other open records of the file the size and chain `file` now has, so that no
// two records disagree about a chain: one record's cut would otherwise leave another
// writing into freed clusters, and two records each giving an empty file a first cluster
// would lose one. A position is placed again when the chain was cut (`cut`), had no
// cluster before, or lay past the old end (where it stood at the end, not at its offset);
// an append position always moves to the new end.
static void shareView(FatFile* file, bool cut) {
    FatPartition* partition = file->partition;
    for (FatFile* other = partition->firstOpenFile; other; other = other->next) {
        if (other == file || !_FAT_directory_samePosition(&other->entryEnd, &file->entryEnd))
            continue;
        const bool placeAgain = cut || other->firstCluster == 0 || other->position > other->size;
        other->size = file->size;
        other->firstCluster = file->firstCluster;
        if (placeAgain)
            other->rwPos = locate(other, other->position);
        if (other->appendMode)
            other->appendPos = locate(other, other->size);
    }
}

// Where the zeros that extend the file start: its end, on a new cluster when the file
// fills its last one. 0, EIO where the chain loops or ends in a bad link (it has no end
// to fill from) or ENOSPC, with nothing changed.
[[nodiscard]] static s32 gapStart(FatFile* file, ClusterPosition* pos) {
    FatPartition* partition = file->partition;
    const u32 bps = partition->bytesPerSector;
    const u32 bpc = partition->bytesPerCluster;
    pos->cluster = _FAT_fat_lastCluster(partition, file->firstCluster);
    if (!_FAT_fat_endsCleanly(partition, pos->cluster))
        return FATERR_EIO;
    pos->sector = (file->size % bpc) / bps;
    pos->byte = file->size % bps;
    if (file->size > 0 && pos->sector == 0 && pos->byte == 0) {
        const u32 next = _FAT_fat_linkFreeCluster(partition, pos->cluster);
        if (!_FAT_fat_isDataCluster(partition, next))
            return FATERR_ENOSPC;
        pos->cluster = next;
    }
    return 0;
}

// Zeros `count` bytes of the position's sector from its byte on: 0, or EIO.
[[nodiscard]] static s32 zeroPart(FatPartition* partition, const ClusterPosition* pos, u32 count) {
    return _FAT_cache_writePartialSector(partition->cache, nullptr,
                                         _FAT_file_positionSector(partition, pos), pos->byte,
                                         count) == 0
               ? 0
               : FATERR_EIO;
}

// Zeros the whole sectors of the `*remain` bytes from a position at a sector's start,
// linking free clusters as they are needed; `*remain` keeps the part of a sector left.
// Zero sectors that follow each other on the medium, across clusters that do, go to the
// cache in one call: it then reads none of the sectors they replace.
[[nodiscard]] static s32 zeroSectors(FatPartition* partition, ClusterPosition* pos, u32* remain) {
    SectorCache* cache = partition->cache;
    const u32 bps = partition->bytesPerSector;
    const u32 spc = partition->sectorsPerCluster;
    u32 runStart = 0;
    u32 runCount = 0;
    while (*remain >= bps) {
        if (pos->sector >= spc) {
            const u32 next = _FAT_fat_linkFreeCluster(partition, pos->cluster);
            // The gap's clusters go back on a failure, so zeros not yet written do no harm.
            if (!_FAT_fat_isDataCluster(partition, next))
                return FATERR_ENOSPC;
            pos->cluster = next;
            pos->sector = 0;
        }
        u32 k = spc - pos->sector;
        if (k > *remain / bps)
            k = *remain / bps;
        const u32 at = _FAT_file_positionSector(partition, pos);
        if (runCount > 0 && at != runStart + runCount) {
            if (_FAT_cache_writeSectors(cache, runStart, runCount, nullptr) != 0)
                return FATERR_EIO;
            runCount = 0;
        }
        if (runCount == 0)
            runStart = at;
        runCount += k;
        *remain -= k * bps;
        pos->sector += k;
    }
    if (runCount > 0 && _FAT_cache_writeSectors(cache, runStart, runCount, nullptr) != 0)
        return FATERR_EIO;
    return 0;
}

// Zeros `count` bytes from the position on, linking free clusters as they are needed;
// the position ends just past them. Every zero must reach the cache: a gap left as it
// was would show old data.
[[nodiscard]] static s32 writeZeros(FatPartition* partition, ClusterPosition* pos, u32 count) {
    const u32 bps = partition->bytesPerSector;
    if (pos->byte + count < bps) {
        const s32 error = zeroPart(partition, pos, count);
        if (error == 0)
            pos->byte += count;
        return error;
    }
    u32 remain = count;
    if (pos->byte > 0) {
        if (zeroPart(partition, pos, bps - pos->byte) != 0)
            return FATERR_EIO;
        remain -= bps - pos->byte;
        pos->sector++;
        pos->byte = 0;
    }
    s32 error = zeroSectors(partition, pos, &remain);
    if (error == 0)
        error = _FAT_file_stepCluster(partition, pos, remain, true);
    if (error == 0 && remain > 0) {
        error = zeroPart(partition, pos, remain);
        pos->byte = remain;
    }
    return error;
}

// Extends the file with zero bytes from `size` to `position` (> size; the file owns a
// cluster). On failure the chain is cut back to what the old size needs.
[[nodiscard]] static s32 zeroFill(FatFile* file) {
    FatPartition* partition = file->partition;
    const u32 oldSize = file->size;
    ClusterPosition pos;
    const s32 refused = gapStart(file, &pos);
    if (refused != 0)
        return refused;
    const s32 error = writeZeros(partition, &pos, file->position - oldSize);
    if (error != 0) {
        // The clusters linked for the gap go back to the free ones.
        const u32 position = file->position;
        cutChainTo(file, oldSize);
        file->position = position;
        return error;
    }
    file->rwPos = pos;
    file->size = file->position;
    return 0;
}

// Gives an empty file its first cluster, where its position stands: 0, or ENOSPC.
[[nodiscard]] static s32 giveFirstCluster(FatFile* file) {
    const u32 c = _FAT_fat_linkFreeCluster(file->partition, 0);
    if (!_FAT_fat_isDataCluster(file->partition, c))
        return FATERR_ENOSPC;
    file->firstCluster = c;
    file->rwPos = {c, 0, 0};
    return 0;
}

// Writes at the record's position (or its end, in append mode): the bytes written, or -1
// when none could be, and in `*error` 0 or why the write ended early. The caller holds
// the lock.
[[nodiscard]] static int writeFile(FatFile* file, const u8* src, size_t length, s32* error) {
    *error = 0;
    if (!file->canWrite) {
        *error = FATERR_EBADF;
        return -1;
    }
    FatPartition* partition = file->partition;

    // Files never exceed 4 GiB - 1 bytes (the entry's size field): a write that would end
    // past that writes up to it and says EFBIG; one with no byte left to write fails.
    const u32 start = file->appendMode ? file->size : file->position;
    s32 tooLarge = 0;
    if ((u64)start + length > FAT_FILE_SIZE_MAX) {
        length = FAT_FILE_SIZE_MAX - start;
        tooLarge = FATERR_EFBIG;
    }
    if (length == 0) {
        *error = tooLarge;
        return tooLarge ? -1 : 0;
    }
    if (file->firstCluster == 0) {
        if (giveFirstCluster(file) != 0) {
            *error = FATERR_ENOSPC;
            return -1;
        }
        file->appendPos = file->rwPos;
        file->isDirty = true;
    }

    ClusterPosition pos;
    bool extending;
    if (file->appendMode) {
        pos = file->appendPos;
        extending = true;
    } else {
        if (file->position > file->size)
            *error = zeroFill(file);
        if (*error) {
            shareView(file, true);
            return -1;
        }
        extending = (u64)file->position + length > file->size;
        pos = file->rwPos;
    }
    // Positions only ever hold data clusters; one that does not is refused before any
    // sector is reckoned from it.
    if (!_FAT_fat_isDataCluster(partition, pos.cluster)) {
        *error = FATERR_EIO;
        return -1;
    }

    const u32 written = _FAT_file_transfer(partition, (u8*)src, (u32)length, &pos,
                                           extending ? CACHE_WRITE_LAST : CACHE_WRITE, error);
    file->isDirty = true;
    if (file->appendMode) {
        file->size += written;
        file->appendPos = pos;
    } else {
        file->position += written;
        file->rwPos = pos;
        if (file->position > file->size)
            file->size = file->position;
    }
    // A write that ended early may have gathered clusters it did not fill: they go back,
    // or the chain would reach past the file's end.
    if (written < length)
        cutChainTo(file, file->size);
    shareView(file, written < length);
    if (*error == 0)
        *error = tooLarge;
    return (int)written;
}

int FAT_write(FatFile* file, const char* buffer, size_t length) {
    FatPartition* partition = _FAT_file_lockOpen(file);
    if (!partition)
        return _FAT_outcome_result(FATERR_EBADF);
    s32 error;
    const int result = writeFile(file, (const u8*)buffer, length, &error);
    OSUnlockMutex(&partition->lock);
    return _FAT_outcome_count(error, result);
}

// Sets the file's size: a longer file is filled with zeros, a shorter one's entry is
// written and its clusters past the new end freed. The caller holds the lock.
[[nodiscard]] static s32 truncateFile(FatFile* file, u32 newSize) {
    if (!file->canWrite)
        return FATERR_EINVAL;
    FatPartition* partition = file->partition;
    const u32 bpc = partition->bytesPerCluster;
    s32 error = 0;
    if (newSize > file->size) {
        if (file->firstCluster == 0 && giveFirstCluster(file) != 0)
            return FATERR_ENOSPC;
        const ClusterPosition rwPos = file->rwPos;
        const u32 position = file->position;
        const u32 oldSize = file->size;
        file->position = newSize;
        error = zeroFill(file);
        if (!error) {
            if (file->appendMode)
                file->appendPos = file->rwPos;
            file->position = position;
            // A position past the old end had no place in the chain before the fill.
            file->rwPos = position > oldSize ? locate(file, position) : rwPos;
        } else {
            // The fill cut the chain back and placed both positions itself.
            file->position = position;
            file->rwPos = locate(file, position);
            shareView(file, true);
            return error;
        }
    } else if (newSize < file->size) {
        // The shorter entry reaches the medium before any cluster is freed: an entry there
        // leading into free clusters would have them handed out twice. When it cannot be
        // written the clusters stay in the chain (lost, not shared) and the call fails.
        const u32 chain = file->firstCluster;
        file->size = newSize;
        if (newSize == 0)
            file->firstCluster = 0;
        file->isDirty = true;
        error = _FAT_file_writeEntry(file);
        // The shorter entry stands on the medium: clusters not freed are lost, not shared.
        if (!error && newSize == 0)
            (void)_FAT_fat_clearLinks(partition, chain);
        else if (!error)
            _FAT_fat_trimChain(partition, chain, (newSize - 1) / bpc + 1);
        if (newSize == 0)
            file->appendPos = {0, 0, 0};
        else if (file->appendMode)
            file->appendPos = locate(file, newSize);
        // rwPos may lie in a cluster just freed: place it again in the kept chain.
        file->rwPos = locate(file, file->position);
    }
    file->size = newSize;
    file->isDirty = true;
    shareView(file, true);
    return error;
}

int FAT_ftruncate(FatFile* file, int length) {
    if (length < 0)
        return _FAT_outcome_result(FATERR_EINVAL);
    FatPartition* partition = _FAT_file_lockOpen(file);
    if (!partition)
        return _FAT_outcome_result(FATERR_EBADF);
    const s32 error = truncateFile(file, (u32)length);
    OSUnlockMutex(&partition->lock);
    return _FAT_outcome_result(error);
}

int FAT_fsync(FatFile* file) {
    FatPartition* partition = _FAT_file_lockOpen(file);
    if (!partition)
        return _FAT_outcome_result(FATERR_EBADF);
    const s32 error = _FAT_file_writeEntry(file);
    OSUnlockMutex(&partition->lock);
    return _FAT_outcome_result(error);
}
