// Listing a directory one entry at a time.
#pragma once
#include "cordvol/directory.h"

extern "C" {

typedef struct FatDirIter {
    FatPartition* partition;
    DirEntry entry;   // the entry the next FAT_dirnext reports; also where the walk goes on
    u32 firstCluster; // of the listed directory, for FAT_dirreset
    bool isOpen;
    bool hasEntry; // false once the walk has passed the last entry
    // Slot reads left to the whole listing: a directory whose chain loops back into itself
    // would otherwise be listed without end. An empty budget ends the listing with EIO.
    u32 slotsLeft;
} FatDirIter;

// Slot reads a listing may make: every slot of the largest directory, and the step that
// finds its end.
enum : u32 { DIR_LIST_SLOTS = DIR_SLOTS_MAX + 2 };

FatDirIter* FAT_diropen(FatDirIter* dir, FatPartition* partition, const char* path);
// FAT_diropen of the directory whose entry a listing has just reported, without looking
// its path up again: a recursive listing opens each folder from its own entry (ENOTDIR
// when it is no directory).
FatDirIter* _FAT_dirlist_openEntry(FatDirIter* dir, FatPartition* partition, const DirEntry* entry);
int FAT_dirreset(FatDirIter* dir);
// `name` holds DIR_NAME_MAX bytes; `st` may be null.
int FAT_dirnext(FatDirIter* dir, char* name, MslStat* st);
int FAT_dirclose(FatDirIter* dir);

} // extern "C"
