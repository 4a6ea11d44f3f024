// Directory listing: FAT_diropen ... FAT_dirclose report the names and stat values mdir
// shows, on each FAT type, and refuse what they must.
#include <gtest/gtest.h>

#include "cordvol/dirlist.h"
#include "cordvol/errors.h"
#include "cordvol/file.h"
#include "tests/cordvol/fatimage.h"
#include "tests/cordvol/scratch_test.h"
#include "tests/cordvol/mtoolsview.h"
#include "tests/cordvol/writecases.h"

#include <string>
#include <vector>

namespace {

// Builds images with mkfs.fat and mtools, mounts them, walks directories through cordvol and
// compares the entries with what mtools reads from the same image. The helper turns one open, next
// and close cycle into a list of names and sizes, and hands the dot entries back apart. The second
// test takes the iterator through its states instead: empty root, refused paths, end, reset,
// closed and never opened. mtools writes to an image only while it is unmounted, so each mount
// starts from what mtools left on the medium.
struct Listed {
    std::string name; // with '/' after a directory's name, as mtoolsList gives it
    u32 size;
};

// Everything a listing reports, "." and ".." apart.
std::vector<Listed> listWithCordvol(FatPartition* p, const std::string& path,
                                    std::vector<std::string>* dots) {
    std::vector<Listed> out;
    static FatDirIter it;
    EXPECT_EQ(FAT_diropen(&it, p, path.c_str()), &it) << path;
    static char name[DIR_NAME_MAX];
    MslStat st;
    while (FAT_dirnext(&it, name, &st) == 0) {
        const std::string n = name;
        if (n == "." || n == "..") {
            dots->push_back(n);
            EXPECT_TRUE(out.empty()) << "dot entries come first";
            continue;
        }
        // 0xF000 keeps the file type bits of the mode and 0x4000 is the directory type: a mode of
        // 0x41FF masks to 0x4000 and the name gets its slash.
        const bool isDir = (st.st_mode & 0xF000) == 0x4000;
        out.push_back({isDir ? n + "/" : n, st.st_size});
    }
    // Any nonzero result stops the loop above, so this check is what tells the normal end from a
    // walk that broke off on another error.
    EXPECT_EQ(lastError(), FATERR_ENOENT);
    EXPECT_EQ(FAT_dirclose(&it), 0);
    return out;
}

class DirListTest : public ScratchImageTest<> {
  protected:
    // A failed ASSERT leaves only this helper; a caller that must stop too wraps the call in
    // ASSERT_NO_FATAL_FAILURE.
    void mtool(const std::string& args) { ASSERT_TRUE(sh(MTOOLS_ENV + args)) << args; }
    void put(const std::string& path, u32 size) {
        const std::string src = dir + "/src.bin";
        ASSERT_TRUE(writeFile(src, std::vector<u8>(size, 0x41)));
        mtool("mcopy -o -i " + shQuote(img) + " " + shQuote(src) + " " + shQuote("::" + path));
    }
};

TEST_F(DirListTest, NamesAndStatValuesEqualMdirs) {
    const char* names[] = {"README.TXT",
                           "lower.txt",
                           "A Long Name With Spaces.ogg",
                           "MiXeD.Case",
                           "\xCE\x91\xCE\x92\xCE\x93.txt",
                           "x",
                           "many.dots.in.a.name"};
    for (const Volume& v : kVolumes) {
        SCOPED_TRACE(v.options);
        ASSERT_TRUE(mkfsImage(img, v.bytes, v.options));
        mtool("mmd -i " + shQuote(img) + " ::sub '::sub/Deeper Directory'");
        u32 size = 0;
        for (const char* n : names) {
            // The running sum gives each file a size of its own: README.TXT has 700 bytes in the
            // root and 1000 in /sub, lower.txt 1700 and 2000. A size reported for the wrong entry
            // therefore shows.
            put(std::string("/") + n, size += 700);
            put(std::string("/sub/") + n, size += 300);
        }
        // Deleted slots in the middle are skipped.
        mtool("mdel -i " + shQuote(img) + " ::lower.txt ::sub/x");
        ASSERT_NO_FATAL_FAILURE(put("/sub/Deeper Directory/only.bin", 5));
        FatPartition* p = mountImage(0, img);
        ASSERT_NE(p, nullptr);
        for (const char* path : {"/", "/sub", "sd:/sub/Deeper Directory"}) {
            SCOPED_TRACE(path);
            std::vector<std::string> dots;
            const std::vector<Listed> seen = listWithCordvol(p, path, &dots);
            // mtools knows no "sd:" prefix, so its side of the comparison gets the path without
            // the device.
            const std::string plain = _FAT_file_skipDevice(path);
            const std::vector<std::string> expectDots =
                plain == "/" ? std::vector<std::string>{} : std::vector<std::string>{".", ".."};
            EXPECT_EQ(dots, expectDots);
            bool ok = false;
            const std::vector<std::string> expected = mtoolsList(img, plain, &ok);
            ASSERT_TRUE(ok);
            // Fatal, because the loop below indexes both lists with one counter. Names are
            // compared position by position, so the order of the entries counts as well.
            ASSERT_EQ(seen.size(), expected.size());
            for (size_t i = 0; i < seen.size(); i++) {
                EXPECT_EQ(seen[i].name, expected[i]);
                if (expected[i].back() == '/') {
                    EXPECT_EQ(seen[i].size, 0u);
                    continue;
                }
                std::vector<u8> bytes;
                const std::string full = (plain == "/" ? "" : plain) + "/" + expected[i];
                ASSERT_TRUE(mtoolsRead(img, full, &bytes)) << full;
                EXPECT_EQ(seen[i].size, bytes.size()) << full;
            }
        }
        FAT_partition_destructor(p);
        closeAllSlots();
    }
}

TEST_F(DirListTest, ResetNullStatEndsAndRefusals) {
    ASSERT_TRUE(mkfsImage(img, 34u << 20, "-F 32 -s 1 -f 1"));
    FatPartition* p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    static FatDirIter it;
    static char name[DIR_NAME_MAX];
    // An empty FAT32 root has no entry at all.
    ASSERT_EQ(FAT_diropen(&it, p, "/"), &it);
    // Checked before the first FAT_dirnext: opening the directory has already looked for an entry.
    EXPECT_FALSE(it.hasEntry);
    setError(0);
    EXPECT_EQ(FAT_dirnext(&it, name, nullptr), -1);
    EXPECT_EQ(lastError(), FATERR_ENOENT);
    EXPECT_EQ(FAT_dirclose(&it), 0);

    static FatFile f;
    // Despite its name /sub is a plain file here, which the ENOTDIR case below relies on.
    ASSERT_EQ(FAT_open(&f, p, "/sub", FAT_O_RDONLY | FAT_O_CREAT), (intptr_t)&f);
    ASSERT_EQ(FAT_close(&f), 0);
    struct Refusal {
        FatPartition* partition;
        const char* path;
        s32 error;
    };
    const Refusal refusals[] = {
        {p, "/sub", FATERR_ENOTDIR},           {p, "/missing", FATERR_ENOENT},
        {p, "/missing/deeper", FATERR_ENOENT}, {p, "sd:/a:b", FATERR_EINVAL},
        {nullptr, "/", FATERR_ENODEV},
    };
    for (const Refusal& r : refusals) {
        setError(0);
        EXPECT_EQ(FAT_diropen(&it, r.partition, r.path), nullptr) << r.path;
        EXPECT_EQ(lastError(), r.error) << r.path;
        // The record takes the partition it was given even when the open is refused, null
        // included.
        EXPECT_EQ(it.partition, r.partition);
    }
    // The volume is unmounted before mtools changes the image and mounted again afterwards, so
    // that neither side works on a state the other has changed.
    FAT_partition_destructor(p);
    closeAllSlots();
    ASSERT_TRUE(sh(MTOOLS_ENV "mmd -i " + shQuote(img) + " ::d ::d/e"));
    ASSERT_TRUE(writeFile(dir + "/f", {1, 2, 3}));
    ASSERT_TRUE(sh(MTOOLS_ENV "mcopy -i " + shQuote(img) + " " + shQuote(dir + "/f") + " ::d/f"));
    p = mountImage(0, img);
    ASSERT_NE(p, nullptr);

    // ".", "..", then the entries; a reset after the end starts over.
    ASSERT_EQ(FAT_diropen(&it, p, "/d"), &it);
    const std::vector<std::string> order = {".", "..", "e", "f"};
    // The first round ends in a reset that the second round proves. The reset of the second round
    // puts the iterator back on "." for the steps that follow.
    for (int round = 0; round < 2; round++) {
        for (const std::string& expect : order) {
            ASSERT_EQ(FAT_dirnext(&it, name, nullptr), 0);
            EXPECT_EQ(name, expect);
        }
        setError(0);
        EXPECT_EQ(FAT_dirnext(&it, name, nullptr), -1);
        EXPECT_EQ(lastError(), FATERR_ENOENT);
        EXPECT_EQ(FAT_dirreset(&it), 0);
    }
    // A reset in the middle starts over as well.
    ASSERT_EQ(FAT_dirnext(&it, name, nullptr), 0);
    ASSERT_EQ(FAT_dirnext(&it, name, nullptr), 0);
    ASSERT_EQ(FAT_dirreset(&it), 0);
    ASSERT_EQ(FAT_dirnext(&it, name, nullptr), 0);
    EXPECT_STREQ(name, ".");
    EXPECT_EQ(FAT_dirclose(&it), 0);
    setError(0);
    EXPECT_EQ(FAT_dirnext(&it, name, nullptr), -1);
    EXPECT_EQ(lastError(), FATERR_EBADF);
    setError(0);
    EXPECT_EQ(FAT_dirreset(&it), -1);
    EXPECT_EQ(lastError(), FATERR_EBADF);
    // Closing a record that is already closed succeeds, while next and reset on it fail with
    // EBADF.
    EXPECT_EQ(FAT_dirclose(&it), 0);
    // Null records and records without a partition take no lock and fail.
    setError(0);
    EXPECT_EQ(FAT_dirnext(nullptr, name, nullptr), -1);
    EXPECT_EQ(lastError(), FATERR_EBADF);
    EXPECT_EQ(FAT_dirreset(nullptr), -1);
    EXPECT_EQ(FAT_dirclose(nullptr), 0);
    // Static storage makes the record all zero, so its partition is null without any open.
    static FatDirIter orphan;
    EXPECT_EQ(FAT_dirnext(&orphan, name, nullptr), -1);
    EXPECT_EQ(FAT_dirreset(&orphan), -1);
    EXPECT_EQ(FAT_dirclose(&orphan), 0);
    FAT_partition_destructor(p);
}

} // namespace
