// Writing directories: removing an entry, and adding one under a new name with its
// short alias ("~N" tail when needed), its long-name slots and room found or made.
#include "cordvol/directory.h"
#include "cordvol/errors.h"
#include "cordvol/fat.h"

#include "loader/bytes.h"

static const char refusedChars[] = "\\/:*?\"<>|";
static const char replacedChars[] = "\\/:;*?\"<>|&+,=[] ";

enum : u32 {
    NAME_CHARS_MAX = 255,
    TAIL_LIMIT = 1000000,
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
    u32 slotsLeft = DIR_SLOTS_MAX;
    s32 missing = _FAT_directory_firstEntryWithin(partition, &entry, dirCluster, &slotsLeft);
    while (missing == 0) {
        if (_FAT_directory_entryMatches(&entry, name, length))
            return true;
        missing = _FAT_directory_nextEntryWithin(partition, &entry, &slotsLeft);
    }
    return false;
}

// The alias (code-page bytes) as its short name reads back.
static void aliasText(const char* alias, char* text) {
    _FAT_directory_ansiToUtf8((const u8*)alias, (u32)strlen(alias), text);
}

// Whether an entry of the directory bears the alias.
static bool aliasExists(FatPartition* partition, const char* alias, u32 dirCluster) {
    char text[SHORT_TEXT_MAX];
    aliasText(alias, text);
    return _FAT_directory_nameExists(partition, text, dirCluster);
}

// The alias reads back as `name`, letters folded.
static bool aliasReadsAs(const char* alias, const char* name) {
    char text[SHORT_TEXT_MAX];
    aliasText(alias, text);
    const u32 length = (u32)strlen(text);
    return strlen(name) == length && _FAT_directory_nameCompare(text, name, length) == 0;
}

static bool hasHighByte(const char* text) {
    for (; *text; text++)
        if ((u8)*text >= 0x80)
            return true;
    return false;
}

// The UTF-16 units of a name that decodes (two for a character beyond the basic plane).
static u32 unitsOf(const char* name) {
    u32 units = 0;
    const u8* p = (const u8*)name;
    while (*p) {
        u32 code;
        p = OSUTF8to32(p, &code);
        if (!p)
            break;
        units += code >= 0x10000 ? 2 : 1;
    }
    return units;
}

// The first problem of the span's bytes (refused characters, then control bytes, then
// the decoding) and the offset of the byte at fault.
static u32 spanProblem(const u8* span, u32 length, u32* where) {
    for (u32 i = 0; i < length; i++) {
        if (strchr(refusedChars, span[i])) {
            *where = i;
            return NAME_REFUSED;
        }
    }
    for (u32 i = 0; i < length; i++) {
        if (span[i] < 0x20) {
            *where = i;
            return NAME_CONTROL;
        }
    }
    u32 units = 0;
    for (u32 i = 0; i < length;) {
        u32 code;
        const u8* next = OSUTF8to32(span + i, &code);
        *where = i;
        if (!next || (u32)(next - span) > length)
            return NAME_NOT_UTF8;
        if (code == 0xFFFE || code == 0xFFFF)
            return NAME_UNSTORABLE;
        units += code >= 0x10000 ? 2 : 1;
        if (units > NAME_CHARS_MAX)
            return NAME_TOO_MANY;
        i = (u32)(next - span);
    }
    *where = 0;
    return NAME_OK;
}

u32 _FAT_directory_checkName(const char* name, u32* at) {
    const u32 total = (u32)strnlen(name, DIR_NAME_MAX);
    u32 start = 0;
    u32 where = 0;
    u32 problem = NAME_TOO_LONG;
    if (total < DIR_NAME_MAX) {
        const u32 length = _FAT_directory_nameSpan(name, total, &start);
        problem = length == 0 ? NAME_EMPTY : spanProblem((const u8*)name + start, length, &where);
    }
    if (at)
        *at = problem == NAME_OK || problem == NAME_TOO_LONG || problem == NAME_EMPTY
                  ? 0
                  : start + where;
    return problem;
}

// Moves the name's span to the front of the field and zeroes the rest.
static void normaliseName(char* name) {
    u32 start;
    const u32 length = _FAT_directory_nameSpan(name, (u32)strlen(name), &start);
    memmove(name, name + start, length);
    memset(name + length, 0, DIR_NAME_MAX - length);
}

// Appends the alias form of characters from `p` up to `end` (at most `limit` of them,
// counted as `countDropped` says); returns where it stopped.
static const u8* convertChars(const u8* p, const u8* end, u32 limit, bool countDropped, char* alias,
                              u32* aliasLength, bool* lossy) {
    u32 taken = 0;
    while (p < end && taken < limit) {
        u32 code;
        const u8* next = OSUTF8to32(p, &code);
        if (!next)
            next = p + 1; // names were validated; a stray byte is just lost
        const u32 upper = code <= 0xFF ? __ucase[code] : code;
        const u8 a = OSUTF32toANSI(upper);
        const u8 b = OSUTF32toANSI(code);
        if (a != b)
            *lossy = true;
        if (a == ' ') {
            *lossy = true;
            if (countDropped)
                taken++;
        } else if (strchr(replacedChars, a)) {
            alias[(*aliasLength)++] = '_';
            *lossy = true;
            taken++;
        } else {
            alias[(*aliasLength)++] = (char)a;
            taken++;
        }
        p = next;
    }
    return p;
}

// Builds the alias of `name` in `alias` (13 bytes); false when the name has no base.
static bool buildAlias(const char* name, char* alias, bool* lossy) {
    const u8* p = (const u8*)name;
    const u8* end = p + strlen(name);
    memset(alias, 0, 13);
    u32 n = 0;
    *lossy = false;
    while (*p == '.') {
        p++;
        *lossy = true;
    }
    const u8* baseEnd = (const u8*)strchr((const char*)p, '.');
    if (!baseEnd)
        baseEnd = end;
    const u8* stop = convertChars(p, baseEnd, 8, false, alias, &n, lossy);
    if (stop < baseEnd)
        *lossy = true;
    if (n == 0 || (u8)alias[0] == SLOT_DELETED) {
        // A blank short name cannot be written; 0xE5 in front would read as deleted.
        if (n == 0)
            return false;
        alias[0] = '_';
        *lossy = true;
    }
    const u8* lastDot = (const u8*)memrchr(name, '.', (size_t)(end - (const u8*)name));
    const u8* firstDot = (const u8*)strchr(name, '.');
    if (!lastDot)
        return true;
    if (lastDot + 1 == end) {
        if (lastDot != firstDot)
            *lossy = true;
        return true;
    }
    if (lastDot != firstDot)
        *lossy = true;
    alias[n++] = '.';
    stop = convertChars(lastDot + 1, end, 3, true, alias, &n, lossy);
    if (stop < end)
        *lossy = true;
    if (alias[n - 1] == '.')
        alias[--n] = 0; // the extension was only spaces
    return true;
}

// Writes "~N" at the end of the alias's 8-character base.
static void setTail(char* alias, u32 tail) {
    u32 digits = 0;
    for (u32 v = tail; v > 0; v /= 10)
        digits++;
    u32 v = tail;
    for (u32 i = 0; i < digits; i++, v /= 10)
        alias[7 - i] = (char)('0' + v % 10);
    alias[7 - digits] = '~';
}

// The tail N when `text` (NUL-terminated within 13 bytes) is the alias with tail N,
// letters folded; 0 otherwise.
static u32 tailOf(const char* text, const char* alias) {
    const u32 length = (u32)strnlen(text, 13);
    if (length < 8 || length == 13 || text[8] != alias[8])
        return 0;
    u32 digits = 0;
    u32 tail = 0;
    u32 scale = 1;
    for (s32 i = 7; i >= 1 && text[i] >= '0' && text[i] <= '9'; i--, digits++) {
        tail += (u32)(text[i] - '0') * scale;
        scale *= 10;
    }
    if (digits == 0 || digits > 6 || text[7 - digits] != '~' || tail == 0 || tail >= TAIL_LIMIT)
        return 0;
    char candidate[13];
    memcpy(candidate, alias, sizeof candidate);
    setTail(candidate, tail);
    return aliasReadsAs(candidate, text) ? tail : 0;
}

static void markTail(u8* taken, u32 tail) {
    if (tail > 0 && tail < TAIL_MAP_BITS)
        taken[tail / 8] |= (u8)(1u << (tail % 8));
}

// Gives the alias an 8-character base ending in "~N" that the directory does not hold: 0,
// or ENOSPC when every tail is taken.
static s32 addNumericTail(FatPartition* partition, char* alias, u32 dirCluster) {
    s32 dot = -1;
    for (s32 i = 7; i >= 1; i--) {
        if (alias[i] == '.') {
            dot = i;
            break;
        }
    }
    if (dot > 0) {
        const u32 extLength = (u32)strlen(alias + dot);
        memmove(alias + 8, alias + dot, extLength + 1);
        for (u32 i = (u32)dot; i < 8; i++)
            alias[i] = '_';
    } else if (strlen(alias) < 8) {
        for (u32 i = (u32)strlen(alias); i < 8; i++)
            alias[i] = '_';
        alias[8] = 0;
    }
    // The first free tail is the smallest one no entry holds: one pass over the directory
    // marks the small tails taken, and only past them is each candidate looked up on its
    // own. (A candidate per pass made every new "~N" name cost N passes.) The pass compares
    // texts byte by byte, which holds for an alias of ASCII bytes only; any other alias
    // is looked up candidate by candidate.
    const bool ascii = !hasHighByte(alias);
    if (ascii) {
        u8 taken[TAIL_MAP_BITS / 8];
        memset(taken, 0, sizeof taken);
        DirEntry entry;
        u32 slotsLeft = DIR_SLOTS_MAX;
        s32 missing = _FAT_directory_firstEntryWithin(partition, &entry, dirCluster, &slotsLeft);
        while (missing == 0) {
            // Both the short name and a long name as short as one can take a candidate.
            char text[SHORT_TEXT_MAX];
            if (_FAT_directory_shortNameText(entry.entryData, text))
                markTail(taken, tailOf(text, alias));
            u32 start;
            const u32 length =
                _FAT_directory_nameSpan(entry.filename, (u32)strlen(entry.filename), &start);
            if (length < 13) {
                memcpy(text, entry.filename + start, length);
                text[length] = 0;
                markTail(taken, tailOf(text, alias));
            }
            missing = _FAT_directory_nextEntryWithin(partition, &entry, &slotsLeft);
        }
        for (u32 tail = 1; tail < TAIL_MAP_BITS; tail++) {
            if (!(taken[tail / 8] & (1u << (tail % 8)))) {
                setTail(alias, tail);
                return 0;
            }
        }
    }
    for (u32 tail = ascii ? (u32)TAIL_MAP_BITS : 1u; tail < TAIL_LIMIT; tail++) {
        setTail(alias, tail);
        if (!aliasExists(partition, alias, dirCluster))
            return 0;
    }
    return FATERR_ENOSPC;
}

static void storeShortName(u8* entryData, const char* alias) {
    memset(entryData, ' ', 11);
    u32 i = 0;
    for (; alias[i] && alias[i] != '.' && i < 8; i++)
        entryData[i] = (u8)alias[i];
    if (alias[i] == '.') {
        i++;
        for (u32 j = 0; j < 3 && alias[i + j]; j++)
            entryData[8 + j] = (u8)alias[i + j];
    }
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
static s32 nextSlot(FatPartition* partition, u32 first, bool loops, DirEntryPosition* pos,
                    bool grow) {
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
static s32 findRoom(FatPartition* partition, DirEntry* entry, u32 dirCluster, u32 slots) {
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
static s32 writeSlots(FatPartition* partition, DirEntry* entry, u32 slots) {
    u16 units[LFN_UNITS];
    memset(units, 0, sizeof units);
    // A character beyond the basic plane becomes a surrogate pair.
    const u8* p = (const u8*)entry->filename;
    for (u32 i = 0; i < NAME_CHARS_MAX && *p;) {
        u32 code;
        p = OSUTF8to32(p, &code);
        if (!p)
            break;
        if (code >= 0x10000) {
            if (i + 2 > NAME_CHARS_MAX)
                break;
            units[i++] = (u16)(0xD800 + ((code - 0x10000) >> 10));
            units[i++] = (u16)(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            units[i++] = (u16)code;
        }
    }
    const u8 checksum = _FAT_directory_checksum(entry->entryData);
    DirEntryPosition pos = entry->dataStart;
    u8 slot[DIR_ENTRY_SIZE];
    static const u8 unitOffsets[LFN_SLOT_UNITS] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (u32 i = slots; i >= 2; i--) {
        memset(slot, 0, sizeof slot);
        slot[0] = (u8)((i - 1) | (i == slots ? LFN_LAST : 0));
        const u32 first = (i - 2) * LFN_SLOT_UNITS;
        for (u32 j = 0; j < LFN_SLOT_UNITS; j++) {
            u16 unit = units[first + j];
            if (unit == 0 && j >= 2 && units[first + j - 1] == 0)
                unit = 0xFFFF;
            putLe16(slot + unitOffsets[j], unit);
        }
        slot[DIRENT_ATTR] = ATTR_LFN;
        slot[LFN_CHECKSUM] = checksum;
        if (_FAT_directory_writeSlot(partition, &pos, slot) != 0 ||
            _FAT_directory_advancePosition(partition, &pos, false) != 0)
            return FATERR_EIO;
    }
    return _FAT_directory_writeSlot(partition, &pos, entry->entryData);
}

s32 _FAT_directory_addEntry(FatPartition* partition, DirEntry* entry, u32 dirCluster) {
    if (_FAT_directory_checkName(entry->filename, nullptr) != NAME_OK)
        return FATERR_ENOSPC;
    normaliseName(entry->filename);
    const char* name = entry->filename;
    if (_FAT_directory_nameExists(partition, name, dirCluster))
        return FATERR_ENOSPC;
    u32 slots = 1;
    memset(entry->entryData, ' ', 11);
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) {
        entry->entryData[0] = '.';
        if (name[1] == '.')
            entry->entryData[1] = '.';
    } else {
        char alias[13];
        bool lossy;
        if (!buildAlias(name, alias, &lossy))
            return FATERR_ENOSPC;
        // The short name alone must read back as the name, or the entry could not be
        // found by it and a second creation would add a duplicate. A short name with
        // code-page bytes above 0x7F gets a long name as well: PC systems read short
        // names in a code page of their own.
        if (!lossy && (hasHighByte(alias) || !aliasReadsAs(alias, name)))
            lossy = true;
        if (lossy) {
            slots = (unitsOf(name) + 12) / 13 + 1;
            if (!aliasReadsAs(alias, name) || aliasExists(partition, alias, dirCluster)) {
                if (addNumericTail(partition, alias, dirCluster) != 0)
                    return FATERR_ENOSPC;
            }
        }
        storeShortName(entry->entryData, alias);
    }
    // Every failure reads as no room, as the operations that add entries report it.
    if (findRoom(partition, entry, dirCluster, slots) != 0 ||
        writeSlots(partition, entry, slots) != 0)
        return FATERR_ENOSPC;
    return 0;
}
