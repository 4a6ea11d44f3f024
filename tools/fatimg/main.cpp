// fatimg: a FAT volume in an image file, read and changed through cordvol itself, the
// way the SD card is mounted on the console (boot sector or partition table).
#include "loader/bytes.h"
#include "cordvol/cache.h"
#include "cordvol/errors.h"
#include "cordvol/file.h"
#include "cordvol/dirlist.h"
#include "imagedev/imagedev.h"
#include "imagedev/mount_refusal.h"
#include "tools/fatimg/fatimg.h"

#include "cordvol/paths.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

static const char usageText[] =
    "usage: fatimg [--partition N] [--wait SECONDS] IMAGE COMMAND [ARGS]\n"
    "\n"
    "Reads and changes the FAT12/16/32 volume in IMAGE (a bare volume or a disk with a\n"
    "partition table) through cordvol. Paths start at the volume's root; a device prefix\n"
    "such as sd: or mtools' :: (before the first '/') is accepted and ignored.\n"
    "\n"
    "options:\n"
    "  --partition N   the volume of partition N (1-4 primary, 5 on logical) instead of\n"
    "                  the first FAT partition, the one the console mounts\n"
    "  --wait SECONDS  how long to wait for another program using IMAGE (default 10);\n"
    "                  commands that write take it alone, commands that read share it\n"
    "\n"
    "commands:\n"
    "  ls [-l] [-R] [PATH]\n"
    "                  entries of a directory in on-disk order (default /); -l prints\n"
    "                  TYPE SIZE MTIME NAME, TYPE d for directories and - for files;\n"
    "                  -R lists every directory below as well\n"
    "  cat PATH        the file's bytes on standard output\n"
    "  get [-r] [-v] PATH [LOCAL|-]\n"
    "                  copy PATH out to LOCAL (default: its name in the current folder;\n"
    "                  - for standard output); -r copies a directory tree\n"
    "  stat PATH       size, attributes, first cluster, times and short name\n"
    "  touch PATH      create an empty file when PATH does not exist\n"
    "  put [-r] [-v] SRC PATH\n"
    "                  copy host file SRC (- for standard input) to PATH, creating or\n"
    "                  truncating it; a file larger than the 4 GiB - 1 bytes a FAT\n"
    "                  file holds is refused before the copy, and a copy that runs\n"
    "                  out of space, or a stream that passes that size, is removed;\n"
    "                  -r copies a folder tree\n"
    "  cp [-r] [-v] SRC PATH\n"
    "                  copy a file (-r: a directory tree) within the image\n"
    "  mkdir [-p] PATH create a directory; -p also its missing parents, and an existing\n"
    "                  directory is no error\n"
    "  rm [-r] [-v] PATH\n"
    "                  remove a file or an empty directory; -r a directory and all in it\n"
    "  mv OLD NEW      rename or move a file or directory\n"
    "  attr PATH [+r|-r|+h|-h|+s|-s|+a|-a]...\n"
    "                  set or clear read-only, hidden, system, archive; prints the\n"
    "                  attribute byte as hex\n"
    "  df              cluster size, clusters, free clusters, free bytes\n"
    "  info            partition, FAT type, label, sector and cluster size, and df's\n"
    "                  figures\n"
    "\n"
    "A PATH (or LOCAL) that is an existing directory takes the source's name inside it\n"
    "(put, get, cp, mv). -v prints a line for each file copied or removed; a transfer of\n"
    "more than 4 MiB shows a progress line when standard error is a terminal.\n"
    "Times print as YYYY-MM-DD HH:MM:SS, or - where none is stored.\n"
    "Exit status: 0 on success, 1 on failure, 2 on a usage error.\n";

// The one usage line of each command, printed with its usage errors.
static const struct {
    const char* name;
    const char* line;
} usageLines[] = {
    {"ls", "ls [-l] [-R] [PATH]"},
    {"cat", "cat PATH"},
    {"get", "get [-r] [-v] PATH [LOCAL|-]"},
    {"stat", "stat PATH"},
    {"touch", "touch PATH"},
    {"put", "put [-r] [-v] SRC PATH"},
    {"cp", "cp [-r] [-v] SRC PATH"},
    {"mkdir", "mkdir [-p] PATH"},
    {"rm", "rm [-r] [-v] PATH"},
    {"mv", "mv OLD NEW"},
    {"attr", "attr PATH [+r|-r|+h|-h|+s|-s|+a|-a]..."},
    {"df", "df"},
    {"info", "info"},
};

enum : u32 {
    CACHE_BYTES = 256 * 1024,
    READ_CHUNK = FATIMG_CHUNK,
    SLOT = 0,
};

alignas(64) static u8 cacheBuffer[CACHE_BYTES];
alignas(64) char readBuffer[READ_CHUNK];
FatPartition partition;
const char* imagePath;
u32 partitionNumber;

int usageError(const char* command, const char* why, const char* word) {
    const char* line = "COMMAND [ARGS]";
    for (const auto& u : usageLines)
        if (command && strcmp(command, u.name) == 0)
            line = u.line;
    if (command)
        fprintf(stderr, "fatimg: %s: ", command);
    else
        fputs("fatimg: ", stderr);
    if (word)
        fprintf(stderr, "%s '%s'\n", why, word);
    else
        fprintf(stderr, "%s\n", why);
    fprintf(stderr, "usage: fatimg [OPTIONS] IMAGE %s\nsee fatimg --help\n", line);
    return 2;
}

int parseCommandArgs(const char* command, int argc, char** argv, const char* letters,
                     const char* const* names, u32 least, u32 most, CommandArgs* out) {
    out->flags.clear();
    out->operands.clear();
    bool optionsEnd = false;
    for (int i = 0; i < argc; i++) {
        char* word = argv[i];
        if (!optionsEnd && strcmp(word, "--") == 0) {
            optionsEnd = true;
            continue;
        }
        if (optionsEnd || word[0] != '-' || word[1] == 0) {
            if (out->operands.size() == most)
                return usageError(command, "extra argument", word);
            out->operands.push_back(word);
            continue;
        }
        for (const char* c = word + 1; *c; c++) {
            if (!strchr(letters, *c) || *c == '-')
                return usageError(command, "unknown option", word);
            if (out->flags.find(*c) == std::string::npos)
                out->flags += *c;
        }
    }
    if (out->operands.size() < least) {
        char why[64];
        snprintf(why, sizeof why, "missing %s", names[out->operands.size()]);
        return usageError(command, why, nullptr);
    }
    return 0;
}

s32 errorWord() {
    return *OSThreadErrorWord(OSGetCurrentThread());
}

void clearErrorWord() {
    *OSThreadErrorWord(OSGetCurrentThread()) = 0;
}

// Text for cordvol's error numbers (the console's numbering, not the host's).
const char* reasonOf(s32 error) {
    switch (error) {
#define FATIMG_REASON(name, number, text)                                                          \
    case FATERR_##name:                                                                            \
        return text;
        FAT_ERRORS(FATIMG_REASON)
#undef FATIMG_REASON
    default:
        return "Unknown error";
    }
}

int fail(const char* what, const char* why) {
    fprintf(stderr, "fatimg: %s: %s\n", what, why);
    return 1;
}

int failErrno(const char* path) {
    // A ':' past the device prefix is refused as no character a name may hold.
    if (errorWord() == FATERR_EINVAL && !_FAT_file_skipDevice(path))
        return fail(path, "invalid character ':'");
    return fail(path, reasonOnVolume(errorWord()));
}

// The sector size a boot sector states, or 0 when `boot` is none.
static u32 statedSectorSize(const u8* boot) {
    if ((boot[0] != 0xEB && boot[0] != 0xE9) || boot[510] != 0x55 || boot[511] != 0xAA)
        return 0;
    const u32 bps = le16(boot + 11);
    return bps >= 512 && bps <= 4096 && (bps & (bps - 1)) == 0 ? bps : 0;
}

// A partition whose first sector is a boot sector stating the size walked with (and,
// with --partition, the partition asked for).
static bool statesWalkedSize(void* context, u32 number, u32 start, const u8* sector) {
    (void)start;
    const u32* walk = (const u32*)context; // sector size, partition number or 0
    return (walk[1] == 0 || number == walk[1]) && statedSectorSize(sector) == walk[0];
}

// The image's sector size: the one its boot sector states, or, behind a partition table,
// the size at which the partitions, walked as the mount walks them, lead to a boot sector
// that states that size; 512 otherwise.
static u32 sectorSizeOf(const char* path) {
    const int fd = open(path, O_RDONLY);
    if (fd < 0)
        return 512;
    u8 boot[512];
    const bool read = pread(fd, boot, sizeof boot, 0) == (ssize_t)sizeof boot;
    close(fd);
    if (!read)
        return 512;
    if (const u32 stated = statedSectorSize(boot))
        return stated;
    for (u32 bps = 512; bps <= 4096; bps *= 2) {
        ImageDevConfig config;
        config.sectorSize = bps;
        config.readOnly = true;
        BlockDevice* device = imagedev_open(SLOT, path, config);
        if (!device)
            return 512;
        u32 walk[2] = {bps, partitionNumber};
        const u32 start = _FAT_partition_walk(device, cacheBuffer, statesWalkedSize, walk);
        imagedev_close(SLOT);
        if (start)
            return bps;
    }
    return 512;
}

static bool isPartitionNumber(void* context, u32 number, u32 start, const u8* sector) {
    (void)start;
    (void)sector;
    return number == *(const u32*)context;
}

// The partition whose first sector names another file system: partition `wanted`, or
// the first such one when `wanted` is 0.
struct ForeignPartition {
    u32 wanted;
    u32 number;
    const char* kind;
};

static bool isForeignPartition(void* context, u32 number, u32 start, const u8* sector) {
    (void)start;
    ForeignPartition* f = (ForeignPartition*)context;
    if (f->wanted && number != f->wanted)
        return false;
    f->number = number;
    f->kind = foreignVolumeName(sector);
    return f->wanted || f->kind;
}

// Sector 0 of the image, read again once a mount has failed (the mount's reads went through
// the cache buffer); null when it cannot be read.
static const u8* firstSector(BlockDevice* device) {
    alignas(64) static u8 first[4096];
    return device->readSectors(0, 1, first) ? first : nullptr;
}

// Why the image holds no FAT volume when it holds another file system: the image itself,
// or partition `number` (0: any) of its partition table. False when nothing names one.
static bool foreignVolumeWhy(BlockDevice* device, const u8* first, u32 number, char* why,
                             size_t size) {
    if (const char* kind = foreignVolumeName(first)) {
        foreignVolumeText(kind, "the image", why, size);
        return true;
    }
    // A FAT boot sector (which cordvol refused) is no partition table.
    if (first[510] != 0x55 || first[511] != 0xAA || hasFatSignature(first))
        return false;
    ForeignPartition found = {number, 0, nullptr};
    _FAT_partition_walk(device, cacheBuffer, isForeignPartition, &found);
    if (!found.kind)
        return false;
    // A primary partition's entry gives its type, as partitioning tools show it.
    char where[48];
    const u8* entry = mbrEntry(first, found.number - 1);
    if (found.number <= 4)
        snprintf(where, sizeof where, "partition %u (type 0x%02X)", found.number, entry[4]);
    else
        snprintf(where, sizeof where, "partition %u", found.number);
    foreignVolumeText(found.kind, where, why, size);
    return true;
}

// The partition whose first sector is a FAT boot sector: partition `wanted`, or the first
// such one when `wanted` is 0; its boot sector is kept.
struct FatPartitionBoot {
    u32 wanted;
    u32 number;
    u8 boot[512];
};

static bool isFatPartition(void* context, u32 number, u32 start, const u8* sector) {
    (void)start;
    FatPartitionBoot* f = (FatPartitionBoot*)context;
    if ((f->wanted && number != f->wanted) || !hasFatSignature(sector))
        return false;
    f->number = number;
    memcpy(f->boot, sector, sizeof f->boot);
    return true;
}

// Why cordvol refused the FAT volume it found, when its layout shows the cause (a FAT32
// layout with too few clusters). False when nothing tells.
static bool refusedVolumeWhy(BlockDevice* device, const u8* first, u32 number, char* why,
                             size_t size) {
    char few[320];
    if (!number && hasFatSignature(first)) {
        if (!fewClustersText(first, few, sizeof few))
            return false;
        snprintf(why, size, "the image holds a FAT volume the console cannot mount: %s", few);
        return true;
    }
    FatPartitionBoot found = {number, 0, {}};
    _FAT_partition_walk(device, cacheBuffer, isFatPartition, &found);
    if (!found.number || !fewClustersText(found.boot, few, sizeof few))
        return false;
    snprintf(why, size, "partition %u holds a FAT volume the console cannot mount: %s",
             found.number, few);
    return true;
}

// Why no volume was found when the partition table tells: a GPT, a partition past the
// image's end, or an extended partition of a type the console does not look into. False
// when it does not.
static bool partitionTableWhy(const u8* first, char* why, size_t size) {
    if (hasFatSignature(first))
        return false;
    if (isGptProtectiveMbr(first)) {
        gptText("the image", why, size);
        return true;
    }
    return partitionPastEndText(first, imagedev_sectorCount(SLOT), sectorSizeOf(imagePath),
                                "the image", why, size) ||
           unreadExtendedText(first, why, size);
}

int mount(bool writable) {
    // Taken before the image is first read, and kept until the process ends.
    if (int rc = lockImage(imagePath, writable))
        return rc;
    ImageDevConfig config;
    config.sectorSize = sectorSizeOf(imagePath);
    config.readOnly = !writable;
    // A writer reads table and directory pages and the rest of a file's last page, a few
    // sectors at a time; long reads (cat, get) keep the host's read-ahead.
    config.noReadAhead = writable;
    errno = 0;
    BlockDevice* device = imagedev_open(SLOT, imagePath, config);
    if (!device)
        return fail(imagePath, errno ? strerror(errno) : "cannot open");
    // The partitions are found as the console's mount finds them; the cache buffer holds
    // the sectors read until the volume is mounted.
    u32 start = 0;
    if (partitionNumber) {
        start = _FAT_partition_walk(device, cacheBuffer, isPartitionNumber, &partitionNumber);
        if (start == 0) {
            // A GPT's partitions are not in the MBR the walk reads: say which table it is.
            const u8* first = firstSector(device);
            char why[320];
            if (first && isGptProtectiveMbr(first))
                gptText("the image", why, sizeof why);
            else
                snprintf(why, sizeof why, "no partition %u", partitionNumber);
            imagedev_close(SLOT);
            return fail(imagePath, why);
        }
    }
    // The image file's size bounds the volume as the card's size bounds it.
    MountRefusal refusal;
    const u32 entrySectors = start ? _FAT_partition_entrySectors(device, cacheBuffer, start) : 0;
    if (!_FAT_partition_mount(device, &partition, cacheBuffer, CACHE_BYTES, start, entrySectors,
                              imagedev_sectorCount(SLOT), &refusal)) {
        char why[512];
        const u8* first = firstSector(device);
        const bool known =
            mountRefusalText(&refusal, "the image", why, sizeof why) ||
            (first && (foreignVolumeWhy(device, first, partitionNumber, why, sizeof why) ||
                       refusedVolumeWhy(device, first, partitionNumber, why, sizeof why) ||
                       partitionTableWhy(first, why, sizeof why)));
        imagedev_close(SLOT);
        if (known)
            return fail(imagePath, why);
        if (partitionNumber) {
            char why[64];
            snprintf(why, sizeof why, "no FAT volume in partition %u", partitionNumber);
            return fail(imagePath, why);
        }
        return fail(imagePath, "no FAT volume found");
    }
    return 0;
}

void unmount() {
    FAT_partition_destructor(&partition);
    imagedev_close(SLOT);
}

static void printTimestamp(u16 time, u16 date) {
    if (date == 0) {
        putchar('-'); // nothing stored
        return;
    }
    printf("%04u-%02u-%02u %02u:%02u:%02u", (date >> 9) + 1980, (date >> 5) & 15, date & 31,
           time >> 11, (time >> 5) & 63, (time & 31) * 2);
}

static void printEntry(const DirEntry* e, bool longForm) {
    if (longForm) {
        const u8* d = e->entryData;
        printf("%c %u ", d[DIRENT_ATTR] & ATTR_DIRECTORY ? 'd' : '-', le32(d + DIRENT_SIZE));
        printTimestamp(le16(d + DIRENT_MTIME), le16(d + DIRENT_MDATE));
        putchar(' ');
    }
    printf("%s\n", e->filename);
}

bool lookUp(const char* path, DirEntry* entry) {
    MslStat st;
    if (FAT_stat(&partition, path, &st) != 0)
        return false;
    OSLockMutex(&partition.lock);
    const bool ok = _FAT_paths_findEntry(&partition, path, entry) == 0;
    OSUnlockMutex(&partition.lock);
    if (!ok)
        *OSThreadErrorWord(OSGetCurrentThread()) = FATERR_ENOENT;
    return ok;
}

// Mounts read-only and looks `path` up; 0, or the exit status after reporting why not.
static int mountAndLookUp(const char* path, DirEntry* entry) {
    if (int rc = mount(false))
        return rc;
    if (lookUp(path, entry))
        return 0;
    const int rc = failErrno(path);
    unmount();
    return rc;
}

// Lists the directory `path`, whose entry is `entry`, its subdirectories afterwards when
// `recursive`, as ls -R does: a "PATH:" line before each directory's entries, an empty
// line between them. Each subdirectory is opened from the entry the listing just read,
// never by its path: looking every path up again decoded the names of every directory
// above it once more. `seen` holds the directories listed so far, so that a tree that
// loops back on itself ends. 0, or 1 after reporting a directory that cannot be listed.
static int listDirectory(const std::string& path, const DirEntry* entry, bool longForm,
                         bool recursive, std::vector<u32>* seen) {
    static FatDirIter dir;
    static char name[DIR_NAME_MAX];
    if (!_FAT_dirlist_openEntry(&dir, &partition, entry))
        return failErrno(path.c_str());
    if (std::find(seen->begin(), seen->end(), dir.firstCluster) != seen->end()) {
        FAT_dirclose(&dir);
        return fail(path.c_str(), "directory listed before: the tree loops");
    }
    seen->push_back(dir.firstCluster);
    if (recursive)
        printf("%s:\n", path.c_str());
    std::vector<DirEntry> below;
    // The record holds the entry the next FAT_dirnext reports: its slot gives -l its time.
    for (DirEntry shown = dir.entry; FAT_dirnext(&dir, name, nullptr) == 0; shown = dir.entry) {
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        printEntry(&shown, longForm);
        if (recursive && (shown.entryData[DIRENT_ATTR] & ATTR_DIRECTORY))
            below.push_back(shown);
    }
    // The listing ends with ENOENT; anything else (a directory whose chain loops) is a
    // damaged volume.
    if (errorWord() != FATERR_ENOENT) {
        const int failed = failErrno(path.c_str());
        FAT_dirclose(&dir);
        return failed;
    }
    FAT_dirclose(&dir);
    int rc = 0;
    for (const DirEntry& sub : below) {
        putchar('\n');
        const std::string child =
            path + (path.back() == '/' || path.back() == ':' ? "" : "/") + sub.filename;
        if (listDirectory(child, &sub, longForm, recursive, seen) != 0)
            rc = 1;
    }
    return rc;
}

static int commandLs(int argc, char** argv) {
    static const char* const names[] = {"PATH"};
    CommandArgs args;
    if (int rc = parseCommandArgs("ls", argc, argv, "lR", names, 0, 1, &args))
        return rc;
    const bool longForm = args.has('l');
    const bool recursive = args.has('R');
    const std::string target = args.operands.empty() ? "/" : imagePathArg(args.operands[0]);
    const char* path = target.c_str();
    DirEntry entry;
    if (int rc = mountAndLookUp(path, &entry))
        return rc;
    if (!(entry.entryData[DIRENT_ATTR] & ATTR_DIRECTORY)) {
        printEntry(&entry, longForm);
        unmount();
        return 0;
    }
    std::vector<u32> seen;
    const int rc = listDirectory(path, &entry, longForm, recursive, &seen);
    unmount();
    return rc;
}

// One piece of a file's bytes as they lie in the image file.
struct ImageRun {
    u64 offset;
    u32 bytes;
};

// The file's bytes as runs of consecutive clusters in the image file, when its chain is
// whole for its size and the image holds the whole volume: then every read of the file
// succeeds and the runs are exactly the bytes the reads return. False otherwise, and the
// reads report what they always do (on a cut image even a read of bytes that are there
// fails when the cache's page around them reaches past the end). `sectorSize` is the
// device's.
static bool imageRuns(const FatFile* file, u32 sectorSize, std::vector<ImageRun>* runs) {
    if (partition.cache->endSector > imagedev_sectorCount(SLOT))
        return false;
    const u32 clusterBytes = partition.bytesPerCluster;
    u32 left = file->size;
    u32 cluster = file->firstCluster;
    bool whole = true;
    OSLockMutex(&partition.lock);
    // Every step takes one cluster's bytes, so a chain that loops ends with the size.
    while (left > 0) {
        if (!_FAT_fat_isDataCluster(&partition, cluster)) {
            whole = false;
            break;
        }
        ImageRun run = {(u64)_FAT_fat_firstSectorOfCluster(&partition, cluster) * sectorSize, 0};
        for (;;) {
            const u32 take = left < clusterBytes ? left : clusterBytes;
            run.bytes += take;
            left -= take;
            if (left == 0)
                break;
            const u32 next = _FAT_fat_nextCluster(&partition, cluster);
            const bool follows = next == cluster + 1 && _FAT_fat_isDataCluster(&partition, next);
            cluster = next;
            if (!follows)
                break;
        }
        runs->push_back(run);
    }
    OSUnlockMutex(&partition.lock);
    return whole;
}

// Moves the runs from the image file into the pipe `out` without copying them through
// this process; the bytes moved, which fall short of the runs' total when the system
// refuses (no splice here, an error of either file).
static u64 spliceRuns(const char* image, const std::vector<ImageRun>& runs, int out) {
    u64 moved = 0;
#ifdef __linux__
    const int in = open(image, O_RDONLY);
    if (in < 0)
        return 0;
    for (const ImageRun& run : runs) {
        loff_t offset = (loff_t)run.offset;
        for (u32 left = run.bytes; left > 0;) {
            const ssize_t n = splice(in, &offset, out, nullptr, left, SPLICE_F_MORE);
            if (n <= 0) {
                close(in);
                return moved;
            }
            left -= (u32)n;
            moved += (u64)n;
        }
    }
    close(in);
#else
    (void)image;
    (void)runs;
    (void)out;
#endif
    return moved;
}

static int commandCat(const char* path) {
    if (int rc = mount(false))
        return rc;
    // Whole chunks go out in one write each, not in stdio's small blocks. A pipe is made
    // to hold four (1 MiB, the usual limit; where refused it stays as it is): in a pipe
    // of 64 KiB each chunk's write waited for the reader four times over.
    setvbuf(stdout, nullptr, _IONBF, 0);
    struct stat out;
    const bool pipe = fstat(STDOUT_FILENO, &out) == 0 && S_ISFIFO(out.st_mode);
    if (pipe)
        fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 4 * (int)READ_CHUNK);
    static FatFile file;
    int rc = 0;
    if (FAT_open(&file, &partition, path, FAT_O_RDONLY) == -1) {
        rc = failErrno(path);
    } else {
        // Into a pipe the image file's bytes go straight across (the volume is mounted
        // read-only, so the file holds what cordvol would read). What splice could not
        // move is read as ever, the bytes already sent skipped.
        u64 skip = 0;
        std::vector<ImageRun> runs;
        if (pipe && imageRuns(&file, sectorSizeOf(imagePath), &runs))
            skip = spliceRuns(imagePath, runs, STDOUT_FILENO);
        const bool allSent = skip > 0 && skip == file.size;
        while (!allSent) {
            clearErrorWord();
            const int n = FAT_read(&file, readBuffer, READ_CHUNK);
            // The part of this chunk past what went out already.
            const u64 drop = skip > (u64)(n > 0 ? n : 0) ? (u64)(n > 0 ? n : 0) : skip;
            skip -= drop;
            const size_t fresh = n > 0 ? (size_t)n - (size_t)drop : 0;
            if (n < 0 || (errorWord() != 0 && errorWord() != FATERR_EOVERFLOW)) {
                if (fresh > 0)
                    fwrite(readBuffer + drop, 1, fresh, stdout);
                rc = failErrno(path);
                break;
            }
            if (n == 0)
                break;
            if (fwrite(readBuffer + drop, 1, fresh, stdout) != fresh) {
                rc = fail("stdout", "write failed");
                break;
            }
        }
        FAT_close(&file);
    }
    unmount();
    if (fflush(stdout) != 0 && rc == 0)
        rc = fail("stdout", "write failed");
    return rc;
}

static int commandStat(const char* path) {
    DirEntry entry;
    if (int rc = mountAndLookUp(path, &entry))
        return rc;
    const u8* d = entry.entryData;
    printf("name: %s\n", entry.filename);
    printf("size: %u\n", le32(d + DIRENT_SIZE));
    printf("attributes: 0x%02x\n", d[DIRENT_ATTR]);
    printf("first cluster: %u\n", _FAT_directory_entryGetCluster(&partition, d));
    printf("modified: ");
    printTimestamp(le16(d + DIRENT_MTIME), le16(d + DIRENT_MDATE));
    printf("\ncreated: ");
    printTimestamp(le16(d + DIRENT_CTIME), le16(d + DIRENT_CDATE));
    printf("\naccessed: ");
    printTimestamp(0, le16(d + DIRENT_ADATE));
    // The short name as stored, without case flags, in the code page's characters.
    u8 stored[DIR_ENTRY_SIZE];
    memcpy(stored, d, sizeof stored);
    stored[DIRENT_CASE] = 0;
    char alias[SHORT_TEXT_MAX];
    _FAT_name_shortNameText(stored, alias);
    printf("\nshort name: %s\n", alias);
    unmount();
    return 0;
}

static int commandTouch(const char* path) {
    if (int rc = mount(true))
        return rc;
    int rc = 0;
    MslStat st;
    if (FAT_stat(&partition, path, &st) != 0) {
        if (errorWord() != FATERR_ENOENT) {
            rc = failErrno(path);
        } else {
            static FatFile file;
            if (FAT_open(&file, &partition, path, FAT_O_WRONLY | FAT_O_CREAT) == -1)
                rc = failCreate(path, errorWord());
            else if (FAT_close(&file) != 0)
                rc = failErrno(path);
        }
    }
    return unmountChanged(rc);
}

// The volume's label: the root directory's label entry, which PC systems show and
// change, else the boot sector's; "" for none.
static void volumeLabel(char* text) {
    text[0] = 0;
    OSLockMutex(&partition.lock);
    DirEntryPosition pos = {partition.fsType == FS_FAT32 ? partition.rootDirCluster : 0, 0, 0};
    u8 slot[DIR_ENTRY_SIZE];
    for (u32 i = 0; i < DIR_SLOTS_MAX && _FAT_directory_readSlot(&partition, &pos, slot) == 0;
         i++) {
        if (slot[0] == 0)
            break;
        if (slot[0] != SLOT_DELETED && slot[DIRENT_ATTR] != ATTR_LFN &&
            (slot[DIRENT_ATTR] & ATTR_VOLUME)) {
            u32 n = 11;
            while (n > 0 && slot[n - 1] == ' ')
                n--;
            _FAT_name_ansiToUtf8(slot, n, text);
            break;
        }
        if (_FAT_directory_advancePosition(&partition, &pos, false) != 0)
            break;
    }
    OSUnlockMutex(&partition.lock);
    if (text[0] == 0) {
        u32 n = (u32)strnlen(partition.label, 11);
        while (n > 0 && partition.label[n - 1] == ' ')
            n--;
        _FAT_name_ansiToUtf8((const u8*)partition.label, n, text);
    }
    if (strcmp(text, "NO NAME") == 0)
        text[0] = 0; // what formatters write for none
}

static bool isPartitionAt(void* context, u32 number, u32 start, const u8* sector) {
    (void)sector;
    u32* found = (u32*)context;
    if (start != found[0])
        return false;
    found[1] = number;
    return true;
}

static int commandInfo(int argc, char** argv) {
    if (argc != 0)
        return usageError("info", "extra argument", argv[0]);
    if (int rc = mount(false))
        return rc;
    // The volume ends where the cache stops: its first sector lies sectorCount before.
    const u32 start = partition.cache->endSector - partition.sectorCount;
    if (start == 0) {
        printf("partition: none (the volume starts at sector 0)\n");
    } else {
        static u8 sector[4096];
        u32 found[2] = {start, 0};
        _FAT_partition_walk(partition.device, sector, isPartitionAt, found);
        printf("partition: %u (start sector %u)\n", found[1], start);
    }
    static const char* const types[] = {"unknown", "FAT12", "FAT16", "FAT32"};
    printf("FAT type: %s\n", types[partition.fsType <= FS_FAT32 ? partition.fsType : 0]);
    char label[SHORT_TEXT_MAX];
    volumeLabel(label);
    printf("label: %s\n", label[0] ? label : "-");
    printf("sector size: %u\n", partition.bytesPerSector);
    printf("sectors per cluster: %u\n", partition.sectorsPerCluster);
    const int rc = printSpace();
    unmount();
    return rc;
}

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        // "-h" after the command is attr's "clear hidden".
        if (strcmp(argv[i], "--help") == 0 || (i == 1 && strcmp(argv[i], "-h") == 0)) {
            fputs(usageText, stdout);
            return 0;
        }
    }
    // Options come before the command: "--partition N" or "--partition=N", and --wait.
    std::vector<char*> words;
    int first = 1;
    bool waitGiven = false;
    for (; first < argc && (int)words.size() < 2; first++) {
        const char* a = argv[first];
        const char* number = nullptr;
        const char* option = nullptr;
        for (const char* name : {"--partition", "--wait"}) {
            const size_t n = strlen(name);
            if (strncmp(a, name, n) == 0 && (a[n] == 0 || a[n] == '=')) {
                option = name;
                if (a[n] == '=')
                    number = a + n + 1;
                else if (++first < argc)
                    number = argv[first];
                else
                    return usageError(nullptr, "missing number after", a);
            }
        }
        if (!option && a[0] == '-' && a[1] == '-')
            return usageError(nullptr, "unknown option", a);
        if (!option) {
            words.push_back(argv[first]);
            continue;
        }
        char* end = nullptr;
        const unsigned long n = strtoul(number, &end, 10);
        const bool isWait = strcmp(option, "--wait") == 0;
        if (isWait ? waitGiven : partitionNumber != 0)
            return usageError(nullptr, "option given twice", option);
        if (!*number || *end || (isWait ? n > 3600 : n == 0 || n > 255))
            return usageError(nullptr,
                              isWait ? "not a wait in seconds (0 to 3600)"
                                     : "not a partition number (1 to 255)",
                              number);
        if (isWait) {
            lockWaitSeconds = (u32)n;
            waitGiven = true;
        } else {
            partitionNumber = (u32)n;
        }
    }
    if (words.size() < 2)
        return usageError(nullptr, words.empty() ? "missing IMAGE" : "missing COMMAND", nullptr);
    imagePath = words[0];
    const char* command = words[1];
    argc -= first;
    argv += first;
    static const struct {
        const char* name;
        int (*run)(int, char**);
    } commands[] = {
        {"ls", commandLs},       {"put", commandPut},   {"get", commandGet}, {"cp", commandCp},
        {"mkdir", commandMkdir}, {"rm", commandRm},     {"mv", commandMv},   {"attr", commandAttr},
        {"df", commandDf},       {"info", commandInfo},
    };
    for (const auto& c : commands)
        if (strcmp(command, c.name) == 0)
            return c.run(argc, argv);
    static const struct {
        const char* name;
        int (*run)(const char*);
    } onePath[] = {{"cat", commandCat}, {"stat", commandStat}, {"touch", commandTouch}};
    for (const auto& c : onePath) {
        if (strcmp(command, c.name) != 0)
            continue;
        static const char* const names[] = {"PATH"};
        CommandArgs args;
        if (int rc = parseCommandArgs(command, argc, argv, "", names, 1, 1, &args))
            return rc;
        return c.run(imagePathArg(args.operands[0]).c_str());
    }
    return usageError(nullptr, "unknown command", command);
}
