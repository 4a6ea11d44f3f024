// Sector cache: every sector cordvol touches goes through here, in whole aligned pages.
#include "cordvol/cache.h"

#include "loader/bytes.h"

static void markFree(CacheEntry* page) {
    page->firstSector = CACHE_FREE;
    page->sectorCount = 0;
    page->lastUse = 0;
    page->dirty = false;
}

SectorCache* _FAT_cache_constructor(void* buffer, u32 bufferSize, BlockDevice* device,
                                    u32 endSector, u32 bytesPerSector) {
    if (!buffer || bufferSize <= 19)
        return nullptr;
    if ((uintptr_t)buffer % alignof(SectorCache) != 0)
        return nullptr;
    // The cache's page arithmetic relies on a sane sector size; the mount checks it too.
    if (bytesPerSector < 512 || bytesPerSector > 4096)
        return nullptr;
    const u32 overhead = sizeof(SectorCache) + 32;
    if (bufferSize <= overhead)
        return nullptr;
    const u32 pageCount =
        (bufferSize - overhead) / (CACHE_SECTORS_PER_PAGE * bytesPerSector + sizeof(CacheEntry));
    if (pageCount < 2)
        return nullptr;

    SectorCache* cache = (SectorCache*)buffer;
    cache->device = device;
    cache->endSector = endSector;
    cache->pageCount = pageCount;
    cache->sectorsPerPage = CACHE_SECTORS_PER_PAGE;
    cache->bytesPerSector = bytesPerSector;
    cache->useCounter = 0;
    cache->lastPage = nullptr;

    uintptr_t data = (uintptr_t)&cache->pages[pageCount];
    data = (data + 31) & ~(uintptr_t)31;
    const u32 pageBytes = CACHE_SECTORS_PER_PAGE * bytesPerSector;
    for (u32 i = 0; i < pageCount; i++) {
        markFree(&cache->pages[i]);
        cache->pages[i].data = (u8*)data;
        data += pageBytes;
    }
    return cache;
}

static bool writeBack(SectorCache* cache, CacheEntry* page) {
    if (!cache->device->writeSectors(page->firstSector, page->sectorCount, page->data))
        return false;
    page->dirty = false;
    return true;
}

static CacheEntry* hit(SectorCache* cache, CacheEntry* page) {
    page->lastUse = ++cache->useCounter;
    cache->lastPage = page;
    return page;
}

static CacheEntry* _FAT_cache_pageForSector(SectorCache* cache, u32 sector) {
    // Nothing at or past the partition's end is ever cached: such a page could not be
    // sized without reaching outside the volume.
    if (sector >= cache->endSector)
        return nullptr;
    // The page of the last hit or fill is tried before the walk: table and directory
    // scans hit the same page many times in a row. No two pages hold the same sector, so
    // trying it first finds the page the walk would find.
    CacheEntry* recent = cache->lastPage;
    if (recent && sector - recent->firstSector < recent->sectorCount)
        return hit(cache, recent);

    CacheEntry* victim = &cache->pages[0];
    u32 oldest = 0xFFFFFFFF;
    bool foundFree = false;
    for (u32 i = 0; i < cache->pageCount; i++) {
        CacheEntry* page = &cache->pages[i];
        if (sector - page->firstSector < page->sectorCount)
            return hit(cache, page);
        if (foundFree)
            continue;
        if (page->firstSector == CACHE_FREE) {
            victim = page;
            foundFree = true;
        } else if (page->lastUse < oldest) {
            victim = page;
            oldest = page->lastUse;
        }
    }

    if (victim->firstSector != CACHE_FREE && victim->dirty && !writeBack(cache, victim))
        return nullptr;

    const u32 start = sector - sector % CACHE_SECTORS_PER_PAGE;
    u32 count = cache->endSector - start;
    if (count > CACHE_SECTORS_PER_PAGE)
        count = CACHE_SECTORS_PER_PAGE;
    if (!cache->device->readSectors(start, count, victim->data)) {
        // The buffer may be partly overwritten: it no longer holds the old sectors.
        markFree(victim);
        return nullptr;
    }
    victim->firstSector = start;
    victim->sectorCount = count;
    return hit(cache, victim);
}

bool _FAT_cache_destructor(SectorCache* cache) {
    return _FAT_cache_flush(cache);
}

// Moves whole sectors between the caller's memory and the cache; `write` selects the
// direction, a null `memory` on a write zero-fills.
static bool transferSectors(SectorCache* cache, u32 sector, u32 count, u8* memory, bool write) {
    const u32 bps = cache->bytesPerSector;
    while (count > 0) {
        CacheEntry* page = _FAT_cache_pageForSector(cache, sector);
        if (!page)
            return false;
        const u32 index = sector - page->firstSector;
        u32 n = page->sectorCount - index;
        if (n > count)
            n = count;
        u8* at = page->data + index * bps;
        if (write) {
            if (memory)
                memcpy(at, memory, n * bps);
            else
                memset(at, 0, n * bps);
            page->dirty = true;
        } else {
            memcpy(memory, at, n * bps);
        }
        sector += n;
        count -= n;
        if (memory)
            memory += n * bps;
    }
    return true;
}

bool _FAT_cache_readSectors(SectorCache* cache, u32 sector, u32 count, void* dest) {
    return transferSectors(cache, sector, count, (u8*)dest, false);
}

bool _FAT_cache_writeSectors(SectorCache* cache, u32 sector, u32 count, const void* src) {
    return transferSectors(cache, sector, count, (u8*)src, true);
}

static bool fitsInSector(const SectorCache* cache, u32 offset, u32 size) {
    return offset <= cache->bytesPerSector && size <= cache->bytesPerSector - offset;
}

// The `size` bytes of `sector` starting at `offset`, or null when they do not fit in the
// sector (checked before any lookup) or the page cannot be had.
static u8* sectorBytes(SectorCache* cache, u32 sector, u32 offset, u32 size, CacheEntry** pageOut) {
    if (!fitsInSector(cache, offset, size))
        return nullptr;
    CacheEntry* page = _FAT_cache_pageForSector(cache, sector);
    if (!page)
        return nullptr;
    *pageOut = page;
    return page->data + (sector - page->firstSector) * cache->bytesPerSector + offset;
}

bool _FAT_cache_readPartialSector(SectorCache* cache, void* dest, u32 sector, u32 offset,
                                  u32 size) {
    CacheEntry* page;
    u8* at = sectorBytes(cache, sector, offset, size, &page);
    if (!at)
        return false;
    memcpy(dest, at, size);
    return true;
}

bool _FAT_cache_writePartialSector(SectorCache* cache, const void* src, u32 sector, u32 offset,
                                   u32 size) {
    CacheEntry* page;
    u8* at = sectorBytes(cache, sector, offset, size, &page);
    if (!at)
        return false;
    if (src)
        memcpy(at, src, size);
    else
        memset(at, 0, size);
    page->dirty = true;
    return true;
}

bool _FAT_cache_eraseWritePartialSector(SectorCache* cache, const void* src, u32 sector, u32 offset,
                                        u32 size) {
    CacheEntry* page;
    u8* at = sectorBytes(cache, sector, offset, size, &page);
    if (!at)
        return false;
    memset(at - offset, 0, cache->bytesPerSector);
    if (src)
        memcpy(at, src, size);
    page->dirty = true;
    return true;
}

static bool validWidth(u32 width) {
    return width == 1 || width == 2 || width == 4;
}

bool _FAT_cache_readLittleEndianValue(SectorCache* cache, u32* value, u32 sector, u32 offset,
                                      u32 width) {
    if (!validWidth(width))
        return false;
    CacheEntry* page;
    const u8* at = sectorBytes(cache, sector, offset, width, &page);
    if (!at)
        return false;
    *value = width == 1 ? at[0] : width == 2 ? le16(at) : le32(at);
    return true;
}

bool _FAT_cache_writeLittleEndianValue(SectorCache* cache, u32 value, u32 sector, u32 offset,
                                       u32 width) {
    if (!validWidth(width))
        return false;
    CacheEntry* page;
    u8* at = sectorBytes(cache, sector, offset, width, &page);
    if (!at)
        return false;
    if (width == 1)
        at[0] = (u8)value;
    else if (width == 2)
        putLe16(at, (u16)value);
    else
        putLe32(at, value);
    page->dirty = true;
    return true;
}

bool _FAT_cache_flush(SectorCache* cache) {
    for (u32 i = 0; i < cache->pageCount; i++) {
        CacheEntry* page = &cache->pages[i];
        if (page->dirty && !writeBack(cache, page))
            return false;
    }
    return true;
}
