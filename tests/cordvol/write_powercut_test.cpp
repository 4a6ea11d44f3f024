// Power cuts: a scenario of file creation, writes, syncs and closes runs once for every
// cut point k, the device silently dropping every write after its k-th (as when power
// goes). After each cut the image is mounted again: every file closed or synced before
// the cut must read back exactly as it was then; fsck.fat -n may only complain when an
// operation was still unsynced at the cut, and never when the scenario had finished.
#include <gtest/gtest.h>

#include "cordvol/errors.h"
#include "cordvol/file.h"
#include "cordvol/paths.h"
#include "cordvol/write.h"
#include "tests/cordvol/fatimage.h"
#include "tests/cordvol/scratch_test.h"
#include "tests/cordvol/writecases.h"

#include <cstdio>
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

// The scenario; appends each durable state to `versions`. Its results are not checked
// here: after the cut the device still reports success.
void scenario(FatPartition* p, std::vector<Version>* versions) {
    const u32 bpc = p->bytesPerCluster;
    static FatFile a, b, c;
    std::vector<u8> bytesA = pattern(3000, 1);
    FAT_open(&a, p, "/first file.txt", FAT_O_WRONLY | FAT_O_CREAT);
    FAT_write(&a, (const char*)bytesA.data(), bytesA.size());
    FAT_close(&a);
    versions->push_back({"/first file.txt", bytesA, writesSoFar()});

    FAT_mkdir(p, "/dir");
    std::vector<u8> bytesB = pattern(5 * bpc + 100, 2);
    FAT_open(&b, p, "/dir/second.bin", FAT_O_RDWR | FAT_O_CREAT);
    FAT_write(&b, (const char*)bytesB.data(), bytesB.size());
    FAT_fsync(&b);
    versions->push_back({"/dir/second.bin", bytesB, writesSoFar()});

    const std::vector<u8> more = pattern(2000, 3);
    FAT_write(&b, (const char*)more.data(), more.size());
    bytesB.insert(bytesB.end(), more.begin(), more.end());

    std::vector<u8> bytesC = pattern(100, 4);
    FAT_open(&c, p, "/third.txt", FAT_O_WRONLY | FAT_O_CREAT);
    FAT_write(&c, (const char*)bytesC.data(), bytesC.size());
    FAT_close(&c);
    versions->push_back({"/third.txt", bytesC, writesSoFar()});

    FAT_fsync(&b);
    versions->push_back({"/dir/second.bin", bytesB, writesSoFar()});
    // Appending to a closed file: reopened, grown, closed.
    FAT_open(&a, p, "/first file.txt", FAT_O_WRONLY | FAT_O_APPEND);
    const std::vector<u8> tail = pattern(bpc + 10, 5);
    FAT_write(&a, (const char*)tail.data(), tail.size());
    bytesA.insert(bytesA.end(), tail.begin(), tail.end());
    FAT_close(&a);
    versions->push_back({"/first file.txt", bytesA, writesSoFar()});
    FAT_close(&b);
    versions->push_back({"/dir/second.bin", bytesB, writesSoFar()});
}

std::vector<u8> readThrough(FatPartition* p, const std::string& path, bool* found) {
    static FatFile f;
    std::vector<u8> out;
    *found = FAT_open(&f, p, path.c_str(), FAT_O_RDONLY) == (intptr_t)&f;
    if (!*found)
        return out;
    out.resize(f.size);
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

class PowerCutTest : public ScratchImageTest<::testing::TestWithParam<Volume>> {};

TEST_P(PowerCutTest, DurableFilesSurviveEveryCutPoint) {
    const std::string fresh = dir + "/fresh.img";
    ASSERT_TRUE(mkfsImage(fresh, GetParam().bytes, GetParam().options));

    // The uncut run gives the number of device writes and the final versions.
    ASSERT_TRUE(sh("cp --sparse=always " + shQuote(fresh) + " " + shQuote(img)));
    FatPartition* p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    imagedev_resetStats(0);
    std::vector<Version> versions;
    scenario(p, &versions);
    FAT_partition_destructor(p);
    const u32 total = writesSoFar();
    imagedev_close(0);
    ASSERT_GT(total, 5u);
    EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + shQuote(img));

    u32 cutsWithFsckComplaints = 0;
    u32 cutsWithFreeCountOnly = 0;
    u64 bytesLost = 0;
    for (u32 k = 1; k <= total; k++) {
        SCOPED_TRACE("cut after device write " + std::to_string(k) + " of " +
                     std::to_string(total));
        ASSERT_TRUE(sh("cp --sparse=always " + shQuote(fresh) + " " + shQuote(img)));
        p = mountImage(0, img);
        ASSERT_NE(p, nullptr);
        imagedev_resetStats(0);
        imagedev_faults(0).dropWritesAfter = k;
        std::vector<Version> seen;
        scenario(p, &seen);
        FAT_partition_destructor(p);
        imagedev_close(0);
        imagedev_faults(0) = ImageDevFaults();
        // The same scenario makes the same writes: its durable points are those of the
        // uncut run.
        ASSERT_EQ(seen.size(), versions.size());

        p = mountImage(0, img);
        ASSERT_NE(p, nullptr);
        bool everythingDurable = true;
        for (size_t i = 0; i < versions.size(); i++) {
            const Version& v = versions[i];
            if (v.writesDone > k) {
                everythingDurable = false;
                continue;
            }
            // The latest durable state of this path before the cut, and whether a later
            // one was under way.
            bool newer = false;
            for (size_t j = i + 1; j < versions.size(); j++)
                if (versions[j].path == v.path) {
                    if (versions[j].writesDone <= k)
                        newer = true;
                }
            if (newer)
                continue;
            bool found = false;
            const std::vector<u8> bytes = readThrough(p, v.path, &found);
            EXPECT_TRUE(found) << v.path;
            // A later change in flight may have grown the file; what was durable stays.
            const size_t common = std::min(bytes.size(), v.bytes.size());
            if (bytes.size() < v.bytes.size())
                bytesLost += v.bytes.size() - bytes.size();
            for (size_t b = 0; b < common; b++)
                if (bytes[b] != v.bytes[b])
                    bytesLost++;
            EXPECT_GE(bytes.size(), v.bytes.size()) << v.path;
            EXPECT_TRUE(std::equal(v.bytes.begin(), v.bytes.end(), bytes.begin()))
                << v.path << " differs from its durable state";
        }
        FAT_partition_destructor(p);
        imagedev_close(0);
        const bool clean = fsckClean(img);
        if (!clean) {
            cutsWithFsckComplaints++;
            const std::string report = shOutput("fsck.fat -n " + shQuote(img));
            if (onlyFreeCountDiffers(report))
                cutsWithFreeCountOnly++;
            // The FS information sector is saved at unmount: a cut after the last close
            // may leave its free count behind, and nothing else.
            if (everythingDurable && k < total) {
                EXPECT_TRUE(onlyFreeCountDiffers(report)) << report;
            }
        }
        if (k == total) {
            EXPECT_TRUE(clean) << shOutput("fsck.fat -n " + shQuote(img));
        }
    }
    EXPECT_EQ(bytesLost, 0u);
    printf("%s: %u cut points, %u with fsck complaints while an operation was unsynced "
           "(%u of them only the free count), %llu durable bytes lost\n",
           GetParam().options, total, cutsWithFsckComplaints, cutsWithFreeCountOnly,
           (unsigned long long)bytesLost);
}

INSTANTIATE_TEST_SUITE_P(EachFatType, PowerCutTest, ::testing::ValuesIn(kVolumes),
                         [](const ::testing::TestParamInfo<Volume>& info) {
                             return std::string("FAT") + (info.param.options + 3)[0] +
                                    (info.param.options + 3)[1];
                         });

} // namespace
