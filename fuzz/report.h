// A broken promise found while fuzzing ends the run as a crash, with the rule named, so
// that libFuzzer keeps the input.
#pragma once
#include <stdio.h>
#include <stdlib.h>

static inline void fuzz_require(const char* broken, const char* target) {
    if (broken) {
        fprintf(stderr, "%s: broken: %s\n", target, broken);
        abort();
    }
}
