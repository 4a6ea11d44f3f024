// The card image steps; every check here is a promise cordvol makes for any medium.
#include "fuzz/card.h"

#include "cordvol/fat.h"
#include "cordvol/file.h"
#include "cordvol/partition.h"
#include "fuzz/memdev.h"
#include "loader/bytes.h"

#include <atomic>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

enum : u32 {
    CACHE_BYTES = 256 * 1024, // as tamberl mounts the card
    SAMPLED_CLUSTERS = 64,    // table entries checked one by one
    WALKED_CHAINS = 4,        // chains followed to their end
};

alignas(32) static u8 cacheBuffer[CACHE_BYTES];
static FatPartition partition;

// Milliseconds of a monotonic clock, modulo 2^32: only differences are used, and 32-bit
// atomics are what every build has. The coarse clock (a few milliseconds fine) is read
// without the time counter: every cordvol call of a run reads it twice.
static u32 nowMilliseconds() {
    timespec t;
#ifdef CLOCK_MONOTONIC_COARSE
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
#else
    clock_gettime(CLOCK_MONOTONIC, &t);
#endif
    return (u32)((u64)t.tv_sec * 1000 + (u64)t.tv_nsec / 1000000);
}

static u32 callDepth = 0;
static u32 callDeviceStart = 0;
static bool watchdogOn = false;
static std::atomic<bool> inCall{false};
static std::atomic<u32> callStart{0};
static std::atomic<const char*> callName{nullptr};
static const char* callBroken = nullptr; // the bound a call broke in this run
static char callMessage[160];

static u32 deviceCalls() {
    return memdev_stats().reads + memdev_stats().writes;
}

// Ends the process when a call has been running past the bound: it may never return.
static void* watchdog(void*) {
    for (;;) {
        usleep(100 * 1000);
        // The same call must still be running after the clock was read: this thread may
        // itself be held up for seconds on a loaded machine between its reads.
        const u32 start = callStart.load(std::memory_order_acquire);
        const bool busy = inCall.load(std::memory_order_acquire);
        const u32 now = nowMilliseconds();
        if (busy && now - start > CARD_CALL_MILLISECONDS &&
            inCall.load(std::memory_order_acquire) &&
            callStart.load(std::memory_order_acquire) == start) {
            fprintf(stderr, "card: broken: %s did not return within %u ms\n",
                    callName.load(std::memory_order_acquire), (unsigned)CARD_CALL_MILLISECONDS);
            abort();
        }
    }
    return nullptr;
}

void card_watchdog(bool on) {
    static bool started = false;
    watchdogOn = on;
    if (on && !started) {
        pthread_t thread;
        started = pthread_create(&thread, nullptr, watchdog, nullptr) == 0;
        if (started)
            pthread_detach(thread);
    }
}

void card_callBegin(const char* name) {
    if (callDepth++ > 0)
        return;
    callDeviceStart = deviceCalls();
    if (watchdogOn) {
        // Release stores: plain moves, where the default order costs a locked exchange on
        // every call; the watchdog's acquire loads still see the name and start first.
        callName.store(name, std::memory_order_release);
        callStart.store(nowMilliseconds(), std::memory_order_release);
        inCall.store(true, std::memory_order_release);
    }
}

void card_callEnd(const char* name) {
    if (--callDepth > 0)
        return;
    const u32 calls = deviceCalls() - callDeviceStart;
    u32 elapsed = 0;
    if (watchdogOn) {
        inCall.store(false, std::memory_order_release);
        elapsed = nowMilliseconds() - callStart.load(std::memory_order_relaxed);
    }
    if (callBroken)
        return;
    if (calls > CARD_CALL_DEVICE_CALLS) {
        snprintf(callMessage, sizeof callMessage, "%s made %u device calls, more than %u", name,
                 (unsigned)calls, (unsigned)CARD_CALL_DEVICE_CALLS);
        callBroken = callMessage;
    } else if (elapsed > CARD_CALL_MILLISECONDS) {
        snprintf(callMessage, sizeof callMessage, "%s took %u ms, more than %u", name,
                 (unsigned)elapsed, (unsigned)CARD_CALL_MILLISECONDS);
        callBroken = callMessage;
    }
}

const char* card_callBroken() {
    return callBroken;
}

void card_resetCalls() {
    callBroken = nullptr;
    callDepth = 0;
}

// A call past its bound, or a write that changed a sector the volume does not own.
static const char* boundsBroken() {
    if (callBroken)
        return callBroken;
    if (memdev_stats().guardViolations > 0)
        return "a device write changed the boot sector, a reserved sector or a sector before "
               "the volume";
    return nullptr;
}

// From here on only the table copies, the FS information sector, the fixed root region
// and the data region may change.
static void guardVolume(const FatPartition* p) {
    const u32 start = p->cache->endSector - p->sectorCount;
    static u8 boot[4096];
    u32 reserved = 1;
    if (memdev_peek(start, boot))
        reserved = le16(boot + 0x0E);
    memdev_guard(start + reserved, p->fsInfoSector);
}

static bool isData(const FatPartition* p, u32 c) {
    return c >= CLUSTER_FIRST && c <= p->lastCluster;
}

// The record the mount filled, against the volume it describes.
static const char* checkRecord(const FatPartition* p) {
    if (p->fsType < FS_FAT12 || p->fsType > FS_FAT32)
        return "fsType outside 1 ... 3";
    if (p->bytesPerSector < 512 || p->bytesPerSector > 4096)
        return "bytesPerSector outside 512 ... 4096";
    if (p->sectorsPerCluster == 0 || p->bytesPerCluster != p->bytesPerSector * p->sectorsPerCluster)
        return "bytesPerCluster is not bytesPerSector x sectorsPerCluster";
    if (p->lastCluster < 1)
        return "lastCluster below 1";
    const u64 volumeEnd = (u64)p->cache->endSector;
    const u64 clustersEnd = (u64)p->dataStart + (u64)(p->lastCluster - 1) * p->sectorsPerCluster;
    if (clustersEnd > volumeEnd)
        return "clusters reach past the end of the volume";
    if (p->fsType == FS_FAT32 ? !isData(p, p->rootDirCluster) : p->rootDirCluster != 0)
        return "rootDirCluster does not fit the type";
    if (p->cwdCluster != p->rootDirCluster)
        return "cwdCluster is not the root after mounting";
    if (p->label[11] != 0)
        return "label not NUL-terminated";
    if (p->openFileCount != 0 || p->firstOpenFile)
        return "open files after mounting";
    return nullptr;
}

// Entries and chains: every link is a cluster, a free or end mark or the error value, and
// every walk ends.
static const char* walkTable(FatPartition* p, CardReport* r) {
    const u32 sampled = p->lastCluster < SAMPLED_CLUSTERS ? p->lastCluster : SAMPLED_CLUSTERS;
    u32 chains = 0;
    for (u32 c = CLUSTER_FIRST; c <= sampled; c++) {
        const u32 first = CARD_CALL(_FAT_fat_firstSectorOfCluster, p, c);
        if ((u64)first + p->sectorsPerCluster > p->cache->endSector)
            return "a cluster's sectors lie outside the volume";
        const u32 next = CARD_CALL(_FAT_fat_nextCluster, p, c);
        if (isData(p, next) && chains < WALKED_CHAINS) {
            chains++;
            const u32 last = CARD_CALL(_FAT_fat_lastCluster, p, c);
            if (last != CLUSTER_ERROR && !isData(p, last))
                return "a chain ends at no data cluster";
        }
    }
    if (p->fsType == FS_FAT32) {
        const u32 last = CARD_CALL(_FAT_fat_lastCluster, p, p->rootDirCluster);
        if (last != CLUSTER_ERROR && !isData(p, last))
            return "the root chain ends at no data cluster";
    }
    r->freeClusters = CARD_CALL(_FAT_fat_freeClusterCount, p);
    if (r->freeClusters > p->lastCluster - 1)
        return "more free clusters than clusters";
    return nullptr;
}

// A two-cluster chain made, cut to one and freed again.
static const char* allocate(FatPartition* p, CardReport* r) {
    const u32 first = CARD_CALL(_FAT_fat_linkFreeCluster, p, 0);
    if (first == CLUSTER_ERROR)
        return nullptr;
    if (!isData(p, first))
        return "allocation returned no data cluster";
    r->allocated = first;
    const u32 second = CARD_CALL(_FAT_fat_linkFreeClusterCleared, p, first);
    if (second != CLUSTER_ERROR) {
        if (!isData(p, second) || second == first)
            return "the cleared allocation returned no new data cluster";
        if (CARD_CALL(_FAT_fat_trimChain, p, first, 1) != first)
            return "trimming to one cluster kept another";
    }
    if (CARD_CALL(_FAT_fat_clearLinks, p, first) != 0)
        return "freeing an allocated chain failed";
    if (p->firstFree > first)
        return "freeing did not lower the search start";
    return nullptr;
}

CardReport card_run(const u8* data, size_t size, u32 mediumBytes) {
    CardReport r = {};
    card_resetCalls();
    BlockDevice* device = memdev_load(data, size, size % 2 == 0, mediumBytes);
    // A record never mounted before, as tamberl's is at start-up.
    partition = FatPartition{};
    FatPartition* p =
        CARD_CALL(FAT_partition_constructor, device, &partition, cacheBuffer, CACHE_BYTES, 0);
    if (!p)
        return r;
    r.mounted = true;
    r.fsType = p->fsType;
    r.lastCluster = p->lastCluster;
    guardVolume(p);
    r.broken = checkRecord(p);
    if (!r.broken)
        r.broken = boundsBroken();
    if (!r.broken)
        r.broken = walkTable(p, &r);
    if (!r.broken)
        r.broken = boundsBroken();
    if (!r.broken)
        r.broken = card_walkFiles(p, &r);
    if (!r.broken)
        r.broken = boundsBroken();
    if (!r.broken)
        r.broken = card_listDirectories(p, &r);
    if (!r.broken)
        r.broken = boundsBroken();
    if (!r.broken)
        r.broken = card_change(p, &r);
    if (!r.broken)
        r.broken = boundsBroken();
    if (!r.broken && !p->readOnly)
        r.broken = allocate(p, &r);
    CARD_CALL(FAT_partition_destructor, p);
    if (!r.broken)
        r.broken = boundsBroken();
    return r;
}
