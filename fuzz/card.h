// What a card image does to cordvol: mount it on the in-memory device, check the mounted
// record against the volume, walk and count the allocation table, walk every directory,
// stat, read and seek every file by its path, list every directory through the listing
// operations, create, write, read back, cut, move and unlink files and a directory,
// allocate, trim and free a chain, and unmount. The fuzz target and the regression tests run
// the same steps; the report says what happened and which rule, if any, was broken.
#pragma once
#include "cordvol/partition.h"
#include "fuzz/memdev.h"
#include "loader/platform.h"

struct CardReport {
    bool mounted;
    u32 fsType;
    u32 lastCluster;
    u32 freeClusters;          // _FAT_fat_freeClusterCount
    u32 allocated;             // first cluster of the chain made by the allocation step, 0 for none
    u32 entries;               // directory entries walked
    u32 filesRead;             // files opened, read to their end and closed
    u32 directoriesListed;     // opened with FAT_diropen and listed to the end
    u32 entriesListed;         // entries FAT_dirnext reported
    u32 filesCreated;          // new files created, written, closed and found by their paths
    u32 writesReadBack;        // whole writes that read back unchanged
    u32 filesIntact;           // created files holding their bytes once all are closed
    u32 unlinked;              // paths unlinked and no longer found
    u32 stillFoundAfterUnlink; // paths unlinked and found again (a second entry of the name)
    const char* broken;        // the rule the volume broke, or null
};

// The image is mounted writable when its size is even (as every real image's is), on a
// medium of `mediumBytes` (see memdev.h).
CardReport card_run(const u8* data, size_t size, u32 mediumBytes = MEMDEV_MEDIUM_BYTES);

// The steps, each returning the rule the volume broke, or null.
const char* card_walkFiles(FatPartition* p, CardReport* r);
const char* card_listDirectories(FatPartition* p, CardReport* r);
const char* card_change(FatPartition* p, CardReport* r);
