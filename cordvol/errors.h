// How cordvol reports failure: the console C library's error numbers, on every build.
//
// One way per layer:
// - An exported FAT_ operation is one wrapper (see outcome.h): it takes the volume's
//   lock, calls its inner function, releases the lock and stores the error number that
//   function gave back in the calling thread's error word. Only the wrappers (and the
//   lock helpers they call) take and release locks; only outcome.h stores the error word.
// - An inner function that yields no value returns an error number: 0, or the FATERR_
//   number the operation fails with (the sector cache: FATERR_EIO). Such functions are
//   [[nodiscard]]: a result dropped on purpose is cast to void, beside the reason.
// - A function that yields a value returns it, with one named value for failure:
//   CLUSTER_ERROR for clusters and sectors, null for records, a named code where the
//   reasons are the answer (NAME_*). Its caller chooses the error number.
// - A move of bytes that can stop part way (the cache's byte moves, the file walk, a
//   file's read and write) returns the bytes it moved and gives the error number that
//   stopped it through `*error`: 0 when it moved them all.
// - bool is for questions only (is this a data cluster, do two positions match): false
//   is an answer, never a failure.
#pragma once
#include "loader/platform.h"

// Every error number cordvol stores, once: name, number, and the console C library's
// text for it (for tools and tests; the module itself never prints them).
#define FAT_ERRORS(X)                                                                              \
    X(EPERM, 1, "Operation not permitted")                                                         \
    X(ENOENT, 2, "No such file or directory")                                                      \
    X(EIO, 5, "Input/output error")                                                                \
    X(EBADF, 9, "Bad file descriptor")                                                             \
    X(EACCES, 13, "Permission denied")                                                             \
    X(EBUSY, 16, "Device or resource busy")                                                        \
    X(EEXIST, 17, "File exists")                                                                   \
    X(ENODEV, 19, "No such device")                                                                \
    X(ENOTDIR, 20, "Not a directory")                                                              \
    X(EISDIR, 21, "Is a directory")                                                                \
    X(EINVAL, 22, "Invalid argument")                                                              \
    X(EFBIG, 27, "File too large")                                                                 \
    X(ENOSPC, 28, "No space left on device")                                                       \
    X(EROFS, 30, "Read-only file system")                                                          \
    X(EOVERFLOW, 139, "Value too large for defined data type")

enum : s32 {
#define FAT_ERROR_NUMBER(name, number, text) FATERR_##name = number,
    FAT_ERRORS(FAT_ERROR_NUMBER)
#undef FAT_ERROR_NUMBER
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

// Stores `error` in the calling thread's error word; only the ends of outcome.h do.
static inline void _FAT_errors_store(s32 error) {
    *OSThreadErrorWord(OSGetCurrentThread()) = error;
}
