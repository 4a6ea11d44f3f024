// File-backed block device with counters and fault injection.
#include "harness/imagedev.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Serves block reads and writes from an image file and can make them fail on demand. imagedev_open
// fills a Slot and gives the matching BlockDevice functions built for that slot number. Each read
// or write is counted and traced first, then checked against the range and the faults, and only
// then passed to transfer. Opening and closing both reset the Slot, so set faults after opening
// and read counters before closing.
struct Slot {
    int fd = -1;
    u64 startOffset = 0;
    u32 sectorSize = 512;
    u32 sectorCount = 0;
    ImageDevStats stats = {};
    ImageDevFaults faults;
};

Slot slots[IMAGEDEV_SLOTS];
BlockDevice devices[IMAGEDEV_SLOTS];

// Subtracting avoids a wrap near the top of the range. Sector 10 with count 4 covers 13, as 13 -
// 10 < 4, but not 14.
bool covers(u32 sector, u32 count, u32 target) {
    return target != IMAGEDEV_NONE && target >= sector && target - sector < count;
}

void record(Slot& s, bool write, u32 sector, u32 count) {
    if (s.stats.traceCount < IMAGEDEV_TRACE)
        s.stats.trace[s.stats.traceCount++] = {write, sector, count};
}

// count is tested first so that the subtraction cannot go below zero. With 100 sectors, 2 sectors
// at 98 pass and 2 at 99 do not.
bool inRange(const Slot& s, u32 sector, u32 count) {
    return s.fd >= 0 && count <= s.sectorCount && sector <= s.sectorCount - count;
}

// pread and pwrite may move fewer bytes than asked.
bool transfer(const Slot& s, u32 sector, u32 count, u8* buffer, bool write) {
    u64 bytes = (u64)count * s.sectorSize;
    // Widened to 64 bits before multiplying: sector 0x800000 of 512 bytes starts at 4 GiB, which
    // would wrap to 0 in 32 bits.
    off_t at = (off_t)(s.startOffset + (u64)sector * s.sectorSize);
    while (bytes > 0) {
        const ssize_t n = write ? pwrite(s.fd, buffer, bytes, at) : pread(s.fd, buffer, bytes, at);
        // Zero means the end of the file and counts as a failure, or the loop would not end.
        // Earlier parts may already have been moved.
        if (n <= 0)
            return false;
        bytes -= (u64)n;
        at += n;
        buffer += n;
    }
    return true;
}

template <u32 N> BOOL readOp(u32 sector, u32 count, void* buffer) {
    Slot& s = slots[N];
    s.stats.readCalls++;
    s.stats.readSectors += count;
    record(s, false, sector, count);
    if (!inRange(s, sector, count) || covers(sector, count, s.faults.failReadSector))
        return false;
    return transfer(s, sector, count, (u8*)buffer, false);
}

template <u32 N> BOOL writeOp(u32 sector, u32 count, const void* buffer) {
    Slot& s = slots[N];
    s.stats.writeCalls++;
    s.stats.writeSectors += count;
    record(s, true, sector, count);
    if (!inRange(s, sector, count) || (devices[N].features & BLOCKDEV_CAN_WRITE) == 0)
        return false;
    if (covers(sector, count, s.faults.failWriteSector))
        return false;
    // writeCalls already includes this call, so a limit of 2 lets two calls through and fails the
    // third. imagedev_resetStats starts the count again.
    if (s.faults.failWritesAfter != IMAGEDEV_NONE && s.stats.writeCalls > s.faults.failWritesAfter)
        return false;
    if (s.faults.dropWritesAfter != IMAGEDEV_NONE && s.stats.writeCalls > s.faults.dropWritesAfter)
        return true;
    return transfer(s, sector, count, (u8*)buffer, true);
}

template <u32 N> BOOL startupOp() {
    return slots[N].fd >= 0;
}
template <u32 N> BOOL isInsertedOp() {
    return slots[N].fd >= 0;
}
BOOL clearStatusOp() {
    return true;
}
BOOL shutdownOp() {
    return true;
}

template <u32 N> void setOperations(BlockDevice& d) {
    d.startup = startupOp<N>;
    d.isInserted = isInsertedOp<N>;
    d.readSectors = readOp<N>;
    d.writeSectors = writeOp<N>;
    d.clearStatus = clearStatusOp;
    d.shutdown = shutdownOp;
}

} // namespace

// The switch in imagedev_open names slots 0 to 2 and leaves slot 3 to its default.
static_assert(IMAGEDEV_SLOTS == 4, "one set of operations per slot");

BlockDevice* imagedev_open(u32 slot, const char* path, const ImageDevConfig& config) {
    if (slot >= IMAGEDEV_SLOTS || slots[slot].fd >= 0 || config.sectorSize == 0)
        return nullptr;
    const int fd = open(path, config.readOnly ? O_RDONLY : O_RDWR);
    if (fd < 0)
        return nullptr;
    struct stat st;
    // With a file shorter than the offset, the subtraction below would wrap.
    if (fstat(fd, &st) != 0 || (u64)st.st_size < config.startOffset) {
        close(fd);
        return nullptr;
    }
    // A partial last sector is left out: 1300 bytes make 2 sectors of 512.
    u64 sectors = ((u64)st.st_size - config.startOffset) / config.sectorSize;
    Slot& s = slots[slot];
    s = Slot();
    s.fd = fd;
    s.startOffset = config.startOffset;
    s.sectorSize = config.sectorSize;
    s.sectorCount = sectors > 0xFFFFFFFF ? 0xFFFFFFFF : (u32)sectors;

    BlockDevice& d = devices[slot];
    d.typeTag = config.typeTag;
    d.features =
        config.readOnly ? (u32)BLOCKDEV_CAN_READ : (u32)(BLOCKDEV_CAN_READ | BLOCKDEV_CAN_WRITE);
    switch (slot) {
    case 0:
        setOperations<0>(d);
        break;
    case 1:
        setOperations<1>(d);
        break;
    case 2:
        setOperations<2>(d);
        break;
    default:
        setOperations<3>(d);
        break;
    }
    return &d;
}

// The device keeps its function pointers, but its reads and writes fail from here on because fd is
// -1 again.
void imagedev_close(u32 slot) {
    if (slot >= IMAGEDEV_SLOTS || slots[slot].fd < 0)
        return;
    close(slots[slot].fd);
    slots[slot] = Slot();
}

u32 imagedev_sectorCount(u32 slot) {
    return slot < IMAGEDEV_SLOTS ? slots[slot].sectorCount : 0;
}

// The index wraps, so slot 5 gives the counters of slot 1 rather than an error.
ImageDevStats& imagedev_stats(u32 slot) {
    return slots[slot % IMAGEDEV_SLOTS].stats;
}

void imagedev_resetStats(u32 slot) {
    slots[slot % IMAGEDEV_SLOTS].stats = {};
}

ImageDevFaults& imagedev_faults(u32 slot) {
    return slots[slot % IMAGEDEV_SLOTS].faults;
}
