// The record through which the file system reaches a medium as an array of sectors: a
// platform type, shared by the drivers that fill one in and the file system and mounts
// that use it. mirrok exports one for the SD card (__io_wiisd); tests and tools put
// image files behind the same record.
#pragma once
#include "loader/platform.h"

extern "C" {

typedef struct BlockDevice {
    u32 typeTag;  // four ASCII characters, first in the most significant byte
    u32 features; // BLOCKDEV_CAN_WRITE: the medium can be written
    BOOL (*startup)(void);
    BOOL (*isInserted)(void);
    BOOL (*readSectors)(u32 sector, u32 count, void* buffer);
    BOOL (*writeSectors)(u32 sector, u32 count, const void* buffer);
    BOOL (*clearStatus)(void);
    BOOL (*shutdown)(void);
} BlockDevice;

} // extern "C"

enum : u32 {
    BLOCKDEV_CAN_READ = 0x1,
    BLOCKDEV_CAN_WRITE = 0x2,
    BLOCKDEV_SLOT_SD = 0x100,
};
