// Directory entries: reading slots, long names, path lookup, the stat record of an entry
// (directory.cpp), and adding and removing entries (dirwrite.cpp); the names themselves,
// apart from any volume, are in names.h. Callers hold the partition's lock; failures are
// an error number, which the calls below name.
#pragma once
#include "cordvol/names.h"
#include "cordvol/partition.h"

extern "C" {

typedef struct DirEntryPosition {
    u32 cluster; // 0: the fixed root region of FAT12/FAT16
    u32 sector;  // within the cluster or the fixed root
    s32 offset;  // slot within the sector; -1 before the first slot
} DirEntryPosition;

typedef struct DirEntry {
    u8 entryData[DIR_ENTRY_SIZE]; // the short slot as on disk
    DirEntryPosition dataStart;   // first long-name slot, or the short slot
    DirEntryPosition dataEnd;     // the short slot
    char filename[DIR_NAME_MAX];  // UTF-8, NUL-terminated
} DirEntry;

// 0 with the directory's first (next) entry in `entry`, ENOENT past its last one, or EIO
// where a slot or a link of its chain cannot be read or the link leads to no cluster.
[[nodiscard]] s32 _FAT_directory_getFirstEntry(FatPartition* partition, DirEntry* entry,
                                               u32 dirCluster);
[[nodiscard]] s32 _FAT_directory_getNextEntry(FatPartition* partition, DirEntry* entry);

// A FAT directory holds at most 65536 slots (2 MiB). Walks read no more, so that a
// directory whose cluster chain loops back into itself still ends.
enum : u32 { DIR_SLOTS_MAX = 65536 };
// The two walks above with one budget of slot reads for a whole scan: each slot read
// spends one; an empty budget ends the directory.
[[nodiscard]] s32 _FAT_directory_firstEntryWithin(FatPartition* partition, DirEntry* entry,
                                                  u32 dirCluster, u32* slotsLeft);
[[nodiscard]] s32 _FAT_directory_nextEntryWithin(FatPartition* partition, DirEntry* entry,
                                                 u32* slotsLeft);
// The slot reads a scan of the directory needs at most: DIR_SLOTS_MAX, or, for a chain
// that loops, enough to read each of its clusters once.
u32 _FAT_directory_slotBudget(FatPartition* partition, u32 dirCluster);
// The entry whose slots `entry->dataStart` ... `entry->dataEnd` hold, read again: 0, or EIO.
[[nodiscard]] s32 _FAT_directory_entryFromPosition(FatPartition* partition, DirEntry* entry);
// The entry a path names (`pathEnd` null: the path runs to its NUL): 0, ENOENT when there
// is none, or EIO when a directory on the way cannot be read to the end.
[[nodiscard]] s32 _FAT_directory_entryFromPath(FatPartition* partition, DirEntry* entry,
                                               const char* path, const char* pathEnd);
u32 _FAT_directory_entryGetCluster(FatPartition* partition, const u8* entryData);
void _FAT_directory_entryStat(FatPartition* partition, const u8* entryData, MslStat* st);
// Walks the directory to its first entry that bears the name (`length` bytes, as
// _FAT_name_matches takes it), only a directory when `directoryOnly`: 0, ENOENT when none
// does, or EIO when the walk cannot read on.
[[nodiscard]] s32 _FAT_directory_findName(FatPartition* partition, DirEntry* entry, u32 dirCluster,
                                          const char* name, u32 length, bool directoryOnly);
// 0, ENOTDIR when the path names no directory, or EIO.
[[nodiscard]] s32 _FAT_directory_chdir(FatPartition* partition, const char* path);
// Where a new entry of `path` goes: `*parent` gets the cluster of the directory the path
// names before its last '/' (the current directory when it has none), `name`
// (DIR_NAME_MAX bytes, zero past the text) the part after it, cut to DIR_NAME_MAX - 1
// bytes. 0, ENOTDIR when that directory is none, or EIO.
[[nodiscard]] s32 _FAT_directory_parentOf(FatPartition* partition, const char* path, u32* parent,
                                          char* name);

// Shared with the writing side. Moves to the next slot: 0, ENOSPC where the directory ends
// (and `grow` is false, or no cluster can be added to it), EIO where its chain is damaged.
[[nodiscard]] s32 _FAT_directory_advancePosition(FatPartition* partition,
                                                 DirEntryPosition* position, bool grow);
// Sector and byte of a slot position.
u32 _FAT_directory_positionSector(const FatPartition* partition, const DirEntryPosition* position);
// 0, or EIO.
[[nodiscard]] s32 _FAT_directory_readSlot(FatPartition* partition, const DirEntryPosition* position,
                                          u8* slot);
[[nodiscard]] s32 _FAT_directory_writeSlot(FatPartition* partition,
                                           const DirEntryPosition* position, const u8* slot);
bool _FAT_directory_samePosition(const DirEntryPosition* a, const DirEntryPosition* b);

// Marks the entry's slots deleted: 0, or EIO.
[[nodiscard]] s32 _FAT_directory_removeEntry(FatPartition* partition, DirEntry* entry);
// What a visit of _FAT_directory_walkSlots does with the slot it was shown: go on, write
// the slot back (changed) and go on, end the walk (0) or refuse it (EIO).
enum : u32 { SLOT_NEXT, SLOT_WRITE, SLOT_DONE, SLOT_REFUSE };
typedef u32 (*SlotVisit)(void* context, u32 index, u8* slot);
// Shows `visit` each slot of `entry`, from its first to its short slot (`index` counts
// from 0): 0 when the walk reaches the short slot or a visit ends it, EIO when a slot
// cannot be read, written or reached, the entry spans more than `limit` slots, or a visit
// refuses one.
[[nodiscard]] s32 _FAT_directory_walkSlots(FatPartition* partition, const DirEntry* entry,
                                           u32 limit, SlotVisit visit, void* context);
// Marks the entry's slots deleted as _FAT_directory_removeEntry does, keeping each slot's
// first byte in `leads` (when given, at most `capacity` slots), or with `restore` writes
// the kept bytes back over the slots marked so far. 0, or EIO when a slot cannot be
// reached or the entry spans more slots than `leads` holds.
[[nodiscard]] s32 _FAT_directory_markSlots(FatPartition* partition, const DirEntry* entry,
                                           u8* leads, u32 capacity, bool restore);
// Adds the entry named `entry->filename` to the directory: 0, ENOSPC when it cannot be (the
// name is refused or taken, there is no room), or EIO when a slot or link cannot be read or
// written.
[[nodiscard]] s32 _FAT_directory_addEntry(FatPartition* partition, DirEntry* entry, u32 dirCluster);
bool _FAT_directory_nameExists(FatPartition* partition, const char* name, u32 dirCluster);
// Whether _FAT_directory_addEntry would add an entry of this name to the directory, asked
// before anything is written: 0, or ENOSPC when the name is refused or taken, or when the
// room the entry needs, together with `otherClusters` the caller is about to take, is more
// than the free clusters (EIO: a slot or table entry cannot be read). Writes nothing.
[[nodiscard]] s32 _FAT_directory_canAdd(FatPartition* partition, const char* name, u32 dirCluster,
                                        u32 otherClusters);
// A new entry's name as the directory makes it: its short name (with its "~N" tail) and
// its long-name units and slots.
typedef struct EntryName {
    u8 shortName[11];
    u32 slots;
    u16 units[LFN_UNITS];
} EntryName;
// _FAT_directory_canAdd, keeping the name it worked out in `plan` when it answers 0.
[[nodiscard]] s32 _FAT_directory_planEntry(FatPartition* partition, const char* name,
                                           u32 dirCluster, u32 otherClusters, EntryName* plan);
// _FAT_directory_addEntry with the name `plan` holds for `entry->filename`, worked out by
// _FAT_directory_planEntry in the same directory, whose slots have not changed since: the
// name is not looked for again. Same answers.
[[nodiscard]] s32 _FAT_directory_addPlanned(FatPartition* partition, DirEntry* entry,
                                            u32 dirCluster, const EntryName* plan);

} // extern "C"
