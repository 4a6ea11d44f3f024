// Power cuts: a scenario of file creation, writes, syncs and closes runs once for every
// cut point k, the device silently dropping every write after its k-th (as when power
// goes), and once for every sector inside the next write, the card having taken the
// sectors before it; and again with the cut also losing a seeded subset of the writes
// since the last sync, out of order. After each cut the image is mounted again: every
// file closed or synced before the cut must read back exactly as it was then; fsck.fat -n
// may only complain when an operation was still unsynced at the cut, and never when the
// scenario had finished.
#include <gtest/gtest.h>

#include "cordvol/errors.h"
#include "cordvol/fat.h"
#include "cordvol/file.h"
#include "cordvol/paths.h"
#include "cordvol/write.h"
#include "tests/cordvol/fatimage.h"
#include "tests/cordvol/powercut.h"
#include "tests/cordvol/scratch_test.h"
#include "tests/cordvol/writecases.h"

#include <cstdio>
#include <tuple>
#include <string>
#include <vector>

namespace {

// A state of a file that was made durable (closed or synced), and when.
struct Version {
    std::string path;
    std::vector<u8> bytes;
    u32 writesDone; // device writes at the end of the close or sync
};

std::vector<u8> pattern(u32 size, u32 seed) {
    std::vector<u8> v(size);
    for (u32 i = 0; i < size; i++)
        v[i] = (u8)(seed * 31 + i * 7 + (i >> 8));
    return v;
}

u32 writesSoFar() {
    return imagedev_stats(0).writeCalls;
}

// A durable state reached: the device is told, so that a cut in the out-of-order mode
// keeps everything written so far.
void durable(std::vector<Version>* versions, const std::string& path,
             const std::vector<u8>& bytes) {
    versions->push_back({path, bytes, writesSoFar()});
    imagedev_sync(0);
}

// The scenario; appends each durable state to `versions`. Its results are not checked
// here: after the cut the device still reports success.
void scenario(FatPartition* p, std::vector<Version>* versions) {
    const u32 bpc = p->bytesPerCluster;
    static FatFile a, b, c;
    std::vector<u8> bytesA = pattern(3000, 1);
    FAT_open(&a, p, "/first file.txt", FAT_O_WRONLY | FAT_O_CREAT);
    FAT_write(&a, (const char*)bytesA.data(), bytesA.size());
    FAT_close(&a);
    durable(versions, "/first file.txt", bytesA);

    FAT_mkdir(p, "/dir");
    imagedev_sync(0);
    std::vector<u8> bytesB = pattern(5 * bpc + 100, 2);
    FAT_open(&b, p, "/dir/second.bin", FAT_O_RDWR | FAT_O_CREAT);
    FAT_write(&b, (const char*)bytesB.data(), bytesB.size());
    FAT_fsync(&b);
    durable(versions, "/dir/second.bin", bytesB);

    const std::vector<u8> more = pattern(2000, 3);
    FAT_write(&b, (const char*)more.data(), more.size());
    bytesB.insert(bytesB.end(), more.begin(), more.end());

    std::vector<u8> bytesC = pattern(100, 4);
    FAT_open(&c, p, "/third.txt", FAT_O_WRONLY | FAT_O_CREAT);
    FAT_write(&c, (const char*)bytesC.data(), bytesC.size());
    FAT_close(&c);
    durable(versions, "/third.txt", bytesC);

    FAT_fsync(&b);
    durable(versions, "/dir/second.bin", bytesB);
    // Appending to a closed file: reopened, grown, closed.
    FAT_open(&a, p, "/first file.txt", FAT_O_WRONLY | FAT_O_APPEND);
    const std::vector<u8> tail = pattern(bpc + 10, 5);
    FAT_write(&a, (const char*)tail.data(), tail.size());
    bytesA.insert(bytesA.end(), tail.begin(), tail.end());
    FAT_close(&a);
    durable(versions, "/first file.txt", bytesA);
    FAT_close(&b);
    durable(versions, "/dir/second.bin", bytesB);
}

// The file's bytes, or its first `limit` bytes.
std::vector<u8> readThrough(FatPartition* p, const std::string& path, bool* found,
                            u32 limit = 0xFFFFFFFF) {
    static FatFile f;
    std::vector<u8> out;
    *found = FAT_open(&f, p, path.c_str(), FAT_O_RDONLY) == (intptr_t)&f;
    if (!*found)
        return out;
    out.resize(std::min(f.size, limit));
    const int n = out.empty() ? 0 : FAT_read(&f, (char*)out.data(), out.size());
    out.resize(n < 0 ? 0 : (size_t)n);
    FAT_close(&f);
    return out;
}

// fsck's only complaint is the free count of the FS information sector.
bool onlyFreeCountDiffers(const std::string& report) {
    size_t complaints = 0;
    size_t at = 0;
    std::string line;
    bool freeCount = false;
    while (at < report.size()) {
        const size_t end = report.find('\n', at);
        line = report.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? report.size() : end + 1;
        if (line.rfind("fsck.fat ", 0) == 0 || line.empty() ||
            line.find("Leaving filesystem unchanged") != std::string::npos ||
            (line.find("clusters") != std::string::npos &&
             line.find("files,") != std::string::npos))
            continue;
        if (line.find("Free cluster summary wrong") != std::string::npos) {
            freeCount = true;
            continue;
        }
        if (line.find("Auto-correcting") != std::string::npos)
            continue;
        complaints++;
    }
    return freeCount && complaints == 0;
}
// A line of fsck's report that breaks the rule, with the path it is about (empty when the
// report names none).
struct Complaint {
    std::string line;
    std::string path;
};

struct Expect;
std::vector<Complaint> forbiddenComplaints(const std::string& report,
                                           const std::vector<Expect>& files, u32* complaints);

bool sameIgnoringCase(const std::string& a, const std::string& b);

// True when a complaint is about one of `paths` (fsck may print a short name in upper case).
bool about(const Complaint& c, const std::vector<std::string>& paths) {
    for (const std::string& path : paths)
        if (sameIgnoringCase(c.path, path))
            return true;
    return false;
}

// The create-write-sync scenario under the sweep. A durable state was reached when the
// device write count at its close or sync is at most the cut point; the latest durable
// state of each path must read back. After the out-of-order loss a later change under way
// may have left the entry's length ahead of its chain, so only the durable bytes are read.
void createWriteSyncSweep(const std::string& dir, const std::string& img, const Volume& volume,
                          CutMode mode) {
    const std::string fresh = dir + "/fresh.img";
    ASSERT_TRUE(mkfsImage(fresh, volume.bytes, volume.options));

    // The uncut run gives the number of device writes and the final versions.
    std::vector<Version> versions;
    const u32 total = runUncut(fresh, img, [&](FatPartition* p) { scenario(p, &versions); });
    ASSERT_GT(total, 5u);

    u32 cutsWithFsckComplaints = 0;
    u32 cutsWithFreeCountOnly = 0;
    u32 cutsBroken = 0;
    u32 cutsToleratedUnsynced = 0;
    u64 bytesLost = 0;
    bool everythingDurable = true;
    // Paths whose every version is durable at the cut: fsck may not fault them.
    std::vector<std::string> settled;
    const auto checkFiles = [&](FatPartition* p, const Cut& cut) {
        everythingDurable = true;
        settled.clear();
        for (size_t i = 0; i < versions.size(); i++) {
            const Version& v = versions[i];
            if (v.writesDone > cut.after) {
                everythingDurable = false;
                continue;
            }
            // The latest durable state of this path before the cut, and whether a later
            // one is under way.
            bool newer = false, underWay = false;
            for (size_t j = i + 1; j < versions.size(); j++)
                if (versions[j].path == v.path) {
                    if (versions[j].writesDone <= cut.after)
                        newer = true;
                    else
                        underWay = true;
                }
            if (newer)
                continue;
            if (!underWay)
                settled.push_back(v.path);
            bool found = false;
            const std::vector<u8> bytes = mode == CutMode::OutOfOrder
                                              ? readThrough(p, v.path, &found, (u32)v.bytes.size())
                                              : readThrough(p, v.path, &found);
            EXPECT_TRUE(found) << v.path;
            // A later change in flight may have grown the file; what was durable stays.
            const size_t common = std::min(bytes.size(), v.bytes.size());
            if (bytes.size() < v.bytes.size())
                bytesLost += v.bytes.size() - bytes.size();
            for (size_t b = 0; b < common; b++)
                if (bytes[b] != v.bytes[b])
                    bytesLost++;
            EXPECT_GE(bytes.size(), v.bytes.size()) << v.path;
            EXPECT_TRUE(bytes.size() >= v.bytes.size() &&
                        std::equal(v.bytes.begin(), v.bytes.end(), bytes.begin()))
                << v.path << " differs from its durable state";
        }
    };
    const auto checkFsck = [&](const std::string& report, bool clean, const Cut& cut) {
        if (!clean) {
            cutsWithFsckComplaints++;
            // Never an entry leading into clusters the table marks free, nor two entries
            // sharing clusters, whatever was under way; out of order, whatever the
            // unsynced writes were about.
            u32 complaints = 0;
            const std::vector<Complaint> broken = forbiddenComplaints(report, {}, &complaints);
            bool breaks = false;
            for (const Complaint& c : broken)
                if (cut.keepsOrder() || cut.unsynced == 0 || about(c, settled))
                    breaks = true;
            if (breaks)
                cutsBroken++;
            else if (!broken.empty())
                cutsToleratedUnsynced++;
            EXPECT_FALSE(breaks) << report;
            if (onlyFreeCountDiffers(report))
                cutsWithFreeCountOnly++;
            // The FS information sector is saved at unmount: a cut after the last close
            // may leave its free count behind, and nothing else.
            if (everythingDurable && !cut.finished()) {
                EXPECT_TRUE(onlyFreeCountDiffers(report)) << report;
            }
        }
        if (cut.finished()) {
            EXPECT_TRUE(clean) << report;
        }
    };
    std::vector<Version> seen;
    u32 lossRuns = 0;
    sweepCuts(
        fresh, img, mode, 1, total,
        [&](FatPartition* p) {
            seen.clear();
            scenario(p, &seen);
            // The same scenario makes the same writes: its durable points are those
            // of the uncut run.
            ASSERT_EQ(seen.size(), versions.size());
        },
        checkFiles, checkFsck, &lossRuns);
    EXPECT_EQ(bytesLost, 0u);
    if (mode == CutMode::OutOfOrder) {
        EXPECT_GT(lossRuns, 0u) << "no cut lost a write";
    }
    printf("create-write-sync on %s%s: %u cut points, %u runs with fsck complaints while an "
           "operation was unsynced (%u of them only the free count), %u breaking the rule, "
           "%u with faults only in what was unsynced, %u runs losing unsynced writes, %llu "
           "durable bytes lost\n",
           volume.options, mode == CutMode::OutOfOrder ? ", out of order" : "", total,
           cutsWithFsckComplaints, cutsWithFreeCountOnly, cutsBroken, cutsToleratedUnsynced,
           lossRuns, (unsigned long long)bytesLost);
}

class PowerCutTest : public ScratchImageTest<::testing::TestWithParam<Volume>> {};

TEST_P(PowerCutTest, DurableFilesSurviveEveryCutPoint) {
    createWriteSyncSweep(dir, img, GetParam(), CutMode::InOrderTorn);
}

TEST_P(PowerCutTest, DurableFilesSurviveOutOfOrderLoss) {
    createWriteSyncSweep(dir, img, GetParam(), CutMode::OutOfOrder);
}

INSTANTIATE_TEST_SUITE_P(EachFatType, PowerCutTest, ::testing::ValuesIn(kVolumes),
                         [](const ::testing::TestParamInfo<Volume>& info) {
                             return std::string("FAT") + (info.param.options + 3)[0] +
                                    (info.param.options + 3)[1];
                         });

// Path operations under the same sweep. Each scenario prepares a volume (uncut, every
// file closed), then runs one operation with the cut after every device write. After each
// cut: every file that existed before is reachable by its old or its new name with its
// old or its new bytes, and fsck.fat finds no entry whose chain holds a cluster the table
// marks free, and no two entries sharing clusters, except the two names of a file being
// renamed for the moment between its new entry and the removal of the old one. Lost
// clusters and a stale free count are what a cut may leave.
//
// With the out-of-order loss the device keeps no order among the writes of an operation
// still under way, and no write ordering of the file system can protect what that
// operation changes; what it does not change must come through whole.
struct Expect {
    std::string oldPath, newPath; // newPath empty: the name does not change
    std::vector<u8> oldBytes, newBytes;
    bool mayVanish; // the operation removes it
    bool untouched() const { return newPath.empty() && !mayVanish && oldBytes == newBytes; }
};

struct PathScenario {
    const char* name;
    void (*setup)(FatPartition* p, std::vector<Expect>* files);
    void (*op)(FatPartition* p);
};

void putFile(FatPartition* p, const std::string& path, const std::vector<u8>& bytes) {
    static FatFile f;
    ASSERT_EQ(FAT_open(&f, p, path.c_str(), FAT_O_WRONLY | FAT_O_CREAT), (intptr_t)&f) << path;
    ASSERT_EQ(FAT_write(&f, (const char*)bytes.data(), bytes.size()), (int)bytes.size());
    ASSERT_EQ(FAT_close(&f), 0);
}

// Enough long names that a directory spans several sectors and cache pages.
void fillDirectory(FatPartition* p, const std::string& dir, u32 count, std::vector<Expect>* files) {
    for (u32 i = 0; i < count; i++) {
        const std::string path = dir + "/a file with a long name " + std::to_string(i) + ".txt";
        const std::vector<u8> bytes = pattern(200 + i, 50 + i);
        putFile(p, path, bytes);
        files->push_back({path, "", bytes, bytes, false});
    }
}

const u32 kBig = 100000;

// The last three scenarios pin the order of the table's writes, which whole device writes
// cannot show: the cache writes a page of eight sectors in one call, and the entries of a
// small volume's table lie in one page, so a cut between calls lands both of two changes
// or neither. Only a cut inside the page's write (CutMode::InOrderTorn) parts them, and
// only when they lie in different sectors: grow_across and trim_back place their chain
// across the table's first sector boundary. And fsck stops a file's chain at its size, so
// a link past the size into a free cluster is shown by the sweep's own walk of every
// chain.

// The last cluster whose table entry lies wholly in the table's first sector.
u32 lastInFirstTableSector(const FatPartition* p) {
    const u32 bps = p->bytesPerSector;
    switch (p->fsType) {
    case FS_FAT12:
        return (bps - 2) * 2 / 3; // its two bytes end at the sector's last byte
    case FS_FAT16:
        return bps / 2 - 1;
    default:
        return bps / 4 - 1;
    }
}

u32 firstFreeCluster(FatPartition* p) {
    u32 c = CLUSTER_FIRST;
    while (_FAT_fat_nextCluster(p, c) != CLUSTER_FREE)
        c++;
    return c;
}

// The first and last cluster of a file's chain.
void chainEnds(FatPartition* p, const char* path, u32* first, u32* last) {
    static FatFile f;
    ASSERT_EQ(FAT_open(&f, p, path, FAT_O_RDONLY), (intptr_t)&f) << path;
    *first = f.firstCluster;
    *last = _FAT_fat_lastCluster(p, f.firstCluster);
    ASSERT_EQ(FAT_close(&f), 0);
}

// The file of grow_across fills the clusters with entries in the table's first sector;
// a blocker takes the next one, so that the appended cluster's entry lies in the second
// sector and the link to it in the first.
std::vector<u8> growBytes(const FatPartition* p, u32 clusters) {
    return pattern(clusters * p->bytesPerCluster, 21);
}

const PathScenario kPathScenarios[] = {
    {"rename_within",
     [](FatPartition* p, std::vector<Expect>* files) {
         ASSERT_EQ(FAT_mkdir(p, "/dir"), 0);
         const std::vector<u8> big = pattern(kBig, 7);
         putFile(p, "/dir/target.bin", big);
         fillDirectory(p, "/dir", 40, files);
         files->push_back({"/dir/target.bin", "/dir/the renamed target file.bin", big, big, false});
     },
     [](FatPartition* p) {
         FAT_rename(p, "/dir/target.bin", "/dir/the renamed target file.bin");
         imagedev_sync(0);
     }},
    {"rename_case",
     [](FatPartition* p, std::vector<Expect>* files) {
         ASSERT_EQ(FAT_mkdir(p, "/dir"), 0);
         const std::vector<u8> big = pattern(kBig, 15);
         // One short slot first; the lower-case name needs a long-name slot too, so the
         // entry moves to the end of the directory.
         putFile(p, "/dir/TARGET.BIN", big);
         fillDirectory(p, "/dir", 40, files);
         files->push_back({"/dir/TARGET.BIN", "/dir/target.bin", big, big, false});
     },
     [](FatPartition* p) {
         FAT_rename(p, "/dir/TARGET.BIN", "/dir/target.bin");
         imagedev_sync(0);
     }},
    {"rename_across",
     [](FatPartition* p, std::vector<Expect>* files) {
         ASSERT_EQ(FAT_mkdir(p, "/from"), 0);
         ASSERT_EQ(FAT_mkdir(p, "/to"), 0);
         fillDirectory(p, "/to", 20, files);
         const std::vector<u8> big = pattern(kBig, 8);
         putFile(p, "/from/target.bin", big);
         files->push_back({"/from/target.bin", "/to/moved target.bin", big, big, false});
     },
     [](FatPartition* p) {
         FAT_rename(p, "/from/target.bin", "/to/moved target.bin");
         imagedev_sync(0);
     }},
    {"mkdir",
     [](FatPartition* p, std::vector<Expect>* files) {
         ASSERT_EQ(FAT_mkdir(p, "/dir"), 0);
         fillDirectory(p, "/dir", 30, files);
         const std::vector<u8> big = pattern(kBig, 9);
         putFile(p, "/keep.bin", big);
         files->push_back({"/keep.bin", "", big, big, false});
     },
     [](FatPartition* p) {
         FAT_mkdir(p, "/dir/a new directory");
         imagedev_sync(0);
     }},
    {"unlink",
     [](FatPartition* p, std::vector<Expect>* files) {
         const std::vector<u8> keep = pattern(kBig, 10);
         const std::vector<u8> gone = pattern(kBig, 11);
         putFile(p, "/keep.bin", keep);
         putFile(p, "/gone.bin", gone);
         files->push_back({"/keep.bin", "", keep, keep, false});
         files->push_back({"/gone.bin", "", gone, gone, true});
     },
     [](FatPartition* p) {
         FAT_unlink(p, "/gone.bin");
         imagedev_sync(0);
         // The freed clusters go to a new file at once.
         static FatFile f;
         const std::vector<u8> fresh = pattern(kBig, 12);
         FAT_open(&f, p, "/fresh.bin", FAT_O_WRONLY | FAT_O_CREAT);
         FAT_write(&f, (const char*)fresh.data(), fresh.size());
         FAT_close(&f);
         imagedev_sync(0);
     }},
    {"truncate",
     [](FatPartition* p, std::vector<Expect>* files) {
         const std::vector<u8> big = pattern(kBig, 13);
         putFile(p, "/big.bin", big);
         files->push_back(
             {"/big.bin", "", big, std::vector<u8>(big.begin(), big.begin() + 10000), false});
     },
     [](FatPartition* p) {
         static FatFile f;
         FAT_open(&f, p, "/big.bin", FAT_O_RDWR);
         FAT_ftruncate(&f, 10000);
         FAT_close(&f);
         imagedev_sync(0);
         // The freed clusters go to a new file at once.
         const std::vector<u8> fresh = pattern(kBig, 14);
         FAT_open(&f, p, "/fresh.bin", FAT_O_WRONLY | FAT_O_CREAT);
         FAT_write(&f, (const char*)fresh.data(), fresh.size());
         FAT_close(&f);
         imagedev_sync(0);
     }},
    {"open_trunc",
     [](FatPartition* p, std::vector<Expect>* files) {
         const std::vector<u8> big = pattern(kBig, 41);
         putFile(p, "/big.bin", big);
         files->push_back({"/big.bin", "", big, {}, false});
     },
     [](FatPartition* p) {
         static FatFile f;
         FAT_open(&f, p, "/big.bin", FAT_O_WRONLY | FAT_O_TRUNC);
         FAT_close(&f);
         imagedev_sync(0);
         // The freed clusters go to a new file at once.
         const std::vector<u8> fresh = pattern(20000, 42);
         FAT_open(&f, p, "/fresh.bin", FAT_O_WRONLY | FAT_O_CREAT);
         FAT_write(&f, (const char*)fresh.data(), fresh.size());
         FAT_close(&f);
         imagedev_sync(0);
     }},
    {"grow_across",
     [](FatPartition* p, std::vector<Expect>* files) {
         const u32 last = lastInFirstTableSector(p);
         const u32 clusters = last - firstFreeCluster(p) + 1;
         const std::vector<u8> grow = growBytes(p, clusters);
         putFile(p, "/grow.bin", grow);
         u32 first = 0, end = 0;
         ASSERT_NO_FATAL_FAILURE(chainEnds(p, "/grow.bin", &first, &end));
         ASSERT_EQ(end, last);
         const std::vector<u8> blocker = pattern(p->bytesPerCluster, 22);
         putFile(p, "/blocker.bin", blocker);
         ASSERT_NO_FATAL_FAILURE(chainEnds(p, "/blocker.bin", &first, &end));
         ASSERT_EQ(first, last + 1);
         std::vector<u8> grown = grow;
         const std::vector<u8> tail = pattern(p->bytesPerCluster, 23);
         grown.insert(grown.end(), tail.begin(), tail.end());
         files->push_back({"/grow.bin", "", grow, grown, false});
         files->push_back({"/blocker.bin", "", blocker, blocker, false});
     },
     [](FatPartition* p) {
         static FatFile f;
         const std::vector<u8> tail = pattern(p->bytesPerCluster, 23);
         FAT_open(&f, p, "/grow.bin", FAT_O_WRONLY | FAT_O_APPEND);
         FAT_write(&f, (const char*)tail.data(), tail.size());
         FAT_close(&f);
         imagedev_sync(0);
     }},
    // A chain that runs from the table's second sector back into its first (the clusters
    // of a removed file taken by an append), cut back to its first clusters: the tail's
    // entries in the first sector lie before the kept end's in the page.
    {"trim_back",
     [](FatPartition* p, std::vector<Expect>* files) {
         const u32 bpc = p->bytesPerCluster;
         const u32 last = lastInFirstTableSector(p);
         const u32 low = firstFreeCluster(p);
         putFile(p, "/low.bin", pattern((last - low + 1) * bpc, 31));
         std::vector<u8> trim = pattern(20 * bpc, 32);
         putFile(p, "/trim.bin", trim);
         ASSERT_EQ(FAT_unlink(p, "/low.bin"), 0);
         static FatFile f;
         const std::vector<u8> more = pattern(10 * bpc, 33);
         ASSERT_EQ(FAT_open(&f, p, "/trim.bin", FAT_O_WRONLY | FAT_O_APPEND), (intptr_t)&f);
         ASSERT_EQ(FAT_write(&f, (const char*)more.data(), more.size()), (int)more.size());
         ASSERT_EQ(FAT_close(&f), 0);
         trim.insert(trim.end(), more.begin(), more.end());
         u32 first = 0, end = 0;
         ASSERT_NO_FATAL_FAILURE(chainEnds(p, "/trim.bin", &first, &end));
         ASSERT_EQ(first, last + 1);
         ASSERT_EQ(_FAT_fat_nextCluster(p, last + 20), low) << "the chain comes back";
         ASSERT_EQ(end, low + 9);
         files->push_back(
             {"/trim.bin", "", trim, std::vector<u8>(trim.begin(), trim.begin() + 5 * bpc), false});
     },
     [](FatPartition* p) {
         static FatFile f;
         FAT_open(&f, p, "/trim.bin", FAT_O_RDWR);
         FAT_ftruncate(&f, (int)(5 * p->bytesPerCluster));
         FAT_close(&f);
         imagedev_sync(0);
     }},
};

// The lines of fsck's report that break the rule, and the count of all its complaints.
std::vector<Complaint> forbiddenComplaints(const std::string& report,
                                           const std::vector<Expect>& files, u32* complaints) {
    std::vector<Complaint> broken;
    const std::vector<std::string> lines = splitLines(report);
    *complaints = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string& line = lines[i];
        if (line.rfind("fsck.fat ", 0) == 0 || line.empty() ||
            line.find("Leaving filesystem unchanged") != std::string::npos ||
            line.find(" files, ") != std::string::npos)
            continue;
        ++*complaints;
        // fsck names the file on the line before its complaint.
        const std::string path = i > 0 && lines[i - 1].rfind("/", 0) == 0 ? lines[i - 1] : "";
        if (line.find("free cluster") != std::string::npos ||
            line.find("out of range") != std::string::npos ||
            line.find("beyond") != std::string::npos)
            broken.push_back({line, path});
        if (line.find("share clusters") != std::string::npos && i >= 2) {
            // "A  and" / "B" / "  share clusters.": only the two names of a renamed file.
            std::string a = lines[i - 2];
            const std::string b = lines[i - 1];
            if (a.size() > 5 && a.compare(a.size() - 5, 5, "  and") == 0)
                a.resize(a.size() - 5);
            // Renamed in place, both entries may carry the same short name: fsck then
            // renames the second (FSCK0000.000) before it reports the two sharing.
            const auto nameOf = [](const Expect& e, const std::string& path) {
                if (path == e.oldPath || path == e.newPath)
                    return true;
                const std::string dirOf = e.oldPath.substr(0, e.oldPath.rfind('/') + 1);
                return path.rfind(dirOf + "FSCK", 0) == 0 &&
                       path.find('/', dirOf.size()) == std::string::npos;
            };
            bool renamed = false;
            for (const Expect& e : files)
                if (!e.newPath.empty() && a != b && nameOf(e, a) && nameOf(e, b))
                    renamed = true;
            if (!renamed) {
                broken.push_back({a + " / " + b + " share clusters", a});
                broken.push_back({a + " / " + b + " share clusters", b});
            }
        }
    }
    return broken;
}

bool sameIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (tolower((unsigned char)a[i]) != tolower((unsigned char)b[i]))
            return false;
    return true;
}

// One path scenario under the sweep.
void pathSweep(const std::string& dir, const std::string& img, const PathScenario& scenario,
               const Volume& volume, CutMode mode) {
    const std::string base = dir + "/base.img";
    ASSERT_TRUE(mkfsImage(base, volume.bytes, volume.options));
    FatPartition* p = mountImage(0, base);
    ASSERT_NE(p, nullptr);
    std::vector<Expect> files;
    ASSERT_NO_FATAL_FAILURE(scenario.setup(p, &files));
    FAT_partition_destructor(p);
    imagedev_close(0);
    ASSERT_TRUE(fsckClean(base)) << shOutput("fsck.fat -n " + shQuote(base));
    std::vector<std::string> untouched;
    for (const Expect& e : files)
        if (e.untouched())
            untouched.push_back(e.oldPath);

    // The uncut run: the number of device writes and the state the operation leads to.
    const u32 total = runUncut(base, img, scenario.op);
    ASSERT_GT(total, 0u);

    u32 runs = 0, cutsWithComplaints = 0, cutsBroken = 0, filesLost = 0, lostUnderWay = 0;
    const auto checkFiles = [&](FatPartition* p, const Cut& cut) {
        SCOPED_TRACE(scenario.name);
        runs++;
        // Out of order, with writes of the operation lost, only what it does not change
        // is held to the rule.
        const bool strict = cut.keepsOrder() || cut.unsynced == 0;
        for (const Expect& e : files) {
            bool found = false;
            std::string at = e.oldPath;
            std::vector<u8> bytes = readThrough(p, e.oldPath, &found);
            if (!found && !e.newPath.empty()) {
                at = e.newPath;
                bytes = readThrough(p, e.newPath, &found);
            }
            const bool held = strict || e.untouched();
            if (!found) {
                if (!e.mayVanish && held) {
                    filesLost++;
                    ADD_FAILURE() << e.oldPath << " is reachable by neither name";
                } else if (!e.mayVanish) {
                    lostUnderWay++;
                }
                continue;
            }
            if (bytes != e.oldBytes && bytes != e.newBytes) {
                if (held) {
                    filesLost++;
                    ADD_FAILURE() << at << " holds neither its old nor its new bytes";
                } else {
                    lostUnderWay++;
                }
            }
            // A name that differs only in case finds the entry by either; the stored name
            // is checked by listing.
            if (cut.finished() && !sameIgnoringCase(e.oldPath, e.newPath)) {
                EXPECT_EQ(at, e.newPath.empty() ? e.oldPath : e.newPath);
            }
            if (cut.finished()) {
                EXPECT_TRUE(bytes == e.newBytes || e.mayVanish) << at;
            }
        }
    };
    const auto checkFsck = [&](const std::string& report, bool, const Cut& cut) {
        u32 complaints = 0;
        const std::vector<Complaint> broken = forbiddenComplaints(report, files, &complaints);
        if (complaints > 0)
            cutsWithComplaints++;
        bool breaks = false;
        for (const Complaint& c : broken)
            if (cut.keepsOrder() || cut.unsynced == 0 || about(c, untouched)) {
                if (!breaks)
                    ADD_FAILURE() << scenario.name << ": " << c.line << "\n" << report;
                breaks = true;
            }
        if (breaks)
            cutsBroken++;
        if (cut.finished()) {
            EXPECT_EQ(complaints, 0u) << report;
        }
    };
    u32 lossRuns = 0;
    sweepCuts(base, img, mode, 0, total, scenario.op, checkFiles, checkFsck, &lossRuns);
    printf("%s on %s%s: %u cut points, %u runs, %u with fsck complaints, %u breaking the rule, "
           "%u files lost or changed",
           scenario.name, volume.options,
           mode == CutMode::OutOfOrder    ? ", out of order"
           : mode == CutMode::InOrderTorn ? ", torn in order"
                                          : "",
           total + 1, runs, cutsWithComplaints, cutsBroken, filesLost);
    if (mode == CutMode::OutOfOrder) {
        EXPECT_GT(lossRuns, 0u) << "no cut lost a write";
        printf(", %u runs losing unsynced writes, %u times the operation's own file lost with "
               "them",
               lossRuns, lostUnderWay);
    }
    printf("\n");
}

class PathPowerCutTest
    : public ScratchImageTest<::testing::TestWithParam<std::tuple<PathScenario, Volume>>> {};

TEST_P(PathPowerCutTest, NoFileLostAndNoClusterTwiceAtAnyCut) {
    pathSweep(dir, img, std::get<0>(GetParam()), std::get<1>(GetParam()), CutMode::InOrderTorn);
}

TEST_P(PathPowerCutTest, UntouchedFilesSurviveOutOfOrderLoss) {
    pathSweep(dir, img, std::get<0>(GetParam()), std::get<1>(GetParam()), CutMode::OutOfOrder);
}

INSTANTIATE_TEST_SUITE_P(
    EachScenarioAndFatType, PathPowerCutTest,
    ::testing::Combine(::testing::ValuesIn(kPathScenarios), ::testing::ValuesIn(kVolumes)),
    [](const ::testing::TestParamInfo<std::tuple<PathScenario, Volume>>& info) {
        const char* options = std::get<1>(info.param).options;
        return std::string(std::get<0>(info.param).name) + "_FAT" + options[3] + options[4];
    });

} // namespace
