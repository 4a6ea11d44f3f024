// Sequential read of a contiguous file (64 MiB, or the MiB the first argument gives) on a
// FAT32 image through FAT_read (256 KiB cache, 64 KiB reads), against the floor measured
// in the same run: one device call per 64 KiB read (the file is one run of clusters, so
// each read is one run) straight into the caller's buffer. Then whole processes,
// alternated: `mcopy ::/big.bin /dev/null`, `fatimg cat /big.bin > /dev/null` and dd of
// the file's bytes out of the image, on the image as mcopy wrote it and on a copy of it
// written in large pieces.
#include "cordvol/errors.h"
#include "cordvol/fat.h"
#include "cordvol/file.h"
#include "tests/cordvol/fatimage.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <time.h>
#include <vector>

namespace {

u32 kFileBytes = 64u << 20; // the file's size; the first argument gives it in MiB
const u32 kChunk = 64u << 10;
const int kRounds = 7;

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

u64 fold(u64 h, const u8* p, u32 n) {
    for (u32 i = 0; i < n; i++)
        h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

std::vector<u8> buffer(kChunk);

// One timed pass through FAT_read; the bytes are checked once, outside the timing.
double passFat(FatPartition* p) {
    FatFile f = {};
    if (FAT_open(&f, p, "/big.bin", FAT_O_RDONLY) == -1)
        return -1;
    const double t0 = now();
    u32 total = 0;
    for (;;) {
        const int n = FAT_read(&f, (char*)buffer.data(), kChunk);
        if (n <= 0)
            break;
        total += (u32)n;
    }
    const double t = now() - t0;
    FAT_close(&f);
    return total == kFileBytes ? t : -1;
}

// The same bytes, read again after timing, hashed.
u64 hashFat(FatPartition* p) {
    FatFile f = {};
    if (FAT_open(&f, p, "/big.bin", FAT_O_RDONLY) == -1)
        return 0;
    u64 h = 1469598103934665603ull;
    for (;;) {
        const int n = FAT_read(&f, (char*)buffer.data(), kChunk);
        if (n <= 0)
            break;
        h = fold(h, buffer.data(), (u32)n);
    }
    FAT_close(&f);
    return h;
}

// The floor: one device read per 64 KiB over the file's sectors, straight into the
// caller's buffer.
double passFloor(const BlockDevice* device, u32 firstSector, u32 sectors, u32 bps) {
    const u32 perCall = kChunk / bps;
    const double t0 = now();
    for (u32 s = 0; s < sectors; s += perCall)
        if (!device->readSectors(firstSector + s, perCall, buffer.data()))
            return -1;
    return now() - t0;
}

double timeCommand(const std::string& command) {
    const double t0 = now();
    if (system(command.c_str()) != 0)
        return -1;
    return now() - t0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1)
        kFileBytes = (u32)atoi(argv[1]) << 20;
    if (kFileBytes == 0 || kFileBytes > (1024u << 20))
        return fprintf(stderr, "bench_read: size: give MiB from 1 to 1024\n"), 2;
    const std::string dir = makeScratchDir();
    if (dir.empty())
        return fprintf(stderr, "bench_read: scratch folder: cannot create\n"), 1;
    const std::string img = dir + "/fat32.img";
    const std::string src = dir + "/big.bin";
    std::vector<u8> data(kFileBytes);
    u64 x = 88172645463325252ull;
    for (u32 i = 0; i < kFileBytes; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        memcpy(&data[i], &x, 8);
    }
    if (!writeFile(src, data) || !mkfsImage(img, (u64)kFileBytes * 5, "-F 32 -s 8") ||
        !sh(MTOOLS_ENV "mcopy -i " + shQuote(img) + " " + shQuote(src) + " ::/big.bin")) {
        removeTree(dir);
        return fprintf(stderr, "bench_read: image: cannot make\n"), 1;
    }
    const u64 expect = fold(1469598103934665603ull, data.data(), kFileBytes);

    FatPartition* p = mountImage(0, img);
    if (!p)
        return fprintf(stderr, "bench_read: mount failed\n"), 1;
    FatFile f = {};
    FAT_open(&f, p, "/big.bin", FAT_O_RDONLY);
    const u32 first = _FAT_fat_firstSectorOfCluster(p, f.firstCluster);
    const u32 sectors = kFileBytes / p->bytesPerSector;
    const u64 fileOffset = (u64)first * p->bytesPerSector; // in the image
    FAT_close(&f);
    if (_FAT_fat_lastCluster(p, f.firstCluster) !=
        f.firstCluster + kFileBytes / p->bytesPerCluster - 1)
        return fprintf(stderr, "bench_read: big.bin is not contiguous\n"), 1;
    if (hashFat(p) != expect)
        return fprintf(stderr, "bench_read: FAT_read returned other bytes\n"), 1;

    std::vector<double> fat, floor, ratio;
    u32 calls = 0;
    for (int r = 0; r < kRounds; r++) {
        imagedev_resetStats(0);
        const double a = passFat(p);
        calls = imagedev_stats(0).readCalls;
        const double b = passFloor(p->device, first, sectors, p->bytesPerSector);
        if (a < 0 || b < 0)
            return fprintf(stderr, "bench_read: read failed\n"), 1;
        fat.push_back(a);
        floor.push_back(b);
        ratio.push_back(b / a);
    }
    const double mib = kFileBytes / 1048576.0;
    printf("FAT_read, 64 KiB reads, 256 KiB cache: %.0f MiB/s (median of %d), %u device "
           "calls per pass (floor %u)\n",
           mib / median(fat), kRounds, calls, sectors / (kChunk / p->bytesPerSector));
    printf("floor (one 64 KiB device read per FAT_read, no copy): %.0f MiB/s\n",
           mib / median(floor));
    printf("FAT_read / floor (median of per-round ratios): %.2f\n", median(ratio));
    closeAllSlots();

    // Twice: on the image as mcopy left it, and on a copy of it written 16 MiB per call.
    const std::string copy = dir + "/copied.img";
    if (!sh("dd if=" + shQuote(img) + " of=" + shQuote(copy) + " bs=16M conv=sparse status=none"))
        return fprintf(stderr, "bench_read: dd: cannot copy the image\n"), 1;
    for (const std::string& image : {img, copy}) {
        printf("%s:\n",
               image == img ? "image as mcopy wrote it" : "the same image copied by dd bs=16M");
        const std::string mcopy =
            MTOOLS_ENV "mcopy -n -i " + shQuote(image) + " ::/big.bin /dev/null 2>/dev/null";
        const std::string cat = shQuote(std::string(KRVN_HOST_BIN) + "/fatimg") + " " +
                                shQuote(image) + " cat /big.bin > /dev/null";
        // The file's bytes read straight out of the image, 128 KiB per call as cat reads:
        // the floor of any reader. Not a host copy of them: how fast the host reads a file
        // from its page cache depends on how the file was written (large writes leave it
        // in large folios, which read about twice as fast as mcopy's small writes leave).
        const std::string raw = "dd if=" + shQuote(image) +
                                " bs=128K iflag=skip_bytes,count_bytes status=none of=/dev/null" +
                                " skip=" + std::to_string(fileOffset) +
                                " count=" + std::to_string(kFileBytes);
        std::vector<double> tm, tf, tr, speedup, ofRaw;
        for (int r = 0; r < kRounds; r++) {
            const double a = timeCommand(mcopy);
            const double b = timeCommand(cat);
            const double c = timeCommand(raw);
            if (a < 0 || b < 0 || c < 0)
                return fprintf(stderr, "bench_read: mcopy, fatimg or dd failed\n"), 1;
            tm.push_back(a);
            tf.push_back(b);
            tr.push_back(c);
            speedup.push_back(a / b);
            ofRaw.push_back(c / b);
        }
        printf("  mcopy ::/big.bin /dev/null: %.1f ms; fatimg cat: %.1f ms; dd of the same "
               "bytes: %.1f ms (medians of %d, alternated)\n",
               median(tm) * 1e3, median(tf) * 1e3, median(tr) * 1e3, kRounds);
        printf("  mcopy time / fatimg time (median of per-round ratios): %.2f\n", median(speedup));
        printf("  dd time / fatimg time (median of per-round ratios): %.2f\n", median(ofRaw));
    }
    removeTree(dir);
    return 0;
}
