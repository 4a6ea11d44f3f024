// fatimg's commands that change a volume (put, mkdir, rm, mv, attr) and df.
#include "tools/fatimg/fatimg.h"

#include "cordvol/cache.h"
#include "cordvol/directory.h"
#include "cordvol/errors.h"
#include "cordvol/fat.h"
#include "cordvol/file.h"
#include "cordvol/paths.h"
#include "cordvol/write.h"
#include "harness/imagedev.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

int unmountChanged(int rc) {
    FAT_partition_destructor(&partition);
    // Pages the unmount could not write are still dirty: a second flush tells.
    if (!_FAT_cache_flush(partition.cache) && rc == 0)
        rc = fail(imagePath, reasonOf(FATERR_EIO));
    imagedev_close(0);
    return rc;
}

// Copies `fd` into the open file; 0, or the exit status after reporting why not.
static int copyInto(int fd, const char* src, FatFile* file, const char* path) {
    for (;;) {
        const ssize_t n = read(fd, readBuffer, FATIMG_CHUNK);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(src, strerror(errno));
        }
        if (n == 0)
            return 0;
        clearErrorWord();
        const int written = FAT_write(file, readBuffer, (size_t)n);
        if (written != (int)n)
            return failErrno(path);
    }
}

int commandPut(int argc, char** argv) {
    if (argc != 2)
        return usage();
    const char* src = argv[0];
    const char* path = argv[1];
    const bool fromStdin = strcmp(src, "-") == 0;
    const int fd = fromStdin ? STDIN_FILENO : open(src, O_RDONLY);
    if (fd < 0)
        return fail(src, strerror(errno));
    if (int rc = mount(true)) {
        if (!fromStdin)
            close(fd);
        return rc;
    }
    static FatFile file;
    int rc = 0;
    if (FAT_open(&file, &partition, path, FAT_O_WRONLY | FAT_O_CREAT | FAT_O_TRUNC) == -1) {
        rc = failErrno(path);
    } else {
        rc = copyInto(fd, src, &file, path);
        if (FAT_close(&file) != 0 && rc == 0)
            rc = failErrno(path);
    }
    if (!fromStdin)
        close(fd);
    return unmountChanged(rc);
}

// Mounts writable, runs one path operation and unmounts.
static int pathOperation(int (*operation)(FatPartition*, const char*), const char* path) {
    if (int rc = mount(true))
        return rc;
    int rc = 0;
    if (operation(&partition, path) != 0)
        rc = failErrno(path);
    return unmountChanged(rc);
}

int commandMkdir(int argc, char** argv) {
    if (argc != 1)
        return usage();
    return pathOperation(FAT_mkdir, argv[0]);
}

int commandRm(int argc, char** argv) {
    if (argc != 1)
        return usage();
    return pathOperation(FAT_unlink, argv[0]);
}

int commandMv(int argc, char** argv) {
    if (argc != 2)
        return usage();
    if (int rc = mount(true))
        return rc;
    int rc = 0;
    if (FAT_rename(&partition, argv[0], argv[1]) != 0)
        rc = failErrno(argv[0]);
    return unmountChanged(rc);
}

// "+r", "-h" and the like: the bit, and whether it is set or cleared; false otherwise.
static bool parseAttrChange(const char* text, u8* bit, bool* set) {
    if ((text[0] != '+' && text[0] != '-') || text[1] == 0 || text[2] != 0)
        return false;
    *set = text[0] == '+';
    switch (text[1]) {
    case 'r':
        *bit = ATTR_READONLY;
        return true;
    case 'h':
        *bit = ATTR_HIDDEN;
        return true;
    case 's':
        *bit = ATTR_SYSTEM;
        return true;
    case 'a':
        *bit = ATTR_ARCHIVE;
        return true;
    default:
        return false;
    }
}

int commandAttr(int argc, char** argv) {
    if (argc < 1)
        return usage();
    const char* path = argv[0];
    u8 setBits = 0;
    u8 clearBits = 0;
    for (int i = 1; i < argc; i++) {
        u8 bit;
        bool set;
        if (!parseAttrChange(argv[i], &bit, &set))
            return usage();
        if (set)
            setBits |= bit;
        else
            clearBits |= bit;
    }
    const bool changes = argc > 1;
    if (int rc = mount(changes))
        return rc;
    int rc = 0;
    int attr = FAT_getAttr(&partition, path);
    if (attr < 0) {
        // FAT_getAttr stores no reason; the look-up through stat gives one.
        MslStat st;
        clearErrorWord();
        if (FAT_stat(&partition, path, &st) != 0)
            rc = failErrno(path);
        else
            rc = fail(path, reasonOf(FATERR_EINVAL));
    } else if (changes) {
        const u8 wanted = (u8)((attr | setBits) & ~clearBits);
        attr = FAT_setAttr(&partition, path, wanted);
        if (attr < 0)
            rc = fail(path, reasonOf(FATERR_EINVAL));
    }
    if (rc == 0)
        printf("0x%02x\n", attr);
    if (changes)
        return unmountChanged(rc);
    FAT_partition_destructor(&partition);
    imagedev_close(0);
    return rc;
}

int commandDf(int argc, char** argv) {
    (void)argv;
    if (argc != 0)
        return usage();
    if (int rc = mount(false))
        return rc;
    MslStatvfs vfs = {};
    int rc = 0;
    if (FAT_statvfs(&partition, "/", &vfs) != 0) {
        rc = failErrno(imagePath);
    } else {
        // The FS information sector's count may be stale: the table itself decides.
        OSLockMutex(&partition.lock);
        const u32 freeClusters = _FAT_fat_freeClusterCount(&partition);
        OSUnlockMutex(&partition.lock);
        printf("cluster size: %u\n", vfs.f_bsize);
        printf("clusters: %u\n", vfs.f_blocks);
        printf("free clusters: %u\n", freeClusters);
        printf("free bytes: %llu\n", (unsigned long long)freeClusters * vfs.f_bsize);
    }
    FAT_partition_destructor(&partition);
    imagedev_close(0);
    return rc;
}
