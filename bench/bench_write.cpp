// Benchmarks of the writing side (host, not a test): a sequential 64 MiB write in 64 KiB
// calls and FAT_fsync against the floor measured in the same run (one device write per
// 64 KiB call straight from the caller's bytes); fatimg put
// against mcopy on the same file, alternated; and creating 2,000 files with long names in
// one directory, timed per 500.
#include "cordvol/errors.h"
#include "cordvol/file.h"
#include "cordvol/paths.h"
#include "cordvol/write.h"
#include "tests/cordvol/fatimage.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

enum : u32 {
    FILE_BYTES = 64u << 20,
    CHUNK = 64u << 10,
    RUNS = 5,
};

// One sequential write and sync; seconds, and the device calls and sectors it made.
bool sequentialWrite(const std::string& image, const std::vector<u8>& data, double* seconds,
                     u32* calls, u32* sectors) {
    FatPartition* p = mountImage(0, image);
    if (!p)
        return false;
    static FatFile f;
    imagedev_resetStats(0);
    const double t0 = now();
    bool ok = FAT_open(&f, p, "/big.bin", FAT_O_WRONLY | FAT_O_CREAT | FAT_O_TRUNC) == (intptr_t)&f;
    for (u32 at = 0; ok && at < FILE_BYTES; at += CHUNK)
        ok = FAT_write(&f, (const char*)data.data() + at, CHUNK) == (int)CHUNK;
    ok = ok && FAT_fsync(&f) == 0;
    *seconds = now() - t0;
    *calls = imagedev_stats(0).writeCalls;
    *sectors = imagedev_stats(0).writeSectors;
    ok = FAT_close(&f) == 0 && ok;
    FAT_partition_destructor(p);
    imagedev_close(0);
    return ok;
}

// The floor: what the design allows, one device call per 64 KiB FAT_write (each is one
// run of clusters on the fresh volume), straight from the caller's bytes.
double floorWrite(const std::string& image, const std::vector<u8>& data) {
    BlockDevice* device = imagedev_open(0, image.c_str(), ImageDevConfig());
    if (!device)
        return -1;
    const double t0 = now();
    for (u32 at = 0; at < FILE_BYTES; at += CHUNK)
        device->writeSectors(2048 + at / 512, CHUNK / 512, data.data() + at);
    const double t = now() - t0;
    imagedev_close(0);
    return t;
}

} // namespace

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    const std::string dir = makeScratchDir();
    if (dir.empty())
        return 1;
    const std::string image = dir + "/vol.img";
    const std::string floorImage = dir + "/floor.img";
    const std::string src = dir + "/big.bin";
    std::vector<u8> data(FILE_BYTES);
    for (u32 i = 0; i < FILE_BYTES; i++)
        data[i] = (u8)(i * 7 + (i >> 12));
    if (!writeFile(src, data) || !makeSparseFile(floorImage, 256u << 20)) {
        removeTree(dir);
        return 1;
    }
    const std::string tool = std::string(KRVN_HOST_BIN) + "/fatimg";

    std::vector<double> mbps, ratioToFloor, putOverMcopy;
    u32 calls = 0, sectors = 0;
    for (u32 run = 0; run < RUNS; run++) {
        if (!mkfsImage(image, 512u << 20, "-F 32 -s 8 -f 1")) {
            removeTree(dir);
            return 1;
        }
        double t = 0;
        if (!sequentialWrite(image, data, &t, &calls, &sectors)) {
            fprintf(stderr, "bench_write: sequential write failed\n");
            removeTree(dir);
            return 1;
        }
        // A fresh sparse file, as the volume is: the host allocates its blocks as it
        // writes them, in both.
        makeSparseFile(floorImage, 256u << 20);
        const double floorT = floorWrite(floorImage, data);
        mbps.push_back((double)FILE_BYTES / t / 1e6);
        ratioToFloor.push_back(t / floorT);

        // fatimg put and mcopy, in alternating order, each on a fresh image.
        double tPut = 0, tMcopy = 0;
        for (u32 k = 0; k < 2; k++) {
            const bool putFirst = run % 2 == 0;
            const bool doPut = (k == 0) == putFirst;
            mkfsImage(image, 512u << 20, "-F 32 -s 8 -f 1");
            const double t0 = now();
            const bool ok = doPut ? sh(shQuote(tool) + " " + shQuote(image) + " put " +
                                       shQuote(src) + " /big.bin")
                                  : sh(MTOOLS_ENV "mcopy -i " + shQuote(image) + " " +
                                       shQuote(src) + " ::/big.bin");
            (doPut ? tPut : tMcopy) = now() - t0;
            if (!ok)
                fprintf(stderr, "bench_write: %s failed\n", doPut ? "fatimg put" : "mcopy");
        }
        putOverMcopy.push_back(tPut / tMcopy);
    }
    printf("sequential 64 MiB in 64 KiB writes + FAT_fsync (FAT32 of 512 MiB, 4 KiB clusters), %u "
           "runs:\n",
           RUNS);
    printf("  median %.0f MB/s; %u device write calls, %u sectors (%.1f sectors per call)\n",
           median(mbps), calls, sectors, calls ? (double)sectors / calls : 0.0);
    printf("  time / floor (one device call per 64 KiB straight from the caller): median %.2f\n",
           median(ratioToFloor));
    printf("fatimg put / mcopy, 64 MiB file: median ratio %.2f (runs:", median(putOverMcopy));
    for (double r : putOverMcopy)
        printf(" %.2f", r);
    printf(")\n");

    // 2,000 files with long names in one directory.
    mkfsImage(image, 512u << 20, "-F 32 -s 8 -f 1");
    FatPartition* p = mountImage(0, image);
    if (!p || FAT_mkdir(p, "/many") != 0) {
        removeTree(dir);
        return 1;
    }
    printf("creating files with long names in one directory (files per second):\n");
    static FatFile f;
    double t0 = now();
    for (u32 i = 1; i <= 2000; i++) {
        char path[128];
        snprintf(path, sizeof path, "/many/A rather long file name number %05u.ogg", i);
        if (FAT_open(&f, p, path, FAT_O_WRONLY | FAT_O_CREAT) != (intptr_t)&f ||
            FAT_close(&f) != 0) {
            fprintf(stderr, "bench_write: creating %s failed\n", path);
            break;
        }
        if (i % 500 == 0) {
            const double t1 = now();
            printf("  files %4u-%4u: %.0f files/s\n", i - 499, i, 500 / (t1 - t0));
            t0 = t1;
        }
    }
    FAT_partition_destructor(p);
    imagedev_close(0);
    const bool clean = fsckClean(image);
    printf("  fsck.fat -n afterwards: %s\n", clean ? "clean" : "NOT clean");
    removeTree(dir);
    return clean ? 0 : 1;
}
