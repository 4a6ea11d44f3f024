// The card's directories through the listing operations a program uses: every directory
// opened by its path, listed to its end, listed again after a reset, and closed.
#include "fuzz/card.h"

#include "cordvol/dirlist.h"
#include "fuzz/fat_errors.h"

enum : u32 {
    MAX_DEPTH = 6,
    MAX_LISTED = 128, // entries reported over the whole walk
    MAX_OPENED = 6,   // directories opened by their paths: each is a lookup from the root
    PATH_BYTES = 4096,
};

struct Listing {
    FatPartition* p;
    CardReport* r;
    u32 listed;
    u32 opened; // FAT_diropen calls, those that fail included
    char name[DIR_NAME_MAX];
};

static bool isDot(const char* name) {
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

static const char* listDirectory(Listing* l, char* path, u32 pathLength, u32 depth) {
    FatDirIter dir;
    l->opened++;
    fuzz_clearError();
    if (!CARD_CALL(FAT_diropen, &dir, l->p, path[0] ? path : "/")) {
        // A name read from the card may not lead back to its directory (a '/' inside a
        // long name, a duplicate before it): a clear refusal is all that is asked.
        if (!fuzz_knownError(fuzz_errorWord()))
            return "FAT_diropen failed without one of the module's error numbers";
        return nullptr;
    }
    l->r->directoriesListed++;
    u32 count = 0;
    MslStat st;
    char first[DIR_NAME_MAX]; // each level its own: the walk goes down between the two
    for (;;) {
        fuzz_clearError();
        if (CARD_CALL(FAT_dirnext, &dir, l->name, &st) != 0) {
            // EIO: a directory whose chain does not end.
            if (fuzz_errorWord() != FATERR_ENOENT && fuzz_errorWord() != FATERR_EIO)
                return "FAT_dirnext ended a listing without ENOENT or EIO";
            break;
        }
        if (memchr(l->name, 0, sizeof l->name) == nullptr)
            return "FAT_dirnext reported a name without its NUL";
        if (count++ == 0)
            memcpy(first, l->name, sizeof first);
        if (++l->listed > MAX_LISTED)
            break;
        const u32 nameLength = (u32)strlen(l->name);
        if (!fuzz_isDirectory(st) || isDot(l->name) || nameLength == 0 || depth >= MAX_DEPTH ||
            l->opened >= MAX_OPENED || pathLength + 1 + nameLength + 1 > PATH_BYTES)
            continue;
        path[pathLength] = '/';
        memcpy(path + pathLength + 1, l->name, nameLength + 1);
        const char* broken = listDirectory(l, path, pathLength + 1 + nameLength, depth + 1);
        path[pathLength] = 0;
        if (broken)
            return broken;
    }
    // The first entry again after a reset, on a medium that reads the same every time.
    if (count > 0 && l->listed <= MAX_LISTED) {
        if (CARD_CALL(FAT_dirreset, &dir) != 0)
            return "FAT_dirreset of an open listing failed";
        if (CARD_CALL(FAT_dirnext, &dir, l->name, nullptr) != 0)
            return "after FAT_dirreset the listing has no entry";
        if (strcmp(l->name, first) != 0)
            return "after FAT_dirreset the listing starts at another entry";
    }
    if (CARD_CALL(FAT_dirclose, &dir) != 0)
        return "FAT_dirclose failed";
    fuzz_clearError();
    if (CARD_CALL(FAT_dirnext, &dir, l->name, nullptr) != -1 || fuzz_errorWord() != FATERR_EBADF)
        return "a closed listing still reports entries";
    return nullptr;
}

const char* card_listDirectories(FatPartition* p, CardReport* r) {
    static Listing l;
    static char path[PATH_BYTES];
    l.p = p;
    l.r = r;
    l.listed = 0;
    l.opened = 0;
    path[0] = 0;
    const char* broken = listDirectory(&l, path, 0, 0);
    r->entriesListed = l.listed;
    if (!broken && r->directoriesListed == 0)
        return "the root does not open for listing";
    return broken;
}
