// Test fixtures for cordvol: scratch folders (tests/support/scratch.h), images made by mkfs.fat and
// sfdisk, the oracle's view of an image (fsck.fat), raw byte and table-entry access to image files
// that does not go through cordvol, and mounting an image on the file-backed device.
#pragma once
#include "cordvol/partition.h"
#include "imagedev/imagedev.h"
#include "tests/support/scratch.h"

#include <string>
#include <vector>

// Runs a shell command quietly; true when it exits 0.
bool sh(const std::string& command);
// Runs a shell command and returns what it printed on stdout and stderr; `ok`, when
// given, is set to whether it exited 0 (one run for both: no second run to ask).
std::string shOutput(const std::string& command, bool* ok = nullptr);
// A shell command's exit status (-1 when a signal ended it) and what it printed.
struct Captured {
    int status;
    std::string out, err;
};
// Runs the shell `command` with its output kept in files of `dir`, standard input from
// `stdinFile` (inherited when empty).
Captured runCaptured(const std::string& command, const std::string& dir,
                     const std::string& stdinFile = "");
// The lines of a text, without their line feeds.
std::vector<std::string> splitLines(const std::string& text);
// The environment every mtools command of the tests runs in: no geometry check, UTF-8
// names.
#define MTOOLS_ENV "MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 "
// A string as one single-quoted shell word.
std::string shQuote(const std::string& s);
// Runs an mtools command line (in MTOOLS_ENV) quietly; true when it exits 0.
bool mtool(const std::string& args);
// A sparse file of `bytes` bytes.
bool makeSparseFile(const std::string& path, u64 bytes);
// A sparse file of `bytes` bytes formatted by mkfs.fat with `options`.
bool mkfsImage(const std::string& path, u64 bytes, const std::string& options);

// What fsck.fat -n -v says about a volume.
struct FsckInfo {
    bool ok = false;
    u32 clusters = 0;     // data clusters
    u32 usedClusters = 0; // "N/M clusters": N
    u64 dataStartByte = 0;
    u32 bytesPerCluster = 0;
    u32 bytesPerSector = 0;
};
FsckInfo fsckInfo(const std::string& path);
// fsck.fat -n finds nothing to repair.
bool fsckClean(const std::string& path);

// Writes `bytes` as the whole content of a new or replaced file.
bool writeFile(const std::string& path, const std::vector<u8>& bytes);
std::vector<u8> readBytes(const std::string& path, u64 offset, u32 size);
bool writeBytes(const std::string& path, u64 offset, const std::vector<u8>& bytes);
u32 readLe(const std::string& path, u64 offset, u32 width);
bool writeLe(const std::string& path, u64 offset, u32 width, u32 value);

// Table entries in a copy of the table's bytes, decoded by the test itself.
u32 tableEntry(const std::vector<u8>& table, u32 bits, u32 cluster);
void setTableEntry(std::vector<u8>& table, u32 bits, u32 cluster, u32 value);

// Raw table entries in the file, decoded by the test itself. `fatByte` is the table's byte offset
// in the file; `bits` 12, 16 or 32.
u32 rawEntry(const std::string& path, u64 fatByte, u32 bits, u32 cluster);
bool setRawEntry(const std::string& path, u64 fatByte, u32 bits, u32 cluster, u32 value);

// The static 32-byte aligned cache buffer of a slot.
enum : u32 { TEST_CACHE_BYTES = 256 * 1024 };
u8* cacheBufferOf(u32 slot);

// Opens the image in `slot` and mounts it; null when either fails.
FatPartition* mountImage(u32 slot, const std::string& path, const ImageDevConfig& config = {},
                         u32 startSector = 0);
// The partition record of a slot (static storage).
FatPartition* partitionOf(u32 slot);
// Closes every slot.
void closeAllSlots();

// Bits per table entry of a mounted volume.
u32 entryBits(const FatPartition* p);
