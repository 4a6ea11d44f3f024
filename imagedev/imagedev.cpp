// File-backed block device with counters and fault records.
#include "imagedev/imagedev.h"

#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A write made since the last sync, kept while an IMAGEDEV_CUT record is set.
struct UnsyncedWrite {
    u32 sector;
    u32 count;
    std::vector<u8> bytes;
};

// The state behind one device. An fd of -1 marks the slot as closed; opening and closing both
// assign a fresh Slot(), so counters, faults and held writes never carry over from one image to
// the next.
struct Slot {
    int fd = -1;
    u64 startOffset = 0;
    u32 sectorSize = 512;
    u32 sectorCount = 0;
    ImageDevStats stats = {};
    ImageDevFault faults[IMAGEDEV_FAULTS];
    u32 faultCount = 0;
    bool cut = false; // an IMAGEDEV_CUT record has struck
    u32 landNow = 0;  // sectors the write being struck still lands (landSectors)
    std::vector<UnsyncedWrite> unsynced;
    std::map<u32, std::vector<u8>> syncedBytes; // sector -> its bytes at the last sync
    u32 unsyncedAtCut = 0;
    u32 keptAtCut = 0;
};

Slot slots[IMAGEDEV_SLOTS];
BlockDevice devices[IMAGEDEV_SLOTS];

// Sums are taken in 64 bits so that a range ending near the top of u32 does not wrap. A write of 4
// sectors at 10 covers 10 to 13: it overlaps a record starting at 13 (14 > 13) but not one
// starting at 14.
bool overlaps(u32 sector, u32 count, u32 first, u32 sectors) {
    const u64 end = sectors == IMAGEDEV_NONE ? ~0ull : (u64)first + sectors;
    return (u64)sector + count > first && sector < end;
}

// Once the trace is full, later calls are left out of it, while the counters in stats go on.
void record(Slot& s, bool write, u32 sector, u32 count) {
    if (s.stats.traceCount < IMAGEDEV_TRACE)
        s.stats.trace[s.stats.traceCount++] = {write, sector, count};
}

// The count is checked first so that the subtraction cannot wrap, and sector + count is never
// formed, as it could overflow. With 100 sectors, a call for 4 may start at 96 at the latest.
bool inRange(const Slot& s, u32 sector, u32 count) {
    return s.fd >= 0 && count <= s.sectorCount && sector <= s.sectorCount - count;
}

// pread and pwrite may move fewer bytes than asked.
bool transfer(const Slot& s, u32 sector, u32 count, u8* buffer, bool write) {
    u64 bytes = (u64)count * s.sectorSize;
    off_t at = (off_t)(s.startOffset + (u64)sector * s.sectorSize);
    while (bytes > 0) {
        const ssize_t n = write ? pwrite(s.fd, buffer, bytes, at) : pread(s.fd, buffer, bytes, at);
        // Zero (the end of the file on a read) ends the loop as an error does; bytes moved by
        // earlier rounds stay moved.
        if (n <= 0)
            return false;
        bytes -= (u64)n;
        at += n;
        buffer += n;
    }
    return true;
}

const u32 kNoEffect = 0xFFFFFFFF;

void loseUnsynced(Slot& s, u32 seed, bool tornWrites);

// Counts the call against every record it matches; the effect of the records that strike
// it, IMAGEDEV_FAIL before IMAGEDEV_DROP, or kNoEffect when none does. A struck
// IMAGEDEV_CUT record is reported as IMAGEDEV_DROP after it has run the cut.
u32 strike(Slot& s, ImageDevOp op, u32 sector, u32 count) {
    u32 effect = kNoEffect;
    for (u32 i = 0; i < s.faultCount; i++) {
        ImageDevFault& f = s.faults[i];
        // A sync arrives with sector and count 0, so its records are matched by operation alone.
        if (f.op != op ||
            (op != IMAGEDEV_SYNC && !overlaps(sector, count, f.firstSector, f.sectors)))
            continue;
        // `seen` is the number of matching calls before this one. With afterCalls 2 and times 1,
        // calls 0 and 1 pass, call 2 is struck (2 - 2 < 1) and call 3 passes again.
        const u32 seen = f.calls++;
        if (seen < f.afterCalls || (f.times != IMAGEDEV_NONE && seen - f.afterCalls >= f.times))
            continue;
        if (f.hits++ == 0) {
            f.firstStruck = count;
            if (op == IMAGEDEV_WRITE && f.effect == IMAGEDEV_DROP)
                s.landNow = f.landSectors < count ? f.landSectors : count;
        }
        // The medium is rolled back once per cut, however many records strike. The write being
        // struck is not among those held yet, since writeOp calls keepUnsynced only after strike.
        if (f.effect == IMAGEDEV_CUT && !s.cut) {
            s.cut = true;
            loseUnsynced(s, f.seed, f.tornWrites);
        }
        if (f.effect == IMAGEDEV_FAIL)
            effect = IMAGEDEV_FAIL;
        else if (effect == kNoEffect)
            effect = IMAGEDEV_DROP;
    }
    return effect;
}

// Writes made before an IMAGEDEV_CUT record is added are not held, so a later cut leaves them on
// the medium.
bool tracksUnsynced(const Slot& s) {
    for (u32 i = 0; i < s.faultCount; i++)
        if (s.faults[i].effect == IMAGEDEV_CUT)
            return true;
    return false;
}

// Before a write lands while a cut may come: the bytes its sectors had at the last sync
// (the first time each is written since) and the write itself.
void keepUnsynced(Slot& s, u32 sector, u32 count, const u8* buffer) {
    // A sector already in the map keeps its older bytes: after two writes to it, the cut must go
    // back to the state before the first.
    for (u32 i = 0; i < count; i++) {
        if (s.syncedBytes.count(sector + i))
            continue;
        std::vector<u8> old(s.sectorSize);
        transfer(s, sector + i, 1, old.data(), false);
        s.syncedBytes[sector + i] = old;
    }
    s.unsynced.push_back(
        {sector, count, std::vector<u8>(buffer, buffer + (size_t)count * s.sectorSize)});
}

u32 nextRandom(u32* x) {
    *x = *x * 1103515245u + 12345u;
    // The low bits of such a generator repeat quickly, and the lowest just alternates. The callers
    // use `& 1` and `%`, so the upper half is returned.
    return *x >> 16;
}

void loseUnsynced(Slot& s, u32 seed, bool tornWrites) {
    // Rolling back comes first: the pieces put back below then land on the image as it was at the
    // last sync.
    for (auto& [sector, bytes] : s.syncedBytes)
        transfer(s, sector, 1, bytes.data(), true);
    // What lands or not as one: a whole write, or one sector of it.
    struct Piece {
        u32 write, first, count;
    };
    // Held writes of 3 and 2 sectors give two pieces, or five with tornWrites.
    std::vector<Piece> pieces;
    for (u32 w = 0; w < (u32)s.unsynced.size(); w++) {
        const u32 count = s.unsynced[w].count;
        if (!tornWrites)
            pieces.push_back({w, 0, count});
        else
            for (u32 i = 0; i < count; i++)
                pieces.push_back({w, i, 1});
    }
    std::vector<u32> kept;
    // The generator starts from the seed alone, so the same seed and the same writes give the same
    // cut again.
    u32 x = seed * 2654435761u + 7;
    for (u32 i = 0; i < (u32)pieces.size(); i++)
        if (nextRandom(&x) & 1)
            kept.push_back(i);
    // A Fisher-Yates shuffle from the end; with no piece or one piece kept there is nothing to
    // swap.
    for (u32 i = (u32)kept.size(); i > 1; i--) {
        const u32 j = nextRandom(&x) % i;
        const u32 t = kept[i - 1];
        kept[i - 1] = kept[j];
        kept[j] = t;
    }
    // Where two pieces cover the same sector, the one put back last stays, so an older write can
    // win over a newer one.
    for (u32 i : kept) {
        const Piece& p = pieces[i];
        UnsyncedWrite& w = s.unsynced[p.write];
        transfer(s, w.sector + p.first, p.count, w.bytes.data() + (size_t)p.first * s.sectorSize,
                 true);
    }
    s.unsyncedAtCut = (u32)pieces.size();
    s.keptAtCut = (u32)kept.size();
    s.unsynced.clear();
    s.syncedBytes.clear();
}

template <u32 N> BOOL readOp(u32 sector, u32 count, void* buffer) {
    Slot& s = slots[N];
    s.stats.readCalls++;
    s.stats.readSectors += count;
    record(s, false, sector, count);
    // Calls out of range are counted and traced above, but they do not reach strike and so use up
    // none of a record's afterCalls or times.
    if (!inRange(s, sector, count))
        return false;
    const u32 effect = strike(s, IMAGEDEV_READ, sector, count);
    if (effect == IMAGEDEV_FAIL)
        return false;
    // The caller's buffer stays as it was, though the call reports success.
    if (effect == IMAGEDEV_DROP)
        return true;
    return transfer(s, sector, count, (u8*)buffer, false);
}

template <u32 N> BOOL writeOp(u32 sector, u32 count, const void* buffer) {
    Slot& s = slots[N];
    s.stats.writeCalls++;
    s.stats.writeSectors += count;
    record(s, true, sector, count);
    if (!inRange(s, sector, count) || (devices[N].features & BLOCKDEV_CAN_WRITE) == 0)
        return false;
    // strike sets this only at a record's first hit. Without the reset, a value of 3 from one torn
    // write would let 3 sectors of every later dropped write land too.
    s.landNow = 0;
    const u32 effect = strike(s, IMAGEDEV_WRITE, sector, count);
    if (effect == IMAGEDEV_FAIL)
        return false;
    // Power going part-way: the sectors before the cut are on the card, and the call
    // reports success like every dropped one.
    if (effect == IMAGEDEV_DROP && s.landNow > 0 && !s.cut) {
        transfer(s, sector, s.landNow, (u8*)buffer, true);
        return true;
    }
    // `cut` outlasts the record's `times`: once the power is gone, writes stay lost until the
    // faults are cleared or the slot is closed.
    if (effect == IMAGEDEV_DROP || s.cut)
        return true;
    // This has to come before the transfer, which overwrites the bytes keepUnsynced reads back.
    if (tracksUnsynced(s))
        keepUnsynced(s, sector, count, (const u8*)buffer);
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

// The switch in imagedev_open sends every slot above 2 to the operations of slot 3, so another
// slot count needs other cases there.
static_assert(IMAGEDEV_SLOTS == 4, "one set of operations per slot");

BlockDevice* imagedev_open(u32 slot, const char* path, const ImageDevConfig& config) {
    if (slot >= IMAGEDEV_SLOTS || slots[slot].fd >= 0 || config.sectorSize == 0)
        return nullptr;
    const int fd = open(path, config.readOnly ? O_RDONLY : O_RDWR);
    if (fd < 0)
        return nullptr;
    struct stat st;
    // A file shorter than the offset would make the subtraction below wrap to a huge size; one of
    // exactly that length opens with 0 sectors.
    if (fstat(fd, &st) != 0 || (u64)st.st_size < config.startOffset) {
        close(fd);
        return nullptr;
    }
#ifdef POSIX_FADV_RANDOM
    if (config.noReadAhead)
        posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
#endif
    // A partial sector at the end is out of reach: 1300 bytes in sectors of 512 give 2.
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

void imagedev_close(u32 slot) {
    if (slot >= IMAGEDEV_SLOTS || slots[slot].fd < 0)
        return;
    close(slots[slot].fd);
    // The counters and the sector count go too, so read them before closing. The BlockDevice keeps
    // its operations, whose reads and writes now fail on the fd of -1.
    slots[slot] = Slot();
}

u32 imagedev_sectorCount(u32 slot) {
    return slot < IMAGEDEV_SLOTS ? slots[slot].sectorCount : 0;
}

// A slot number past the end wraps around (5 means slot 1), unlike in imagedev_sectorCount, which
// returns 0 for it.
ImageDevStats& imagedev_stats(u32 slot) {
    return slots[slot % IMAGEDEV_SLOTS].stats;
}

void imagedev_resetStats(u32 slot) {
    slots[slot % IMAGEDEV_SLOTS].stats = {};
}

ImageDevFault* imagedev_addFault(u32 slot, const ImageDevFault& fault) {
    if (slot >= IMAGEDEV_SLOTS || slots[slot].fd < 0 || slots[slot].faultCount >= IMAGEDEV_FAULTS)
        return nullptr;
    Slot& s = slots[slot];
    ImageDevFault& f = s.faults[s.faultCount++];
    f = fault;
    // The counters start at zero even when the caller passes a record that was used before.
    f.calls = 0;
    f.hits = 0;
    return &f;
}

// Writes land again from here on. The image stays as the cut left it, and the two counts of the
// cut can still be read.
void imagedev_clearFaults(u32 slot) {
    Slot& s = slots[slot % IMAGEDEV_SLOTS];
    s.faultCount = 0;
    s.cut = false;
    s.unsynced.clear();
    s.syncedBytes.clear();
}

// Nothing is flushed on the host: a sync here forgets the held writes, so that a later cut can no
// longer undo them.
bool imagedev_sync(u32 slot) {
    Slot& s = slots[slot % IMAGEDEV_SLOTS];
    s.stats.syncCalls++;
    const u32 effect = strike(s, IMAGEDEV_SYNC, 0, 0);
    if (effect == IMAGEDEV_FAIL)
        return false;
    // A dropped sync leaves the held writes in place, so a later cut can still lose what the
    // caller believes is durable.
    if (effect == IMAGEDEV_DROP || s.cut)
        return true;
    s.unsynced.clear();
    s.syncedBytes.clear();
    return true;
}

u32 imagedev_unsyncedAtCut(u32 slot) {
    return slots[slot % IMAGEDEV_SLOTS].unsyncedAtCut;
}

u32 imagedev_keptAtCut(u32 slot) {
    return slots[slot % IMAGEDEV_SLOTS].keptAtCut;
}
