// The per-volume write-back sector cache: pages of eight consecutive device sectors,
// built inside a buffer the mounter owns, replaced least recently used first.
#pragma once
#include "loader/platform.h"
#include "loader/blockdev.h"

extern "C" {

typedef struct CacheEntry {
    u32 firstSector; // CACHE_FREE while the page has never held data
    u32 sectorCount; // 8, fewer when cut at endSector; 0 while free
    u32 lastUse;     // the cache's useCounter at the last hit or fill; 0 while free
    bool dirty;
    u8* data; // sectorsPerPage * bytesPerSector bytes, 32-byte aligned
} CacheEntry;

typedef struct SectorCache {
    const BlockDevice* device;
    u32 endSector; // first sector past the partition; no page reaches past it
    u32 pageCount;
    u32 sectorsPerPage;
    u32 bytesPerSector;
    // Both belong to this volume alone and change only under its lock.
    u32 useCounter;           // counts hits and fills; wraps silently
    CacheEntry* lastPages[2]; // of the last two different hits or fills, newest first
    CacheEntry pages[];       // pageCount entries, directly after the header
} SectorCache;

enum : u32 {
    CACHE_FREE = 0xFFFFFFFF,
    CACHE_SECTORS_PER_PAGE = 8,
    // Most sectors one direct device call moves. The SD host controller counts the blocks
    // of a command in a 16-bit register, so one read or write command must stay below
    // 65,536 blocks; 32,768 (16 MiB of 512-byte sectors) keeps well inside it.
    CACHE_DIRECT_SECTORS = 0x8000,
};

// Builds the cache in `buffer`, which must be aligned for SectorCache. Null when the
// buffer is null, 19 bytes or smaller, misaligned, the sector size is outside
// 512 ... 4096 or fewer than two pages fit.
SectorCache* _FAT_cache_constructor(void* buffer, u32 bufferSize, const BlockDevice* device,
                                    u32 endSector, u32 bytesPerSector);
[[nodiscard]] s32 _FAT_cache_destructor(SectorCache* cache);

// Requests of fewer than a page of sectors go through the pages. Longer ones copy the
// sectors a page holds (clean or dirty) from the page and move every stretch of sectors no
// page holds straight between the device and `dest`, one call per stretch (split at
// CACHE_DIRECT_SECTORS).
[[nodiscard]] s32 _FAT_cache_readSectors(SectorCache* cache, u32 sector, u32 count, void* dest);
// A null source zero-fills the sectors, through the pages. With a source, requests of at
// least a page of sectors go straight to the device in calls of up to
// CACHE_DIRECT_SECTORS, and the pages that hold any of the sectors take the same bytes;
// shorter ones go through the pages. Loading a page for a write never reads the sectors
// it replaces when they reach an end of the page (or cover it).
[[nodiscard]] s32 _FAT_cache_writeSectors(SectorCache* cache, u32 sector, u32 count,
                                          const void* src);

// How _FAT_cache_moveBytes moves: a read, a write, or a write that ends its file, in
// whose last partial sector the bytes past the write become zero.
enum : u32 { CACHE_READ, CACHE_WRITE, CACHE_WRITE_LAST };
// Moves `size` bytes between `memory` and consecutive sectors, from byte `offset` of
// `sector` on: the part of the first sector, the whole sectors (long runs straight to or
// from the device, as the two calls above), the part of the last one. A write may be one
// piece of a longer one: `before` and `after` count the whole sectors it replaces just
// before and after this range, on the medium and in memory. Seeing that much, a write
// loads a page without reading the sectors it replaces whole there (the page takes their
// bytes from memory at once). Returns the bytes moved, `*error` 0 when they are `size`;
// fewer, with FATERR_EIO, when a piece failed (each of the three counts only when it
// moved whole; a failed one may have moved part of its bytes).
[[nodiscard]] u32 _FAT_cache_moveBytes(SectorCache* cache, u32 sector, u32 offset, u32 size,
                                       u8* memory, u32 how, u32 before, u32 after, s32* error);

[[nodiscard]] s32 _FAT_cache_readPartialSector(SectorCache* cache, void* dest, u32 sector,
                                               u32 offset, u32 size);
[[nodiscard]] s32 _FAT_cache_writePartialSector(SectorCache* cache, const void* src, u32 sector,
                                                u32 offset, u32 size);
[[nodiscard]] s32 _FAT_cache_eraseWritePartialSector(SectorCache* cache, const void* src,
                                                     u32 sector, u32 offset, u32 size);

// Width 1, 2 or 4.
[[nodiscard]] s32 _FAT_cache_readLittleEndianValue(SectorCache* cache, u32* value, u32 sector,
                                                   u32 offset, u32 width);
[[nodiscard]] s32 _FAT_cache_writeLittleEndianValue(SectorCache* cache, u32 value, u32 sector,
                                                    u32 offset, u32 width);

[[nodiscard]] s32 _FAT_cache_flush(SectorCache* cache);

} // extern "C"
