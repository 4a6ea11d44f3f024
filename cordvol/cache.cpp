// Sector cache: every sector cordvol touches goes through here, in whole aligned pages.
#include "cordvol/cache.h"

#include "cordvol/errors.h"
#include "loader/bytes.h"

static void markFree(CacheEntry* page) {
    page->firstSector = CACHE_FREE;
    page->sectorCount = 0;
    page->lastUse = 0;
    page->dirty = false;
}

SectorCache* _FAT_cache_constructor(void* buffer, u32 bufferSize, const BlockDevice* device,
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
    cache->lastPages[0] = nullptr;
    cache->lastPages[1] = nullptr;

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

[[nodiscard]] static s32 writeBack(SectorCache* cache, CacheEntry* page) {
    if (!cache->device->writeSectors(page->firstSector, page->sectorCount, page->data))
        return FATERR_EIO;
    page->dirty = false;
    return 0;
}

static CacheEntry* hit(SectorCache* cache, CacheEntry* page) {
    page->lastUse = ++cache->useCounter;
    if (page != cache->lastPages[0]) {
        cache->lastPages[1] = cache->lastPages[0];
        cache->lastPages[0] = page;
    }
    return page;
}

// Reads sectors start ... start + count - 1 into the page buffer, except the `overwritten`
// sectors from `sector` on when they reach the page's first or last sector: the caller
// replaces them wholly, so their old bytes are never needed, and the rest of the page
// takes one read (none when they cover it). Sectors strictly inside the page are read
// with the rest: skipping them would take two device calls where one does.
[[nodiscard]] static s32 fillPage(SectorCache* cache, u8* data, u32 start, u32 count, u32 sector,
                                  u32 overwritten) {
    const u32 before = sector - start;
    const u32 after = before + overwritten;
    bool read;
    if (overwritten == 0 || (before > 0 && after < count))
        read = cache->device->readSectors(start, count, data);
    else if (before > 0)
        read = cache->device->readSectors(start, before, data);
    else
        read = after >= count || cache->device->readSectors(start + after, count - after,
                                                            data + after * cache->bytesPerSector);
    return read ? 0 : FATERR_EIO;
}

// The page that holds `sector`, loaded when needed; on a load the `overwritten` sectors
// from `sector` on (all inside its page) are left unread for the caller to fill.
static CacheEntry* pageFor(SectorCache* cache, u32 sector, u32 overwritten) {
    // Nothing at or past the partition's end is ever cached: such a page could not be
    // sized without reaching outside the volume.
    if (sector >= cache->endSector)
        return nullptr;
    // The pages of the last two different hits or fills are tried before the walk: table
    // and directory scans hit the same page many times in a row, and a change to the
    // allocation table goes to each of its two copies in turn. No two pages hold the same
    // sector, so trying them first finds the page the walk would find.
    for (CacheEntry* recent : cache->lastPages)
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

    if (victim->firstSector != CACHE_FREE && victim->dirty && writeBack(cache, victim) != 0)
        return nullptr;

    const u32 start = sector - sector % CACHE_SECTORS_PER_PAGE;
    u32 count = cache->endSector - start;
    if (count > CACHE_SECTORS_PER_PAGE)
        count = CACHE_SECTORS_PER_PAGE;
    if (fillPage(cache, victim->data, start, count, sector, overwritten) != 0) {
        // The buffer may be partly overwritten: it no longer holds the old sectors.
        markFree(victim);
        return nullptr;
    }
    victim->firstSector = start;
    victim->sectorCount = count;
    return hit(cache, victim);
}

static CacheEntry* pageForSector(SectorCache* cache, u32 sector) {
    return pageFor(cache, sector, 0);
}

// Whether sectors `sector` ... `sector` + `count` - 1 all lie below the partition's end.
// A range that wraps past sector 0xFFFFFFFF or reaches past the end is refused whole
// before anything moves: one bad sector number from a damaged chain must never land on
// the page that holds sector 0, or on sectors of another partition.
static bool insideVolume(const SectorCache* cache, u32 sector, u32 count) {
    return count == 0 || (count <= cache->endSector && sector <= cache->endSector - count);
}

s32 _FAT_cache_destructor(SectorCache* cache) {
    return _FAT_cache_flush(cache);
}

// Moves whole sectors between the caller's memory and the pages; `write` selects the
// direction, a null `memory` on a write zero-fills. A write leaves the sectors it replaces
// unread when it has to load their page.
[[nodiscard]] static s32 transferSectors(SectorCache* cache, u32 sector, u32 count, u8* memory,
                                         bool write) {
    const u32 bps = cache->bytesPerSector;
    while (count > 0) {
        u32 overwritten = 0;
        if (write && sector < cache->endSector) {
            const u32 pageStart = sector - sector % CACHE_SECTORS_PER_PAGE;
            u32 pageEnd = cache->endSector - pageStart;
            pageEnd =
                pageStart + (pageEnd < CACHE_SECTORS_PER_PAGE ? pageEnd : CACHE_SECTORS_PER_PAGE);
            overwritten = pageEnd - sector < count ? pageEnd - sector : count;
        }
        CacheEntry* page = pageFor(cache, sector, overwritten);
        if (!page)
            return FATERR_EIO;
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
    return 0;
}

// Of the pages that hold any of sectors `sector` ... `sector` + `count` - 1, the one that
// holds the lowest of them; null when no page holds any. Nothing is loaded or stamped.
static CacheEntry* firstHeldPage(SectorCache* cache, u32 sector, u32 count) {
    CacheEntry* first = nullptr;
    u32 firstAt = count; // distance from `sector` to the start of `first`
    for (u32 i = 0; i < cache->pageCount; i++) {
        CacheEntry* page = &cache->pages[i];
        if (page->sectorCount == 0)
            continue;
        if (sector - page->firstSector < page->sectorCount)
            return page;
        const u32 at = page->firstSector - sector; // wraps for pages before `sector`
        if (at < firstAt) {
            first = page;
            firstAt = at;
        }
    }
    return first;
}

// One stretch that no page holds, moved between the device and the caller's memory in
// calls of at most CACHE_DIRECT_SECTORS; nothing at or past the partition's end.
[[nodiscard]] static s32 directTransfer(SectorCache* cache, u32 sector, u32 count, u8* memory,
                                        bool write) {
    while (count > 0) {
        if (sector >= cache->endSector)
            return FATERR_EIO;
        u32 n = cache->endSector - sector;
        if (n > count)
            n = count;
        if (n > CACHE_DIRECT_SECTORS)
            n = CACHE_DIRECT_SECTORS;
        const bool ok = write ? cache->device->writeSectors(sector, n, memory)
                              : cache->device->readSectors(sector, n, memory);
        if (!ok)
            return FATERR_EIO;
        sector += n;
        count -= n;
        memory += (size_t)n * cache->bytesPerSector;
    }
    return 0;
}

s32 _FAT_cache_readSectors(SectorCache* cache, u32 sector, u32 count, void* dest) {
    u8* memory = (u8*)dest;
    if (!insideVolume(cache, sector, count))
        return FATERR_EIO;
    // Short requests keep filling pages: the next sectors are likely asked for next.
    if (count < CACHE_SECTORS_PER_PAGE)
        return transferSectors(cache, sector, count, memory, false);
    const u32 bps = cache->bytesPerSector;
    while (count > 0) {
        CacheEntry* page = firstHeldPage(cache, sector, count);
        const u32 direct = !page                        ? count
                           : page->firstSector > sector ? page->firstSector - sector
                                                        : 0;
        if (direct > 0) {
            const s32 error = directTransfer(cache, sector, direct, memory, false);
            if (error != 0)
                return error;
            sector += direct;
            count -= direct;
            memory += (size_t)direct * bps;
        }
        if (!page)
            break;
        // A page's sectors may be newer than the medium's: they come from the page.
        const u32 index = sector - page->firstSector;
        u32 n = page->sectorCount - index;
        if (n > count)
            n = count;
        hit(cache, page);
        memcpy(memory, page->data + index * bps, (size_t)n * bps);
        sector += n;
        count -= n;
        memory += (size_t)n * bps;
    }
    return 0;
}

// Copies into every page that holds some of sectors `sector` ... `sector` + `count` - 1
// those sectors' bytes from `src`; `dirty` also marks those pages dirty.
static void copyIntoHeldPages(SectorCache* cache, u32 sector, u32 count, const u8* src,
                              bool dirty) {
    const u32 bps = cache->bytesPerSector;
    const u64 end = (u64)sector + count;
    for (u32 i = 0; i < cache->pageCount; i++) {
        CacheEntry* page = &cache->pages[i];
        const u64 pageEnd = (u64)page->firstSector + page->sectorCount;
        if (page->sectorCount == 0 || pageEnd <= sector || page->firstSector >= end)
            continue;
        const u32 from = page->firstSector > sector ? page->firstSector : sector;
        const u32 to = (u32)(pageEnd < end ? pageEnd : end);
        memcpy(page->data + (size_t)(from - page->firstSector) * bps,
               src + (size_t)(from - sector) * bps, (size_t)(to - from) * bps);
        if (dirty)
            page->dirty = true;
    }
}

// Whole sectors straight to the device in calls of up to CACHE_DIRECT_SECTORS; the pages
// that hold any of them take the same bytes.
[[nodiscard]] static s32 writeDirect(SectorCache* cache, u32 sector, u32 count, const u8* memory) {
    while (count > 0) {
        const u32 n = count < CACHE_DIRECT_SECTORS ? count : CACHE_DIRECT_SECTORS;
        // Pages holding any of these sectors take the new bytes first: no page keeps
        // stale ones, and a dirty page written back later writes these same bytes.
        copyIntoHeldPages(cache, sector, n, memory, false);
        const s32 error = directTransfer(cache, sector, n, (u8*)memory, true);
        if (error != 0) {
            // The medium may have kept old bytes there: the pages must write theirs.
            copyIntoHeldPages(cache, sector, n, memory, true);
            return error;
        }
        sector += n;
        count -= n;
        memory += (size_t)n * cache->bytesPerSector;
    }
    return 0;
}

s32 _FAT_cache_writeSectors(SectorCache* cache, u32 sector, u32 count, const void* src) {
    const u8* memory = (const u8*)src;
    if (!insideVolume(cache, sector, count))
        return FATERR_EIO;
    // Zeros have no bytes of their own to send: they go into the pages.
    if (!memory)
        return transferSectors(cache, sector, count, nullptr, true);
    // A short write goes into the pages, where small writes gather until written back.
    if (count < CACHE_SECTORS_PER_PAGE)
        return transferSectors(cache, sector, count, (u8*)memory, true);
    return writeDirect(cache, sector, count, memory);
}

static bool fitsInSector(const SectorCache* cache, u32 offset, u32 size) {
    return offset <= cache->bytesPerSector && size <= cache->bytesPerSector - offset;
}

// The `size` bytes of `sector` starting at `offset`, or null when they do not fit in the
// sector (checked before any lookup) or the page cannot be had.
static u8* sectorBytes(SectorCache* cache, u32 sector, u32 offset, u32 size, CacheEntry** pageOut) {
    if (!fitsInSector(cache, offset, size))
        return nullptr;
    CacheEntry* page = pageForSector(cache, sector);
    if (!page)
        return nullptr;
    *pageOut = page;
    return page->data + (sector - page->firstSector) * cache->bytesPerSector + offset;
}

s32 _FAT_cache_readPartialSector(SectorCache* cache, void* dest, u32 sector, u32 offset, u32 size) {
    CacheEntry* page;
    u8* at = sectorBytes(cache, sector, offset, size, &page);
    if (!at)
        return FATERR_EIO;
    memcpy(dest, at, size);
    return 0;
}

s32 _FAT_cache_writePartialSector(SectorCache* cache, const void* src, u32 sector, u32 offset,
                                  u32 size) {
    CacheEntry* page;
    u8* at = sectorBytes(cache, sector, offset, size, &page);
    if (!at)
        return FATERR_EIO;
    if (src)
        memcpy(at, src, size);
    else
        memset(at, 0, size);
    page->dirty = true;
    return 0;
}

s32 _FAT_cache_eraseWritePartialSector(SectorCache* cache, const void* src, u32 sector, u32 offset,
                                       u32 size) {
    if (!fitsInSector(cache, offset, size))
        return FATERR_EIO;
    // The whole sector is replaced: a page loaded for it leaves it unread.
    CacheEntry* page = pageFor(cache, sector, 1);
    if (!page)
        return FATERR_EIO;
    u8* at = page->data + (sector - page->firstSector) * cache->bytesPerSector + offset;
    memset(at - offset, 0, cache->bytesPerSector);
    if (src)
        memcpy(at, src, size);
    page->dirty = true;
    return 0;
}

// The first sector past the page that holds `sector` (below endSector).
static u32 pageEnd(const SectorCache* cache, u32 sector) {
    const u32 start = sector - sector % CACHE_SECTORS_PER_PAGE;
    return cache->endSector - start < CACHE_SECTORS_PER_PAGE ? cache->endSector
                                                             : start + CACHE_SECTORS_PER_PAGE;
}

// The sectors a write replaces whole, `lo` ... `hi` - 1, their bytes at `bytes` (sector
// `lo`'s first); with `eraseHi` the sector `hi` too, which the write sets to zero before
// its last bytes.
typedef struct Replaced {
    u32 lo, hi;
    const u8* bytes;
    bool eraseHi;
} Replaced;

// The page that holds `sector`, for the write `r`. A load leaves the write's sectors
// unread when they reach an end of the page, and the page takes their bytes at once (and
// is dirty): it never holds a sector it neither read nor was given.
static CacheEntry* pageForWrite(SectorCache* cache, u32 sector, const Replaced* r) {
    if (sector >= cache->endSector)
        return nullptr;
    const u32 bps = cache->bytesPerSector;
    const u32 start = sector - sector % CACHE_SECTORS_PER_PAGE;
    const u32 end = pageEnd(cache, sector);
    const u32 from = r->lo > start ? r->lo : start;
    const u32 to = r->hi < end ? r->hi : end;
    u32 unread = to > from ? to - from : 0;
    if (r->eraseHi && r->hi >= from && r->hi < end)
        unread = r->hi + 1 - from;
    CacheEntry* page = unread > 0 ? pageFor(cache, from, unread) : pageFor(cache, sector, 0);
    if (page && to > from) {
        memcpy(page->data + (size_t)(from - start) * bps, r->bytes + (size_t)(from - r->lo) * bps,
               (size_t)(to - from) * bps);
        page->dirty = true;
    }
    return page;
}

// The write side of _FAT_cache_moveBytes.
static u32 writeBytes(SectorCache* cache, u32 sector, u32 offset, u32 size, const u8* src,
                      bool erase, u32 before, u32 after) {
    const u32 bps = cache->bytesPerSector;
    u32 head = 0;
    if (offset > 0 || (size < bps && !erase))
        head = size < bps - offset ? size : bps - offset;
    const u32 first = head > 0 ? sector + 1 : sector;
    const u32 whole = (size - head) / bps;
    const u32 tail = size - head - whole * bps;
    // The write's sectors just before and after this range share pages with its ends.
    const u32 lead = head > 0                                  ? 0
                     : before < first % CACHE_SECTORS_PER_PAGE ? before
                                                               : first % CACHE_SECTORS_PER_PAGE;
    const u32 trail = tail > 0                         ? 0
                      : after < CACHE_SECTORS_PER_PAGE ? after
                                                       : CACHE_SECTORS_PER_PAGE;
    const Replaced r = {first - lead, first + whole + trail, src + head - (size_t)lead * bps,
                        erase && tail > 0};
    if (head > 0) {
        CacheEntry* page = pageForWrite(cache, sector, &r);
        if (!page)
            return 0;
        memcpy(page->data + (sector - page->firstSector) * bps + offset, src, head);
        page->dirty = true;
    }
    if (whole >= CACHE_SECTORS_PER_PAGE) {
        if (writeDirect(cache, first, whole, src + head) != 0)
            return head;
    } else {
        // Through the pages, which take the bytes as they are had.
        for (u32 s = first; s < first + whole;) {
            CacheEntry* page = pageForWrite(cache, s, &r);
            if (!page)
                return head;
            s = page->firstSector + page->sectorCount;
        }
    }
    if (tail > 0) {
        const u32 last = first + whole;
        CacheEntry* page = pageForWrite(cache, last, &r);
        if (!page)
            return head + whole * bps;
        u8* at = page->data + (last - page->firstSector) * bps;
        if (r.eraseHi)
            memset(at, 0, bps);
        memcpy(at, src + head + whole * bps, tail);
        page->dirty = true;
    }
    return size;
}

// _FAT_cache_moveBytes without its error number.
static u32 moveBytes(SectorCache* cache, u32 sector, u32 offset, u32 size, u8* memory, u32 how,
                     u32 before, u32 after) {
    const u32 bps = cache->bytesPerSector;
    if (size == 0 || offset >= bps)
        return 0;
    if (!insideVolume(cache, sector, (u32)(((u64)offset + size + bps - 1) / bps)))
        return 0;
    if (how != CACHE_READ)
        return writeBytes(cache, sector, offset, size, memory, how == CACHE_WRITE_LAST, before,
                          after);
    u32 done = 0;
    if (offset > 0 || size < bps) {
        done = size < bps - offset ? size : bps - offset;
        if (_FAT_cache_readPartialSector(cache, memory, sector, offset, done) != 0)
            return 0;
        sector++;
    }
    const u32 whole = (size - done) / bps;
    if (whole > 0) {
        if (_FAT_cache_readSectors(cache, sector, whole, memory + done) != 0)
            return done;
        done += whole * bps;
        sector += whole;
    }
    if (size > done) {
        if (_FAT_cache_readPartialSector(cache, memory + done, sector, 0, size - done) != 0)
            return done;
        done = size;
    }
    return done;
}

u32 _FAT_cache_moveBytes(SectorCache* cache, u32 sector, u32 offset, u32 size, u8* memory, u32 how,
                         u32 before, u32 after, s32* error) {
    const u32 moved = moveBytes(cache, sector, offset, size, memory, how, before, after);
    *error = moved < size ? FATERR_EIO : 0;
    return moved;
}

static bool validWidth(u32 width) {
    return width == 1 || width == 2 || width == 4;
}

s32 _FAT_cache_readLittleEndianValue(SectorCache* cache, u32* value, u32 sector, u32 offset,
                                     u32 width) {
    if (!validWidth(width))
        return FATERR_EIO;
    CacheEntry* page;
    const u8* at = sectorBytes(cache, sector, offset, width, &page);
    if (!at)
        return FATERR_EIO;
    *value = width == 1 ? at[0] : width == 2 ? le16(at) : le32(at);
    return 0;
}

s32 _FAT_cache_writeLittleEndianValue(SectorCache* cache, u32 value, u32 sector, u32 offset,
                                      u32 width) {
    if (!validWidth(width))
        return FATERR_EIO;
    CacheEntry* page;
    u8* at = sectorBytes(cache, sector, offset, width, &page);
    if (!at)
        return FATERR_EIO;
    if (width == 1)
        at[0] = (u8)value;
    else if (width == 2)
        putLe16(at, (u16)value);
    else
        putLe32(at, value);
    page->dirty = true;
    return 0;
}

s32 _FAT_cache_flush(SectorCache* cache) {
    for (u32 i = 0; i < cache->pageCount; i++) {
        CacheEntry* page = &cache->pages[i];
        if (page->dirty && writeBack(cache, page) != 0)
            return FATERR_EIO;
    }
    return 0;
}
