// A BlockDevice over an image file, for tests and tools on both builds: a start offset, a
// read-only switch, call and sector counters, a trace of the first calls, and faults given
// as records (what, where, after how many calls, how many times), among them the power
// cut: writes that succeed and write nothing, with or without the loss of the writes
// since the last sync in an arbitrary order. BlockDevice operations take no context, so
// the device comes in a few fixed slots, each with operation functions of its own.
#pragma once
#include "loader/platform.h"
#include "loader/blockdev.h"

enum : u32 {
    IMAGEDEV_SLOTS = 4,
    IMAGEDEV_TRACE = 64,
    IMAGEDEV_FAULTS = 4,        // fault records per slot
    IMAGEDEV_NONE = 0xFFFFFFFF, // no limit: every sector, every time
};

struct ImageDevConfig {
    u64 startOffset = 0;  // byte of the file where device sector 0 begins
    u32 sectorSize = 512; // a power of two, 512 ... 4096 and up
    bool readOnly = false;
    // Tells the host that the file is read where the volume asks, not ahead: a writer's
    // small reads of a sparse image's holes would otherwise fill whole read-ahead windows
    // with zeros. (Where the host has no such advice the flag does nothing.)
    bool noReadAhead = false;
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
    u32 syncCalls;
    u32 traceCount;                     // calls recorded in trace
    ImageDevCall trace[IMAGEDEV_TRACE]; // the first calls since the last reset
};

enum ImageDevOp : u32 { IMAGEDEV_READ, IMAGEDEV_WRITE, IMAGEDEV_SYNC };

enum ImageDevEffect : u32 {
    // The call returns false and moves nothing.
    IMAGEDEV_FAIL,
    // The call reports success and moves nothing: a write after the power went, a sync
    // that makes nothing durable.
    IMAGEDEV_DROP,
    // A power cut that loses unsynced writes out of order: from the first strike on as
    // IMAGEDEV_DROP, and at the first strike the writes made since the last sync are
    // undone, then a subset of them, chosen by `seed`, is put back in an order chosen by
    // `seed`. Each write call lands whole or not at all, or with `tornWrites` each sector
    // of it on its own (power going in the middle of a multi-sector write). The device
    // keeps what this needs only while such a record is set.
    IMAGEDEV_CUT,
};

// One fault: which calls it strikes and what they do then. A call matches when it is of
// `op` and covers a sector of [firstSector, firstSector + sectors) (a sync covers every
// sector); the first `afterCalls` matching calls pass, the next `times` are struck, later
// ones pass again. The device counts into `calls` and `hits`.
struct ImageDevFault {
    ImageDevOp op = IMAGEDEV_WRITE;
    u32 firstSector = 0;
    u32 sectors = IMAGEDEV_NONE;
    u32 afterCalls = 0;
    u32 times = IMAGEDEV_NONE;
    ImageDevEffect effect = IMAGEDEV_FAIL;
    u32 seed = 0;            // IMAGEDEV_CUT only
    bool tornWrites = false; // IMAGEDEV_CUT only
    // IMAGEDEV_DROP of writes: the first struck write still lands its first `landSectors`
    // sectors (power going part-way through a multi-sector write, which the card takes
    // sector after sector).
    u32 landSectors = 0;
    u32 calls = 0;       // matching calls so far
    u32 hits = 0;        // calls struck so far
    u32 firstStruck = 0; // sectors of the first call struck
};

// Opens `path` in `slot` and returns the slot's device, or null (bad slot, slot busy,
// file not there). The device's sector count is the file's size past the start offset.
// A device opens without faults.
BlockDevice* imagedev_open(u32 slot, const char* path, const ImageDevConfig& config);
void imagedev_close(u32 slot);
// Sectors behind the device.
u32 imagedev_sectorCount(u32 slot);
ImageDevStats& imagedev_stats(u32 slot);
void imagedev_resetStats(u32 slot);

// Adds a fault record to the open device in `slot`; returns the stored record (whose
// counters the caller may read), or null when the slot is closed or has IMAGEDEV_FAULTS.
ImageDevFault* imagedev_addFault(u32 slot, const ImageDevFault& fault);
void imagedev_clearFaults(u32 slot);
// A sync: every write made so far is durable, as when the file system's flush returns on
// a medium that could lose writes it has not flushed. False when a fault fails it.
bool imagedev_sync(u32 slot);
// Writes (sectors, with `tornWrites`) made since the last sync that an IMAGEDEV_CUT
// record's first strike found, and how many of them it put back.
u32 imagedev_unsyncedAtCut(u32 slot);
u32 imagedev_keptAtCut(u32 slot);
