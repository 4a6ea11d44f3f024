// Data-cache flushes, recorded in a fixed list.
#include "console/cache.h"

#include <pthread.h>

namespace {

// Each flush goes into the next place of a fixed array, and one count serves as both write index
// and total. A single mutex guards array and count, and readers get a copy of an entry, so no
// pointer into the array leaves the lock.
pthread_mutex_t flush_lock = PTHREAD_MUTEX_INITIALIZER;
CacheFlush flush_records[CONSOLE_CACHE_FLUSH_RECORDS];
u32 flush_count = 0;

} // namespace

extern "C" void DCFlushRange(void* start, u32 length) {
    pthread_mutex_lock(&flush_lock);
    if (flush_count < CONSOLE_CACHE_FLUSH_RECORDS) {
        flush_records[flush_count] = CacheFlush{(uintptr_t)start, length};
    }
    flush_count++;
    pthread_mutex_unlock(&flush_lock);
}

extern "C" u32 console_cache_flush_count(void) {
    pthread_mutex_lock(&flush_lock);
    u32 count = flush_count;
    pthread_mutex_unlock(&flush_lock);
    return count;
}

extern "C" bool console_cache_flush_get(u32 index, CacheFlush* out) {
    pthread_mutex_lock(&flush_lock);
    // The count runs on past the capacity: after 300 flushes, index 299 is below the count but was
    // not stored.
    bool recorded = index < flush_count && index < CONSOLE_CACHE_FLUSH_RECORDS;
    if (recorded) {
        *out = flush_records[index];
    }
    pthread_mutex_unlock(&flush_lock);
    return recorded;
}

extern "C" void console_cache_flush_clear(void) {
    pthread_mutex_lock(&flush_lock);
    flush_count = 0;
    pthread_mutex_unlock(&flush_lock);
}
