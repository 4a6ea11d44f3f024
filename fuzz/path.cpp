// Arbitrary paths against a fixed volume.
#include "fuzz/path.h"

#include "cordvol/dirlist.h"
#include "cordvol/file.h"
#include "cordvol/paths.h"
#include "fuzz/fat_errors.h"
#include "fuzz/memdev.h"

// Mounts the volume afresh for each path and puts the path through stat, open, list, create and
// unlink, in that order. The result of the first stat is the reference for the next steps: what
// opens must stat, and what lists must be a directory, and the other way round. The steps that
// write come last, so they can't disturb the lookups before them. Writes stay in the memory
// device's overlay and vanish with the next load, which gives each run the same volume.
enum : u32 { CACHE_BYTES = 64 * 1024, PATH_BYTES = 1024, MAX_LISTED = 4096 };

alignas(32) static u8 cacheBuffer[CACHE_BYTES];
static FatPartition partition;
static FatFile file;
static char path[PATH_BYTES];
static char readBuffer[700];
static FatDirIter dir;
static char listedName[DIR_NAME_MAX];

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
    // The error is cleared before a checked call, so that a number left by an earlier one can't be
    // taken for its own. The first broken rule is kept.
    fuzz_clearError();
    r.stat = FAT_stat(p, path, &st);
    if (!r.broken)
        r.broken = fuzz_checkFailure(r.stat);

    fuzz_clearError();
    const intptr_t handle = FAT_open(&file, p, path, 0);
    if (!r.broken)
        r.broken = fuzz_checkFailure(handle);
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

    fuzz_clearError();
    if (FAT_diropen(&dir, p, path)) {
        r.listed = 1;
        if (r.stat != 0 || !fuzz_isDirectory(st))
            return r.broken = "a path that lists is not a directory", r;
        // The bound ends the loop even if a listing never reports its end.
        for (u32 i = 0; i < MAX_LISTED && FAT_dirnext(&dir, listedName, nullptr) == 0; i++) {
        }
        FAT_dirclose(&dir);
    } else {
        if (!r.broken)
            r.broken = fuzz_checkFailure(-1);
        if (r.stat == 0 && fuzz_isDirectory(st))
            return r.broken = "a directory that stats does not list", r;
    }

    // Without an exclusive flag this also opens a file that was there before, so "created" covers
    // existing files, and the unlink below removes those as well.
    fuzz_clearError();
    const intptr_t created = FAT_open(&file, p, path, FAT_O_WRONLY | FAT_O_CREAT);
    if (!r.broken)
        r.broken = fuzz_checkFailure(created);
    if (created != -1) {
        r.created = 1;
        if (FAT_close(&file) != 0)
            return r.broken = "closing a created file failed", r;
        // Creation drops the spaces around a name, lookups keep them: such a name is
        // found without its spaces only.
        const char* colon = strchr(path, ':');
        // For "sd:/x/ b" this leaves "/x/ b" and then " b", which counts as spaced; a path without
        // a colon or slash is the name itself.
        const char* name = colon ? colon + 1 : path;
        const char* slash = strrchr(name, '/');
        name = slash ? slash + 1 : name;
        // A path that ends in a slash has an empty last name, whose last character must not be
        // read.
        const size_t len = strlen(name);
        const bool spaced = len > 0 && (name[0] == ' ' || name[len - 1] == ' ');
        const int found = FAT_stat(p, path, &st);
        if (found != 0 && !spaced)
            return r.broken = "a created file is not found by its path", r;
        if (found == 0 && fuzz_isDirectory(st))
            return r.broken = "a created file stats as a directory", r;
        // Gone again once unlinked: the fixed volume holds no two entries of one name.
        fuzz_clearError();
        const int unlinked = FAT_unlink(p, path);
        if (!r.broken)
            r.broken = fuzz_checkFailure(unlinked);
        // A refused unlink is accepted as long as its error passed the check above.
        if (unlinked == 0) {
            r.unlinked = 1;
            if (FAT_stat(p, path, &st) == 0)
                return r.broken = "an unlinked file is still found by its path", r;
        }
    }
    // Creating and unlinking must leave the root directory readable.
    if (FAT_stat(p, "/", &st) != 0)
        return r.broken = "the root no longer stats", r;
    FAT_partition_destructor(p);
    return r;
}
