// A BlockDevice over bytes in memory, for fuzzing and for replaying fuzz inputs: the
// bytes are the first sectors of the medium, every sector after them reads as zeros up
// to a fixed end (so a card image cut after its last non-zero sector stands for the whole
// card), and writes land in a bounded overlay of changed sectors, never in the input.
#pragma once
#include "loader/platform.h"
#include "loader/blockdev.h"

enum : u32 {
    MEMDEV_MEDIUM_BYTES = 4u << 20, // the fuzz targets' medium: reads at or past it fail
    MEMDEV_OVERLAY_SECTORS = 1024,   // changed sectors kept; further writes fail
};

struct MemDevStats {
    u32 reads;           // read calls
    u32 writes;          // write calls
    u32 failedReads;     // reads that reached past the medium
    u32 failedWrites;    // writes past the medium or beyond the overlay
    u32 changedSectors;  // sectors in the overlay
    u32 guardViolations; // writes that changed a sector the guard protects
    u32 firstViolation;  // the first such sector
};

// Puts `data` behind the device (not copied: it must outlive the use) as the first bytes
// of a medium of `mediumBytes`, and forgets earlier writes. The sector size is the one
// bytes 0x0B-0x0C of the input name, when they name a power of two in 512 ... 4096,
// otherwise 512: a boot sector at sector 0 names its own there, and on a card with a
// partition table these bytes of the boot code, zero as tools leave them, can name
// larger sectors for the partitions. Returns the device.
BlockDevice* memdev_load(const u8* data, size_t size, bool writable,
                         u32 mediumBytes = MEMDEV_MEDIUM_BYTES);
u32 memdev_sectorSize();
// Protects every sector below `firstChangeable` except `alsoChangeable`: a write that
// changes the bytes of such a sector is counted as a violation (and still made). Pages
// are written whole, so a write may cover a protected sector; only a change counts.
// memdev_load turns the guard off.
void memdev_guard(u32 firstChangeable, u32 alsoChangeable);
const MemDevStats& memdev_stats();
// Reads the current contents of one sector (overlay first); false past the medium.
bool memdev_peek(u32 sector, u8* out);
