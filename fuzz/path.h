// What a path does to cordvol's lookups on a fixed volume (a FAT12 image with nested
// directories and long names): FAT_stat, FAT_open for reading, FAT_diropen and a listing,
// FAT_open creating the path on a writable copy and FAT_unlink of it. Every failure is -1
// with one of the module's error numbers; a file created by a path is found again by that
// path, and no longer once unlinked.
#pragma once
#include "loader/platform.h"

struct PathReport {
    int stat;     // FAT_stat's result
    int opened;   // 1 when FAT_open for reading succeeded
    int listed;   // 1 when FAT_diropen succeeded
    int created;  // 1 when FAT_open with O_CREAT succeeded
    int unlinked; // 1 when FAT_unlink of a created path succeeded
    const char* broken;
};

// `image` is the fixed volume (kept by the caller); the path is the input's bytes up to
// its first NUL, at most 1023 of them.
PathReport path_run(const u8* image, size_t imageSize, const u8* data, size_t size);
