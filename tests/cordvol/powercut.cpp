/*
 * Replays a scenario on throwaway copies of a base image, once whole to learn its write count,
 * then with a device fault at each cut point. Both ways go through runOnCopy, which closes the
 * device before fsck.fat or a new mount looks at the image. Every run uses slot 0, so each must
 * close it before the next mounts.
 */
#include "tests/cordvol/powercut.h"

#include <gtest/gtest.h>

#include "harness/imagedev.h"
#include "tests/cordvol/fatimage.h"

std::string Cut::describe() const {
    std::string s =
        "cut after device write " + std::to_string(after) + " of " + std::to_string(total);
    if (mode == CutMode::OutOfOrder)
        s += ", out of order (seed " + std::to_string(seed) + "): kept " + std::to_string(kept) +
             " of " + std::to_string(unsynced) +
             (torn() ? " unsynced sectors" : " unsynced writes");
    return s;
}

namespace {

// Mounts a fresh copy of `base`, runs the scenario with `fault` set (when given), unmounts
// and syncs; the device's counters are read before it closes.
void runOnCopy(const std::string& base, const std::string& img, const CutRun& run,
               const ImageDevFault* fault, u32* writes, u32* unsynced, u32* kept) {
    ASSERT_TRUE(sh("cp --sparse=always " + shQuote(base) + " " + shQuote(img)));
    FatPartition* p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    // Reset after the mount, so that the count leaves out whatever mounting wrote.
    imagedev_resetStats(0);
    if (fault) {
        ASSERT_NE(imagedev_addFault(0, *fault), nullptr);
    }
    run(p);
    FAT_partition_destructor(p);
    imagedev_sync(0);
    *writes = imagedev_stats(0).writeCalls;
    *unsynced = imagedev_unsyncedAtCut(0);
    *kept = imagedev_keptAtCut(0);
    imagedev_close(0);
}

// One fsck.fat run: its report and whether it found nothing.
std::string fsckReport(const std::string& img, bool* clean) {
    std::string report = shOutput("fsck.fat -n " + shQuote(img) + "; echo \"exit $?\"");
    // The last "exit " is the one echo added; the report's own text may hold others.
    const size_t at = report.rfind("exit ");
    *clean = at != std::string::npos && report.compare(at, 7, "exit 0\n") == 0;
    if (at != std::string::npos)
        report.resize(at);
    return report;
}

} // namespace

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
    const u32 seeds = mode == CutMode::OutOfOrder ? (u32)CUT_SEEDS : 1u;
    // With firstCut 3, total 5 and 4 seeds this makes 12 runs; i = 6 gives k = 4, seed 2. firstCut
    // may be at most total + 1, or the unsigned difference wraps.
    for (u32 i = 0; i < (total + 1 - firstCut) * seeds; i++) {
        const u32 k = firstCut + i / seeds;
        Cut cut = {k, total, mode, i % seeds, 0, 0};
        // Mixing k into the device seed varies it between cut points: k = 2 with seed 1 gives
        // 15839.
        const ImageDevFault fault = {
            .op = IMAGEDEV_WRITE,
            .afterCalls = k,
            .effect = mode == CutMode::OutOfOrder ? IMAGEDEV_CUT : IMAGEDEV_DROP,
            .seed = k * 7919u + cut.seed,
            .tornWrites = cut.torn(),
        };
        u32 writes = 0;
        {
            SCOPED_TRACE(cut.describe());
            ASSERT_NO_FATAL_FAILURE(
                runOnCopy(base, img, run, &fault, &writes, &cut.unsynced, &cut.kept));
        }
        // Described again because the trace text is built at once, and `unsynced` and `kept` are
        // filled in by the run.
        SCOPED_TRACE(cut.describe());
        if (cut.kept < cut.unsynced)
            ++*lossRuns;
        FatPartition* p = mountImage(0, img);
        ASSERT_NE(p, nullptr);
        checkFiles(p, cut);
        FAT_partition_destructor(p);
        imagedev_close(0);
        // A fatal assertion inside checkFiles returns from the callback alone, so the sweep has to
        // ask here, once the slot is closed.
        if (::testing::Test::HasFatalFailure())
            return;
        bool clean = false;
        const std::string report = fsckReport(img, &clean);
        checkFsck(report, clean, cut);
    }
}
