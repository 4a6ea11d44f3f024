// Changes to the card as a program makes them: two new files (one in the root, one with
// a long name in a directory that may be there) written across several clusters, read
// back, cut and closed; a directory made, a file moved into it, the directory moved into
// another and both removed; the created files and the first file of the root unlinked.
// A read-only card refuses each change with EROFS.
#include "fuzz/card.h"

#include "cordvol/dirlist.h"
#include "cordvol/file.h"
#include "cordvol/paths.h"
#include "cordvol/write.h"
#include "fuzz/fat_errors.h"

enum : u32 {
    WRITE_BYTES = 20000, // several clusters of the small sizes, a partial sector at the end
    CUT_BYTES = 7001,
};

static FatFile file;
static u8 pattern[WRITE_BYTES];
static u8 back[WRITE_BYTES];

static const char* const created[] = {"/KRVNFUZZ.TXT", "/rb3/A new file with a long name.ini"};
static const char* const directory = "/KRVN dir";
static const char* const moved = "/KRVN dir/moved here.txt";
static const char* const movedDirectory = "/rb3/KRVN dir moved";
static const char* const movedFile = "/rb3/KRVN dir moved/moved here.txt";

// Each created file its own bytes, so that one file's clusters handed out again to the
// other show.
static void fillPattern(const char* path) {
    static u32 filledFor = 0; // the path length the pattern holds, 0 for none yet
    const u32 seed = (u32)strlen(path);
    if (seed == filledFor)
        return;
    for (u32 i = 0; i < WRITE_BYTES; i++)
        pattern[i] = (u8)(i * 7 + seed);
    filledFor = seed;
}

static const char* refusedReadOnly(FatPartition* p) {
    fuzz_clearError();
    if (CARD_CALL(FAT_open, &file, p, created[0], FAT_O_WRONLY | FAT_O_CREAT) != -1)
        return "a file was created on a read-only card";
    if (fuzz_errorWord() != FATERR_EROFS)
        return "creating on a read-only card failed without EROFS";
    fuzz_clearError();
    if (CARD_CALL(FAT_unlink, p, "/README.TXT") != -1 || fuzz_errorWord() != FATERR_EROFS)
        return "unlinking on a read-only card did not fail with EROFS";
    fuzz_clearError();
    if (CARD_CALL(FAT_rename, p, "/README.TXT", "/X") != -1 || fuzz_errorWord() != FATERR_EROFS)
        return "renaming on a read-only card did not fail with EROFS";
    return nullptr;
}

// Written bytes read back before anything else touches the card: a cluster the table
// marks free may belong to a directory on a damaged card, but nothing but this file's
// data is written between the write and the read. A device write that failed on the way
// (the cache writes back pages when it needs room) may lose bytes the write had counted.
static const char* writeAndReadBack(FatPartition* p, const char* path, CardReport* r) {
    fuzz_clearError();
    const intptr_t handle =
        CARD_CALL(FAT_open, &file, p, path, FAT_O_RDWR | FAT_O_CREAT | FAT_O_TRUNC);
    if (handle == -1)
        return fuzz_checkFailure(handle);
    if (file.size != 0 || file.position != 0)
        return "a truncating open left a size or a position";
    fillPattern(path);
    const u32 failedWrites = memdev_stats().failedWrites;
    fuzz_clearError();
    const int n = CARD_CALL(FAT_write, &file, (const char*)pattern, WRITE_BYTES);
    if (const char* broken = fuzz_checkFailure(n))
        return broken;
    if (n < -1 || n > (int)WRITE_BYTES)
        return "FAT_write returned more than asked for";
    const u32 written = n < 0 ? 0 : (u32)n;
    if (file.size != written || file.position != written)
        return "after FAT_write the size or the position is not the bytes written";
    if (CARD_CALL(FAT_seek, &file, 0, 0) != 0)
        return "FAT_seek to the start of a written file failed";
    u32 got = 0;
    for (;;) {
        const int m = CARD_CALL(FAT_read, &file, (char*)back + got, WRITE_BYTES - got);
        if (m <= 0)
            break;
        got += (u32)m;
    }
    if (got > written)
        return "FAT_read read past the bytes written";
    if (memdev_stats().failedWrites == failedWrites) {
        if (got != written)
            return "bytes FAT_write counted do not read back";
        if (memcmp(back, pattern, written) != 0)
            return "FAT_write's bytes read back changed";
        if (written == WRITE_BYTES)
            r->writesReadBack++;
    }
    fuzz_clearError();
    const int cut = CARD_CALL(FAT_ftruncate, &file, CUT_BYTES);
    if (const char* broken = fuzz_checkFailure(cut))
        return broken;
    if (cut == 0 && file.size != CUT_BYTES)
        return "FAT_ftruncate returned 0 and left another size";
    fuzz_clearError();
    if (const char* broken = fuzz_checkFailure(CARD_CALL(FAT_fsync, &file)))
        return broken;
    fuzz_clearError();
    const int closed = CARD_CALL(FAT_close, &file);
    if (const char* broken = fuzz_checkFailure(closed))
        return broken;
    // Not a rule here: on a damaged table a directory's own cluster may read as free and
    // go to the file's data, and the entry with it. The healthy-volume tests require it.
    MslStat st;
    if (closed == 0 && CARD_CALL(FAT_stat, p, path, &st) == 0)
        r->filesCreated++;
    return nullptr;
}

// Whether the created file still holds its bytes once both files are written and closed.
static bool intact(FatPartition* p, const char* path) {
    if (CARD_CALL(FAT_open, &file, p, path, FAT_O_RDONLY) == -1)
        return false;
    fillPattern(path);
    u32 got = 0;
    for (int m; got < WRITE_BYTES &&
                (m = CARD_CALL(FAT_read, &file, (char*)back + got, WRITE_BYTES - got)) > 0;)
        got += (u32)m;
    CARD_CALL(FAT_close, &file);
    return got == CUT_BYTES && memcmp(back, pattern, CUT_BYTES) == 0;
}

// The first file the root lists, or an empty text.
static void firstRootFile(FatPartition* p, char* name) {
    static FatDirIter dir;
    static char listed[DIR_NAME_MAX];
    name[0] = 0;
    if (!CARD_CALL(FAT_diropen, &dir, p, "/"))
        return;
    MslStat st;
    while (CARD_CALL(FAT_dirnext, &dir, listed, &st) == 0) {
        if (!fuzz_isDirectory(st) && listed[0] && strlen(listed) < DIR_NAME_MAX - 1) {
            name[0] = '/';
            strcpy(name + 1, listed);
            break;
        }
    }
    CARD_CALL(FAT_dirclose, &dir);
}

// Unlinks `path`; a card may hold a second entry of the same name, so a path that is
// still found afterwards only counts.
static const char* unlinkPath(FatPartition* p, const char* path, CardReport* r) {
    fuzz_clearError();
    const int result = CARD_CALL(FAT_unlink, p, path);
    if (const char* broken = fuzz_checkFailure(result))
        return broken;
    if (result == 0) {
        MslStat st;
        if (CARD_CALL(FAT_stat, p, path, &st) == 0)
            r->stillFoundAfterUnlink++;
        else
            r->unlinked++;
    }
    return nullptr;
}

const char* card_change(FatPartition* p, CardReport* r) {
    if (p->readOnly)
        return refusedReadOnly(p);
    for (const char* path : created)
        if (const char* broken = writeAndReadBack(p, path, r))
            return broken;
    for (const char* path : created)
        r->filesIntact += intact(p, path) ? 1 : 0;

    fuzz_clearError();
    const int made = CARD_CALL(FAT_mkdir, p, directory);
    if (const char* broken = fuzz_checkFailure(made))
        return broken;
    MslStat st;
    if (made == 0 && (CARD_CALL(FAT_stat, p, directory, &st) != 0 || !fuzz_isDirectory(st)))
        return "a made directory does not stat as a directory";
    fuzz_clearError();
    const int renamed = CARD_CALL(FAT_rename, p, created[0], moved);
    if (const char* broken = fuzz_checkFailure(renamed))
        return broken;
    if (renamed == 0 && CARD_CALL(FAT_stat, p, moved, &st) != 0)
        return "a moved file is not found at its new path";
    // The directory moves with the file in it, into a directory that may be there.
    const char* directoryNow = directory;
    const char* fileNow = moved;
    if (made == 0) {
        fuzz_clearError();
        const int away = CARD_CALL(FAT_rename, p, directory, movedDirectory);
        if (const char* broken = fuzz_checkFailure(away))
            return broken;
        if (away == 0) {
            directoryNow = movedDirectory;
            fileNow = movedFile;
            if (CARD_CALL(FAT_stat, p, movedDirectory, &st) != 0 || !fuzz_isDirectory(st))
                return "a moved directory is not found at its new path";
            if (renamed == 0 && CARD_CALL(FAT_stat, p, movedFile, &st) != 0)
                return "a file in a moved directory is not found below its new path";
        }
    }
    if (renamed == 0)
        if (const char* broken = unlinkPath(p, fileNow, r))
            return broken;
    // Empty again: the directory goes, unless the card shadows its contents.
    if (const char* broken = unlinkPath(p, directoryNow, r))
        return broken;
    for (const char* path : created)
        if (const char* broken = unlinkPath(p, path, r))
            return broken;
    static char first[DIR_NAME_MAX];
    firstRootFile(p, first);
    if (first[0])
        return unlinkPath(p, first, r);
    return nullptr;
}
