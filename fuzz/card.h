// What a card image does to cordvol: mount it on the in-memory device, check the mounted
// record against the volume, walk and count the allocation table, walk every directory,
// stat, read and seek every file by its path, list every directory through the listing
// operations, create, write, read back, cut, move and unlink files and a directory,
// allocate, trim and free a chain, and unmount. No write may change a sector before the
// volume's table copies other than the FS information sector. The fuzz target and the regression
// tests run the same steps; the report says what happened and which rule, if any, was broken.
#pragma once
#include "cordvol/partition.h"
#include "fuzz/memdev.h"
#include "loader/platform.h"

#include <type_traits>

struct CardReport {
    bool mounted;
    u32 fsType;
    u32 lastCluster;
    u32 freeClusters;          // _FAT_fat_freeClusterCount
    u32 allocated;             // first cluster of the chain made by the allocation step, 0 for none
    u32 entries;               // directory entries walked
    u32 filesRead;             // files opened, read to their end and closed
    u32 directoriesListed;     // opened with FAT_diropen and listed to the end
    u32 entriesListed;         // entries FAT_dirnext reported
    u32 filesCreated;          // new files created, written, closed and found by their paths
    u32 writesReadBack;        // whole writes that read back unchanged
    u32 filesIntact;           // created files holding their bytes once all are closed
    u32 unlinked;              // paths unlinked and no longer found
    u32 stillFoundAfterUnlink; // paths unlinked and found again (a second entry of the name)
    const char* broken;        // the rule the volume broke, or null
};

// The image is mounted writable when its size is even (as every real image's is), on a
// medium of `mediumBytes` (see memdev.h).
CardReport card_run(const u8* data, size_t size, u32 mediumBytes = MEMDEV_MEDIUM_BYTES);

// Every cordvol call of the steps goes through CARD_CALL: the run breaks a rule when one
// call makes more than CARD_CALL_DEVICE_CALLS device calls, or, with the watchdog on,
// runs longer than CARD_CALL_MILLISECONDS; a call that does not return at all ends the
// process from the watchdog's timer. The fuzz target turns the watchdog on; the replays
// (under qemu, with sanitizers) keep the device bound only.
enum : u32 {
    CARD_CALL_DEVICE_CALLS = 16384,
    CARD_CALL_MILLISECONDS = 2000,
};
void card_watchdog(bool on);
// The bound a call broke since the last card_run started (or card_resetCalls), or null.
const char* card_callBroken();
void card_resetCalls();
void card_callBegin(const char* name);
void card_callEnd(const char* name);
template <class F> inline auto card_call(const char* name, F f) {
    card_callBegin(name);
    if constexpr (std::is_void_v<decltype(f())>) {
        f();
        card_callEnd(name);
    } else {
        auto result = f();
        card_callEnd(name);
        return result;
    }
}
#define CARD_CALL(fn, ...) card_call(#fn, [&] { return fn(__VA_ARGS__); })

// The steps, each returning the rule the volume broke, or null.
const char* card_walkFiles(FatPartition* p, CardReport* r);
const char* card_listDirectories(FatPartition* p, CardReport* r);
const char* card_change(FatPartition* p, CardReport* r);
