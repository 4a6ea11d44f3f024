// DCFlushRange of the console double: memory is coherent here, so a flush only records
// the range it was given, for tests to read.
#pragma once
#include "loader/platform.h"

struct CacheFlush {
    uintptr_t start;
    u32 length;
};

enum { CONSOLE_CACHE_FLUSH_RECORDS = 256 };

extern "C" {
// Number of flushes since the last clear (also those beyond the record capacity).
u32 console_cache_flush_count(void);
// The flush at `index` (0 = oldest); false when it was not recorded.
bool console_cache_flush_get(u32 index, CacheFlush* out);
void console_cache_flush_clear(void);
}
