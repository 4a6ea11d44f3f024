// Writing directories: removing an entry, and adding one under a new name with its
// short alias ("~N" tail when needed), its long-name slots and room found or made.
#include "cordvol/directory.h"
#include "cordvol/errors.h"
#include "cordvol/fat.h"

#include "loader/bytes.h"

enum : u32 {
    TAIL_MAP_BITS = 4096, // tails found taken in one pass over the directory
};

s32 _FAT_directory_removeEntry(FatPartition* partition, DirEntry* entry) {
    return _FAT_directory_markSlots(partition, entry, nullptr, 0, false);
}

s32 _FAT_directory_walkSlots(FatPartition* partition, const DirEntry* entry, u32 limit,
                             SlotVisit visit, void* context) {
    DirEntryPosition pos = entry->dataStart;
    u8 slot[DIR_ENTRY_SIZE];
    for (u32 i = 0; i < limit; i++) {
        if (_FAT_directory_readSlot(partition, &pos, slot) != 0)
            return FATERR_EIO;
        const u32 step = visit(context, i, slot);
        if (step == SLOT_DONE)
            return 0;
        if (step == SLOT_REFUSE ||
            (step == SLOT_WRITE && _FAT_directory_writeSlot(partition, &pos, slot) != 0))
            return FATERR_EIO;
        if (_FAT_directory_samePosition(&pos, &entry->dataEnd))
            return 0;
        if (_FAT_directory_advancePosition(partition, &pos, false) != 0)
            return FATERR_EIO;
    }
    return FATERR_EIO;
}

typedef struct SlotMarks {
    u8* leads;
    bool restore;
} SlotMarks;

static u32 markSlot(void* context, u32 index, u8* slot) {
    const SlotMarks* marks = (const SlotMarks*)context;
    if (marks->restore) {
        if (slot[0] != SLOT_DELETED)
            return SLOT_DONE; // past the slots marked
        slot[0] = marks->leads[index];
    } else {
        if (marks->leads)
            marks->leads[index] = slot[0];
        slot[0] = SLOT_DELETED;
    }
    return SLOT_WRITE;
}

s32 _FAT_directory_markSlots(FatPartition* partition, const DirEntry* entry, u8* leads,
                             u32 capacity, bool restore) {
    SlotMarks marks = {leads, restore};
    // No entry spans more slots than a directory holds: a walk that does not meet the
    // short slot by then goes round a loop.
    const u32 limit = leads && capacity < DIR_SLOTS_MAX ? capacity : DIR_SLOTS_MAX;
    return _FAT_directory_walkSlots(partition, entry, limit, markSlot, &marks);
}

bool _FAT_directory_nameExists(FatPartition* partition, const char* name, u32 dirCluster) {
    const u32 length = (u32)strlen(name); // NUL-terminated within DIR_NAME_MAX bytes
    if (length >= DIR_NAME_MAX)
        return false;
    DirEntry entry;
    return _FAT_directory_findName(partition, &entry, dirCluster, name, length, false) == 0;
}

// Whether an entry of the directory bears the alias.
static bool aliasExists(FatPartition* partition, const char* alias, u32 dirCluster) {
    char text[SHORT_TEXT_MAX];
    _FAT_name_aliasText(alias, text);
    return _FAT_directory_nameExists(partition, text, dirCluster);
}

// Moves the name's span to the front of the field and zeroes the rest.
static void normaliseName(char* name) {
    u32 start;
    const u32 length = _FAT_name_span(name, (u32)strlen(name), &start);
    memmove(name, name + start, length);
    memset(name + length, 0, DIR_NAME_MAX - length);
}

static void markTail(u8* taken, u32 tail) {
    if (tail > 0 && tail < TAIL_MAP_BITS)
        taken[tail / 8] |= (u8)(1u << (tail % 8));
}

// Marks in `taken` the tails of the tail base `alias` that the entry can take: both its
// short name and a long name as short as one can bear a candidate.
static void markTails(u8* taken, const DirEntry* entry, const char* alias) {
    char text[SHORT_TEXT_MAX];
    if (_FAT_name_shortNameText(entry->entryData, text))
        markTail(taken, _FAT_name_tailOf(text, alias));
    u32 start;
    const u32 length = _FAT_name_span(entry->filename, (u32)strlen(entry->filename), &start);
    if (length < 13) {
        memcpy(text, entry->filename + start, length);
        text[length] = 0;
        markTail(taken, _FAT_name_tailOf(text, alias));
    }
}

// Gives the alias an 8-character base ending in "~N" that the directory does not hold: 0,
// ENOSPC when every tail is taken, or EIO when the directory cannot be read. `taken`, when
// given, holds the tails of the alias's base already marked by a pass over the directory.
[[nodiscard]] static s32 addNumericTail(FatPartition* partition, char* alias, u32 dirCluster,
                                        const u8* taken) {
    _FAT_name_tailBase(alias);
    // The first free tail is the smallest one no entry holds: one pass over the directory
    // marks the small tails taken, and only past them is each candidate looked up on its
    // own. (A pass per candidate would make a new "~N" name cost N passes.) The pass compares
    // texts byte by byte, which holds for an alias of ASCII bytes only; any other alias
    // is looked up candidate by candidate.
    const bool ascii = !_FAT_name_hasHighByte(alias);
    if (ascii) {
        u8 marks[TAIL_MAP_BITS / 8];
        if (!taken) {
            memset(marks, 0, sizeof marks);
            DirEntry entry;
            u32 slotsLeft = DIR_SLOTS_MAX;
            s32 missing =
                _FAT_directory_firstEntryWithin(partition, &entry, dirCluster, &slotsLeft);
            while (missing == 0) {
                markTails(marks, &entry, alias);
                missing = _FAT_directory_nextEntryWithin(partition, &entry, &slotsLeft);
            }
            if (missing == FATERR_EIO)
                return missing;
            taken = marks;
        }
        for (u32 tail = 1; tail < TAIL_MAP_BITS; tail++) {
            if (!(taken[tail / 8] & (1u << (tail % 8)))) {
                _FAT_name_setTail(alias, tail);
                return 0;
            }
        }
    }
    for (u32 tail = ascii ? (u32)TAIL_MAP_BITS : 1u; tail < TAIL_LIMIT; tail++) {
        _FAT_name_setTail(alias, tail);
        if (!aliasExists(partition, alias, dirCluster))
            return 0;
    }
    return FATERR_ENOSPC;
}

// What one pass over a directory tells about a new entry's name: whether an entry bears
// it, and, when asked, whether one bears its alias and which tails of the alias's tail
// base entries hold. One pass in place of one for each question: a new name in a folder
// of hundreds of long names read them all three times.
typedef struct NameScan {
    const char* name; // the name and its length, as _FAT_name_matches takes them
    u32 length;
    const char* aliasText; // the alias as text; null: not asked
    const char* tailBase;  // null: no tails marked
    bool aliasTaken;
    u8 taken[TAIL_MAP_BITS / 8];
} NameScan;

// 0 when no entry bears the name, ENOSPC when one does (the pass ends there, as a lookup
// of the name would), EIO when the directory cannot be read to its end.
[[nodiscard]] static s32 scanNames(FatPartition* partition, u32 dirCluster, NameScan* scan) {
    scan->aliasTaken = false;
    memset(scan->taken, 0, sizeof scan->taken);
    const u32 aliasLength = scan->aliasText ? (u32)strlen(scan->aliasText) : 0;
    DirEntry entry;
    u32 slotsLeft = DIR_SLOTS_MAX;
    s32 missing = _FAT_directory_firstEntryWithin(partition, &entry, dirCluster, &slotsLeft);
    while (missing == 0) {
        // Without a long name the filename is the short name's text: one comparison does.
        const bool longName = !_FAT_directory_samePosition(&entry.dataStart, &entry.dataEnd);
        const u8* shortSlot = longName ? entry.entryData : nullptr;
        if (_FAT_name_matches(entry.filename, shortSlot, scan->name, scan->length))
            return FATERR_ENOSPC;
        if (scan->aliasText && !scan->aliasTaken &&
            _FAT_name_matches(entry.filename, shortSlot, scan->aliasText, aliasLength))
            scan->aliasTaken = true;
        if (scan->tailBase)
            markTails(scan->taken, &entry, scan->tailBase);
        missing = _FAT_directory_nextEntryWithin(partition, &entry, &slotsLeft);
    }
    return missing == FATERR_ENOENT ? 0 : missing;
}

// Whether `cluster` is one of the clusters of the chain from `first` up to `upTo`, which
// the chain reaches.
static bool onChainUpTo(FatPartition* partition, u32 first, u32 upTo, u32 cluster) {
    u32 c = first;
    for (u32 steps = 0; steps <= partition->lastCluster; steps++) {
        if (c == cluster)
            return true;
        if (c == upTo)
            return false;
        c = _FAT_fat_nextCluster(partition, c);
        if (!_FAT_fat_isDataCluster(partition, c))
            return false;
    }
    return false;
}

// The next slot of a directory whose chain starts at `first`. On a chain that `loops`
// (a damaged table), a step back into a cluster already passed ends the directory as its
// last slot would: slots found or written past that point would be its first ones again
// (an end marker there would hide every entry).
[[nodiscard]] static s32 nextSlot(FatPartition* partition, u32 first, bool loops,
                                  DirEntryPosition* pos, bool grow) {
    const u32 from = pos->cluster;
    const s32 error = _FAT_directory_advancePosition(partition, pos, grow);
    if (error != 0)
        return error;
    // Only a step into the next cluster lands on its first slot.
    const bool stepped = pos->sector == 0 && pos->offset == 0;
    if (loops && stepped && onChainUpTo(partition, first, from, pos->cluster))
        return FATERR_ENOSPC;
    return 0;
}

// Finds `slots` consecutive free slots in the directory, growing it when needed: 0, or
// the error number of the step that failed (ENOSPC: no room).
[[nodiscard]] static s32 findRoom(FatPartition* partition, DirEntry* entry, u32 dirCluster,
                                  u32 slots) {
    DirEntryPosition pos = {dirCluster, 0, 0};
    DirEntryPosition runStart = pos;
    u32 run = 0;
    u8 slot[DIR_ENTRY_SIZE];
    static const u8 zeros[DIR_ENTRY_SIZE] = {};
    const bool loops =
        dirCluster != 0 && _FAT_fat_lastCluster(partition, dirCluster) == CLUSTER_ERROR;
    // A directory full to its maximum, or one that loops, has no room.
    for (u32 slotsLeft = _FAT_directory_slotBudget(partition, dirCluster); slotsLeft > 0;
         slotsLeft--) {
        if (_FAT_directory_readSlot(partition, &pos, slot) != 0)
            return FATERR_EIO;
        if (slot[0] == 0x00) {
            // The slot after the entry becomes the end marker, unless the entry takes the
            // directory's last slot: a full directory ends with its last slot, and no
            // cluster is added for a marker alone.
            entry->dataStart = pos;
            for (u32 i = 0; i + 1 < slots; i++) {
                const s32 error = nextSlot(partition, dirCluster, loops, &pos, true);
                if (error != 0)
                    return error;
                if (_FAT_directory_writeSlot(partition, &pos, zeros) != 0)
                    return FATERR_EIO;
            }
            entry->dataEnd = pos;
            DirEntryPosition after = pos;
            if (nextSlot(partition, dirCluster, loops, &after, false) == 0)
                return _FAT_directory_writeSlot(partition, &after, zeros);
            return 0;
        }
        if (slot[0] == SLOT_DELETED) {
            if (run == 0)
                runStart = pos;
            if (++run == slots) {
                entry->dataStart = runStart;
                entry->dataEnd = pos;
                return 0;
            }
        } else {
            run = 0;
        }
        const s32 error = nextSlot(partition, dirCluster, loops, &pos, true);
        if (error != 0)
            return error;
    }
    return FATERR_ENOSPC;
}

// Writes the entry's long-name slots and its short slot: 0, or EIO.
[[nodiscard]] static s32 writeSlots(FatPartition* partition, DirEntry* entry, const u16* units,
                                    u32 slots) {
    const u8 checksum = _FAT_name_checksum(entry->entryData);
    DirEntryPosition pos = entry->dataStart;
    u8 slot[DIR_ENTRY_SIZE];
    for (u32 i = slots; i >= 2; i--) {
        _FAT_name_packSlot(slot, units, i - 1, i == slots, checksum);
        if (_FAT_directory_writeSlot(partition, &pos, slot) != 0 ||
            _FAT_directory_advancePosition(partition, &pos, false) != 0)
            return FATERR_EIO;
    }
    return _FAT_directory_writeSlot(partition, &pos, entry->entryData);
}

// Gives the entry named `entry->filename` its short name (alias, "~N" tail where needed)
// and the long-name units it needs, counting its slots into `*slots`: 0, or ENOSPC when
// the name is refused or taken or every tail is. Writes nothing.
[[nodiscard]] static s32 nameEntry(FatPartition* partition, DirEntry* entry, u32 dirCluster,
                                   u16* units, u32* slots) {
    if (_FAT_name_check(entry->filename, nullptr) != NAME_OK)
        return FATERR_ENOSPC;
    normaliseName(entry->filename);
    const char* name = entry->filename;
    const u32 length = (u32)strlen(name);
    const bool dotName = _FAT_name_isDotName(name, length);
    // The alias depends on the name alone: it is built before the pass, which then asks
    // about it too where the entry will need it.
    char alias[ALIAS_SIZE];
    bool lossy = false;
    const bool built = !dotName && _FAT_name_buildAlias(name, alias, &lossy);
    // The short name alone must read back as the name, or the entry could not be
    // found by it and a second creation would add a duplicate. A short name with
    // code-page bytes above 0x7F gets a long name as well: PC systems read short
    // names in a code page of their own.
    if (built && !lossy && (_FAT_name_hasHighByte(alias) || !_FAT_name_aliasReadsAs(alias, name)))
        lossy = true;
    const bool readsAs = built && lossy && _FAT_name_aliasReadsAs(alias, name);
    char text[SHORT_TEXT_MAX];
    char base[ALIAS_SIZE];
    NameScan scan;
    scan.name = name;
    scan.length = length;
    scan.aliasText = nullptr;
    scan.tailBase = nullptr;
    if (built && lossy) {
        if (readsAs) {
            _FAT_name_aliasText(alias, text);
            if (strlen(text) < DIR_NAME_MAX)
                scan.aliasText = text;
        }
        memcpy(base, alias, sizeof base);
        _FAT_name_tailBase(base);
        if (!_FAT_name_hasHighByte(base))
            scan.tailBase = base;
    }
    const s32 taken = scanNames(partition, dirCluster, &scan);
    if (taken != 0)
        return taken;
    // A long name's units; zero past them, as its slots are packed.
    memset(units, 0, LFN_UNITS * sizeof(u16));
    *slots = 1;
    memset(entry->entryData, ' ', 11);
    if (dotName) {
        memcpy(entry->entryData, name, length);
        return 0;
    }
    if (!built)
        return FATERR_ENOSPC;
    if (lossy) {
        *slots = (_FAT_name_toUnits(name, units) + 12) / 13 + 1;
        if (!readsAs || scan.aliasTaken) {
            const s32 error =
                addNumericTail(partition, alias, dirCluster, scan.tailBase ? scan.taken : nullptr);
            if (error != 0)
                return error;
        }
    }
    _FAT_name_storeShortName(entry->entryData, alias);
    return 0;
}

// The clusters the directory must gain to take `slots` more consecutive slots, found as
// findRoom finds its room but without writing or growing anything: 0 with the count in
// `*clusters`, or ENOSPC when it cannot grow so far (the fixed root, a chain that loops,
// a full directory), EIO when a slot cannot be read.
[[nodiscard]] static s32 clustersForRoom(FatPartition* partition, u32 dirCluster, u32 slots,
                                         u32* clusters) {
    *clusters = 0;
    DirEntryPosition pos = {dirCluster, 0, 0};
    u32 run = 0;
    u8 slot[DIR_ENTRY_SIZE];
    const bool loops =
        dirCluster != 0 && _FAT_fat_lastCluster(partition, dirCluster) == CLUSTER_ERROR;
    for (u32 slotsLeft = _FAT_directory_slotBudget(partition, dirCluster); slotsLeft > 0;
         slotsLeft--) {
        if (_FAT_directory_readSlot(partition, &pos, slot) != 0)
            return FATERR_EIO;
        if (slot[0] == 0x00) {
            // From here the entry takes this slot and the ones after it, up to the end.
            u32 have = 1;
            while (have < slots) {
                const s32 error = nextSlot(partition, dirCluster, loops, &pos, false);
                if (error == FATERR_ENOSPC)
                    break;
                if (error != 0)
                    return error;
                have++;
            }
            if (have >= slots)
                return 0;
            if (dirCluster == 0 || loops)
                return FATERR_ENOSPC;
            const u32 perCluster = partition->bytesPerCluster / DIR_ENTRY_SIZE;
            *clusters = (slots - have + perCluster - 1) / perCluster;
            return 0;
        }
        if (slot[0] == SLOT_DELETED) {
            if (++run == slots)
                return 0;
        } else {
            run = 0;
        }
        const s32 error = nextSlot(partition, dirCluster, loops, &pos, false);
        if (error == FATERR_ENOSPC) {
            // No end marker: the directory ends full, and grows by whole clusters.
            if (dirCluster == 0 || loops)
                return FATERR_ENOSPC;
            const u32 perCluster = partition->bytesPerCluster / DIR_ENTRY_SIZE;
            *clusters = (slots + perCluster - 1) / perCluster;
            return 0;
        }
        if (error != 0)
            return error;
    }
    return FATERR_ENOSPC;
}

s32 _FAT_directory_planEntry(FatPartition* partition, const char* name, u32 dirCluster,
                             u32 otherClusters, EntryName* plan) {
    DirEntry probe;
    memset(probe.filename, 0, sizeof probe.filename);
    memcpy(probe.filename, name, strnlen(name, DIR_NAME_MAX - 1));
    s32 error = nameEntry(partition, &probe, dirCluster, plan->units, &plan->slots);
    if (error != 0)
        return error;
    memcpy(plan->shortName, probe.entryData, sizeof plan->shortName);
    u32 clusters;
    error = clustersForRoom(partition, dirCluster, plan->slots, &clusters);
    if (error != 0)
        return error;
    const u32 needed = clusters + otherClusters;
    return needed == 0 || _FAT_fat_hasFreeClusters(partition, needed) ? 0 : FATERR_ENOSPC;
}

s32 _FAT_directory_canAdd(FatPartition* partition, const char* name, u32 dirCluster,
                          u32 otherClusters) {
    EntryName plan;
    return _FAT_directory_planEntry(partition, name, dirCluster, otherClusters, &plan);
}

// Finds the room for the named entry and writes its slots: 0, EIO, or ENOSPC.
[[nodiscard]] static s32 placeEntry(FatPartition* partition, DirEntry* entry, u32 dirCluster,
                                    const u16* units, u32 slots) {
    const s32 error = findRoom(partition, entry, dirCluster, slots);
    if (error != 0)
        return error == FATERR_EIO ? FATERR_EIO : FATERR_ENOSPC;
    return writeSlots(partition, entry, units, slots) == 0 ? 0 : FATERR_EIO;
}

s32 _FAT_directory_addEntry(FatPartition* partition, DirEntry* entry, u32 dirCluster) {
    u16 units[LFN_UNITS];
    u32 slots;
    const s32 error = nameEntry(partition, entry, dirCluster, units, &slots);
    if (error != 0)
        return error == FATERR_EIO ? FATERR_EIO : FATERR_ENOSPC;
    return placeEntry(partition, entry, dirCluster, units, slots);
}

s32 _FAT_directory_addPlanned(FatPartition* partition, DirEntry* entry, u32 dirCluster,
                              const EntryName* plan) {
    normaliseName(entry->filename);
    memcpy(entry->entryData, plan->shortName, sizeof plan->shortName);
    return placeEntry(partition, entry, dirCluster, plan->units, plan->slots);
}
