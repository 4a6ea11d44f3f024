// Reading directories: walking 32-byte slots, assembling long names, re-reading an entry
// from its slots, resolving paths, and the stat record of an entry.
#include "cordvol/directory.h"

#include "loader/bytes.h"
#include "cordvol/errors.h"
#include "cordvol/fat.h"
#include "cordvol/filetime.h"

// Turns a volume's directory clusters into entries with UTF-8 names, and paths into entries. A
// slot position is mapped to a sector and read through the sector cache; the walk steps from
// position to position, gathers long-name slots and fills a DirEntry at the short slot that ends
// them. The name search and the path lookup are built on that walk, and the path lookup in turn
// serves changing directory and finding a parent. The DirEntry carries the walk's state: the next
// step starts from its `dataEnd`, so a caller must leave that field alone between steps. Callers
// hold the partition's lock throughout, since the cache and the current directory are shared.
u32 _FAT_directory_positionSector(const FatPartition* partition, const DirEntryPosition* position) {
    const u32 first = _FAT_fat_firstSectorOfCluster(partition, position->cluster);
    if (first == CLUSTER_ERROR)
        return CLUSTER_ERROR; // the cache refuses it
    return first + position->sector;
}

// Reads one 32-byte slot. The offset is refused while it is -1, the place before the first slot,
// because the cast to u32 would turn it into a huge byte offset; slot 3 is read from byte 96.
s32 _FAT_directory_readSlot(FatPartition* partition, const DirEntryPosition* position, u8* slot) {
    const u32 sector = _FAT_directory_positionSector(partition, position);
    if (sector == CLUSTER_ERROR || position->offset < 0)
        return FATERR_EIO;
    return _FAT_cache_readPartialSector(partition->cache, slot, sector,
                                        (u32)position->offset * DIR_ENTRY_SIZE, DIR_ENTRY_SIZE);
}

// Counterpart of the read above. The slot goes into the write-back cache, so success here does not
// yet mean that the device holds it.
s32 _FAT_directory_writeSlot(FatPartition* partition, const DirEntryPosition* position,
                             const u8* slot) {
    const u32 sector = _FAT_directory_positionSector(partition, position);
    if (sector == CLUSTER_ERROR || position->offset < 0)
        return FATERR_EIO;
    return _FAT_cache_writePartialSector(partition->cache, slot, sector,
                                         (u32)position->offset * DIR_ENTRY_SIZE, DIR_ENTRY_SIZE);
}

bool _FAT_directory_samePosition(const DirEntryPosition* a, const DirEntryPosition* b) {
    return a->cluster == b->cluster && a->sector == b->sector && a->offset == b->offset;
}

// Steps within the sector, then within the cluster, then along the chain. With 512-byte sectors a
// sector has 16 slots: offset 15 moves to offset 0 of the next sector, and offset -1 moves to 0.
// The position is stored only once the step has succeeded, so after a failure it still names the
// slot it stood on.
s32 _FAT_directory_advancePosition(FatPartition* partition, DirEntryPosition* position, bool grow) {
    const s32 slotsPerSector = (s32)(partition->bytesPerSector / DIR_ENTRY_SIZE);
    if (position->offset + 1 < slotsPerSector) {
        position->offset++;
        return 0;
    }
    u32 cluster = position->cluster;
    u32 sector = position->sector + 1;
    // Cluster 0 is the fixed root, whose size is a count of sectors and which has no chain to
    // follow.
    if (cluster != 0) {
        if (sector >= partition->sectorsPerCluster) {
            u32 next = _FAT_fat_nextCluster(partition, cluster);
            if (next == CLUSTER_EOF) {
                if (!grow)
                    return FATERR_ENOSPC;
                next = _FAT_fat_linkFreeClusterCleared(partition, cluster);
                if (!_FAT_fat_isDataCluster(partition, next))
                    return FATERR_ENOSPC;
            }
            // Catches a link that is neither the end of the chain nor a cluster of the volume,
            // before the position could point at it.
            if (!_FAT_fat_isDataCluster(partition, next))
                return FATERR_EIO;
            cluster = next;
            sector = 0;
        }
    } else if (sector >= partition->dataStart - partition->rootDirStart) {
        return FATERR_ENOSPC; // the fixed root never grows
    }
    position->cluster = cluster;
    position->sector = sector;
    position->offset = 0;
    return 0;
}

static u32 minU32(u32 a, u32 b) {
    return a < b ? a : b;
}

// Searches onward from `dataEnd`. The entry is written only when a short slot is accepted, so at
// the end of the directory or on an error it keeps its former contents.
s32 _FAT_directory_nextEntryWithin(FatPartition* partition, DirEntry* entry, u32* slotsLeft) {
    DirEntryPosition pos = entry->dataEnd;
    // Cluster 0 stands for the root. Where the root is a cluster chain, its first cluster must
    // replace the 0, or the step below would treat it as the fixed region.
    if (pos.cluster == 0)
        pos.cluster = partition->rootDirCluster;
    DirEntryPosition runStart = pos;
    bool run = false;
    u8 checksum = 0;
    u16 lfn[LFN_UNITS];
    u8 slot[DIR_ENTRY_SIZE];
    for (;;) {
        // A used-up budget looks like the end of the directory here. A caller that must tell a
        // loop from a real end looks at `*slotsLeft`, as the directory listing does.
        if (*slotsLeft == 0)
            return FATERR_ENOENT;
        --*slotsLeft;
        // The end of the directory is ENOENT. A slot or link that cannot be read, or a link
        // that leads to no cluster (damage, as in a file's chain), is EIO: entries may lie
        // beyond it, so "no such entry" would be a guess, and a creation after it could
        // add a second entry of the same name.
        const s32 stepped = _FAT_directory_advancePosition(partition, &pos, false);
        if (stepped != 0)
            return stepped == FATERR_ENOSPC ? FATERR_ENOENT : stepped;
        if (_FAT_directory_readSlot(partition, &pos, slot) != 0)
            return FATERR_EIO;
        if (slot[DIRENT_ATTR] == ATTR_LFN) {
            const u8 q = slot[0];
            const u32 n = q & 0x3F;
            // No name of 255 units needs more than 20 slots: a higher number is damage,
            // and the entry falls back to its short name.
            if ((q & LFN_IGNORE) || n == 0 || n > LFN_SLOTS_MAX) {
                run = false;
            } else if (q & LFN_LAST) {
                // Long-name slots lie on the medium in reverse, so the slot flagged LFN_LAST comes
                // first and carries the highest number. It starts a new run and discards whatever
                // an earlier one had gathered.
                run = true;
                runStart = pos;
                checksum = slot[LFN_CHECKSUM];
                memset(lfn, 0, sizeof lfn);
                // Slot n holds units (n - 1) * 13 onward. For n = 2 the terminator goes to unit 26
                // and the slot's text to unit 13; for n = 20 the text starts at 247 and the
                // terminator is held at 255.
                lfn[minU32(n * 13, 255)] = 0;
                _FAT_name_unpackSlot(slot, lfn + minU32((n - 1) * 13, 247));
            } else if (slot[LFN_CHECKSUM] == checksum) {
                if (run)
                    _FAT_name_unpackSlot(slot, lfn + minU32((n - 1) * 13, 247));
            } else {
                // A slot with a different checksum belongs to another short name. The run is
                // dropped, and later slots are ignored until one flagged LFN_LAST starts a new
                // run.
                run = false;
            }
            continue;
        }
        if (slot[DIRENT_ATTR] & ATTR_VOLUME)
            continue;
        // A first byte of zero marks a slot never used, and no entries follow it, so the walk need
        // not read the rest of the cluster.
        if (slot[0] == 0x00)
            return FATERR_ENOENT;
        if (slot[0] == SLOT_DELETED || slot[0] <= 0x20)
            continue;
        // A run without its first units converts to nothing; the short name stands in.
        if (run && _FAT_name_checksum(slot) == checksum && lfn[0] != 0) {
            memset(entry->filename, 0, sizeof entry->filename);
            _FAT_name_lfnToUtf8(entry->filename, lfn);
            // A long name leaves `dataStart` before `dataEnd`: with long slots at 5 and 6 and the
            // short slot at 7, they hold 5 and 7. The name search recognises a long name by this
            // difference.
            entry->dataStart = runStart;
        } else {
            char text[SHORT_TEXT_MAX];
            _FAT_name_shortNameText(slot, text);
            // The copy below leaves out the NUL, so the zero fill is what terminates the name.
            memset(entry->filename, 0, sizeof entry->filename);
            memcpy(entry->filename, text, strlen(text));
            entry->dataStart = pos;
        }
        entry->dataEnd = pos;
        memcpy(entry->entryData, slot, DIR_ENTRY_SIZE);
        return 0;
    }
}

s32 _FAT_directory_getNextEntry(FatPartition* partition, DirEntry* entry) {
    u32 slotsLeft = DIR_SLOTS_MAX;
    return _FAT_directory_nextEntryWithin(partition, entry, &slotsLeft);
}

u32 _FAT_directory_slotBudget(FatPartition* partition, u32 dirCluster) {
    // A chain that loops holds no more slots than its clusters: a scan reads each of them,
    // not the whole budget round and round.
    const u32 first = dirCluster == 0 ? partition->rootDirCluster : dirCluster;
    u32 visited;
    if (_FAT_fat_isDataCluster(partition, first) &&
        _FAT_fat_walkChain(partition, first, &visited) == CLUSTER_ERROR) {
        // Three clusters of 4096 bytes give 3 * 128 = 384 slots. The product is taken in 64 bits
        // because a long chain of large clusters could exceed 32; it is narrowed only after it
        // proves smaller than DIR_SLOTS_MAX.
        const u64 slots = (u64)visited * (partition->bytesPerCluster / DIR_ENTRY_SIZE);
        if (slots < DIR_SLOTS_MAX)
            return (u32)slots;
    }
    return DIR_SLOTS_MAX;
}

s32 _FAT_directory_firstEntryWithin(FatPartition* partition, DirEntry* entry, u32 dirCluster,
                                    u32* slotsLeft) {
    // The budget can only lower what the caller allows, never raise it.
    const u32 budget = _FAT_directory_slotBudget(partition, dirCluster);
    if (budget < *slotsLeft)
        *slotsLeft = budget;
    entry->dataStart.cluster = dirCluster;
    entry->dataStart.sector = 0;
    // The walk steps before it reads, so it must start one place before slot 0 or the first slot
    // would be skipped.
    entry->dataStart.offset = -1;
    entry->dataEnd = entry->dataStart;
    return _FAT_directory_nextEntryWithin(partition, entry, slotsLeft);
}

s32 _FAT_directory_getFirstEntry(FatPartition* partition, DirEntry* entry, u32 dirCluster) {
    u32 slotsLeft = DIR_SLOTS_MAX;
    return _FAT_directory_firstEntryWithin(partition, entry, dirCluster, &slotsLeft);
}

// The root directory as an entry: it has no slot of its own.
static void rootEntry(FatPartition* partition, DirEntry* entry) {
    entry->dataStart.cluster = 0;
    entry->dataStart.sector = 0;
    entry->dataStart.offset = 0;
    entry->dataEnd = entry->dataStart;
    memset(entry->filename, 0, sizeof entry->filename);
    entry->filename[0] = '.';
    memset(entry->entryData, 0, sizeof entry->entryData);
    memset(entry->entryData, ' ', 11);
    entry->entryData[0] = '.';
    // The attribute lets the root pass as a directory, so a lookup can go on through it or end on
    // it.
    entry->entryData[DIRENT_ATTR] = ATTR_DIRECTORY;
    // The cluster is split as in a stored slot, so that _FAT_directory_entryGetCluster reads it
    // back the same way: 0x00012345 becomes 0x2345 here and 0x0001 in the high half.
    putLe16(entry->entryData + DIRENT_CLUSTER, (u16)partition->rootDirCluster);
    putLe16(entry->entryData + DIRENT_CLUSTER_HIGH, (u16)(partition->rootDirCluster >> 16));
}

// Rebuilds the name and the short slot from the two stored positions, which the caller must have
// set. Unlike the walk, it compares no checksums and takes the slots between the positions as the
// entry's own.
s32 _FAT_directory_entryFromPosition(FatPartition* partition, DirEntry* entry) {
    DirEntryPosition pos = entry->dataStart;
    u16 lfn[LFN_UNITS];
    memset(lfn, 0, sizeof lfn);
    memset(entry->filename, 0, sizeof entry->filename);
    u8 slot[DIR_ENTRY_SIZE];
    // Bounded as the removal's walk is: a stale position must not go round a loop.
    for (u32 slotsLeft = DIR_SLOTS_MAX;; slotsLeft--) {
        if (slotsLeft == 0 || _FAT_directory_readSlot(partition, &pos, slot) != 0)
            return FATERR_EIO;
        // This test comes before the slot is decoded, because the short slot's first byte is a
        // character of the name and not a slot number.
        if (_FAT_directory_samePosition(&pos, &entry->dataEnd)) {
            memcpy(entry->entryData, slot, DIR_ENTRY_SIZE);
            break;
        }
        const u32 n = slot[0] & 0x3F;
        u32 index = (n - 1) * 13; // n = 0 wraps, and lands at 241 with the rest
        // Damaged numbers are steered to a place inside the array: n = 21 gives 260, past 247, and
        // becomes 241.
        if (n == 0 || index > 247)
            index = 241;
        _FAT_name_unpackSlot(slot, lfn + index);
        // Slot 20 covers units 247 to 259. Ending the text after the slot is unpacked caps the
        // name at 255 units.
        if (slot[0] & LFN_LAST)
            lfn[minU32(n * 13, 255)] = 0;
        // Reaching the directory's end before the short slot means the two positions no longer
        // describe an entry, so that is EIO here too.
        if (_FAT_directory_advancePosition(partition, &pos, false) != 0)
            return FATERR_EIO;
    }
    if (_FAT_directory_samePosition(&entry->dataStart, &entry->dataEnd)) {
        char text[SHORT_TEXT_MAX];
        const bool named = _FAT_name_shortNameText(entry->entryData, text);
        memcpy(entry->filename, text, strlen(text));
        return named ? 0 : FATERR_EIO;
    }
    _FAT_name_lfnToUtf8(entry->filename, lfn);
    return 0;
}

// The high half counts only on FAT32; on FAT12 and FAT16 those two bytes are not part of the
// cluster number.
u32 _FAT_directory_entryGetCluster(FatPartition* partition, const u8* entryData) {
    const u32 low = le16(entryData + DIRENT_CLUSTER);
    if (partition->fsType == FS_FAT32)
        return ((u32)le16(entryData + DIRENT_CLUSTER_HIGH) << 16) | low;
    return low;
}

static bool isDirectory(const DirEntry* entry) {
    return (entry->entryData[DIRENT_ATTR] & ATTR_DIRECTORY) != 0;
}

// One budget covers the whole scan, so a looping directory ends the search instead of renewing its
// allowance at each entry. With `directoryOnly`, a file that bears the name is passed over and the
// walk goes on.
s32 _FAT_directory_findName(FatPartition* partition, DirEntry* entry, u32 dirCluster,
                            const char* name, u32 length, bool directoryOnly) {
    u32 slotsLeft = DIR_SLOTS_MAX;
    s32 missing = _FAT_directory_firstEntryWithin(partition, entry, dirCluster, &slotsLeft);
    while (missing == 0) {
        // Without a long name the filename is the short name's text: one comparison does.
        const bool longName = !_FAT_directory_samePosition(&entry->dataStart, &entry->dataEnd);
        if (_FAT_name_matches(entry->filename, longName ? entry->entryData : nullptr, name,
                              length) &&
            (!directoryOnly || isDirectory(entry)))
            return 0;
        missing = _FAT_directory_nextEntryWithin(partition, entry, &slotsLeft);
    }
    return missing;
}

// Applies to the entry a path ends on; for a directory on the way, the lookup loop replaces
// cluster 0 itself.
[[nodiscard]] static s32 finishLookup(FatPartition* partition, DirEntry* entry) {
    // On FAT32 a ".." of a first-level directory holds cluster 0: it means the root.
    if (partition->fsType == FS_FAT32 && isDirectory(entry) &&
        _FAT_directory_entryGetCluster(partition, entry->entryData) == 0)
        rootEntry(partition, entry);
    return 0;
}

// Resolves one component per turn, from the root for a leading '/' and otherwise from the current
// directory. For "/a//b" it finds "a" in the root, moves to its cluster, skips both slashes and
// finds "b" there.
s32 _FAT_directory_entryFromPath(FatPartition* partition, DirEntry* entry, const char* path,
                                 const char* pathEnd) {
    const char* end = pathEnd ? pathEnd : path + strlen(path);
    const char* p = path;
    u32 dir = partition->cwdCluster;
    // The leading '/' counts even when `pathEnd` is the path itself (the parent of "/x").
    if (*p == '/') {
        dir = partition->rootDirCluster;
        while (p < end && *p == '/')
            p++;
        if (p >= end) {
            rootEntry(partition, entry);
            return 0;
        }
    }
    for (;;) {
        // The component runs to the next '/' or the NUL, without regard to `end`. A `pathEnd`
        // inside a component would therefore not shorten it; it has to stand on a '/', as the one
        // from _FAT_directory_parentOf does.
        const char* slash = strchr(p, '/');
        const u32 length = slash ? (u32)(slash - p) : (u32)strlen(p);
        if (length > DIR_NAME_MAX)
            return FATERR_ENOENT;
        const bool last = slash == nullptr;
        // The root stores no "." or ".." slots, so a search for them would fail; they and an empty
        // component name the root itself.
        if (dir == partition->rootDirCluster && (length == 0 || _FAT_name_isDotName(p, length))) {
            rootEntry(partition, entry);
        } else {
            // A component followed by a slash must be a directory, even when nothing comes after
            // the slash.
            const s32 error = _FAT_directory_findName(partition, entry, dir, p, length, !last);
            if (error != 0)
                return error;
        }
        if (!isDirectory(entry) || !slash || slash >= end)
            return finishLookup(partition, entry);
        dir = _FAT_directory_entryGetCluster(partition, entry->entryData);
        if (dir == 0)
            dir = partition->rootDirCluster;
        p = slash;
        while (p < end && *p == '/')
            p++;
        // Only slashes were left, so "a/b/" ends on the entry of "b".
        if (p >= end)
            return finishLookup(partition, entry);
    }
}

// The cluster of the directory the path names up to `pathEnd` (null: to its NUL): 0,
// ENOTDIR when it names no directory, or EIO.
[[nodiscard]] static s32 directoryCluster(FatPartition* partition, const char* path,
                                          const char* pathEnd, u32* cluster) {
    DirEntry entry;
    const s32 error = _FAT_directory_entryFromPath(partition, &entry, path, pathEnd);
    if (error == FATERR_EIO)
        return error;
    // A missing path and one that names a file both become ENOTDIR, while EIO has passed through
    // above. `*cluster` is untouched on failure, so a failed change of directory keeps the current
    // one.
    if (error != 0 || !isDirectory(&entry))
        return FATERR_ENOTDIR;
    *cluster = _FAT_directory_entryGetCluster(partition, entry.entryData);
    return 0;
}

s32 _FAT_directory_chdir(FatPartition* partition, const char* path) {
    return directoryCluster(partition, path, nullptr, &partition->cwdCluster);
}

// Splits at the last '/': "a/b/c" gives the cluster of "a/b" and the name "c", and "/x" gives the
// root and "x". A path that ends in '/' gives an empty name. The last component is not looked up,
// so it need not exist.
s32 _FAT_directory_parentOf(FatPartition* partition, const char* path, u32* parent, char* name) {
    const char* slash = (const char*)memrchr(path, '/', strlen(path));
    const char* last = path;
    *parent = partition->cwdCluster;
    if (slash) {
        const s32 error = directoryCluster(partition, path, slash, parent);
        if (error != 0)
            return error;
        last = slash + 1;
    }
    const size_t length = strnlen(last, DIR_NAME_MAX - 1);
    // Zeroing the whole buffer supplies the NUL, since at most DIR_NAME_MAX - 1 bytes are copied.
    memset(name, 0, DIR_NAME_MAX);
    memcpy(name, last, length);
    return 0;
}

void _FAT_directory_entryStat(FatPartition* partition, const u8* entryData, MslStat* st) {
    memset(st, 0, sizeof *st);
    st->st_dev = partition->device->typeTag & 0xFFFF;
    // The first cluster serves as the file number; empty files, which own no cluster, share the
    // number 0.
    st->st_ino = _FAT_directory_entryGetCluster(partition, entryData);
    const u8 attr = entryData[DIRENT_ATTR];
    // In octal these are 040444 and 0100444, readable by all. The 0x92 below adds 0222, so a file
    // without the read-only attribute gets 0100666.
    st->st_mode = (attr & ATTR_DIRECTORY) ? 0x4124 : 0x8124;
    if (!(attr & ATTR_READONLY))
        st->st_mode |= 0x92;
    st->st_nlink = 1;
    st->st_uid = 1;
    st->st_gid = 2;
    st->st_rdev = st->st_dev;
    st->st_size = le32(entryData + DIRENT_SIZE);
    // A FAT slot keeps a date but no time for the last access, hence the time of 0.
    st->st_atime = _FAT_filetime_to_time_t(0, le16(entryData + DIRENT_ADATE));
    st->st_mtime =
        _FAT_filetime_to_time_t(le16(entryData + DIRENT_MTIME), le16(entryData + DIRENT_MDATE));
    st->st_ctime =
        _FAT_filetime_to_time_t(le16(entryData + DIRENT_CTIME), le16(entryData + DIRENT_CDATE));
    st->st_blksize = partition->bytesPerSector;
    // Rounds up to whole sectors: 1025 bytes in 512-byte sectors are 3 blocks. The sum is taken in
    // 64 bits because a size close to 4 GiB would wrap when the rounding is added.
    st->st_blocks =
        (u32)(((u64)st->st_size + partition->bytesPerSector - 1) / partition->bytesPerSector);
}
