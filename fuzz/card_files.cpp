// The card's directories and files: every directory walked entry by entry, every file
// stat-ed, opened, read, sought and closed by its path, and lookups of a few paths that
// are not there.
#include "fuzz/card.h"

#include "cordvol/directory.h"
#include "cordvol/fat.h"
#include "cordvol/file.h"
#include "cordvol/paths.h"

enum : u32 {
    MAX_DEPTH = 6,
    MAX_ENTRIES = 128, // entries reported over the whole walk
    MAX_FILES = 6,     // files opened and read: each is a lookup from the root
    READ_CHUNK = 3000, // not a multiple of any sector size
    MAX_FILE_BYTES = 128u << 10,
    PATH_BYTES = 4096,
};

static DirEntry entry;
static FatFile file;
static char readBuffer[READ_CHUNK];

struct Walk {
    FatPartition* p;
    CardReport* r;
    u32 entries;
    u32 files;
    const char* broken;
};

static const char* readFile(Walk* w, const char* path, u32 size) {
    // Another entry of the same name may shadow it, or none match (a '/' in a long name).
    if (CARD_CALL(FAT_open, &file, w->p, path, 0) == -1)
        return nullptr;
    MslStat st;
    u32 total = 0;
    for (;;) {
        const int n = CARD_CALL(FAT_read, &file, readBuffer, sizeof readBuffer);
        if (n < 0 || n > (int)sizeof readBuffer)
            return "FAT_read returned more than asked for";
        if (n == 0 || total > MAX_FILE_BYTES)
            break;
        total += (u32)n;
        if (total > file.size)
            return "FAT_read read past the file's size";
    }
    // A chain shorter than the file's size cannot reach the middle: -1 then.
    const int middle = CARD_CALL(FAT_seek, &file, (int)(file.size / 2), 0);
    if (middle != (int)(file.size / 2) && middle != -1)
        return "FAT_seek to the middle of the file went elsewhere";
    CARD_CALL(FAT_read, &file, readBuffer, sizeof readBuffer);
    CARD_CALL(FAT_seek, &file, 0, 2);
    if (CARD_CALL(FAT_fstat, &file, &st) == 0 && st.st_size != file.size)
        return "FAT_fstat reports another size than the open file";
    if (CARD_CALL(FAT_close, &file) != 0)
        return "closing a file opened for reading failed";
    w->r->filesRead++;
    return nullptr;
}

static void walk(Walk* w, u32 cluster, char* path, u32 pathLength, u32 depth) {
    if (CARD_CALL(_FAT_directory_getFirstEntry, w->p, &entry, cluster) != 0)
        return;
    do {
        if (++w->entries > MAX_ENTRIES)
            return;
        if (memchr(entry.filename, 0, sizeof entry.filename) == nullptr) {
            w->broken = "a name without its NUL";
            return;
        }
        const u32 nameLength = (u32)strlen(entry.filename);
        const bool dot = strcmp(entry.filename, ".") == 0 || strcmp(entry.filename, "..") == 0;
        if (dot || nameLength == 0 || pathLength + 1 + nameLength + 1 > PATH_BYTES)
            continue;
        path[pathLength] = '/';
        memcpy(path + pathLength + 1, entry.filename, nameLength + 1);
        const u32 length = pathLength + 1 + nameLength;
        const DirEntry here = entry;
        if (here.entryData[DIRENT_ATTR] & ATTR_DIRECTORY) {
            if (depth < MAX_DEPTH)
                walk(w, CARD_CALL(_FAT_directory_entryGetCluster, w->p, here.entryData), path,
                     length, depth + 1);
        } else if (w->files < MAX_FILES) {
            w->files++;
            w->broken = readFile(w, path, 0);
        }
        if (w->broken)
            return;
        path[pathLength] = 0;
        // The walk goes on from this entry's slots.
        entry = here;
    } while (CARD_CALL(_FAT_directory_getNextEntry, w->p, &entry) == 0);
}

const char* card_walkFiles(FatPartition* p, CardReport* r) {
    static char path[PATH_BYTES];
    Walk w = {p, r, 0, 0, nullptr};
    path[0] = 0;
    walk(&w, p->rootDirCluster, path, 0, 0);
    r->entries = w.entries;
    if (w.broken)
        return w.broken;
    MslStat st;
    // Each miss reads its whole directory: two misses, one of them below a directory.
    const char* missing[] = {"sd:/rb3/missing/x.mid", "a//b/", "../.."};
    for (const char* path : missing)
        CARD_CALL(FAT_stat, p, path, &st);
    if (CARD_CALL(FAT_stat, p, "/", &st) != 0)
        return "the root does not stat";
    return nullptr;
}
