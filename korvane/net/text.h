// Bounded text length (the module imports no strnlen).
#pragma once
#include "loader/platform.h"

static inline u32 net_text_length(const char* text, u32 max) {
    u32 n = 0;
    while (n < max && text[n] != 0)
        n++;
    return n;
}
