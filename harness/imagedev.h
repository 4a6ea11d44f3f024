// A BlockDevice over an image file, for tests and tools on both builds: a start offset, a
// read-only switch, call and sector counters, a trace of the first calls, and faults (a
// failing sector, writes that fail or are silently dropped after the k-th, as at a power
// cut). BlockDevice operations take no context, so the device comes in a few fixed slots,
// each with operation functions of its own.
#pragma once
#include "loader/platform.h"
#include "loader/blockdev.h"

enum : u32 {
    IMAGEDEV_SLOTS = 4,
    IMAGEDEV_TRACE = 64,
    IMAGEDEV_NONE = 0xFFFFFFFF, // no fault sector, no write limit
};

struct ImageDevConfig {
    u64 startOffset = 0;  // byte of the file where device sector 0 begins
    u32 sectorSize = 512; // a power of two, 512 ... 4096 and up
    bool readOnly = false;
    u32 typeTag = 0x494D4744; // "IMGD"
};

struct ImageDevCall {
    bool write;
    u32 sector;
    u32 count;
};

struct ImageDevStats {
    u32 readCalls;
    u32 readSectors;
    u32 writeCalls; // every write call, dropped and failed ones included
    u32 writeSectors;
    u32 traceCount;                     // calls recorded in trace
    ImageDevCall trace[IMAGEDEV_TRACE]; // the first calls since the last reset
};

struct ImageDevFaults {
    u32 failReadSector = IMAGEDEV_NONE;  // a read that covers it fails
    u32 failWriteSector = IMAGEDEV_NONE; // a write that covers it fails, writing nothing
    u32 failWritesAfter = IMAGEDEV_NONE; // write calls after the k-th fail
    u32 dropWritesAfter = IMAGEDEV_NONE; // write calls after the k-th succeed, writing nothing
};

// Opens `path` in `slot` and returns the slot's device, or null (bad slot, slot busy,
// file not there). The device's sector count is the file's size past the start offset.
BlockDevice* imagedev_open(u32 slot, const char* path, const ImageDevConfig& config);
void imagedev_close(u32 slot);
// Sectors behind the device.
u32 imagedev_sectorCount(u32 slot);
ImageDevStats& imagedev_stats(u32 slot);
void imagedev_resetStats(u32 slot);
ImageDevFaults& imagedev_faults(u32 slot);
