// Writing open files: write, truncate and sync, with the cluster stepping and zero fill
// they share. Callers of the internal operations hold the partition's lock.
#pragma once
#include "cordvol/file.h"

extern "C" {

int FAT_write(FatFile* file, const char* buffer, size_t length);
int FAT_ftruncate(FatFile* file, int length);
int FAT_fsync(FatFile* file);

// Steps a position that stands just past its cluster onto the next one, linking a free
// cluster when the chain ends. `ok` (may be null) is set false on failure, and a false
// `ok` makes the call fail at once.
bool _FAT_file_advanceCluster(ClusterPosition* pos, FatPartition* partition, u32 remain, bool* ok);
// Extends the file with zero bytes from `size` to `position` (> size; the file owns a
// cluster). On failure the chain is cut back to what the old size needs.
bool _FAT_file_zeroFill(FatFile* file);

} // extern "C"
