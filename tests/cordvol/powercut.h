// The power-cut sweep any file-system scenario can use: the scenario runs once uncut, then
// once for every cut point k, the device dropping every write after its k-th as when power
// goes; in the torn mode also once for every sector inside the next write, the card having
// taken that write's sectors before it; in the out-of-order mode the cut also loses a
// seeded subset of the writes made since the last sync (on every other seed single
// sectors of them, as when a multi-sector write is torn), the others landing in a seeded
// order. After each cut the image is mounted again for the scenario's checks, and
// fsck.fat -n reports on it. Where the device kept the order of the writes, no chain of
// any entry may run into a cluster the table marks free, whatever the entry's size (fsck
// stops a file's chain at its size, so it does not see one that runs on past it).
#pragma once
#include "cordvol/partition.h"

#include <functional>
#include <string>

// InOrderTorn: the cut points of InOrder, and those inside each multi-sector write. The
// cache writes a page of sectors in one call, so between whole calls two changes in one
// page always land together.
enum class CutMode { InOrder, InOrderTorn, OutOfOrder };

struct Cut {
    u32 after; // device writes before the cut; `total` when the run was not cut
    u32 total; // device writes of the uncut run
    CutMode mode;
    u32 seed;     // out of order: which subset and order; odd seeds tear writes apart
    u32 unsynced; // writes (sectors, when torn) since the last sync when the cut came
    u32 kept;     // how many of them it kept
    u32 landed;   // torn in order: the sectors of write `after` + 1 that reached the card
    bool torn() const { return mode == CutMode::OutOfOrder && (seed & 1) != 0; }
    bool keepsOrder() const { return mode != CutMode::OutOfOrder; }
    bool finished() const { return after >= total; }
    std::string describe() const;
};

// What a scenario runs on the mounted volume. It calls imagedev_sync(0) where the file
// system has made its changes durable (a returned sync, close, or path operation); the
// sweep syncs after the unmount itself.
using CutRun = std::function<void(FatPartition* p)>;
// Checks the volume mounted again after a cut.
using CutCheckFiles = std::function<void(FatPartition* p, const Cut& cut)>;
// Judges fsck.fat -n's report on the image after the files were checked.
using CutCheckFsck = std::function<void(const std::string& report, bool clean, const Cut& cut)>;

// Runs `run` on a copy `img` of `base` without a cut; returns the device writes it made,
// unmount included. fsck.fat must find the result clean.
u32 runUncut(const std::string& base, const std::string& img, const CutRun& run);

enum : u32 { CUT_SEEDS = 4 }; // out-of-order runs per cut point

// Runs `run` on a fresh copy of `base` once for every cut point from `firstCut` to `total`
// (the device writes of the uncut run), CUT_SEEDS times out of order, torn at every
// sector of the next write in the torn mode, then checks. Stops at the first fatal
// failure. Counts into `lossRuns` the runs whose cut lost unsynced writes.
void sweepCuts(const std::string& base, const std::string& img, CutMode mode, u32 firstCut,
               u32 total, const CutRun& run, const CutCheckFiles& checkFiles,
               const CutCheckFsck& checkFsck, u32* lossRuns);
