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
        // Creation drops the spaces around a name, lookups keep them: such a name is
        // found without its spaces only.
        const char* colon = strchr(path, ':');
        const char* name = colon ? colon + 1 : path;
        const char* slash = strrchr(name, '/');
        name = slash ? slash + 1 : name;
        const size_t len = strlen(name);
        const bool spaced = len > 0 && (name[0] == ' ' || name[len - 1] == ' ');
        const int found = FAT_stat(p, path, &st);
        if (found != 0 && !spaced)
            return r.broken = "a created file is not found by its path", r;
        if (found == 0 && (st.st_mode & 0x4000))
            return r.broken = "a created file stats as a directory", r;
    }
    if (FAT_stat(p, "/", &st) != 0)
        return r.broken = "the root no longer stats", r;
    FAT_partition_destructor(p);
    return r;
}
