// Reading directories: walking 32-byte slots, assembling long names, re-reading an entry
// from its slots, resolving paths, and the stat record of an entry.
#include "cordvol/directory.h"

#include "loader/bytes.h"
#include "cordvol/fat.h"
#include "cordvol/filetime.h"

// Byte offsets of the 13 UTF-16 units of a long-name slot.
static const u8 lfnUnitOffsets[LFN_SLOT_UNITS] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

u32 _FAT_directory_positionSector(const FatPartition* partition, const DirEntryPosition* position) {
    const u32 first = _FAT_fat_firstSectorOfCluster(partition, position->cluster);
    if (first == CLUSTER_ERROR)
        return CLUSTER_ERROR; // the cache refuses it
    return first + position->sector;
}

bool _FAT_directory_readSlot(FatPartition* partition, const DirEntryPosition* position, u8* slot) {
    const u32 sector = _FAT_directory_positionSector(partition, position);
    if (sector == CLUSTER_ERROR || position->offset < 0)
        return false;
    return _FAT_cache_readPartialSector(partition->cache, slot, sector,
                                        (u32)position->offset * DIR_ENTRY_SIZE, DIR_ENTRY_SIZE);
}

bool _FAT_directory_writeSlot(FatPartition* partition, const DirEntryPosition* position,
                              const u8* slot) {
    const u32 sector = _FAT_directory_positionSector(partition, position);
    if (sector == CLUSTER_ERROR || position->offset < 0)
        return false;
    return _FAT_cache_writePartialSector(partition->cache, slot, sector,
                                         (u32)position->offset * DIR_ENTRY_SIZE, DIR_ENTRY_SIZE);
}

bool _FAT_directory_samePosition(const DirEntryPosition* a, const DirEntryPosition* b) {
    return a->cluster == b->cluster && a->sector == b->sector && a->offset == b->offset;
}

bool _FAT_directory_advancePosition(FatPartition* partition, DirEntryPosition* position,
                                    bool grow) {
    const s32 slotsPerSector = (s32)(partition->bytesPerSector / DIR_ENTRY_SIZE);
    if (position->offset + 1 < slotsPerSector) {
        position->offset++;
        return true;
    }
    u32 cluster = position->cluster;
    u32 sector = position->sector + 1;
    if (cluster != 0) {
        if (sector >= partition->sectorsPerCluster) {
            u32 next = _FAT_fat_nextCluster(partition, cluster);
            if (next == CLUSTER_EOF) {
                if (!grow)
                    return false;
                next = _FAT_fat_linkFreeClusterCleared(partition, cluster);
            }
            if (!_FAT_fat_isDataCluster(partition, next))
                return false;
            cluster = next;
            sector = 0;
        }
    } else if (sector >= partition->dataStart - partition->rootDirStart) {
        return false; // the fixed root never grows
    }
    position->cluster = cluster;
    position->sector = sector;
    position->offset = 0;
    return true;
}

u8 _FAT_directory_checksum(const u8* name11) {
    u8 sum = 0;
    for (u32 i = 0; i < 11; i++)
        sum = (u8)(((sum & 1) << 7) + (sum >> 1) + name11[i]);
    return sum;
}

// Code points of the console's ANSI bytes 0x80-0xFF. The platform converts only the
// other way, so the table is found once, the first time a short name holds such a
// byte, by asking it for every code point of the basic plane. A byte the code page
// leaves undefined reads as the code point of its own number, as PC systems read it, so
// that every short name has a text and different bytes never read alike.
static u16 ansiCodes[128];
static bool ansiCodesKnown;

static u32 codeOfAnsi(u8 byte) {
    if (byte < 0x80)
        return byte;
    if (!ansiCodesKnown) {
        u16 codes[128];
        memset(codes, 0, sizeof codes);
        for (u32 code = 0x80; code <= 0xFFFF; code++) {
            if (code >= 0xD800 && code <= 0xDFFF)
                continue;
            const u8 b = OSUTF32toANSI(code);
            if (b >= 0x80 && codes[b - 0x80] == 0)
                codes[b - 0x80] = (u16)code;
        }
        for (u32 i = 0; i < 128; i++)
            if (codes[i] == 0)
                codes[i] = (u16)(0x80 + i);
        memcpy(ansiCodes, codes, sizeof codes);
        ansiCodesKnown = true;
    }
    return ansiCodes[byte - 0x80];
}

// Writes `code` as 1 to 4 UTF-8 bytes; returns their number.
static u32 putUtf8(char* out, u32 code) {
    if (code < 0x80) {
        out[0] = (char)code;
        return 1;
    }
    if (code < 0x800) {
        out[0] = (char)(0xC0 | (code >> 6));
        out[1] = (char)(0x80 | (code & 0x3F));
        return 2;
    }
    if (code < 0x10000) {
        out[0] = (char)(0xE0 | (code >> 12));
        out[1] = (char)(0x80 | ((code >> 6) & 0x3F));
        out[2] = (char)(0x80 | (code & 0x3F));
        return 3;
    }
    out[0] = (char)(0xF0 | (code >> 18));
    out[1] = (char)(0x80 | ((code >> 12) & 0x3F));
    out[2] = (char)(0x80 | ((code >> 6) & 0x3F));
    out[3] = (char)(0x80 | (code & 0x3F));
    return 4;
}

u32 _FAT_directory_ansiToUtf8(const u8* bytes, u32 count, char* out) {
    u32 n = 0;
    // ASCII bytes are their own UTF-8: every lookup converts every short name it passes.
    for (u32 i = 0; i < count; i++) {
        if (bytes[i] < 0x80)
            out[n++] = (char)bytes[i];
        else
            n += putUtf8(out + n, codeOfAnsi(bytes[i]));
    }
    out[n] = 0;
    return n;
}

bool _FAT_directory_shortNameText(const u8* entryData, char* text) {
    if (entryData[0] == SLOT_DELETED) {
        text[0] = 0;
        return false;
    }
    if (entryData[0] == '.') {
        text[0] = '.';
        text[1] = entryData[1] == '.' ? '.' : 0;
        text[2] = 0;
        return true;
    }
    // The case flags lower the letters the case table knows, in the code page's bytes.
    const u8 flags = entryData[DIRENT_CASE];
    u8 bytes[12];
    u32 n = 0;
    for (u32 i = 0; i < 8 && entryData[i] != ' '; i++)
        bytes[n++] = flags & CASE_LOWER_BASE ? __lcase[entryData[i]] : entryData[i];
    if (entryData[8] != ' ') {
        bytes[n++] = '.';
        for (u32 i = 8; i < 11 && entryData[i] != ' '; i++)
            bytes[n++] = flags & CASE_LOWER_EXT ? __lcase[entryData[i]] : entryData[i];
    }
    _FAT_directory_ansiToUtf8(bytes, n, text);
    return n > 0;
}

u32 _FAT_directory_lfnToUtf8(char* out768, const u16* units) {
    u32 n = 0;
    for (u32 i = 0; i < LFN_UNITS; i++) {
        u32 c = units[i];
        if (c == 0 || c == 0xFFFE || c == 0xFFFF || (c >= 0xDC00 && c <= 0xDFFF))
            break;
        if (c >= 0xD800 && c <= 0xDBFF) {
            const u32 low = i + 1 < LFN_UNITS ? units[i + 1] : 0;
            if (low < 0xDC00 || low > 0xDFFF)
                break; // a high half without its low half ends the name
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            i++;
        }
        const u32 bytes = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        if (n + bytes > DIR_NAME_MAX - 1)
            break;
        n += putUtf8(out768 + n, c);
    }
    out768[n] = 0;
    return n;
}

static u32 foldCase(u32 code) {
    return code <= 0xFF ? __lcase[code] : code;
}

s32 _FAT_directory_nameCompare(const char* a, const char* b, u32 countA) {
    if (countA == 0)
        return 0;
    const u8* pa = (const u8*)a;
    const u8* pb = (const u8*)b;
    s32 remain = (s32)countA;
    u32 ca = 0;
    u32 cb = 0;
    do {
        u32 ua = 0;
        u32 ub = 0;
        const u8* na = OSUTF8to32(pa, &ua);
        const u8* nb = OSUTF8to32(pb, &ub);
        if (!na || !nb) {
            // Bytes that are no UTF-8 character compare as bytes, so that two different
            // undecodable names never look equal.
            ua = *pa;
            ub = *pb;
            na = pa + 1;
            nb = pb + 1;
        }
        // Whole code points: two characters beyond the basic plane never fold together.
        ca = foldCase(ua);
        cb = foldCase(ub);
        remain -= (s32)(na - pa);
        pa = na;
        pb = nb;
    } while (remain > 0 && ca == cb && ca != 0);
    return (s32)ca - (s32)cb;
}

static void copyLfnUnits(u16* lfn, u32 index, const u8* slot) {
    for (u32 i = 0; i < LFN_SLOT_UNITS; i++)
        lfn[index + i] = le16(slot + lfnUnitOffsets[i]);
}

static u32 minU32(u32 a, u32 b) {
    return a < b ? a : b;
}

bool _FAT_directory_nextEntryWithin(FatPartition* partition, DirEntry* entry, u32* slotsLeft) {
    DirEntryPosition pos = entry->dataEnd;
    if (pos.cluster == 0)
        pos.cluster = partition->rootDirCluster;
    DirEntryPosition runStart = pos;
    bool run = false;
    u8 checksum = 0;
    u16 lfn[LFN_UNITS];
    u8 slot[DIR_ENTRY_SIZE];
    for (;;) {
        if (*slotsLeft == 0)
            return false;
        --*slotsLeft;
        if (!_FAT_directory_advancePosition(partition, &pos, false))
            return false;
        if (!_FAT_directory_readSlot(partition, &pos, slot))
            return false;
        if (slot[DIRENT_ATTR] == ATTR_LFN) {
            const u8 q = slot[0];
            const u32 n = q & 0x3F;
            // No name of 255 units needs more than 20 slots: a higher number is damage,
            // and the entry falls back to its short name.
            if ((q & LFN_IGNORE) || n == 0 || n > LFN_SLOTS_MAX) {
                run = false;
            } else if (q & LFN_LAST) {
                run = true;
                runStart = pos;
                checksum = slot[LFN_CHECKSUM];
                memset(lfn, 0, sizeof lfn);
                lfn[minU32(n * 13, 255)] = 0;
                copyLfnUnits(lfn, minU32((n - 1) * 13, 247), slot);
            } else if (slot[LFN_CHECKSUM] == checksum) {
                if (run)
                    copyLfnUnits(lfn, minU32((n - 1) * 13, 247), slot);
            } else {
                run = false;
            }
            continue;
        }
        if (slot[DIRENT_ATTR] & ATTR_VOLUME)
            continue;
        if (slot[0] == 0x00)
            return false;
        if (slot[0] == SLOT_DELETED || slot[0] <= 0x20)
            continue;
        // A run without its first units converts to nothing; the short name stands in.
        if (run && _FAT_directory_checksum(slot) == checksum && lfn[0] != 0) {
            memset(entry->filename, 0, sizeof entry->filename);
            _FAT_directory_lfnToUtf8(entry->filename, lfn);
            entry->dataStart = runStart;
        } else {
            char text[SHORT_TEXT_MAX];
            _FAT_directory_shortNameText(slot, text);
            memset(entry->filename, 0, sizeof entry->filename);
            memcpy(entry->filename, text, strlen(text));
            entry->dataStart = pos;
        }
        entry->dataEnd = pos;
        memcpy(entry->entryData, slot, DIR_ENTRY_SIZE);
        return true;
    }
}

bool _FAT_directory_getNextEntry(FatPartition* partition, DirEntry* entry) {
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
        const u64 slots = (u64)visited * (partition->bytesPerCluster / DIR_ENTRY_SIZE);
        if (slots < DIR_SLOTS_MAX)
            return (u32)slots;
    }
    return DIR_SLOTS_MAX;
}

bool _FAT_directory_firstEntryWithin(FatPartition* partition, DirEntry* entry, u32 dirCluster,
                                     u32* slotsLeft) {
    const u32 budget = _FAT_directory_slotBudget(partition, dirCluster);
    if (budget < *slotsLeft)
        *slotsLeft = budget;
    entry->dataStart.cluster = dirCluster;
    entry->dataStart.sector = 0;
    entry->dataStart.offset = -1;
    entry->dataEnd = entry->dataStart;
    return _FAT_directory_nextEntryWithin(partition, entry, slotsLeft);
}

bool _FAT_directory_getFirstEntry(FatPartition* partition, DirEntry* entry, u32 dirCluster) {
    u32 slotsLeft = DIR_SLOTS_MAX;
    return _FAT_directory_firstEntryWithin(partition, entry, dirCluster, &slotsLeft);
}

bool _FAT_directory_getRootEntry(FatPartition* partition, DirEntry* entry) {
    entry->dataStart.cluster = 0;
    entry->dataStart.sector = 0;
    entry->dataStart.offset = 0;
    entry->dataEnd = entry->dataStart;
    memset(entry->filename, 0, sizeof entry->filename);
    entry->filename[0] = '.';
    memset(entry->entryData, 0, sizeof entry->entryData);
    memset(entry->entryData, ' ', 11);
    entry->entryData[0] = '.';
    entry->entryData[DIRENT_ATTR] = ATTR_DIRECTORY;
    putLe16(entry->entryData + DIRENT_CLUSTER, (u16)partition->rootDirCluster);
    putLe16(entry->entryData + DIRENT_CLUSTER_HIGH, (u16)(partition->rootDirCluster >> 16));
    return true;
}

bool _FAT_directory_entryFromPosition(FatPartition* partition, DirEntry* entry) {
    DirEntryPosition pos = entry->dataStart;
    u16 lfn[LFN_UNITS];
    memset(lfn, 0, sizeof lfn);
    memset(entry->filename, 0, sizeof entry->filename);
    u8 slot[DIR_ENTRY_SIZE];
    // Bounded as the removal's walk is: a stale position must not go round a loop.
    for (u32 slotsLeft = DIR_SLOTS_MAX;; slotsLeft--) {
        if (slotsLeft == 0 || !_FAT_directory_readSlot(partition, &pos, slot))
            return false;
        if (_FAT_directory_samePosition(&pos, &entry->dataEnd)) {
            memcpy(entry->entryData, slot, DIR_ENTRY_SIZE);
            break;
        }
        const u32 n = slot[0] & 0x3F;
        u32 index = (n - 1) * 13; // n = 0 wraps, and lands at 241 with the rest
        if (n == 0 || index > 247)
            index = 241;
        copyLfnUnits(lfn, index, slot);
        if (slot[0] & LFN_LAST)
            lfn[minU32(n * 13, 255)] = 0;
        if (!_FAT_directory_advancePosition(partition, &pos, false))
            return false;
    }
    if (_FAT_directory_samePosition(&entry->dataStart, &entry->dataEnd)) {
        char text[SHORT_TEXT_MAX];
        const bool ok = _FAT_directory_shortNameText(entry->entryData, text);
        memcpy(entry->filename, text, strlen(text));
        return ok;
    }
    _FAT_directory_lfnToUtf8(entry->filename, lfn);
    return true;
}

u32 _FAT_directory_entryGetCluster(FatPartition* partition, const u8* entryData) {
    const u32 low = le16(entryData + DIRENT_CLUSTER);
    if (partition->fsType == FS_FAT32)
        return ((u32)le16(entryData + DIRENT_CLUSTER_HIGH) << 16) | low;
    return low;
}

static bool isDirectory(const DirEntry* entry) {
    return (entry->entryData[DIRENT_ATTR] & ATTR_DIRECTORY) != 0;
}

u32 _FAT_directory_nameSpan(const char* name, u32 length, u32* start) {
    *start = 0;
    if ((length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.'))
        return length;
    while (length > 0 && (name[length - 1] == ' ' || name[length - 1] == '.'))
        length--;
    u32 lead = 0;
    while (lead < length && name[lead] == ' ')
        lead++;
    *start = lead;
    return length - lead;
}

// Two spans of equal byte length hold the same characters, letters folded.
static bool sameSpan(const char* a, const char* b, u32 length, u32 lengthB) {
    return length == lengthB && _FAT_directory_nameCompare(a, b, length) == 0;
}

bool _FAT_directory_entryMatches(const DirEntry* entry, const char* name, u32 length) {
    u32 start;
    length = _FAT_directory_nameSpan(name, length, &start);
    if (length == 0)
        return false;
    name += start;
    u32 at;
    const u32 own = _FAT_directory_nameSpan(entry->filename, (u32)strlen(entry->filename), &at);
    if (sameSpan(name, entry->filename + at, length, own))
        return true;
    // Without a long name the filename is the short name's text: it did not match.
    if (_FAT_directory_samePosition(&entry->dataStart, &entry->dataEnd))
        return false;
    char text[SHORT_TEXT_MAX];
    if (!_FAT_directory_shortNameText(entry->entryData, text))
        return false;
    return sameSpan(name, text, length, (u32)strlen(text));
}

static bool isDotName(const char* component, u32 length) {
    return length == 0 || (length == 1 && component[0] == '.') ||
           (length == 2 && component[0] == '.' && component[1] == '.');
}

static bool finishLookup(FatPartition* partition, DirEntry* entry) {
    // On FAT32 a ".." of a first-level directory holds cluster 0: it means the root.
    if (partition->fsType == FS_FAT32 && isDirectory(entry) &&
        _FAT_directory_entryGetCluster(partition, entry->entryData) == 0)
        return _FAT_directory_getRootEntry(partition, entry);
    return true;
}

bool _FAT_directory_entryFromPath(FatPartition* partition, DirEntry* entry, const char* path,
                                  const char* pathEnd) {
    const char* end = pathEnd ? pathEnd : path + strlen(path);
    const char* p = path;
    u32 dir = partition->cwdCluster;
    // The leading '/' counts even when `pathEnd` is the path itself (the parent of "/x").
    if (*p == '/') {
        dir = partition->rootDirCluster;
        while (p < end && *p == '/')
            p++;
        if (p >= end)
            return _FAT_directory_getRootEntry(partition, entry);
    }
    for (;;) {
        const char* slash = strchr(p, '/');
        const u32 length = slash ? (u32)(slash - p) : (u32)strlen(p);
        if (length > DIR_NAME_MAX)
            return false;
        const bool last = slash == nullptr;
        if (dir == partition->rootDirCluster && isDotName(p, length)) {
            _FAT_directory_getRootEntry(partition, entry);
        } else {
            u32 slotsLeft = DIR_SLOTS_MAX;
            bool ok = _FAT_directory_firstEntryWithin(partition, entry, dir, &slotsLeft);
            while (ok) {
                if (_FAT_directory_entryMatches(entry, p, length) && (isDirectory(entry) || last))
                    break;
                ok = _FAT_directory_nextEntryWithin(partition, entry, &slotsLeft);
            }
            if (!ok)
                return false;
        }
        if (!isDirectory(entry) || !slash || slash >= end)
            return finishLookup(partition, entry);
        dir = _FAT_directory_entryGetCluster(partition, entry->entryData);
        if (dir == 0)
            dir = partition->rootDirCluster;
        p = slash;
        while (p < end && *p == '/')
            p++;
        if (p >= end)
            return finishLookup(partition, entry);
    }
}

bool _FAT_directory_chdir(FatPartition* partition, const char* path) {
    DirEntry entry;
    if (!_FAT_directory_entryFromPath(partition, &entry, path, nullptr) || !isDirectory(&entry))
        return false;
    partition->cwdCluster = _FAT_directory_entryGetCluster(partition, entry.entryData);
    return true;
}

void _FAT_directory_entryStat(FatPartition* partition, const u8* entryData, MslStat* st) {
    memset(st, 0, sizeof *st);
    st->st_dev = partition->device->typeTag & 0xFFFF;
    st->st_ino = _FAT_directory_entryGetCluster(partition, entryData);
    const u8 attr = entryData[DIRENT_ATTR];
    st->st_mode = (attr & ATTR_DIRECTORY) ? 0x4124 : 0x8124;
    if (!(attr & ATTR_READONLY))
        st->st_mode |= 0x92;
    st->st_nlink = 1;
    st->st_uid = 1;
    st->st_gid = 2;
    st->st_rdev = st->st_dev;
    st->st_size = le32(entryData + DIRENT_SIZE);
    st->st_atime = _FAT_filetime_to_time_t(0, le16(entryData + DIRENT_ADATE));
    st->st_mtime =
        _FAT_filetime_to_time_t(le16(entryData + DIRENT_MTIME), le16(entryData + DIRENT_MDATE));
    st->st_ctime =
        _FAT_filetime_to_time_t(le16(entryData + DIRENT_CTIME), le16(entryData + DIRENT_CDATE));
    st->st_blksize = partition->bytesPerSector;
    st->st_blocks =
        (u32)(((u64)st->st_size + partition->bytesPerSector - 1) / partition->bytesPerSector);
}
