// Arbitrary paths against a fixed volume.
#include "fuzz/path.h"

#include "cordvol/file.h"
#include "fuzz/memdev.h"

enum : u32 { CACHE_BYTES = 64 * 1024, PATH_BYTES = 1024 };
enum : int { O_WRONLY_ = 1, O_CREAT_ = 0x0200 };

alignas(32) static u8 cacheBuffer[CACHE_BYTES];
static FatPartition partition;
static FatFile file;
static char path[PATH_BYTES];
static char readBuffer[700];

static s32 errorWord() {
    return *OSThreadErrorWord(OSGetCurrentThread());
}

static bool knownError(s32 e) {
    const s32 known[] = {1, 2, 5, 9, 13, 16, 17, 19, 20, 21, 22, 28, 30, 139};
    for (s32 k : known)
        if (e == k)
            return true;
    return false;
}

// -1 with a known error number, after clearing the error word; 0 or a handle otherwise.
static const char* checkFailure(intptr_t result) {
    if (result == -1 && !knownError(errorWord()))
        return "a failure without one of the module's error numbers";
    return nullptr;
}

PathReport path_run(const u8* image, size_t imageSize, const u8* data, size_t size) {
    PathReport r = {};
    const size_t n = size < PATH_BYTES - 1 ? size : PATH_BYTES - 1;
    memcpy(path, data, n);
    path[n] = 0;
    BlockDevice* device = memdev_load(image, imageSize, true, 4u << 20);
    FatPartition* p = FAT_partition_constructor(device, &partition, cacheBuffer, CACHE_BYTES, 0);
    if (!p)
        return r.broken = "the fixed volume does not mount", r;

    MslStat st;
    *OSThreadErrorWord(OSGetCurrentThread()) = 0;
    r.stat = FAT_stat(p, path, &st);
    if (!r.broken)
        r.broken = checkFailure(r.stat);

    *OSThreadErrorWord(OSGetCurrentThread()) = 0;
    const intptr_t handle = FAT_open(&file, p, path, 0);
    if (!r.broken)
        r.broken = checkFailure(handle);
    if (handle != -1) {
        r.opened = 1;
        if (handle != (intptr_t)&file)
            return r.broken = "the handle is not the record's address", r;
        if (r.stat != 0)
            return r.broken = "a path that opens does not stat", r;
        FAT_read(&file, readBuffer, sizeof readBuffer);
        if (FAT_close(&file) != 0)
            return r.broken = "closing a file opened for reading failed", r;
    }

    *OSThreadErrorWord(OSGetCurrentThread()) = 0;
    const intptr_t created = FAT_open(&file, p, path, O_WRONLY_ | O_CREAT_);
    if (!r.broken)
        r.broken = checkFailure(created);
    if (created != -1) {
        r.created = 1;
        if (FAT_close(&file) != 0)
            return r.broken = "closing a created file failed", r;
        // Known: creation drops surrounding spaces and a name ending in '.' is stored
        // without it, lookups do neither (reported).
        const size_t len = strlen(path);
        const char* slash = strrchr(path, '/');
        const char* last = slash ? slash + 1 : path;
        const bool trailingDot = len > 0 && (path[len - 1] == '.' || path[len - 1] == ' ');
        bool leadingSpace = last[0] == ' ' || strchr(path, ':');
        // Known: a non-ASCII name whose console code-page form is its own upper case gets
        // a short name only, read back in the code page rather than UTF-8 (reported).
        for (const char* c = last; *c; c++)
            leadingSpace = leadingSpace || (u8)*c >= 0x80;
        const int found = FAT_stat(p, path, &st);
        if (found != 0 && !trailingDot && !leadingSpace)
            return r.broken = "a created file is not found by its path", r;
        if (found == 0 && (st.st_mode & 0x4000))
            return r.broken = "a created file stats as a directory", r;
    }
    if (FAT_stat(p, "/", &st) != 0)
        return r.broken = "the root no longer stats", r;
    FAT_partition_destructor(p);
    return r;
}
