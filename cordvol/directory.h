// Directory entries: reading slots, long names, path lookup, the stat record of an entry
// (directory.cpp), and adding and removing entries (dirwrite.cpp); the names themselves,
// apart from any volume, are in names.h. Callers hold the partition's lock; failures are
// a false result without an error number.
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

bool _FAT_directory_getFirstEntry(FatPartition* partition, DirEntry* entry, u32 dirCluster);
bool _FAT_directory_getNextEntry(FatPartition* partition, DirEntry* entry);

// A FAT directory holds at most 65536 slots (2 MiB). Walks read no more, so that a
// directory whose cluster chain loops back into itself still ends.
enum : u32 { DIR_SLOTS_MAX = 65536 };
// The two walks above with one budget of slot reads for a whole scan: each slot read
// spends one; an empty budget ends the directory.
bool _FAT_directory_firstEntryWithin(FatPartition* partition, DirEntry* entry, u32 dirCluster,
                                     u32* slotsLeft);
bool _FAT_directory_nextEntryWithin(FatPartition* partition, DirEntry* entry, u32* slotsLeft);
// The slot reads a scan of the directory needs at most: DIR_SLOTS_MAX, or, for a chain
// that loops, enough to read each of its clusters once.
u32 _FAT_directory_slotBudget(FatPartition* partition, u32 dirCluster);
bool _FAT_directory_getRootEntry(FatPartition* partition, DirEntry* entry);
bool _FAT_directory_entryFromPosition(FatPartition* partition, DirEntry* entry);
// `pathEnd` null: the path runs to its NUL.
bool _FAT_directory_entryFromPath(FatPartition* partition, DirEntry* entry, const char* path,
                                  const char* pathEnd);
u32 _FAT_directory_entryGetCluster(FatPartition* partition, const u8* entryData);
void _FAT_directory_entryStat(FatPartition* partition, const u8* entryData, MslStat* st);
// Walks the directory to its first entry that bears the name (`length` bytes, as
// _FAT_name_matches takes it), only a directory when `directoryOnly`; false when none
// does.
bool _FAT_directory_findName(FatPartition* partition, DirEntry* entry, u32 dirCluster,
                             const char* name, u32 length, bool directoryOnly);
bool _FAT_directory_chdir(FatPartition* partition, const char* path);

// Shared with the writing side.
bool _FAT_directory_advancePosition(FatPartition* partition, DirEntryPosition* position, bool grow);
// Sector and byte of a slot position.
u32 _FAT_directory_positionSector(const FatPartition* partition, const DirEntryPosition* position);
bool _FAT_directory_readSlot(FatPartition* partition, const DirEntryPosition* position, u8* slot);
bool _FAT_directory_writeSlot(FatPartition* partition, const DirEntryPosition* position,
                              const u8* slot);
bool _FAT_directory_samePosition(const DirEntryPosition* a, const DirEntryPosition* b);

bool _FAT_directory_removeEntry(FatPartition* partition, DirEntry* entry);
// Marks the entry's slots deleted as _FAT_directory_removeEntry does, keeping each slot's
// first byte in `leads` (when given, at most `capacity` slots), or with `restore` writes
// the kept bytes back over the slots marked so far. False when a slot cannot be reached
// or the entry spans more slots than `leads` holds.
bool _FAT_directory_markSlots(FatPartition* partition, const DirEntry* entry, u8* leads,
                              u32 capacity, bool restore);
bool _FAT_directory_addEntry(FatPartition* partition, DirEntry* entry, u32 dirCluster);
bool _FAT_directory_nameExists(FatPartition* partition, const char* name, u32 dirCluster);

} // extern "C"
