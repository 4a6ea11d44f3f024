// Thread records and recursive mutexes of the console double.
//
// Every host thread gets its own thread record (thread-local storage), large enough for
// the platform's layout, whose word at OS_THREAD_ERROR_OFFSET is the thread's error
// word. Mutexes are the platform's OSMutex records; one process-wide lock and condition
// guard the fields of every record, so an all-zero record is simply an unlocked mutex
// and needs no set-up.
#include "loader/platform.h"

#include <pthread.h>

namespace {

enum { THREAD_RECORD_SIZE = 0x320 };

struct alignas(32) ThreadRecord {
    u8 bytes[THREAD_RECORD_SIZE];
};

thread_local ThreadRecord current_thread_record;

pthread_mutex_t mutex_fields = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t mutex_released = PTHREAD_COND_INITIALIZER;

} // namespace

extern "C" OSThread* OSGetCurrentThread(void) {
    return reinterpret_cast<OSThread*>(&current_thread_record);
}

extern "C" void OSLockMutex(OSMutex* mutex) {
    OSThread* self = OSGetCurrentThread();
    pthread_mutex_lock(&mutex_fields);
    while (mutex->thread != nullptr && mutex->thread != self) {
        pthread_cond_wait(&mutex_released, &mutex_fields);
    }
    if (mutex->thread == self) {
        mutex->count++;
    } else {
        mutex->thread = self;
        mutex->count = 1;
    }
    pthread_mutex_unlock(&mutex_fields);
}

extern "C" void OSUnlockMutex(OSMutex* mutex) {
    OSThread* self = OSGetCurrentThread();
    pthread_mutex_lock(&mutex_fields);
    // A thread that does not own the mutex cannot release it.
    if (mutex->thread == self) {
        mutex->count--;
        if (mutex->count <= 0) {
            mutex->count = 0;
            mutex->thread = nullptr;
            // One condition serves every mutex: wake all waiters, each rechecks its own.
            pthread_cond_broadcast(&mutex_released);
        }
    }
    pthread_mutex_unlock(&mutex_fields);
}
