// How the writing and path operations end on failure (the error number stored, the lock
// released first when it is held).
#pragma once
#include "cordvol/errors.h"
#include "cordvol/partition.h"

static inline int _FAT_fail(s32 error) {
    _FAT_setError(error);
    return -1;
}

static inline int _FAT_failUnlock(FatPartition* partition, s32 error) {
    OSUnlockMutex(&partition->lock);
    return _FAT_fail(error);
}
