// Benchmarks of the allocation table through the cache, on a 4 GiB FAT32 image (a sparse
// file made by mkfs.fat): the free-cluster count, and the walk along the chain of a
// contiguous 1 GiB file. Device calls are counted with the file-backed device and set
// against their floor, one call per 8 table sectors.
#include <benchmark/benchmark.h>

#include "cordvol/fat.h"
#include "tests/cordvol/fatimage.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string dir, image;
const u32 kChainStart = 3;
u32 chainClusters = 0;

bool prepare() {
    dir = makeScratchDir();
    if (dir.empty())
        return false;
    image = dir + "/fat32-4g.img";
    if (!mkfsImage(image, 4ull << 30, "-F 32 -s 8"))
        return false;
    // A contiguous 1 GiB chain from cluster 3, written straight into the table.
    const u32 reserved = readLe(image, 0x0E, 2);
    const u32 bytesPerCluster = readLe(image, 0x0B, 2) * readBytes(image, 0x0D, 1)[0];
    chainClusters = (u32)((1ull << 30) / bytesPerCluster);
    std::vector<u8> table((size_t)(kChainStart + chainClusters) * 4);
    const u64 fatByte = (u64)reserved * 512;
    std::vector<u8> head = readBytes(image, fatByte, 12);
    std::copy(head.begin(), head.end(), table.begin());
    for (u32 i = 0; i < chainClusters; i++)
        setTableEntry(table, 32, kChainStart + i,
                      i + 1 == chainClusters ? 0x0FFFFFFF : kChainStart + i + 1);
    return writeBytes(image, fatByte, table);
}

// Table pages a scan of entries first ... last reads at the least.
u32 pageFloor(const FatPartition* p, u32 first, u32 last) {
    const u32 a = p->fatStart + first * 4 / p->bytesPerSector;
    const u32 b = p->fatStart + last * 4 / p->bytesPerSector;
    return b / 8 - a / 8 + 1;
}

void BM_FreeClusterCount(benchmark::State& state) {
    closeAllSlots();
    FatPartition* p = mountImage(0, image);
    if (!p) {
        state.SkipWithError("mount failed");
        return;
    }
    const u32 tableSectors = (p->lastCluster + 1) * 4 / p->bytesPerSector + 1;
    const u32 floor = pageFloor(p, 2, p->lastCluster);
    imagedev_resetStats(0);
    u32 free = 0;
    for (auto _ : state) {
        free = _FAT_fat_freeClusterCount(p);
        benchmark::DoNotOptimize(free);
    }
    const double calls = (double)imagedev_stats(0).readCalls / state.iterations();
    state.counters["clusters"] = p->lastCluster - 1;
    state.counters["free"] = free;
    state.counters["calls/table_sector"] = calls / tableSectors;
    state.counters["floor_calls"] = floor;
    state.counters["calls/floor"] = calls / floor;
    state.counters["table_sectors/s"] =
        benchmark::Counter(tableSectors, benchmark::Counter::kIsIterationInvariantRate);
    closeAllSlots();
}

void BM_ContiguousChainWalk(benchmark::State& state) {
    closeAllSlots();
    FatPartition* p = mountImage(0, image);
    if (!p) {
        state.SkipWithError("mount failed");
        return;
    }
    const u32 last = kChainStart + chainClusters - 1;
    const u32 floor = pageFloor(p, kChainStart, last);
    imagedev_resetStats(0);
    u32 length = 0;
    for (auto _ : state) {
        length = 1;
        for (u32 c = kChainStart; (c = _FAT_fat_nextCluster(p, c)) != 0x0FFFFFFF;)
            length++;
        benchmark::DoNotOptimize(length);
    }
    if (length != chainClusters)
        state.SkipWithError("the chain is not as long as the file");
    const double calls = (double)imagedev_stats(0).readCalls / state.iterations();
    const double mib = (double)chainClusters * p->bytesPerCluster / (1 << 20);
    state.counters["clusters"] = length;
    state.counters["calls/MiB"] = calls / mib;
    state.counters["floor_calls/MiB"] = floor / mib;
    state.counters["calls/floor"] = calls / floor;
    state.counters["MiB/s"] =
        benchmark::Counter(mib, benchmark::Counter::kIsIterationInvariantRate);
    closeAllSlots();
}

// The floor in time: the same table pages read straight from the device, 8 sectors a
// call, with no cache and no entry decoding. Argument 0: the whole table (the count's
// floor); 1: the pages of the 1 GiB chain (the walk's floor).
void BM_DeviceTableRead(benchmark::State& state) {
    closeAllSlots();
    FatPartition* p = mountImage(0, image);
    if (!p) {
        state.SkipWithError("mount failed");
        return;
    }
    const bool chain = state.range(0) == 1;
    const u32 first = chain ? kChainStart : 2;
    const u32 last = chain ? kChainStart + chainClusters - 1 : p->lastCluster;
    const u32 from = (p->fatStart + first * 4 / p->bytesPerSector) / 8 * 8;
    const u32 pages = pageFloor(p, first, last);
    std::vector<u8> page(8 * p->bytesPerSector);
    for (auto _ : state)
        for (u32 i = 0; i < pages; i++)
            if (!p->device->readSectors(from + 8 * i, 8, page.data()))
                state.SkipWithError("device read failed");
    state.counters["calls"] = pages;
    closeAllSlots();
}

BENCHMARK(BM_FreeClusterCount)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeviceTableRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContiguousChainWalk)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!prepare()) {
        fprintf(stderr, "bench_fat: image: cannot make the 4 GiB FAT32 image\n");
        removeTree(dir);
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    removeTree(dir);
    return 0;
}
