// Two threads on one partition: one writes and reads back a file, the other creates,
// writes and removes others and directories, a few thousand operations each, serialised
// only by the partition's mutex. Afterwards fsck.fat -n is clean and both threads' files
// hold exactly what they wrote.
#include <gtest/gtest.h>

#include "cordvol/errors.h"
#include "cordvol/file.h"
#include "cordvol/paths.h"
#include "cordvol/write.h"
#include "tests/cordvol/fatimage.h"
#include "tests/cordvol/mtoolsview.h"

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

enum : u32 { OPS_PER_THREAD = 2000 };

// A linear congruential step. Dropping the low eight bits avoids the ones that repeat soonest
// under a power-of-two modulus. The fixed seeds give each thread the same draws in every run, so
// only the interleaving varies. n must not be zero.
struct Rng {
    u32 state;
    u32 below(u32 n) {
        state = state * 1103515245u + 12345u;
        return (state >> 8) % n;
    }
};

TEST(ThreadsTest, TwoThreadsOnOnePartitionKeepTheVolumeSound) {
    const std::string dir = makeScratchDir();
    ASSERT_FALSE(dir.empty());
    const std::string img = dir + "/vol.img";
    ASSERT_TRUE(mkfsImage(img, 34u << 20, "-F 32 -s 1 -f 1"));
    FatPartition* p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    const u32 bpc = p->bytesPerCluster;

    // Each model belongs to one thread until the joins, so it needs no lock of its own. The test
    // thread reads both models only afterwards.
    std::atomic<u32> failuresA{0}, failuresB{0};
    std::vector<u8> modelA;
    std::map<std::string, std::vector<u8>> modelB;

    std::thread a([&] {
        static FatFile f;
        if (FAT_open(&f, p, "/writer.bin", FAT_O_RDWR | FAT_O_CREAT) != (intptr_t)&f) {
            failuresA++;
            return;
        }
        Rng rng{1};
        // Four clusters hold the longest request: a read asks for at most 3 * bpc - 1 bytes, a
        // write for at most 2 * bpc.
        std::vector<u8> buffer(4 * bpc);
        for (u32 i = 0; i < OPS_PER_THREAD; i++) {
            // Runs from 0 to one cluster past the end, so some writes leave a gap and some reads
            // start where there is nothing to read.
            const u32 at = rng.below((u32)modelA.size() + bpc + 1);
            if (rng.below(3) == 0) {
                // Read back a stretch and compare it with the model.
                const u32 n = rng.below(3 * bpc);
                // A read stops at the end of the file: with 1000 bytes held, 300 asked for at 900
                // give 100. The test for a start at or past the end comes first because the
                // unsigned subtraction would wrap.
                const u32 expect = at >= modelA.size() ? 0 : std::min<u32>(n, modelA.size() - at);
                if (FAT_seek(&f, (int)at, SEEK_SET) != (int)at ||
                    FAT_read(&f, (char*)buffer.data(), n) != (int)expect ||
                    !std::equal(buffer.begin(), buffer.begin() + expect, modelA.begin() + at))
                    failuresA++;
                continue;
            }
            const u32 n = 1 + rng.below(2 * bpc);
            // The bytes depend on the operation as well as the offset, so data left from an
            // earlier write at the same place normally shows up as a difference.
            for (u32 k = 0; k < n; k++)
                buffer[k] = (u8)(i + k * 3);
            if (FAT_seek(&f, (int)at, SEEK_SET) != (int)at ||
                FAT_write(&f, (const char*)buffer.data(), n) != (int)n) {
                failuresA++;
                continue;
            }
            // Growing with zeros first models the gap: a 100-byte file written with 20 bytes at
            // 150 becomes 170 long, and bytes 100 to 149 stay zero.
            if (at + n > modelA.size())
                modelA.resize(at + n, 0);
            std::copy(buffer.begin(), buffer.begin() + n, modelA.begin() + at);
            // Keeps the file bounded and returns clusters while the other thread is allocating.
            // The position may now lie past the end, which is harmless here because each round
            // seeks before it reads or writes.
            if (modelA.size() > 64 * bpc && FAT_ftruncate(&f, (int)(8 * bpc)) == 0)
                modelA.resize(8 * bpc);
            if (i % 100 == 0 && FAT_fsync(&f) != 0)
                failuresA++;
        }
        if (FAT_close(&f) != 0)
            failuresA++;
    });
    std::thread b([&] {
        static FatFile g;
        Rng rng{2};
        if (FAT_mkdir(p, "/other") != 0)
            failuresB++;
        for (u32 i = 0; i < OPS_PER_THREAD; i++) {
            // Only 40 names, so creation often empties an existing file and removal often meets a
            // name that is absent.
            const std::string name = "/other/file number " + std::to_string(rng.below(40));
            const u32 pick = rng.below(4);
            if (pick < 2) {
                if (FAT_open(&g, p, name.c_str(), FAT_O_WRONLY | FAT_O_CREAT | FAT_O_TRUNC) !=
                    (intptr_t)&g) {
                    failuresB++;
                    continue;
                }
                // The length may be zero; such a file must still exist at the end, and its model
                // is an empty vector.
                std::vector<u8> bytes(rng.below(3 * bpc), (u8)i);
                if (FAT_write(&g, (const char*)bytes.data(), bytes.size()) != (int)bytes.size())
                    failuresB++;
                if (FAT_close(&g) != 0)
                    failuresB++;
                modelB[name] = bytes;
            } else if (pick == 2) {
                const int r = FAT_unlink(p, name.c_str());
                // Removal must succeed exactly when the model has the name; failing on an absent
                // name is the expected result.
                if ((r == 0) != (modelB.count(name) == 1))
                    failuresB++;
                modelB.erase(name);
            } else {
                // The operation number makes the name unique, and the directory goes at once, so
                // the final listing of /other should hold only the files in modelB.
                const std::string d = "/other/dir " + std::to_string(i);
                if (FAT_mkdir(p, d.c_str()) != 0 || FAT_unlink(p, d.c_str()) != 0)
                    failuresB++;
            }
        }
    });
    a.join();
    b.join();
    EXPECT_EQ(failuresA.load(), 0u);
    EXPECT_EQ(failuresB.load(), 0u);
    // Unmounting comes before the outside tools look, since they read the image and not the cache.
    FAT_partition_destructor(p);
    closeAllSlots();
    EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + shQuote(img));
    std::vector<u8> seen;
    ASSERT_TRUE(mtoolsRead(img, "/writer.bin", &seen));
    EXPECT_TRUE(seen == modelA) << seen.size() << " vs " << modelA.size();
    bool ok = false;
    EXPECT_EQ(mtoolsList(img, "/other", &ok).size(), modelB.size());
    for (const auto& [name, bytes] : modelB) {
        ASSERT_TRUE(mtoolsRead(img, name, &seen)) << name;
        EXPECT_TRUE(seen == bytes) << name;
    }
    removeTree(dir);
}

// A call that finds its record open and then waits for the volume's lock must look at
// the record again once it holds the lock: the thread that held it may have closed the
// record meanwhile. The test holds the lock (the console's mutexes are recursive), starts
// the call on a second thread, closes the record and lets the call go on.
TEST(ThreadsTest, ARecordClosedWhileACallWaitsForTheLockIsRefused) {
    const std::string dir = makeScratchDir();
    ASSERT_FALSE(dir.empty());
    const std::string img = dir + "/vol.img";
    ASSERT_TRUE(mkfsImage(img, 8u << 20, "-F 16 -s 1"));
    FatPartition* p = mountImage(0, img);
    ASSERT_NE(p, nullptr);

    struct Case {
        const char* what;
        int (*call)(FatFile* f);
    } cases[] = {
        {"FAT_read",
         [](FatFile* f) {
             char b[16];
             return FAT_read(f, b, sizeof b);
         }},
        {"FAT_write", [](FatFile* f) { return FAT_write(f, "x", 1); }},
        {"FAT_seek", [](FatFile* f) { return FAT_seek(f, 1, SEEK_SET); }},
        {"FAT_fstat",
         [](FatFile* f) {
             MslStat st;
             return FAT_fstat(f, &st);
         }},
        {"FAT_ftruncate", [](FatFile* f) { return FAT_ftruncate(f, 1); }},
        {"FAT_fsync", [](FatFile* f) { return FAT_fsync(f); }},
        {"FAT_close", [](FatFile* f) { return FAT_close(f); }},
    };
    static FatFile f;
    const std::vector<u8> content(100, 0x5A);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(FAT_open(&f, p, "/file.bin", FAT_O_RDWR | FAT_O_CREAT), (intptr_t)&f);
        ASSERT_EQ(FAT_write(&f, (const char*)content.data(), content.size()), 100);
        ASSERT_EQ(FAT_seek(&f, 0, SEEK_SET), 0);

        OSLockMutex(&p->lock);
        // Atomic because it is read while the waiter may still be running; result and error are
        // read only after the join.
        std::atomic<bool> returned{false};
        int result = 0;
        s32 error = 0;
        std::thread waiter([&] {
            // The error word belongs to the calling thread, so it must be cleared and fetched
            // inside the waiter.
            _FAT_errors_store(0);
            result = c.call(&f);
            error = *OSThreadErrorWord(OSGetCurrentThread());
            returned = true;
        });
        // Time for the call to pass its first look at the record and reach the lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // An expectation that does not return: leaving the scope here would destroy a thread that
        // is still joinable, which ends the program.
        EXPECT_FALSE(returned.load()) << "the call did not wait for the lock";
        EXPECT_EQ(FAT_close(&f), 0);
        OSUnlockMutex(&p->lock);
        waiter.join();
        EXPECT_EQ(result, -1);
        EXPECT_EQ(error, FATERR_EBADF);
        // The record was taken off the partition's list once, by the close above. A refused call,
        // the second FAT_close above all, must not change the count or the list again.
        EXPECT_EQ(p->openFileCount, 0);
        EXPECT_EQ(p->firstOpenFile, nullptr);
    }
    FAT_partition_destructor(p);
    closeAllSlots();
    EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + shQuote(img));
    std::vector<u8> seen;
    ASSERT_TRUE(mtoolsRead(img, "/file.bin", &seen));
    EXPECT_TRUE(seen == content) << "no call wrote or cut the closed file";
    removeTree(dir);
}

} // namespace
