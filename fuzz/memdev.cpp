// In-memory block device: input bytes, zeros after them, a write overlay.
#include "fuzz/memdev.h"

#include "loader/bytes.h"

// Serves sector reads from the caller's bytes, with written sectors taking precedence. A hash
// index maps a sector number to its slot in the overlay: a write claims a slot for each sector it
// touches first, and a read looks there before it falls back to the input and then to zeros. There
// is one device with one set of static state, so only one medium exists at a time and loading the
// next one resets it.
enum : u32 { OVERLAY_HASH = 2 * MEMDEV_OVERLAY_SECTORS, NO_SLOT = 0xFFFFFFFF };

static const u8* input = nullptr;
static size_t inputSize = 0;
static u32 sectorSize = 512;
static u32 sectorLimit = 0;
static MemDevStats stats;

// Open-addressed index from sector number to overlay slot.
static u32 hashSector[OVERLAY_HASH];
static u32 hashSlot[OVERLAY_HASH];
static u32 slotCount = 0;
alignas(32) static u8 overlay[MEMDEV_OVERLAY_SECTORS][4096];

// Linear probing: sectors 1 and 2049 both hash to 433, so the second one goes to 434. The search
// ends because at most 1024 of the 2048 entries are ever taken, and entries are not removed one by
// one, so a chain has no gaps. NO_SLOT means not present or, when inserting, no slot left.
static u32 findSlot(u32 sector, bool insert) {
    u32 h = (sector * 2654435761u) % OVERLAY_HASH;
    while (hashSlot[h] != NO_SLOT) {
        if (hashSector[h] == sector)
            return hashSlot[h];
        h = (h + 1) % OVERLAY_HASH;
    }
    if (!insert || slotCount == MEMDEV_OVERLAY_SECTORS)
        return NO_SLOT;
    hashSector[h] = sector;
    hashSlot[h] = slotCount;
    return slotCount++;
}

static void readOne(u32 sector, u8* out) {
    const u32 slot = findSlot(sector, false);
    if (slot != NO_SLOT) {
        memcpy(out, overlay[slot], sectorSize);
        return;
    }
    // With 700 input bytes and 512-byte sectors, sector 1 gets 188 bytes and 324 zeros, and sector
    // 2 is all zeros.
    const u64 at = (u64)sector * sectorSize;
    u32 n = 0;
    if (at < inputSize)
        n = (u32)(inputSize - at < sectorSize ? inputSize - at : sectorSize);
    if (n)
        memcpy(out, input + at, n);
    memset(out + n, 0, sectorSize - n);
}

// The sum is taken in 64 bits, so that sector 0xFFFFFFFF with count 1 does not wrap to 0 and pass.
static bool inMedium(u32 sector, u32 count) {
    return (u64)sector + count <= sectorLimit;
}

static BOOL memRead(u32 sector, u32 count, void* buffer) {
    stats.reads++;
    if (!buffer || !inMedium(sector, count)) {
        stats.failedReads++;
        return 0;
    }
    for (u32 i = 0; i < count; i++)
        readOne(sector + i, (u8*)buffer + (size_t)i * sectorSize);
    return 1;
}

static u32 guardBelow = 0;
static u32 guardExcept = 0xFFFFFFFF;

// Has to run before the overlay is updated, since it compares the new bytes with the current
// contents.
static void checkGuard(u32 sector, u32 count, const u8* buffer) {
    alignas(32) static u8 current[4096];
    for (u32 i = 0; i < count && sector + i < guardBelow; i++) {
        if (sector + i == guardExcept)
            continue;
        readOne(sector + i, current);
        if (memcmp(current, buffer + (size_t)i * sectorSize, sectorSize) != 0) {
            if (stats.guardViolations++ == 0)
                stats.firstViolation = sector + i;
        }
    }
}

static BOOL memWrite(u32 sector, u32 count, const void* buffer) {
    stats.writes++;
    if (!buffer || !inMedium(sector, count)) {
        stats.failedWrites++;
        return 0;
    }
    checkGuard(sector, count, (const u8*)buffer);
    // All or nothing: a write that does not fit the overlay changes no sector.
    u32 fresh = 0;
    for (u32 i = 0; i < count; i++)
        if (findSlot(sector + i, false) == NO_SLOT)
            fresh++;
    if (slotCount + fresh > MEMDEV_OVERLAY_SECTORS) {
        stats.failedWrites++;
        return 0;
    }
    // The count above leaves room for each new sector, so findSlot can't return NO_SLOT here.
    for (u32 i = 0; i < count; i++)
        memcpy(overlay[findSlot(sector + i, true)], (const u8*)buffer + (size_t)i * sectorSize,
               sectorSize);
    stats.changedSectors = slotCount;
    return 1;
}

static BOOL memTrue(void) {
    return 1;
}

static BlockDevice device = {
    0x4D454D44 /* "MEMD" */, 0, memTrue, memTrue, memRead, memWrite, memTrue, memTrue};

BlockDevice* memdev_load(const u8* data, size_t size, bool writable, u32 mediumBytes) {
    input = data;
    inputSize = size < mediumBytes ? size : mediumBytes;
    sectorSize = 512;
    // Both bytes of the size field must lie within the input. A value of 1024 is taken; 1536 is no
    // power of two and leaves 512.
    if (inputSize >= 0x0D) {
        const u32 named = le16(data + 0x0B);
        if (named >= 512 && named <= 4096 && (named & (named - 1)) == 0)
            sectorSize = named;
    }
    sectorLimit = mediumBytes / sectorSize;
    // Emptying the index is enough to forget old writes: stale overlay bytes and sector numbers
    // are reached only through a used entry.
    for (u32 i = 0; i < OVERLAY_HASH; i++)
        hashSlot[i] = NO_SLOT;
    slotCount = 0;
    stats = MemDevStats{};
    guardBelow = 0;
    guardExcept = 0xFFFFFFFF;
    device.features = BLOCKDEV_CAN_READ | (writable ? (u32)BLOCKDEV_CAN_WRITE : 0u);
    return &device;
}

void memdev_guard(u32 firstChangeable, u32 alsoChangeable) {
    guardBelow = firstChangeable;
    guardExcept = alsoChangeable;
}

u32 memdev_sectorSize() {
    return sectorSize;
}

const MemDevStats& memdev_stats() {
    return stats;
}

// Leaves the read counters alone; the buffer must hold a whole sector, up to 4096 bytes.
bool memdev_peek(u32 sector, u8* out) {
    if (!inMedium(sector, 1))
        return false;
    readOne(sector, out);
    return true;
}
