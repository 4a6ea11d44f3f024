// Writing open files: write, truncate and sync.
#pragma once
#include "cordvol/file.h"

extern "C" {

int FAT_write(FatFile* file, const char* buffer, size_t length);
int FAT_ftruncate(FatFile* file, int length);
int FAT_fsync(FatFile* file);

} // extern "C"
