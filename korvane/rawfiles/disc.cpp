// Disc reads of SD files. An open SD file's handle (the address of its open-file record,
// above 0x80000000) stands in the file-info record's start-address word, its size in the
// length word; an entry number below 0 is such a handle too. Records come from a small
// pool, claimed without a lock, so files opened at the same time never share one; when the
// pool is exhausted the game path is opened from the disc instead. Each open route has a
// part of the pool of its own: the game may ask for entry numbers only to learn that a
// file exists and never open or close them, and those must not starve opens by path.
// Only handles of this pool are ever passed to the file system.
#include "korvane/config/config.h"
#include "korvane/rawfiles/disc.h"
#include "korvane/rawfiles/rawfiles.h"
#include "tamberl/mount.h"
#include "cordvol/file.h"

namespace {

enum : u32 { ROUTE_FREE = 0, ROUTE_CLAIMED = 1, ROUTE_PATH = 2, ROUTE_ENTRY = 3 };

// Records [0, SD_FILE_RECORDS) serve opens by path, the rest entry numbers.
enum : u32 { POOL_RECORDS = SD_FILE_RECORDS + SD_ENTRY_RECORDS };
FatFile records[POOL_RECORDS];
u32 routes[POOL_RECORDS]; // ROUTE_*: how the record's file was opened

// Exactly the paths the raw-file lookup hands out: any other device prefix ("ab:/", or
// "SD:/") is the platform's, so that no path reaches the card past the raw-file folder,
// DisableRawfiles or the dlc/ and nand/ exclusions.
bool isSdPath(const char* path) {
    return path && strncmp(path, RAW_SD_PREFIX, RAW_SD_PREFIX_LENGTH) == 0;
}

// The game path of an SD path: without "sd:/", the raw-file directory and its "/".
const char* discPath(const char* sdPath) {
    u32 prefix = RAW_SD_PREFIX_LENGTH + strlen(config.RawfilesDir) + 1;
    return strlen(sdPath) >= prefix ? sdPath + prefix : sdPath;
}

// A free record of the route's part of the pool, or -1.
s32 claim(u32 route) {
    u32 first = route == ROUTE_PATH ? 0u : (u32)SD_FILE_RECORDS;
    u32 end = route == ROUTE_PATH ? (u32)SD_FILE_RECORDS : (u32)POOL_RECORDS;
    for (u32 i = first; i < end; i++) {
        u32 expected = ROUTE_FREE;
        if (__atomic_compare_exchange_n(&routes[i], &expected, ROUTE_CLAIMED, false,
                                        __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return (s32)i;
    }
    return -1;
}

void release(s32 index) {
    __atomic_store_n(&routes[index], ROUTE_FREE, __ATOMIC_RELEASE);
}

// Opens an SD path into a record of its own for `route`; the record index, or -1 when
// the card is not mounted, no record is free or the file cannot be opened.
s32 openSd(const char* path, u32 route) {
    if (!KRVN_Mounted)
        return -1;
    s32 index = claim(route);
    if (index < 0)
        return -1;
    if (FAT_open(&records[index], &sd_partition, path, 0) == -1) {
        release(index);
        return -1;
    }
    __atomic_store_n(&routes[index], route, __ATOMIC_RELEASE);
    return index;
}

// The pool record a handle word names, or -1 for any other value.
s32 recordOf(u32 handle) {
    for (u32 i = 0; i < POOL_RECORDS; i++)
        if (handle == (u32)(uintptr_t)&records[i])
            return __atomic_load_n(&routes[i], __ATOMIC_ACQUIRE) >= ROUTE_PATH ? (s32)i : -1;
    return -1;
}

bool isSdFile(const DVDFileInfo* info) {
    return info->startAddr > SD_HANDLE_FLOOR;
}

// Seek and read of an SD file, then the whole requested range flushed. Fails (-1) for a
// handle that is not open here, once the card has been given back, and when the card
// fails part-way (the game must not take a short read for a good one).
s32 readSd(DVDFileInfo* info, void* buffer, s32 length, s32 offset) {
    s32 index = recordOf(info->startAddr);
    s32 result = -1;
    if (KRVN_Mounted && index >= 0)
        result = KRVN_ReadAt(&records[index], offset, buffer, length);
    DCFlushRange(buffer, length > 0 ? (u32)length : 0);
    return result;
}

} // namespace

extern "C" BOOL DVDOpenHook(const char* path, DVDFileInfo* info) {
    if (!isSdPath(path))
        return DVDOpen(path, info);
    s32 index = openSd(path, ROUTE_PATH);
    if (index < 0)
        return DVDOpen(discPath(path), info);
    info->startAddr = (u32)(uintptr_t)&records[index];
    info->length = records[index].size;
    return true;
}

extern "C" s32 DVDConvertPathToEntrynumHook(const char* path) {
    if (!isSdPath(path))
        return DVDConvertPathToEntrynum(path);
    s32 index = openSd(path, ROUTE_ENTRY);
    if (index < 0)
        return DVDConvertPathToEntrynum(discPath(path));
    return (s32)(u32)(uintptr_t)&records[index];
}

extern "C" BOOL DVDFastOpenHook(s32 entry, DVDFileInfo* info) {
    if (entry >= 0)
        return DVDFastOpen(entry, info);
    s32 index = recordOf((u32)entry);
    MslStat st;
    if (KRVN_Mounted && index >= 0 && routes[index] == ROUTE_ENTRY &&
        FAT_fstat(&records[index], &st) == 0) {
        info->startAddr = (u32)entry;
        info->length = st.st_size;
        return true;
    }
    return DVDFastOpen(entry, info);
}

extern "C" s32 DVDGetCommandBlockStatusHook(const DVDCommandBlock* block) {
    // The block is the first member of its file-info record.
    if (isSdFile((const DVDFileInfo*)block))
        return 0;
    return DVDGetCommandBlockStatus(block);
}

extern "C" s32 DVDReadPrioHook(DVDFileInfo* info, void* buffer, s32 length, s32 offset, s32 prio) {
    if (!isSdFile(info))
        return DVDReadPrio(info, buffer, length, offset, prio);
    return readSd(info, buffer, length, offset);
}

extern "C" BOOL DVDReadAsyncPrioHook(DVDFileInfo* info, void* buffer, s32 length, s32 offset,
                                     DVDCallback callback, s32 prio) {
    if (!isSdFile(info))
        return DVDReadAsyncPrio(info, buffer, length, offset, callback, prio);
    s32 result = readSd(info, buffer, length, offset);
    if (callback)
        callback(result, info);
    return true;
}

extern "C" BOOL DVDCloseHook(DVDFileInfo* info) {
    if (!isSdFile(info))
        return DVDClose(info);
    s32 index = recordOf(info->startAddr);
    if (index < 0)
        return false;
    // After the card was given back the record is dropped without the file system.
    bool closed = KRVN_Mounted && FAT_close(&records[index]) == 0;
    release(index);
    return closed;
}
