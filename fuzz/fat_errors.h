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
    switch (e) {
#define FUZZ_KNOWN(name, number, text) case FATERR_##name:
        FAT_ERRORS(FUZZ_KNOWN)
#undef FUZZ_KNOWN
        return true;
    default:
        return false;
    }
}

// Null for a result that is not -1, or -1 with a known error number.
static inline const char* fuzz_checkFailure(intptr_t result) {
    if (result == -1 && !fuzz_knownError(fuzz_errorWord()))
        return "a failure without one of the module's error numbers";
    return nullptr;
}
