// What the fuzz targets read of cordvol's answers: the error word after a call (every
// failure must name one of the module's error numbers) and the directory bit of a stat.
#pragma once
#include "cordvol/errors.h"
#include "loader/platform.h"

static inline bool fuzz_isDirectory(const MslStat& st) {
    return (st.st_mode & 0x4000) != 0;
}

static inline s32 fuzz_errorWord() {
    return *OSThreadErrorWord(OSGetCurrentThread());
}

static inline void fuzz_clearError() {
    *OSThreadErrorWord(OSGetCurrentThread()) = 0;
}

static inline bool fuzz_knownError(s32 e) {
    const s32 known[] = {FATERR_EPERM,   FATERR_ENOENT,   FATERR_EIO,    FATERR_EBADF,
                         FATERR_EACCES,  FATERR_EBUSY,    FATERR_EEXIST, FATERR_ENODEV,
                         FATERR_ENOTDIR, FATERR_EISDIR,   FATERR_EINVAL, FATERR_ENOSPC,
                         FATERR_EROFS,   FATERR_EOVERFLOW};
    for (s32 k : known)
        if (e == k)
            return true;
    return false;
}

// Null for a result that is not -1, or -1 with a known error number.
static inline const char* fuzz_checkFailure(intptr_t result) {
    if (result == -1 && !fuzz_knownError(fuzz_errorWord()))
        return "a failure without one of the module's error numbers";
    return nullptr;
}
