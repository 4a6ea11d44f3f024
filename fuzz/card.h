// What a card image does to cordvol: mount it on the in-memory device, check the mounted
// record against the volume, walk and count the allocation table, list every directory,
// stat, read and seek every file by its path, create two files, allocate, trim and free a
// chain, save the FS information and flush. The fuzz target and the regression tests run
// the same steps; the report says what happened and which rule, if any, was broken.
#pragma once
#include "fuzz/memdev.h"
#include "loader/platform.h"

struct CardReport {
    bool mounted;
    u32 fsType;
    u32 lastCluster;
    u32 freeClusters;   // _FAT_fat_freeClusterCount
    u32 allocated;      // first cluster of the chain made by the allocation step, 0 for none
    u32 entries;        // directory entries walked
    u32 filesRead;      // files opened, read to their end and closed
    u32 filesCreated;   // new files created and closed
    const char* broken; // the rule the volume broke, or null
};

// The image is mounted writable when its size is even (as every real image's is), on a
// medium of `mediumBytes` (see memdev.h).
CardReport card_run(const u8* data, size_t size, u32 mediumBytes = MEMDEV_MEDIUM_BYTES);
