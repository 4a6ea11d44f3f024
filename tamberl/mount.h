// The SD card's one FAT volume: started through mirrok's block device and mounted with
// cordvol into the exported partition record.
#pragma once
#include "cordvol/partition.h"

extern "C" {
extern FatPartition sd_partition;
// 0 when the volume is mounted (now or earlier), -1 when mounting failed.
int SD_Mount(void);
}

enum : u32 { SD_CACHE_SIZE = 262144 };
enum : s32 { SD_EDEADLK = 45 }; // EDEADLK of the console's C library
