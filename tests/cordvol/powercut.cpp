/*
 * Replays a scenario on fresh copies of a base FAT image while a device fault cuts its writes at a
 * chosen point, then checks what reached the image. An uncut run yields the device write count,
 * the natural upper end for a sweep of cuts. Each cut mounts the image twice: once to run the
 * scenario under the fault, and again without it for the caller's file check, with fsck.fat
 * reading the closed image last. Every run uses device 0 and overwrites the same image path, so
 * runs cannot overlap.
 */
#include "tests/cordvol/powercut.h"

#include <gtest/gtest.h>

#include "cordvol/directory.h"
#include "cordvol/fat.h"
#include "imagedev/imagedev.h"
#include "tests/cordvol/fatimage.h"

std::string Cut::describe() const {
    std::string s =
        "cut after device write " + std::to_string(after) + " of " + std::to_string(total);
    if (mode == CutMode::OutOfOrder)
        s += ", out of order (seed " + std::to_string(seed) + "): kept " + std::to_string(kept) +
             " of " + std::to_string(unsynced) +
             (torn() ? " unsynced sectors" : " unsynced writes");
    // With `landed` 0 nothing of the next write arrived, which is a plain cut between two writes,
    // so no suffix is added.
    if (mode == CutMode::InOrderTorn && landed > 0)
        s += ", the next write torn after its sector " + std::to_string(landed);
    return s;
}

namespace {

// Mounts a fresh copy of `base`, runs the scenario with `fault` set (when given), unmounts
// and syncs; the device's counters, and the sectors of the write the fault struck first,
// are read before it closes.
void runOnCopy(const std::string& base, const std::string& img, const CutRun& run,
               const ImageDevFault* fault, u32* writes, u32* unsynced, u32* kept,
               u32* struck = nullptr) {
    ASSERT_TRUE(sh("cp --sparse=always " + shQuote(base) + " " + shQuote(img)));
    FatPartition* p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    // Drops the calls made by mounting, so the write count covers the scenario, the unmount and
    // the final sync.
    imagedev_resetStats(0);
    const ImageDevFault* stored = nullptr;
    if (fault) {
        stored = imagedev_addFault(0, *fault);
        ASSERT_NE(stored, nullptr);
    }
    run(p);
    FAT_partition_destructor(p);
    imagedev_sync(0);
    *writes = imagedev_stats(0).writeCalls;
    *unsynced = imagedev_unsyncedAtCut(0);
    *kept = imagedev_keptAtCut(0);
    if (struck)
        *struck = stored ? stored->firstStruck : 0;
    imagedev_close(0);
}

// Every entry below the directory `dirCluster` (named `dir`) whose chain runs into a
// cluster the table marks free, with that cluster: what a link written before the mark of
// the cluster it names, or a freeing that came before the end mark of the part kept,
// leaves behind.
void chainsIntoFree(FatPartition* p, u32 dirCluster, const std::string& dir, u32 depth,
                    std::vector<std::string>* found) {
    const auto walk = [&](const std::string& path, u32 c) {
        // The step limit ends the walk on a chain that loops.
        for (u32 steps = 0; _FAT_fat_isDataCluster(p, c) && steps <= p->lastCluster; steps++) {
            const u32 next = _FAT_fat_nextCluster(p, c);
            if (next == CLUSTER_FREE) {
                found->push_back(path + ": its chain runs into cluster " + std::to_string(c) +
                                 ", which the table marks free");
                return;
            }
            c = next;
        }
    };
    // Cluster 0 stands for the root and comes only from the outermost call, since the recursion
    // skips it. A root without a cluster of its own has no chain to walk.
    if (dirCluster == 0 && p->rootDirCluster != 0)
        walk("/", p->rootDirCluster);
    DirEntry e;
    for (bool ok = _FAT_directory_getFirstEntry(p, &e, dirCluster) == 0; ok;
         ok = _FAT_directory_getNextEntry(p, &e) == 0) {
        const std::string name = e.filename;
        if (name == "." || name == "..")
            continue;
        const std::string path = dir + "/" + name;
        const u32 first = _FAT_directory_entryGetCluster(p, e.entryData);
        walk(path, first);
        // The depth limit stops the recursion if a damaged tree leads back into itself.
        if ((e.entryData[DIRENT_ATTR] & ATTR_DIRECTORY) && first != 0 && depth < 16)
            chainsIntoFree(p, first, path, depth + 1, found);
    }
}

// One fsck.fat run: its report and whether it found nothing.
std::string fsckReport(const std::string& img, bool* clean) {
    std::string report = shOutput("fsck.fat -n " + shQuote(img) + "; echo \"exit $?\"");
    // The last "exit " is the one echoed by the shell, even if the report contains the word.
    // Comparing the newline too accepts status 0 alone.
    const size_t at = report.rfind("exit ");
    *clean = at != std::string::npos && report.compare(at, 7, "exit 0\n") == 0;
    if (at != std::string::npos)
        report.resize(at);
    return report;
}

} // namespace

// Returns 0 if the copy or the mount failed, because the count is then never filled in.
u32 runUncut(const std::string& base, const std::string& img, const CutRun& run) {
    u32 writes = 0, unsynced = 0, kept = 0;
    runOnCopy(base, img, run, nullptr, &writes, &unsynced, &kept);
    bool clean = false;
    const std::string report = fsckReport(img, &clean);
    EXPECT_TRUE(clean) << "the uncut run\n" << report;
    return writes;
}

void sweepCuts(const std::string& base, const std::string& img, CutMode mode, u32 firstCut,
               u32 total, const CutRun& run, const CutCheckFiles& checkFiles,
               const CutCheckFsck& checkFsck, u32* lossRuns) {
    *lossRuns = 0;
    // One cut: false after a fatal failure. `struck` gets the sectors of the write cut.
    const auto runCut = [&](Cut& cut, const ImageDevFault& fault, u32* struck) {
        u32 writes = 0;
        {
            // The trace text is built here, while `kept` and `unsynced` are still 0. The block
            // ends this trace so that the next one can show the real counts.
            SCOPED_TRACE(cut.describe());
            runOnCopy(base, img, run, &fault, &writes, &cut.unsynced, &cut.kept, struck);
            // A fatal assertion only leaves the helper it is in, so the failure has to be picked
            // up here to end the sweep.
            if (::testing::Test::HasFatalFailure())
                return false;
        }
        SCOPED_TRACE(cut.describe());
        if (cut.kept < cut.unsynced)
            ++*lossRuns;
        FatPartition* p = mountImage(0, img);
        EXPECT_NE(p, nullptr);
        if (!p)
            return false;
        checkFiles(p, cut);
        // Without write order a link may land while an earlier mark is lost, so such a chain
        // proves nothing there.
        if (cut.keepsOrder()) {
            std::vector<std::string> intoFree;
            chainsIntoFree(p, 0, "", 0, &intoFree);
            for (const std::string& line : intoFree)
                ADD_FAILURE() << line;
        }
        FAT_partition_destructor(p);
        imagedev_close(0);
        if (::testing::Test::HasFatalFailure())
            return false;
        bool clean = false;
        const std::string report = fsckReport(img, &clean);
        checkFsck(report, clean, cut);
        return true;
    };
    if (mode == CutMode::InOrderTorn) {
        for (u32 k = firstCut; k <= total; k++)
            for (u32 landed = 0;; landed++) {
                Cut cut = {k, total, mode, 0, 0, 0, landed};
                const ImageDevFault fault = {
                    .op = IMAGEDEV_WRITE,
                    .afterCalls = k,
                    .effect = IMAGEDEV_DROP,
                    .landSectors = landed,
                };
                u32 struck = 0;
                if (!runCut(cut, fault, &struck))
                    return;
                // The size of the struck write is known only after a run. For 4 sectors, `landed`
                // takes 0 to 3; all 4 landing would equal the next cut with 0. If no write was
                // struck, one run is enough.
                if (landed + 1 >= struck)
                    break;
            }
        return;
    }
    const u32 seeds = mode == CutMode::OutOfOrder ? (u32)CUT_SEEDS : 1u;
    // One index covers cuts and seeds: with cuts 2 to 4 and 3 seeds there are 9 runs, and run 5 is
    // cut 3 with seed 2. `firstCut` may be at most `total` + 1, or the unsigned difference wraps.
    for (u32 i = 0; i < (total + 1 - firstCut) * seeds; i++) {
        const u32 k = firstCut + i / seeds;
        Cut cut = {k, total, mode, i % seeds, 0, 0, 0};
        const ImageDevFault fault = {
            .op = IMAGEDEV_WRITE,
            .afterCalls = k,
            .effect = mode == CutMode::OutOfOrder ? IMAGEDEV_CUT : IMAGEDEV_DROP,
            .seed = k * 7919u + cut.seed,
            .tornWrites = cut.torn(),
        };
        if (!runCut(cut, fault, nullptr))
            return;
    }
}
