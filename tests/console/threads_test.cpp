// Thread records and recursive mutexes.
#include "loader/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Sleeps for at least `ms` milliseconds. The tests use it to poll a flag and to leave a waiting
// thread time to enter too early, so a longer pause makes a wrong entry likelier to show and
// cannot fail a correct mutex.
void pauseMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

TEST(ThreadRecord, EachThreadHasItsOwnErrorWord) {
    OSThread* main_thread = OSGetCurrentThread();
    ASSERT_NE(main_thread, nullptr);
    EXPECT_EQ(OSGetCurrentThread(), main_thread); // stable for one thread
    s32* main_word = OSThreadErrorWord(main_thread);
    // The error word starts 0x314 (788) bytes into the record, so its four bytes take up 0x314 to
    // 0x317.
    EXPECT_EQ((uintptr_t)main_word - (uintptr_t)main_thread, 0x314u);
    *main_word = 5;

    OSThread* other_thread = nullptr;
    // Starts at -1 so that the later check for 0 passes only if the thread really read its own
    // word.
    s32 other_word_at_start = -1;
    std::thread other([&] {
        other_thread = OSGetCurrentThread();
        other_word_at_start = *OSThreadErrorWord(other_thread);
        *OSThreadErrorWord(other_thread) = 28;
        // The whole record is usable: the platform's layout runs to at least 0x320.
        volatile u8* bytes = (u8*)other_thread;
        // 0x31F is the last byte of a record 0x320 bytes long; `volatile` keeps the store and the
        // read-back as real memory accesses.
        bytes[0x31F] = 0xA5;
        EXPECT_EQ(bytes[0x31F], 0xA5);
    });
    // The two results are plain variables written by the other thread, so they may be read only
    // after the join. The other record's address is then compared but no longer dereferenced.
    other.join();
    EXPECT_NE(other_thread, main_thread);
    EXPECT_EQ(other_word_at_start, 0);
    EXPECT_EQ(*main_word, 5);
    EXPECT_EQ((uintptr_t)main_thread % 4, 0u);
}

TEST(Mutex, RecursiveCountsAndOwner) {
    OSMutex mutex = {}; // all zero: unlocked, no set-up
    OSThread* self = OSGetCurrentThread();
    OSLockMutex(&mutex);
    EXPECT_EQ(mutex.thread, self);
    EXPECT_EQ(mutex.count, 1);
    // A lock that was not recursive would block here for good, since the owner is waiting for
    // itself.
    OSLockMutex(&mutex);
    EXPECT_EQ(mutex.count, 2);
    OSUnlockMutex(&mutex);
    EXPECT_EQ(mutex.thread, self);
    EXPECT_EQ(mutex.count, 1);
    OSUnlockMutex(&mutex);
    EXPECT_EQ(mutex.thread, nullptr);
    EXPECT_EQ(mutex.count, 0);
    // Unlocking an unlocked mutex changes nothing.
    OSUnlockMutex(&mutex);
    EXPECT_EQ(mutex.thread, nullptr);
    EXPECT_EQ(mutex.count, 0);
}

TEST(Mutex, StaticZeroRecordIsUnlocked) {
    static OSMutex mount_lock; // zeroed storage, as a module's .bss
    OSLockMutex(&mount_lock);
    EXPECT_EQ(mount_lock.thread, OSGetCurrentThread());
    EXPECT_EQ(mount_lock.count, 1);
    OSUnlockMutex(&mount_lock);
    EXPECT_EQ(mount_lock.count, 0);
}

TEST(Mutex, SecondThreadWaitsUntilFullyUnlocked) {
    OSMutex mutex = {};
    OSLockMutex(&mutex);
    OSLockMutex(&mutex);
    // Atomic because both threads touch the flags while they run; `owner_seen` and `count_seen`
    // are plain and are read only after the join.
    std::atomic<bool> trying{false};
    std::atomic<bool> acquired{false};
    OSThread* owner_seen = nullptr;
    s32 count_seen = -1;
    std::thread waiter([&] {
        trying = true;
        OSLockMutex(&mutex);
        acquired = true;
        owner_seen = mutex.thread;
        count_seen = mutex.count;
        EXPECT_EQ(owner_seen, OSGetCurrentThread());
        OSUnlockMutex(&mutex);
    });
    // `trying` is set just before the lock call, so this wait proves the thread has started, and
    // the pause after it covers the short step into the lock.
    while (!trying) {
        pauseMs(1);
    }
    pauseMs(100);
    EXPECT_FALSE(acquired) << "entered while the owner held the mutex twice";
    OSUnlockMutex(&mutex);
    pauseMs(100);
    EXPECT_FALSE(acquired) << "entered while the owner still held the mutex once";
    EXPECT_EQ(mutex.count, 1);
    EXPECT_EQ(mutex.thread, OSGetCurrentThread());
    // The second unlock takes the count from 1 to 0, which is what lets the waiter in; joining
    // before it would never return.
    OSUnlockMutex(&mutex);
    waiter.join();
    EXPECT_TRUE(acquired);
    EXPECT_NE(owner_seen, OSGetCurrentThread());
    EXPECT_EQ(count_seen, 1);
    EXPECT_EQ(mutex.thread, nullptr);
    EXPECT_EQ(mutex.count, 0);
}

TEST(Mutex, UnlockByOtherThreadDoesNothing) {
    OSMutex mutex = {};
    OSLockMutex(&mutex);
    // Joined at once, so the unlock attempt has finished before the owner and count are checked.
    std::thread intruder([&] { OSUnlockMutex(&mutex); });
    intruder.join();
    EXPECT_EQ(mutex.thread, OSGetCurrentThread());
    EXPECT_EQ(mutex.count, 1);
    OSUnlockMutex(&mutex);
    EXPECT_EQ(mutex.count, 0);
}

// Several threads update an unprotected counter in a way that loses updates without
// mutual exclusion (read, yield, write), each nesting the lock twice.
TEST(Mutex, ExcludesAcrossManyThreads) {
    OSMutex mutex = {};
    OSMutex other = {}; // a second mutex, locked in between, must not disturb the first
    volatile int counter = 0;
    const int threads = 4;
    const int rounds = 200;
    std::thread workers[threads];
    for (std::thread& worker : workers) {
        worker = std::thread([&] {
            for (int i = 0; i < rounds; i++) {
                OSLockMutex(&mutex);
                OSLockMutex(&mutex);
                int seen = counter;
                // Each worker takes `mutex` first and `other` second, so the two locks cannot
                // deadlock.
                OSLockMutex(&other);
                OSUnlockMutex(&other);
                // Yielding between the read and the write invites another thread in. Without
                // exclusion, two workers could both read 10 and both store 11, and the total would
                // fall short of 4 * 200 = 800.
                std::this_thread::yield();
                counter = seen + 1;
                OSUnlockMutex(&mutex);
                OSUnlockMutex(&mutex);
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(counter, threads * rounds);
    EXPECT_EQ(mutex.count, 0);
    EXPECT_EQ(mutex.thread, nullptr);
}

} // namespace
