// Writing open files: write, truncate and sync.
#pragma once
#include "cordvol/file.h"

extern "C" {

// The largest file: its size is the entry's 32-bit field.
enum : u32 { FAT_FILE_SIZE_MAX = 0xFFFFFFFF };

// Bytes written; fewer than asked with the reason stored (ENOSPC, EIO, or EFBIG where the
// file reached FAT_FILE_SIZE_MAX); -1 when none could be.
int FAT_write(FatFile* file, const char* buffer, size_t length);
int FAT_ftruncate(FatFile* file, int length);
int FAT_fsync(FatFile* file);

} // extern "C"
