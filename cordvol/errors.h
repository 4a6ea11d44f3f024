// How cordvol's exported operations report failure: the console C library's error
// numbers, on every build, stored in the calling thread's error word.
#pragma once
#include "loader/platform.h"

enum : s32 {
    FATERR_EPERM = 1,
    FATERR_ENOENT = 2,
    FATERR_EIO = 5,
    FATERR_EBADF = 9,
    FATERR_EACCES = 13,
    FATERR_EBUSY = 16,
    FATERR_EEXIST = 17,
    FATERR_ENODEV = 19,
    FATERR_ENOTDIR = 20,
    FATERR_EISDIR = 21,
    FATERR_EINVAL = 22,
    FATERR_ENOSPC = 28,
    FATERR_EROFS = 30,
    FATERR_EOVERFLOW = 139,
};

// Open flags and access modes as the console's C library numbers them.
enum : int {
    FAT_O_RDONLY = 0,
    FAT_O_WRONLY = 1,
    FAT_O_RDWR = 2,
    FAT_O_ACCMODE = 3,
    FAT_O_APPEND = 0x0008,
    FAT_O_CREAT = 0x0200,
    FAT_O_TRUNC = 0x0400,
    FAT_O_EXCL = 0x0800,
};

static inline void _FAT_setError(s32 error) {
    *OSThreadErrorWord(OSGetCurrentThread()) = error;
}
