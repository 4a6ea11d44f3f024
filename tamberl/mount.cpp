// Mounting the SD card. One lock serialises mounting; the mounted flag only ever goes
// from false to true, so it may be tested without the lock first.
#include "tamberl/mount.h"

#include "mirrok/sdio.h"

extern "C" {
FatPartition sd_partition;
}

namespace {

// cordvol builds its sector cache in this memory.
alignas(8) u8 cacheMemory[SD_CACHE_SIZE];
// All zero: an unlocked mutex, as the platform defines it.
OSMutex mountLock;
bool mounted = false; // read and written atomically

} // namespace

extern "C" int SD_Mount(void) {
    if (__atomic_load_n(&mounted, __ATOMIC_ACQUIRE)) {
        return 0;
    }
    OSLockMutex(&mountLock);
    if (__atomic_load_n(&mounted, __ATOMIC_ACQUIRE)) {
        OSUnlockMutex(&mountLock);
        return 0;
    }
    // The lock is recursive: a count above 1 means this thread is already mounting.
    if (mountLock.count > 1) {
        OSUnlockMutex(&mountLock);
        *OSThreadErrorWord(OSGetCurrentThread()) = SD_EDEADLK;
        return -1;
    }
    const BlockDevice* device = &__io_wiisd;
    if (!device->startup()) {
        OSUnlockMutex(&mountLock);
        return -1;
    }
    if (FAT_partition_constructor(device, &sd_partition, cacheMemory, SD_CACHE_SIZE, 0) !=
        nullptr) {
        // Release: a thread that sees the flag set sees the whole partition record.
        __atomic_store_n(&mounted, true, __ATOMIC_RELEASE);
        OSUnlockMutex(&mountLock);
        return 0;
    }
    device->shutdown();
    OSUnlockMutex(&mountLock);
    return -1;
}
