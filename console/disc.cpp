// Disc functions of the console double over a host folder.
#define _FILE_OFFSET_BITS 64
#include "console/disc.h"
#include "console/symbols.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Serves disc calls from a host folder by giving each file found there an entry number and a
// made-up start address. A lookup adds the file to a table, opening copies its start and size into
// the caller's record, and later reads find the entry again by that start alone. Asynchronous
// reads wait in a small slot table until a status poll carries them out. One mutex guards the
// tables, counters and last path, and is released before a callback runs.
struct DiscFile {
    char path[CONSOLE_DISC_PATH_MAX];
    u32 start;
    u32 size;
};

struct PendingRead {
    DVDFileInfo* info; // null: slot free
    void* buffer;
    s32 length;
    s32 offset;
    DVDCallback callback;
};

pthread_mutex_t discLock = PTHREAD_MUTEX_INITIALIZER;
char root[4096];
bool hasDisc;
DiscFile files[CONSOLE_DISC_FILES];
u32 fileCount;
u32 nextStart = CONSOLE_DISC_FIRST;
PendingRead pending[CONSOLE_DISC_PENDING];
DiscCounters counters;
char lastPath[CONSOLE_DISC_PATH_MAX];

// Keeps the path a lookup was handed, before any normalising. The caller holds the lock.
void notePath(const char* path) {
    snprintf(lastPath, sizeof lastPath, "%s", path ? path : "");
}

// A disc path names a file below the root: leading '/' dropped, no empty, "." or ".."
// component, shorter than a disc path's limit.
bool normalise(const char* path, char* out) {
    // Repeated leading slashes go, so "//a/b" becomes "a/b", but "a//b" fails because its middle
    // component has length 0. The length limit applies after the leading slashes are dropped, and
    // `out` must hold CONSOLE_DISC_PATH_MAX bytes.
    if (!path)
        return false;
    while (*path == '/')
        path++;
    u32 length = strnlen(path, CONSOLE_DISC_PATH_MAX);
    if (length == 0 || length >= CONSOLE_DISC_PATH_MAX)
        return false;
    for (const char* part = path; *part;) {
        const char* end = strchr(part, '/');
        u32 n = end ? (u32)(end - part) : (u32)strlen(part);
        if (n == 0 || (n == 1 && part[0] == '.') || (n == 2 && part[0] == '.' && part[1] == '.'))
            return false;
        part += n;
        if (*part == '/')
            part++;
    }
    memcpy(out, path, length + 1);
    return true;
}

bool hostPath(const char* discPath, char* out, u32 size) {
    // snprintf returns the length the whole path needs, so a result equal to `size` already means
    // it was cut short.
    return (u32)snprintf(out, size, "%s/%s", root, discPath) < size;
}

// The entry of a disc path, added on first lookup; -1 when there is no such file. The
// caller holds the lock.
s32 lookup(const char* path) {
    char name[CONSOLE_DISC_PATH_MAX];
    if (!hasDisc || !normalise(path, name))
        return -1;
    // A known name returns its old entry without another look at the host, so the size stays the
    // one seen at the first lookup.
    for (u32 i = 0; i < fileCount; i++)
        if (strcmp(files[i].path, name) == 0)
            return (s32)i;
    char full[sizeof root + CONSOLE_DISC_PATH_MAX + 1];
    struct stat st;
    if (!hostPath(name, full, sizeof full) || stat(full, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    u64 size = (u64)st.st_size;
    u64 span = (size + CONSOLE_DISC_ALIGN - 1) / CONSOLE_DISC_ALIGN * CONSOLE_DISC_ALIGN;
    // `span` is 64 bits wide, so the sum with `nextStart` cannot wrap before it is compared.
    if (fileCount == CONSOLE_DISC_FILES || size > 0xFFFFFFFFu || nextStart + span > 0x80000000u)
        return -1;
    DiscFile* f = &files[fileCount];
    strcpy(f->path, name);
    f->start = nextStart;
    f->size = (u32)size;
    // An empty file has a span of 0 but still moves the address on by one unit; otherwise the next
    // file would share its start and entryOf could not tell them apart.
    nextStart += span ? span : (u32)CONSOLE_DISC_ALIGN;
    return (s32)fileCount++;
}

// The entry whose start address the record holds, or -1. The caller holds the lock.
s32 entryOf(const DVDFileInfo* info) {
    for (u32 i = 0; info && i < fileCount; i++)
        if (files[i].start == info->startAddr)
            return (s32)i;
    return -1;
}

void fill(DVDFileInfo* info, s32 entry) {
    info->startAddr = files[entry].start;
    info->length = files[entry].size;
}

// Reads from the host file; bytes read (fewer at the end of the file) or -1.
s32 readFile(s32 entry, void* buffer, s32 length, s32 offset) {
    // An offset equal to the size is allowed and reads 0 bytes; only one beyond it fails.
    if (entry < 0 || length < 0 || offset < 0 || (u32)offset > files[entry].size)
        return -1;
    u32 n = files[entry].size - (u32)offset;
    // For a 100-byte file, 64 bytes asked at offset 80 are cut to 20. The result never exceeds
    // `length`, so it fits the signed return value.
    if ((u32)length < n)
        n = (u32)length;
    char full[sizeof root + CONSOLE_DISC_PATH_MAX + 1];
    if (!hostPath(files[entry].path, full, sizeof full))
        return -1;
    int fd = open(full, O_RDONLY);
    if (fd < 0)
        return -1;
    u32 done = 0;
    while (done < n) {
        ssize_t got = pread(fd, (u8*)buffer + done, n - done, (off_t)offset + done);
        if (got <= 0)
            break;
        done += (u32)got;
    }
    close(fd);
    // A host file that has shrunk since its lookup ends the loop early and gives -1, not a short
    // count.
    return done == n ? (s32)n : -1;
}

// Matches on the address of the command block inside the caller's record, since a status poll is
// handed only that block. The record must therefore stay in place while its read is pending.
PendingRead* pendingOf(const void* block) {
    for (PendingRead& p : pending)
        if (p.info && (const void*)&p.info->cb == block)
            return &p;
    return nullptr;
}

} // namespace

extern "C" BOOL DVDOpen(const char* path, DVDFileInfo* info) {
    pthread_mutex_lock(&discLock);
    counters.opens++;
    notePath(path);
    // Without a record to fill, the open fails and adds no entry, though the call and its path are
    // still noted.
    s32 entry = info ? lookup(path) : -1;
    if (entry >= 0)
        fill(info, entry);
    pthread_mutex_unlock(&discLock);
    return entry >= 0;
}

extern "C" s32 DVDConvertPathToEntrynum(const char* path) {
    pthread_mutex_lock(&discLock);
    counters.lookups++;
    notePath(path);
    s32 entry = lookup(path);
    pthread_mutex_unlock(&discLock);
    return entry;
}

extern "C" BOOL DVDFastOpen(s32 entry, DVDFileInfo* info) {
    pthread_mutex_lock(&discLock);
    counters.opens++;
    bool ok = info && entry >= 0 && (u32)entry < fileCount;
    if (ok)
        fill(info, entry);
    pthread_mutex_unlock(&discLock);
    return ok;
}

extern "C" s32 DVDReadPrio(DVDFileInfo* info, void* buffer, s32 length, s32 offset, s32 prio) {
    pthread_mutex_lock(&discLock);
    counters.reads++;
    s32 result = readFile(entryOf(info), buffer, length, offset);
    pthread_mutex_unlock(&discLock);
    return result;
}

extern "C" BOOL DVDReadAsyncPrio(DVDFileInfo* info, void* buffer, s32 length, s32 offset,
                                 DVDCallback callback, s32 prio) {
    pthread_mutex_lock(&discLock);
    counters.asyncReads++;
    PendingRead* slot = nullptr;
    // One record can have one read in flight. The entryOf test comes first because it also rejects
    // a null `info`. Length and offset are not checked here: a bad range is accepted and reaches
    // the callback as -1.
    if (entryOf(info) >= 0 && !pendingOf(&info->cb))
        for (PendingRead& p : pending)
            if (!p.info && !slot)
                slot = &p;
    if (slot) {
        *slot = {info, buffer, length, offset, callback};
        info->callback = (void*)callback;
    }
    pthread_mutex_unlock(&discLock);
    return slot != nullptr;
}

// A block with a read in flight is busy at this poll; the read completes now, callback
// included, so the next poll finds it finished.
extern "C" s32 DVDGetCommandBlockStatus(const DVDCommandBlock* block) {
    pthread_mutex_lock(&discLock);
    counters.statusPolls++;
    PendingRead* p = pendingOf(block);
    if (!p) {
        pthread_mutex_unlock(&discLock);
        return DVD_STATE_END;
    }
    // The slot is copied and freed, and the lock released, before the callback runs. The callback
    // may then call disc functions itself, even start the next read on the same record; with this
    // non-recursive mutex still held it would deadlock.
    PendingRead done = *p;
    p->info = nullptr;
    s32 result = readFile(entryOf(done.info), done.buffer, done.length, done.offset);
    if (done.callback)
        counters.callbacks++;
    pthread_mutex_unlock(&discLock);
    if (done.callback)
        done.callback(result, done.info);
    return DVD_STATE_BUSY;
}

extern "C" BOOL DVDClose(DVDFileInfo* info) {
    pthread_mutex_lock(&discLock);
    counters.closes++;
    // The entry stays in the table after a close, and the record keeps its start address, so
    // closing twice succeeds both times.
    bool known = entryOf(info) >= 0;
    // A read still in flight is cancelled: its callback never runs.
    if (PendingRead* p = known ? pendingOf(&info->cb) : nullptr)
        p->info = nullptr;
    pthread_mutex_unlock(&discLock);
    return known;
}

extern "C" bool console_disc_set_root(const char* dir) {
    pthread_mutex_lock(&discLock);
    struct stat st;
    // A null `dir` takes the disc out and counts as success. A folder that fails the test leaves
    // the present disc and its tables untouched.
    bool ok = !dir || (strlen(dir) < sizeof root && stat(dir, &st) == 0 && S_ISDIR(st.st_mode));
    if (ok) {
        hasDisc = dir != nullptr;
        strcpy(root, dir ? dir : "");
        // Entry numbers and start addresses begin again, so records from the old root must not be
        // used afterwards: their start may now match a different file. Pending reads are dropped
        // without a callback, while the counters carry on.
        fileCount = 0;
        nextStart = CONSOLE_DISC_FIRST;
        memset(pending, 0, sizeof pending);
    }
    pthread_mutex_unlock(&discLock);
    return ok;
}

extern "C" DiscCounters console_disc_counters(void) {
    pthread_mutex_lock(&discLock);
    DiscCounters c = counters;
    pthread_mutex_unlock(&discLock);
    return c;
}

extern "C" void console_disc_last_path(char* out, u32 size) {
    pthread_mutex_lock(&discLock);
    if (size)
        snprintf(out, size, "%s", lastPath);
    pthread_mutex_unlock(&discLock);
}

extern "C" void console_disc_reset_counters(void) {
    pthread_mutex_lock(&discLock);
    counters = DiscCounters{};
    pthread_mutex_unlock(&discLock);
}

extern "C" bool console_disc_register(void) {
    struct Name {
        const char* name;
        const void* function;
    };
    const Name names[] = {
        {"DVDOpen", (const void*)&DVDOpen},
        {"DVDConvertPathToEntrynum", (const void*)&DVDConvertPathToEntrynum},
        {"DVDFastOpen", (const void*)&DVDFastOpen},
        {"DVDGetCommandBlockStatus", (const void*)&DVDGetCommandBlockStatus},
        {"DVDReadPrio", (const void*)&DVDReadPrio},
        {"DVDReadAsyncPrio", (const void*)&DVDReadAsyncPrio},
        {"DVDClose", (const void*)&DVDClose},
    };
    // Stops at the first name that is refused and does not take back the ones registered before
    // it.
    for (const Name& n : names)
        if (!console_platform_register(n.name, (u32)(uintptr_t)n.function))
            return false;
    return true;
}
