// How exported operations end. Every FAT_ export is one wrapper: it takes the lock (a
// null volume or a closed record ends it at once, with nothing held), calls its inner
// function, releases the lock and ends with one of these, which store the inner
// function's error number.
#pragma once
#include "cordvol/errors.h"

// 0, or -1 with `error` stored in the calling thread's error word.
static inline int _FAT_outcome_result(s32 error) {
    if (error == 0)
        return 0;
    _FAT_errors_store(error);
    return -1;
}

// `result` (bytes moved, a position, or -1), with `error` stored when there is one: a
// read or write that ends early gives its count and says why.
static inline int _FAT_outcome_count(s32 error, int result) {
    if (error != 0)
        _FAT_errors_store(error);
    return result;
}
