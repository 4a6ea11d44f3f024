// fatimg's commands that change a volume (put, mkdir, rm, mv, attr) and df.
#include "tools/fatimg/fatimg.h"

#include "cordvol/cache.h"
#include "cordvol/directory.h"
#include "cordvol/errors.h"
#include "cordvol/fat.h"
#include "cordvol/file.h"
#include "cordvol/paths.h"
#include "cordvol/write.h"
#include "imagedev/imagedev.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

int unmountChanged(int rc) {
    FAT_partition_destructor(&partition);
    // Pages the unmount could not write are still dirty: a second flush tells.
    if (_FAT_cache_flush(partition.cache) != 0 && rc == 0)
        rc = fail(imagePath, reasonOf(FATERR_EIO));
    imagedev_close(0);
    return rc;
}

// The part of `path` after its device prefix (a ':' before the first '/').
static const char* withoutDevice(const char* path) {
    const char* colon = strchr(path, ':');
    const char* slash = strchr(path, '/');
    return colon && (!slash || colon < slash) ? colon + 1 : path;
}

bool findEntry(const char* path, DirEntry* entry) {
    OSLockMutex(&partition.lock);
    const bool found = _FAT_paths_findEntry(&partition, path, entry) == 0;
    OSUnlockMutex(&partition.lock);
    return found;
}

// Why `name` cannot name an entry, or null.
static const char* nameProblem(const char* name, char* why, size_t size) {
    u32 at = 0;
    const u32 problem = _FAT_name_check(name, &at);
    const u8 c = (u8)name[at];
    switch (problem) {
    case NAME_OK:
        return nullptr;
    case NAME_EMPTY:
        snprintf(why, size,
                 "invalid name: nothing is left once spaces and trailing dots are "
                 "dropped");
        break;
    case NAME_TOO_LONG:
        snprintf(why, size, "name too long: more than %u bytes", DIR_NAME_MAX - 1);
        break;
    case NAME_TOO_MANY:
        snprintf(why, size, "name too long: more than %u UTF-16 units", LFN_NAME_UNITS);
        break;
    case NAME_REFUSED:
        snprintf(why, size, "invalid character '%c' in name", c);
        break;
    case NAME_CONTROL:
        snprintf(why, size, "invalid character 0x%02X in name", c);
        break;
    case NAME_NOT_UTF8:
        snprintf(why, size, "invalid name: byte 0x%02X at %u is not UTF-8", c, at);
        break;
    default: {
        u32 code = 0;
        OSUTF8to32((const u8*)name + at, &code);
        snprintf(why, size, "invalid character U+%04X in name", code);
        break;
    }
    }
    return why;
}

int failCreate(const char* path, s32 error) {
    const char* rest = withoutDevice(path);
    const char* last = strrchr(rest, '/');
    if (error == FATERR_ENOTDIR && last) {
        // The first directory on the way that is missing or is no directory.
        std::string prefix(path, (size_t)(rest - path));
        const char* p = rest;
        while (p < last) {
            const char* slash = strchr(p + 1, '/');
            if (!slash || slash > last)
                slash = last;
            const std::string part = prefix + std::string(rest, (size_t)(slash - rest));
            p = slash;
            if (part.empty() || part.back() == '/')
                continue;
            DirEntry entry;
            if (!findEntry(part.c_str(), &entry))
                return fail(part.c_str(), reasonOf(FATERR_ENOENT));
            if (!(entry.entryData[DIRENT_ATTR] & ATTR_DIRECTORY))
                return fail(part.c_str(), reasonOf(FATERR_ENOTDIR));
        }
    }
    if (error == FATERR_ENOSPC) {
        char why[96];
        if (nameProblem(last ? last + 1 : rest, why, sizeof why))
            return fail(path, why);
    }
    return error == FATERR_EINVAL ? failErrno(path) : fail(path, reasonOnVolume(error));
}

const char* reasonOnVolume(s32 error) {
    // cordvol answers EROFS both for a read-only volume and for a file with the read-only
    // attribute; on a writable volume it is the file's, which is no file system's state.
    return error == FATERR_EROFS && !partition.readOnly ? reasonOf(FATERR_EACCES) : reasonOf(error);
}

// Copies `fd` into the open file; 0, or the exit status after reporting why not. `full`
// tells that the volume ran out of space.
static int copyInto(int fd, const char* src, FatFile* file, const char* path, bool* full,
                    Transfer* t) {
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
        if (written != (int)n) {
            // No room and no room in FAT's size field both leave half a copy, removed.
            *full = errorWord() == FATERR_ENOSPC || errorWord() == FATERR_EFBIG;
            return *full ? 1 : failErrno(path);
        }
        transferAdvance(t, (u64)n);
    }
}

static const char kTooLarge[] = "file too large for FAT (at most 4 GiB - 1 bytes)";

int removePartialCopy(const char* path, const char* opened, bool tooLarge) {
    // Half a file is no copy: it goes, and the space with it.
    const bool removed = FAT_unlink(&partition, opened) == 0;
    char why[128];
    if (tooLarge)
        snprintf(why, sizeof why, "%s%s", kTooLarge,
                 removed ? "" : "; the partial copy could not be removed");
    else
        snprintf(why, sizeof why, "No space left on device; the partial copy %s",
                 removed ? "was removed" : "could not be removed");
    return fail(path, why);
}

int putFile(const char* src, const std::string& target, Transfer* t, const char* name) {
    const char* path = target.c_str();
    const char* opened = name ? name : path;
    const bool fromStdin = strcmp(src, "-") == 0;
    const int fd = fromStdin ? STDIN_FILENO : open(src, O_RDONLY);
    if (fd < 0)
        return fail(src, strerror(errno));
    // A host file whose size is known and too large is refused before anything is copied
    // (and before a file of that name on the volume is cut to nothing); from a pipe, the
    // copy finds out at the limit.
    struct stat st;
    if (!fromStdin && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        (u64)st.st_size > FAT_FILE_SIZE_MAX) {
        close(fd);
        return fail(path, kTooLarge);
    }
    static FatFile file;
    int rc = 0;
    if (FAT_open(&file, &partition, opened, FAT_O_WRONLY | FAT_O_CREAT | FAT_O_TRUNC) == -1) {
        rc = failCreate(path, errorWord());
    } else {
        bool full = false;
        rc = copyInto(fd, src, &file, path, &full, t);
        if (FAT_close(&file) != 0 && rc == 0)
            rc = failErrno(path);
        if (full)
            rc = removePartialCopy(path, opened, errorWord() == FATERR_EFBIG);
    }
    if (!fromStdin)
        close(fd);
    if (rc == 0)
        transferFileDone(t, src, path);
    return rc;
}

// The size of host file `src` for the progress line; 0 when unknown (standard input).
static u64 hostFileSize(const char* src) {
    struct stat st;
    return strcmp(src, "-") != 0 && stat(src, &st) == 0 && S_ISREG(st.st_mode) ? (u64)st.st_size
                                                                               : 0;
}

int commandPut(int argc, char** argv) {
    static const char* const names[] = {"SRC", "PATH"};
    CommandArgs args;
    if (int rc = parseCommandArgs("put", argc, argv, "rv", names, 2, 2, &args))
        return rc;
    const char* src = args.operands[0];
    std::string path = imagePathArg(args.operands[1]);
    struct stat st;
    if (!args.has('r') && strcmp(src, "-") != 0 && stat(src, &st) == 0 && S_ISDIR(st.st_mode))
        return fail(src, "Is a directory (put -r copies a folder tree)");
    if (int rc = mount(true))
        return rc;
    Transfer t;
    t.verbose = args.has('v');
    int rc = 0;
    if (args.has('r')) {
        rc = putTree(src, path, &t);
    } else {
        // Into an existing directory under the source's own name, as cp does.
        DirEntry entry;
        if (findEntry(path.c_str(), &entry) && isDirectoryEntry(&entry)) {
            const std::string name = hostBaseName(src);
            if (strcmp(src, "-") == 0 || name.empty() || name == "." || name == "..")
                rc = fail(path.c_str(), reasonOf(FATERR_EISDIR));
            else
                path = joinPath(path, name);
        }
        if (rc == 0) {
            transferBegin(&t, hostFileSize(src), 1, args.has('v'));
            rc = transferEnd(&t, "put", putFile(src, path, &t));
        }
    }
    return unmountChanged(rc);
}

int commandMkdir(int argc, char** argv) {
    static const char* const names[] = {"PATH"};
    CommandArgs args;
    if (int rc = parseCommandArgs("mkdir", argc, argv, "p", names, 1, 1, &args))
        return rc;
    // "d/" names the directory d, as for mkdir on PC systems.
    std::string path = imagePathArg(args.operands[0]);
    while (path.size() > 1 && path.back() == '/' && path[path.size() - 2] != ':')
        path.pop_back();
    if (int rc = mount(true))
        return rc;
    int rc = 0;
    if (args.has('p'))
        rc = makeDirectories(path);
    else if (FAT_mkdir(&partition, path.c_str()) != 0)
        rc = failCreate(path.c_str(), errorWord());
    return unmountChanged(rc);
}

int commandRm(int argc, char** argv) {
    static const char* const names[] = {"PATH"};
    CommandArgs args;
    if (int rc = parseCommandArgs("rm", argc, argv, "rv", names, 1, 1, &args))
        return rc;
    const std::string target = imagePathArg(args.operands[0]);
    const char* path = target.c_str();
    if (int rc = mount(true))
        return rc;
    if (args.has('r'))
        return unmountChanged(removeTree(target, args.has('v')));
    int rc = 0;
    if (FAT_unlink(&partition, path) != 0) {
        // cordvol refuses a directory that holds entries with EPERM.
        DirEntry entry;
        if (errorWord() == FATERR_EPERM && findEntry(path, &entry) &&
            (entry.entryData[DIRENT_ATTR] & ATTR_DIRECTORY))
            rc = fail(path, "Directory not empty");
        else
            rc = failErrno(path);
    }
    return unmountChanged(rc);
}

int commandMv(int argc, char** argv) {
    static const char* const names[] = {"OLD", "NEW"};
    CommandArgs args;
    if (int rc = parseCommandArgs("mv", argc, argv, "", names, 2, 2, &args))
        return rc;
    const std::string source = imagePathArg(args.operands[0]);
    std::string target = imagePathArg(args.operands[1]);
    const char* from = source.c_str();
    if (int rc = mount(true))
        return rc;
    // Into an existing directory under the source's own name, as mv does; a target that
    // is the source itself is a rename (a change of letter case).
    DirEntry old, existing;
    const bool found = findEntry(from, &old);
    const bool itself = found && findEntry(target.c_str(), &existing) && sameEntry(&old, &existing);
    if (found && !itself && findEntry(target.c_str(), &existing) && isDirectoryEntry(&existing)) {
        target = joinPath(target, imageBaseName(source));
        if (findEntry(target.c_str(), &existing) && sameEntry(&old, &existing))
            return unmountChanged(fail(target.c_str(), "is the source itself"));
    }
    if (found && !itself && isDirectoryEntry(&old) &&
        withinDirectory(target, _FAT_directory_entryGetCluster(&partition, old.entryData)))
        return unmountChanged(fail(target.c_str(), "cannot move a directory into its own subtree"));
    const char* to = target.c_str();
    int rc = 0;
    if (FAT_rename(&partition, from, to) != 0) {
        // The error names the path at fault: the destination when it exists, when its
        // directory is missing, when its name cannot be stored or its directory is full.
        const s32 error = errorWord();
        DirEntry entry;
        if (error == FATERR_ENOTDIR || error == FATERR_ENOSPC)
            rc = failCreate(to, error);
        else if (error == FATERR_EEXIST ||
                 (error == FATERR_EINVAL && findEntry(from, &entry) && !_FAT_file_skipDevice(to)))
            rc = failErrno(to);
        else
            rc = failErrno(from);
    }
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
        return usageError("attr", "missing PATH", nullptr);
    const std::string target = imagePathArg(argv[0]);
    const char* path = target.c_str();
    u8 setBits = 0;
    u8 clearBits = 0;
    for (int i = 1; i < argc; i++) {
        u8 bit;
        bool set;
        if (!parseAttrChange(argv[i], &bit, &set))
            return usageError("attr", "unknown attribute change", argv[i]);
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
    unmount();
    return rc;
}

int printSpace() {
    MslStatvfs vfs = {};
    if (FAT_statvfs(&partition, "/", &vfs) != 0)
        return failErrno(imagePath);
    // The FS information sector's count may be stale: the table itself decides.
    OSLockMutex(&partition.lock);
    const u32 freeClusters = _FAT_fat_freeClusterCount(&partition);
    OSUnlockMutex(&partition.lock);
    printf("cluster size: %u\n", vfs.f_bsize);
    printf("clusters: %u\n", vfs.f_blocks);
    printf("free clusters: %u\n", freeClusters);
    printf("free bytes: %llu\n", (unsigned long long)freeClusters * vfs.f_bsize);
    return 0;
}

int commandDf(int argc, char** argv) {
    if (argc != 0)
        return usageError("df", "extra argument", argv[0]);
    if (int rc = mount(false))
        return rc;
    const int rc = printSpace();
    unmount();
    return rc;
}
