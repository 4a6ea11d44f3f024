// Path operations: trees made, moved and removed through cordvol and read back with
// mtools and fsck.fat on each FAT type; the error numbers of the refused cases; open
// files under unlink and rename; the "." and ".." slots of new and moved directories;
// volume figures; attribute bytes.
#include <gtest/gtest.h>

#include "loader/bytes.h"
#include "cordvol/errors.h"
#include "cordvol/fat.h"
#include "cordvol/file.h"
#include "cordvol/paths.h"
#include "cordvol/write.h"
#include "tests/cordvol/fatimage.h"
#include "tests/cordvol/scratch_test.h"
#include "tests/cordvol/mtoolsview.h"
#include "tests/cordvol/writecases.h"

#include <functional>
#include <string>
#include <vector>

namespace {

// Each test formats or mounts an image, works on it through `p`, and calls unmount() before
// read(), list() or fsck(), because those helpers run host tools on the image file and do not see
// the mounted partition's state. dotdotOf() is the opposite: it reads through the driver and needs
// `p` mounted.
class PathOpsTest : public ScratchImageTest<> {
  protected:
    // Set by remount() and null again after unmount(). The refusal tables pass it to their calls,
    // so a test has to be mounted before it runs one.
    FatPartition* p = nullptr;
    // The ASSERT macros leave this helper but not the test that called it. A failed mkfs therefore
    // skips the mount and leaves `p` as it was, while the calling test runs on.
    void format(const char* options, u64 bytes, bool readOnly = false) {
        ASSERT_TRUE(mkfsImage(img, bytes, options));
        remount(readOnly);
    }
    // Mounts the image as it stands, without formatting it. Nothing here closes an earlier mount,
    // so unmount() has to come first when device 0 is in use.
    void remount(bool readOnly = false) {
        ImageDevConfig config;
        config.readOnly = readOnly;
        p = mountImage(0, img, config);
        ASSERT_NE(p, nullptr);
    }
    // The partition is destroyed while device 0 is still open, and the device is closed after it.
    // In the other order the destructor would run with its device already gone.
    void unmount() {
        FAT_partition_destructor(p);
        imagedev_close(0);
        p = nullptr;
    }
    // FAT_open returns the address of the record on success, hence the comparison with `&f`. The
    // static record is shared by all calls of this helper and is closed before it returns, so a
    // test can hold another file open in a record of its own meanwhile. An empty `text` makes an
    // entry with no data.
    void create(const std::string& path, const std::string& text) {
        static FatFile f;
        ASSERT_EQ(FAT_open(&f, p, path.c_str(), FAT_O_WRONLY | FAT_O_CREAT), (intptr_t)&f) << path;
        ASSERT_EQ(FAT_write(&f, text.data(), text.size()), (int)text.size());
        ASSERT_EQ(FAT_close(&f), 0);
    }
    // With -n fsck.fat only reports and repairs nothing. The text serves as the failure message
    // beside fsckClean().
    std::string fsck() { return shOutput("fsck.fat -n " + shQuote(img)); }
    // A file that mtools cannot read yields a marker instead of an empty string, so it cannot be
    // mistaken for an empty file.
    std::string read(const std::string& path) {
        std::vector<u8> bytes;
        if (!mtoolsRead(img, path, &bytes))
            return "<missing>";
        return std::string(bytes.begin(), bytes.end());
    }
    // Directories come back with a trailing slash, and the callers compare whole vectors, so the
    // order of the entries counts as well as their names.
    std::vector<std::string> list(const std::string& path) {
        bool ok = false;
        std::vector<std::string> names = mtoolsList(img, path, &ok);
        EXPECT_TRUE(ok) << path;
        return names;
    }
    // The cluster named by the ".." slot of the directory at `path`.
    u32 dotdotOf(const std::string& path) {
        // For a directory, st_ino is the number of its first cluster, which is where its "." and
        // ".." slots lie.
        MslStat st;
        EXPECT_EQ(FAT_stat(p, path.c_str(), &st), 0);
        // The last value picks the slot within the sector: "." is slot 0 and ".." is slot 1.
        const DirEntryPosition pos = {st.st_ino, 0, 1};
        u8 slot[DIR_ENTRY_SIZE];
        EXPECT_EQ(_FAT_directory_readSlot(p, &pos, slot), 0);
        EXPECT_EQ(slot[0], '.');
        EXPECT_EQ(slot[1], '.');
        // A result of 0 means that the parent is the root. FAT uses 0 there even on FAT32, where
        // the root has a cluster number of its own.
        return _FAT_directory_entryGetCluster(p, slot);
    }
};

using Names = std::vector<std::string>;

TEST_F(PathOpsTest, TreesMadeMovedAndRemovedReadBackWithMtools) {
    for (const Volume& v : kVolumes) {
        SCOPED_TRACE(v.options);
        format(v.options, v.bytes);
        // Taken before the first mkdir, so that the count after the last unlink can be compared
        // with it. A cluster lost by any mkdir, write, rename or unlink in between would show as a
        // difference.
        const u32 freeAtStart = _FAT_fat_freeClusterCount(p);
        ASSERT_EQ(FAT_mkdir(p, "/music"), 0);
        ASSERT_EQ(FAT_mkdir(p, "/music/Some Long Artist Name"), 0);
        // The "sd:" prefix is accepted and leads to the same tree as the plain paths around it.
        ASSERT_EQ(FAT_mkdir(p, "sd:/music/Some Long Artist Name/album"), 0);
        create("/music/readme.txt", "top");
        create("/music/Some Long Artist Name/album/Track 01 - Intro.ogg", "one");
        create("/music/Some Long Artist Name/album/Track 02.ogg", "two");
        create("/notes.TXT", "notes");
        // Within a directory, across directories, and a directory to another parent.
        ASSERT_EQ(FAT_rename(p, "/music/readme.txt", "/music/Read Me First.txt"), 0);
        ASSERT_EQ(FAT_rename(p, "/notes.TXT", "/music/Some Long Artist Name/notes.txt"), 0);
        // The directory moves from two levels down to the root, so its ".." has to change from its
        // old parent's cluster to 0. The later move into /deep tests the other direction, from 0
        // to a real cluster number.
        ASSERT_EQ(FAT_rename(p, "/music/Some Long Artist Name/album", "/album moved"), 0);
        EXPECT_EQ(dotdotOf("/album moved"), 0u);
        ASSERT_EQ(FAT_mkdir(p, "/deep"), 0);
        ASSERT_EQ(FAT_rename(p, "/album moved", "/deep/album"), 0);
        MslStat deep;
        ASSERT_EQ(FAT_stat(p, "/deep", &deep), 0);
        EXPECT_EQ(dotdotOf("/deep/album"), deep.st_ino);
        unmount();
        EXPECT_TRUE(fsckClean(img)) << fsck();
        EXPECT_EQ(list("/"), (Names{"music/", "deep/"}));
        EXPECT_EQ(list("/music"), (Names{"Some Long Artist Name/", "Read Me First.txt"}));
        EXPECT_EQ(list("/music/Some Long Artist Name"), (Names{"notes.txt"}));
        EXPECT_EQ(list("/deep/album"), (Names{"Track 01 - Intro.ogg", "Track 02.ogg"}));
        EXPECT_EQ(read("/music/Read Me First.txt"), "top");
        EXPECT_EQ(read("/music/Some Long Artist Name/notes.txt"), "notes");
        EXPECT_EQ(read("/deep/album/Track 01 - Intro.ogg"), "one");
        EXPECT_EQ(read("/deep/album/Track 02.ogg"), "two");

        // Removal bottom-up gives every cluster back.
        remount();
        // The error number is cleared first, so the EPERM read below must come from this unlink of
        // a directory that still holds two tracks.
        setError(0);
        EXPECT_EQ(FAT_unlink(p, "/deep/album"), -1);
        EXPECT_EQ(lastError(), FATERR_EPERM);
        // Children stand before their parents, since a directory with entries in it is refused.
        // The paths are the ones left by the renames above, not those first created.
        for (const char* path :
             {"/deep/album/Track 01 - Intro.ogg", "/deep/album/Track 02.ogg", "/deep/album",
              "/deep", "/music/Some Long Artist Name/notes.txt", "/music/Some Long Artist Name",
              "/music/Read Me First.txt", "/music"})
            EXPECT_EQ(FAT_unlink(p, path), 0) << path;
        EXPECT_EQ(_FAT_fat_freeClusterCount(p), freeAtStart);
        unmount();
        EXPECT_TRUE(fsckClean(img)) << fsck();
        EXPECT_EQ(list("/"), Names{});
    }
}

TEST_F(PathOpsTest, RefusedOperationsStoreTheirErrorNumbers) {
    // One 512-byte sector per cluster gives 6 MiB just under 12,288 clusters, well inside the
    // FAT16 range of 4,085 to 65,524.
    format("-F 16 -s 1 -f 1", 6u << 20);
    create("/a.txt", "a");
    create("/file", "f");
    create("/b.txt", "b");
    ASSERT_EQ(FAT_mkdir(p, "/dir"), 0);
    ASSERT_EQ(FAT_mkdir(p, "/dir/sub"), 0);
    // `call` is a plain function pointer, which works because the lambdas capture nothing. The
    // partition therefore reaches them as the argument `q`.
    struct Case {
        const char* what;
        int (*call)(FatPartition*);
        s32 error;
    };
    // The rows share one volume, so a call that wrongly succeeded could upset later rows. Some
    // numbers differ from what POSIX habits suggest: a missing parent gives ENOTDIR, not ENOENT,
    // and a rename onto an existing file is refused with EEXIST and does not replace it. A second
    // colon makes the path itself invalid, giving EINVAL.
    const Case cases[] = {
        {"unlink missing", [](FatPartition* q) { return FAT_unlink(q, "/nope"); }, FATERR_ENOENT},
        {"unlink two colons", [](FatPartition* q) { return FAT_unlink(q, "sd:/a:b"); },
         FATERR_EINVAL},
        {"unlink root", [](FatPartition* q) { return FAT_unlink(q, "/"); }, FATERR_EINVAL},
        {"unlink dot", [](FatPartition* q) { return FAT_unlink(q, "/dir/sub/."); }, FATERR_EINVAL},
        {"unlink non-empty", [](FatPartition* q) { return FAT_unlink(q, "/dir"); }, FATERR_EPERM},
        {"rename missing", [](FatPartition* q) { return FAT_rename(q, "/x", "/y"); },
         FATERR_ENOENT},
        {"rename onto existing", [](FatPartition* q) { return FAT_rename(q, "/a.txt", "/b.txt"); },
         FATERR_EEXIST},
        {"rename under a file",
         [](FatPartition* q) { return FAT_rename(q, "/a.txt", "/file/c.txt"); }, FATERR_ENOTDIR},
        {"rename under a missing dir",
         [](FatPartition* q) { return FAT_rename(q, "/a.txt", "/none/c.txt"); }, FATERR_ENOTDIR},
        {"rename into itself", [](FatPartition* q) { return FAT_rename(q, "/dir", "/dir/x"); },
         FATERR_EINVAL},
        {"rename below itself", [](FatPartition* q) { return FAT_rename(q, "/dir", "/dir/sub/x"); },
         FATERR_EINVAL},
        {"rename the root", [](FatPartition* q) { return FAT_rename(q, "/", "/r"); },
         FATERR_EINVAL},
        {"rename two colons", [](FatPartition* q) { return FAT_rename(q, "/a.txt", "a:b:c"); },
         FATERR_EINVAL},
        {"mkdir existing", [](FatPartition* q) { return FAT_mkdir(q, "/dir"); }, FATERR_EEXIST},
        {"mkdir under a file", [](FatPartition* q) { return FAT_mkdir(q, "/file/d"); },
         FATERR_ENOTDIR},
        {"chdir to a file", [](FatPartition* q) { return FAT_chdir(q, "/file"); }, FATERR_ENOTDIR},
        {"chdir to a missing path", [](FatPartition* q) { return FAT_chdir(q, "/gone"); },
         FATERR_ENOTDIR},
        {"null partition", [](FatPartition*) { return FAT_mkdir(nullptr, "/x"); }, FATERR_ENODEV},
    };
    for (const Case& c : cases) {
        // Neighbouring rows often expect the same number. Without this reset, a call that failed
        // but stored nothing could pass on the number left by the row before.
        setError(0);
        EXPECT_EQ(c.call(p), -1) << c.what;
        EXPECT_EQ(lastError(), c.error) << c.what;
    }
    // Relative paths still resolve from the old current directory after a failed chdir.
    ASSERT_EQ(FAT_chdir(p, "/dir"), 0);
    EXPECT_EQ(FAT_chdir(p, "/file"), -1);
    MslStat st;
    // The root has no "sub", so this succeeds only if /dir is still the current directory after
    // the refused chdir.
    EXPECT_EQ(FAT_stat(p, "sub", &st), 0);
    ASSERT_EQ(FAT_mkdir(p, "sub/rel"), 0);
    EXPECT_EQ(FAT_stat(p, "/dir/sub/rel", &st), 0);
    // Removing the current directory puts the current directory back at the root.
    ASSERT_EQ(FAT_chdir(p, "/dir/sub/rel"), 0);
    ASSERT_EQ(FAT_unlink(p, "/dir/sub/rel"), 0);
    // "a.txt" exists only in the root, so finding it by a relative path shows where the current
    // directory went.
    EXPECT_EQ(FAT_stat(p, "a.txt", &st), 0);
    unmount();
    EXPECT_TRUE(fsckClean(img)) << fsck();
    EXPECT_EQ(list("/"), (Names{"a.txt", "file", "b.txt", "dir/"}));
}

TEST_F(PathOpsTest, AReadOnlyPartitionRefusesEveryChange) {
    // The directory is made with mtools before mounting, since a read-only partition would refuse
    // the mkdir. The rows below need it as an existing path and as a directory to open.
    ASSERT_TRUE(mkfsImage(img, 6u << 20, "-F 16 -s 1 -f 1"));
    ASSERT_TRUE(sh(MTOOLS_ENV "mmd -i " + shQuote(img) + " ::d"));
    remount(true);
    setError(0);
    EXPECT_EQ(FAT_unlink(p, "sd:/a:b"), -1); // refused before the path is looked at
    EXPECT_EQ(lastError(), FATERR_EROFS);
    setError(0);
    EXPECT_EQ(FAT_rename(p, "/d", "/e"), -1);
    EXPECT_EQ(lastError(), FATERR_EROFS);
    setError(0);
    EXPECT_EQ(FAT_mkdir(p, "/n"), -1);
    EXPECT_EQ(lastError(), FATERR_EROFS);
    // Which refusal comes first where a call has several (each export checks in a fixed
    // order, the lock taken or not).
    static FatFile f;
    // Never opened in this test, it stands for a closed record in the two ftruncate rows.
    static FatFile closed;
    MslStat st;
    // These lambdas capture `p`, `f` and `st`, so they need std::function where the table of the
    // previous test made do with a function pointer. Each row breaks two or more rules at once or
    // isolates one, and the stored number tells which check ran first: "a:b:c" gives EROFS from
    // rename but EINVAL from mkdir on the same volume.
    struct Order {
        const char* what;
        std::function<int()> call;
        s32 error;
    } orders[] = {
        {"rename: read-only before the path form", [&] { return FAT_rename(p, "a:b:c", "/e"); },
         FATERR_EROFS},
        {"mkdir: the path form first", [&] { return FAT_mkdir(p, "a:b:c"); }, FATERR_EINVAL},
        {"mkdir: an existing path before read-only", [&] { return FAT_mkdir(p, "/d"); },
         FATERR_EEXIST},
        {"open: the record before the path",
         [&] { return (int)FAT_open(nullptr, p, "a:b:c", FAT_O_RDONLY); }, FATERR_EBADF},
        {"open: the path before the access mode",
         [&] { return (int)FAT_open(&f, p, "a:b:c", FAT_O_ACCMODE); }, FATERR_EINVAL},
        {"open: the access mode before read-only",
         [&] { return (int)FAT_open(&f, p, "/n", FAT_O_ACCMODE); }, FATERR_EACCES},
        {"open: writing on a read-only volume",
         [&] { return (int)FAT_open(&f, p, "/d", FAT_O_WRONLY); }, FATERR_EROFS},
        {"open: creating on a read-only volume",
         [&] { return (int)FAT_open(&f, p, "/n", FAT_O_RDONLY | FAT_O_CREAT); }, FATERR_EROFS},
        {"open: a directory", [&] { return (int)FAT_open(&f, p, "/d", FAT_O_RDONLY); },
         FATERR_EISDIR},
        {"stat: the path form", [&] { return FAT_stat(p, "a:b:c", &st); }, FATERR_EINVAL},
        {"ftruncate: a negative length before the record",
         [&] { return FAT_ftruncate(&closed, -1); }, FATERR_EINVAL},
        {"ftruncate: a closed record", [&] { return FAT_ftruncate(&closed, 0); }, FATERR_EBADF},
    };
    for (const Order& o : orders) {
        setError(0);
        EXPECT_EQ(o.call(), -1) << o.what;
        EXPECT_EQ(lastError(), o.error) << o.what;
    }
    EXPECT_EQ(FAT_setAttr(p, "/d", ATTR_HIDDEN), -1);
    MslStatvfs vfs = {};
    ASSERT_EQ(FAT_statvfs(p, "/", &vfs), 0);
    // A writable mount reports 2 in StatvfsFiguresMatchFsck, so the difference is bit 0, set here
    // for read-only.
    EXPECT_EQ(vfs.f_flag, 3u);
}

TEST_F(PathOpsTest, OpenFilesAreNeverWrittenIntoAFreedSlot) {
    for (const Volume& v : kVolumes) {
        SCOPED_TRACE(v.options);
        format(v.options, v.bytes);
        ASSERT_EQ(FAT_mkdir(p, "/other"), 0);
        // A different record from the static one inside create(), so this file stays open while
        // /taker.txt is made.
        static FatFile f;
        ASSERT_EQ(FAT_open(&f, p, "/open.txt", FAT_O_RDWR | FAT_O_CREAT), (intptr_t)&f);
        ASSERT_EQ(FAT_write(&f, "before ", 7), 7);
        setError(0);
        EXPECT_EQ(FAT_unlink(p, "/open.txt"), -1);
        EXPECT_EQ(lastError(), FATERR_EBUSY);
        // A rename moves the record with the entry: its write-back reaches the new slot.
        ASSERT_EQ(FAT_rename(p, "/open.txt", "/other/A Longer New Name.txt"), 0);
        create("/taker.txt", "takes the freed slot");
        // The record must now point at the slot in /other. Had it kept the old position, closing
        // it would write this file's entry over whatever took the freed slot, and /taker.txt would
        // lose its name or its size. The final length is 7 + 5 = 12 bytes, all under the new name.
        ASSERT_EQ(FAT_write(&f, "after", 5), 5);
        ASSERT_EQ(FAT_close(&f), 0);
        unmount();
        EXPECT_TRUE(fsckClean(img)) << fsck();
        EXPECT_EQ(read("/other/A Longer New Name.txt"), "before after");
        EXPECT_EQ(read("/taker.txt"), "takes the freed slot");
        EXPECT_EQ(list("/other"), (Names{"A Longer New Name.txt"}));
    }
}

TEST_F(PathOpsTest, NewDirectoriesCarryDotSlotsAndFailedOnesGiveTheirClusterBack) {
    // FAT32 needs at least 65,525 clusters. With 512-byte clusters, 34 MiB gives roughly 69,000,
    // just enough.
    format("-F 32 -s 1 -f 1", 34u << 20);
    ASSERT_EQ(FAT_mkdir(p, "/new"), 0);
    ASSERT_EQ(FAT_mkdir(p, "/new/sub"), 0);
    MslStat st;
    ASSERT_EQ(FAT_stat(p, "/new", &st), 0);
    EXPECT_EQ(dotdotOf("/new"), 0u);
    EXPECT_EQ(dotdotOf("/new/sub"), st.st_ino);
    const DirEntryPosition dot = {st.st_ino, 0, 0};
    u8 slot[DIR_ENTRY_SIZE];
    ASSERT_EQ(_FAT_directory_readSlot(p, &dot, slot), 0);
    // An 8.3 name field is 11 bytes padded with spaces, so "." is one dot and ten spaces.
    EXPECT_EQ(std::string((const char*)slot, 11), ".          ");
    EXPECT_EQ(_FAT_directory_entryGetCluster(p, slot), st.st_ino);
    unmount();
    EXPECT_TRUE(fsckClean(img)) << fsck();

    // A fixed root with room for 16 slots, filled: the new entry cannot be added.
    ASSERT_TRUE(mkfsImage(img, 6u << 20, "-F 16 -s 1 -f 1 -r 16"));
    remount();
    static FatFile f;
    u32 made = 0;
    // Short upper-case names keep each file to a single slot. The bound of 32 ends the loop if the
    // root never fills, and the ASSERT_LT below tells that case from a real refusal.
    while (made < 32 && FAT_open(&f, p, ("/F" + std::to_string(made)).c_str(),
                                 FAT_O_WRONLY | FAT_O_CREAT) == (intptr_t)&f) {
        ASSERT_EQ(FAT_close(&f), 0);
        made++;
    }
    ASSERT_GE(made, 10u);
    ASSERT_LT(made, 32u);
    // A new directory needs a cluster for its own slots, so a mkdir that fails for lack of a root
    // slot could leave one allocated. The equal count afterwards rules that out.
    const u32 freeBefore = _FAT_fat_freeClusterCount(p);
    setError(0);
    EXPECT_EQ(FAT_mkdir(p, "/x"), -1);
    EXPECT_EQ(lastError(), FATERR_ENOSPC);
    EXPECT_EQ(_FAT_fat_freeClusterCount(p), freeBefore);
    unmount();
    EXPECT_TRUE(fsckClean(img)) << fsck();
}

TEST_F(PathOpsTest, StatvfsFiguresMatchFsck) {
    for (const Volume& v : kVolumes) {
        SCOPED_TRACE(v.options);
        format(v.options, v.bytes);
        // Gives the volume some used clusters, so that free and total differ: with 512-byte
        // clusters, 5000 bytes take 10.
        create("/some.bin", std::string(5000, 'x'));
        unmount();
        const FsckInfo info = fsckInfo(img);
        ASSERT_TRUE(info.ok);
        remount();
        // The structure is read as well as filled in, since f_flag can carry a request. It must
        // start zeroed, or leftover bytes there could be taken for one.
        MslStatvfs vfs = {};
        ASSERT_EQ(FAT_statvfs(p, "ignored", &vfs), 0);
        EXPECT_EQ(vfs.f_bsize, info.bytesPerCluster);
        EXPECT_EQ(vfs.f_frsize, info.bytesPerCluster);
        EXPECT_EQ(vfs.f_blocks, info.clusters);
        EXPECT_EQ(vfs.f_files, info.clusters);
        EXPECT_EQ(vfs.f_bfree, info.clusters - info.usedClusters);
        EXPECT_EQ(vfs.f_bavail, vfs.f_bfree);
        EXPECT_EQ(vfs.f_ffree, vfs.f_bfree);
        EXPECT_EQ(vfs.f_favail, vfs.f_bfree);
        EXPECT_EQ(vfs.f_fsid, p->device->typeTag);
        EXPECT_EQ(vfs.f_flag, 2u);
        EXPECT_EQ(vfs.f_namemax, 768u);
        if (p->fsType == FS_FAT32) {
            // The remembered count is reported until the caller asks for a scan.
            p->freeClusterCount -= 7;
            ASSERT_EQ(FAT_statvfs(p, "/", &vfs), 0);
            EXPECT_EQ(vfs.f_bfree, info.clusters - info.usedClusters - 7);
            // The four letters in f_flag ask for a real count of the FAT. They are set directly
            // before the call because the previous call overwrote the field with its result. The
            // scan finds the 7 clusters that the altered count had hidden.
            memcpy(&vfs.f_flag, "SCAN", 4);
            ASSERT_EQ(FAT_statvfs(p, "/", &vfs), 0);
            EXPECT_EQ(vfs.f_bfree, info.clusters - info.usedClusters);
        }
        unmount();
    }
    EXPECT_EQ(FAT_statvfs(nullptr, "/", nullptr), -1);
}

TEST_F(PathOpsTest, AttributesChangeOnlyTheirOwnBits) {
    format("-F 16 -s 1 -f 1", 6u << 20);
    create("/ro.txt", "x");
    ASSERT_EQ(FAT_mkdir(p, "/dir"), 0);
    unmount();
    // Set from the host, so the first getAttr reads a byte this driver did not write: read-only
    // 0x01 and archive 0x20 make 0x21.
    ASSERT_TRUE(sh(MTOOLS_ENV "mattrib -i " + shQuote(img) + " +r +a ::ro.txt"));
    remount();
    EXPECT_EQ(FAT_getAttr(p, "/ro.txt"), 0x21);
    EXPECT_EQ(FAT_getAttr(p, "/dir"), 0x10);
    // An arbitrary number that none of the expected errors uses. If it survives the five failing
    // calls, they reported by return value alone.
    setError(1234);
    EXPECT_EQ(FAT_getAttr(p, "/missing"), -1);
    EXPECT_EQ(FAT_getAttr(p, "a:b:c"), -1);
    EXPECT_EQ(FAT_getAttr(nullptr, "/ro.txt"), -1);
    EXPECT_EQ(FAT_setAttr(p, "/missing", ATTR_HIDDEN), -1);
    EXPECT_EQ(FAT_setAttr(p, "/", ATTR_HIDDEN), -1);
    EXPECT_EQ(lastError(), 1234); // none of them stores an error number
    struct Case {
        const char* path;
        u8 attr;
        int expect;
    };
    // The rows run in order on the same two entries. setAttr returns the resulting byte: the
    // settable bits 0x01, 0x02, 0x04 and 0x20 come from the caller, and the directory bit from the
    // entry. So 0xFF gives 0x27 on the file, and system plus volume on /dir gives 0x04 | 0x10 =
    // 0x14. The read-only bit on /ro.txt does not block a change of its attributes.
    const Case cases[] = {
        {"/ro.txt", ATTR_READONLY | ATTR_HIDDEN | ATTR_ARCHIVE, 0x23},
        {"/ro.txt", 0x00, 0x00},
        {"/ro.txt", 0xFF, 0x27}, // never the directory or volume bit
        {"/dir", 0x00, 0x10},    // the directory bit stays
        {"/dir", ATTR_SYSTEM | ATTR_VOLUME, 0x14},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FAT_setAttr(p, c.path, c.attr), c.expect) << c.path << " " << (int)c.attr;
        EXPECT_EQ(FAT_getAttr(p, c.path), c.expect) << c.path;
    }
    unmount();
    EXPECT_TRUE(fsckClean(img)) << fsck();
    // mtools shows the 0x27 left by the last /ro.txt row as archive, system, hidden and read-only,
    // so the byte really reached the image.
    const std::string shown = shOutput(MTOOLS_ENV "mattrib -i " + shQuote(img) + " ::ro.txt");
    EXPECT_NE(shown.find("A  SHR"), std::string::npos) << shown;
}

} // namespace

namespace {

// A directory's move either completes with its ".." naming the new parent or changes
// nothing: not when its ".." cannot be read, nor when the new parent has no room.
TEST_F(PathOpsTest, AMovedDirectoryIsRelinkedOrLeftAsItWas) {
    ASSERT_TRUE(mkfsImage(img, 6u << 20, "-F 16 -s 1 -f 1 -r 16"));
    remount();
    ASSERT_EQ(FAT_mkdir(p, "/a"), 0);
    // Far from /a's cluster, so that its sectors lie in cache pages of their own.
    create("/big.bin", std::string(64 * 1024, 'b'));
    ASSERT_EQ(FAT_mkdir(p, "/a/sub"), 0);
    MslStat st;
    ASSERT_EQ(FAT_stat(p, "/a", &st), 0);
    const u32 a = st.st_ino;
    ASSERT_EQ(FAT_stat(p, "/a/sub", &st), 0);
    // The first sector of the directory's cluster holds its "." and ".." slots, so a read fault
    // there hits exactly what the move has to read.
    const u32 subSector = _FAT_fat_firstSectorOfCluster(p, st.st_ino);
    unmount();

    // A fresh mount drops what the calls above may have cached. Otherwise the ".." could be served
    // from memory and the fault would never be met.
    remount();
    imagedev_addFault(0, {.op = IMAGEDEV_READ, .firstSector = subSector, .sectors = 1});
    setError(0);
    EXPECT_EQ(FAT_rename(p, "/a/sub", "/sub"), -1);
    EXPECT_EQ(lastError(), FATERR_EIO);
    // Has to precede the checks, because dotdotOf() reads the very sector that was made to fail.
    imagedev_clearFaults(0);
    EXPECT_EQ(FAT_stat(p, "/a/sub", &st), 0);
    EXPECT_NE(FAT_stat(p, "/sub", &st), 0);
    EXPECT_EQ(dotdotOf("/a/sub"), a);

    // The root's 16 slots filled: the move to the root finds no room.
    static FatFile f;
    // Stops at the first refused open, which is the sign that the root is full. The move below
    // then fails for lack of a slot, after its ".." was readable, and must still leave ".." naming
    // /a.
    for (u32 i = 0; i < 32 && FAT_open(&f, p, ("/F" + std::to_string(i)).c_str(),
                                       FAT_O_WRONLY | FAT_O_CREAT) == (intptr_t)&f;
         i++)
        ASSERT_EQ(FAT_close(&f), 0);
    setError(0);
    EXPECT_EQ(FAT_rename(p, "/a/sub", "/sub"), -1);
    EXPECT_EQ(lastError(), FATERR_ENOSPC);
    EXPECT_EQ(dotdotOf("/a/sub"), a);
    unmount();
    EXPECT_TRUE(fsckClean(img)) << fsck();
}

} // namespace

namespace {

// Everything that refuses a mkdir, a creating open or a rename is found before anything
// is written: the image is byte for byte what it was, the FAT32 FS information sector's
// hints included. Among the rows, the refusals that come late: a full fixed root and a
// directory that would have to grow on a volume with one free cluster (the new
// directory's own), where the cluster was once taken and written first.
TEST_F(PathOpsTest, RefusedCreationsLeaveTheImageUnchanged) {
    struct Row {
        const char* what;
        std::function<int(FatPartition*)> call;
        s32 error;
        bool fixedRootOnly; // needs the full fixed root of the FAT16 volume
    };
    static FatFile f;
    // Builds the call for a row. `path` is copied as a pointer, so it must outlive the table, as
    // the string literals passed here do. `f` is static and so needs no capture.
    auto openCreate = [](const char* path, int extra = 0) {
        return [=](FatPartition* q) {
            return (int)FAT_open(&f, q, path, FAT_O_WRONLY | FAT_O_CREAT | extra);
        };
    };
    // One unit more than the 255 a long file name can hold. The row's lambda refers to this
    // string, so it has to live as long as the rows.
    const std::string tooMany = "/dir/" + std::string(256, 'n');
    // A name that cannot be stored gives ENOSPC, the same number as a full directory, whereas a
    // stray ':' counts as a bad path and gives EINVAL. In the ". ." row, dropping trailing dots
    // and spaces leaves an empty name.
    const std::vector<Row> rows = {
        {"mkdir: a refused character", [](FatPartition* q) { return FAT_mkdir(q, "/a>b"); },
         FATERR_ENOSPC, false},
        {"mkdir: a ':' inside the path", [](FatPartition* q) { return FAT_mkdir(q, "/dir/x:y"); },
         FATERR_EINVAL, false},
        {"mkdir: the name in another case", [](FatPartition* q) { return FAT_mkdir(q, "/DIR"); },
         FATERR_EEXIST, false},
        {"mkdir: a code-page letter in another case",
         [](FatPartition* q) {
             // The two bytes are the UTF-8 form of a capital U with umlaut; the volume holds the
             // small-letter name. The literal is split because a hex escape takes in all following
             // hex digits, and the "b" of "bung" is one.
             return FAT_mkdir(q, "/dir/\xC3\x9C"
                                 "bung");
         },
         FATERR_EEXIST, false},
        {"mkdir: under a file", [](FatPartition* q) { return FAT_mkdir(q, "/a.txt/d"); },
         FATERR_ENOTDIR, false},
        {"mkdir: under a missing directory", [](FatPartition* q) { return FAT_mkdir(q, "/no/d"); },
         FATERR_ENOTDIR, false},
        {"mkdir: too many units", [&](FatPartition* q) { return FAT_mkdir(q, tooMany.c_str()); },
         FATERR_ENOSPC, false},
        {"mkdir: nothing left of the name",
         [](FatPartition* q) { return FAT_mkdir(q, "/dir/. ."); }, FATERR_ENOSPC, false},
        {"mkdir: a control byte", [](FatPartition* q) { return FAT_mkdir(q, "/dir/a\x1F"); },
         FATERR_ENOSPC, false},
        {"mkdir: the fixed root is full", [](FatPartition* q) { return FAT_mkdir(q, "/newdir"); },
         FATERR_ENOSPC, true},
        {"open: a refused character", openCreate("/a*b"), FATERR_ENOSPC, false},
        {"open: O_EXCL on an existing file", openCreate("/A.TXT", FAT_O_EXCL), FATERR_EEXIST,
         false},
        {"open: under a missing directory", openCreate("/no/x"), FATERR_ENOTDIR, false},
        {"open: the fixed root is full", openCreate("/newfile"), FATERR_ENOSPC, true},
        {"rename: a refused character",
         [](FatPartition* q) { return FAT_rename(q, "/a.txt", "/x?y"); }, FATERR_ENOSPC, false},
        {"rename: onto an existing entry",
         [](FatPartition* q) { return FAT_rename(q, "/a.txt", "/dir"); }, FATERR_EEXIST, false},
        {"rename: below itself",
         [](FatPartition* q) { return FAT_rename(q, "/dir", "/dir/sub/x"); }, FATERR_EINVAL, false},
        {"rename: a ':' inside the path",
         [](FatPartition* q) { return FAT_rename(q, "/a.txt", "/dir/x:y"); }, FATERR_EINVAL, false},
        {"rename: a directory into the full fixed root",
         [](FatPartition* q) { return FAT_rename(q, "/dir/sub", "/sub"); }, FATERR_ENOSPC, true},
    };
    const Volume volumes[] = {{"-F 16 -s 1 -f 1 -r 16", 6u << 20}, {"-F 32 -s 1 -f 1", 34u << 20}};
    for (const Volume& v : volumes) {
        SCOPED_TRACE(v.options);
        format(v.options, v.bytes);
        // FAT32 keeps its root in a cluster chain that can grow, so the rows that need a full root
        // are skipped there.
        const bool fixedRoot = p->fsType != FS_FAT32;
        ASSERT_EQ(FAT_mkdir(p, "/dir"), 0);
        ASSERT_EQ(FAT_mkdir(p, "/dir/sub"), 0);
        create("/a.txt", "a");
        create("/dir/\xC3\xBC"
               "bung",
               "u");
        // The fixed root's 16 slots all taken ("dir" and "a.txt" take two each).
        for (u32 i = 0; fixedRoot && i < 12; i++)
            create("/F" + std::to_string(i), "");
        unmount();
        for (const Row& r : rows) {
            if (r.fixedRootOnly && !fixedRoot)
                continue;
            SCOPED_TRACE(r.what);
            // Taken anew for each row while unmounted. The comparison thus covers the mount, the
            // refused call and the unmount together, and a write in any of them fails the row.
            const std::vector<u8> before = readBytes(img, 0, (u32)v.bytes);
            remount();
            setError(0);
            EXPECT_EQ(r.call(p), -1);
            EXPECT_EQ(lastError(), r.error);
            unmount();
            EXPECT_TRUE(readBytes(img, 0, (u32)v.bytes) == before) << "the image changed";
        }
        EXPECT_TRUE(fsckClean(img)) << fsck();
    }

    // A directory whose one cluster is full, on a volume with a single free cluster: a new
    // directory in it needs that cluster and one more for the slot.
    format("-F 16 -s 1 -f 1", 6u << 20);
    ASSERT_EQ(FAT_mkdir(p, "/full"), 0);
    // With 512-byte clusters this is 16. "." and ".." hold slots 0 and 1, so the files F2 to F15
    // take the other 14 and fill the cluster exactly.
    const u32 slots = p->bytesPerCluster / 32;
    for (u32 i = 2; i < slots; i++)
        create("/full/F" + std::to_string(i), "");
    static FatFile filler;
    ASSERT_EQ(FAT_open(&filler, p, "/filler", FAT_O_WRONLY | FAT_O_CREAT), (intptr_t)&filler);
    const u32 freeClusters = _FAT_fat_freeClusterCount(p);
    // Extending the file takes all the free clusters but one. The count was read after the empty
    // file was opened, so nothing else claims clusters in between.
    ASSERT_EQ(FAT_ftruncate(&filler, (int)((freeClusters - 1) * p->bytesPerCluster)), 0);
    ASSERT_EQ(FAT_close(&filler), 0);
    ASSERT_EQ(_FAT_fat_freeClusterCount(p), 1u);
    unmount();
    const std::vector<u8> before = readBytes(img, 0, 6u << 20);
    remount();
    setError(0);
    // Needs two clusters, one for the new directory and one to grow /full, and finds one. If it
    // took the free cluster and kept it, the open below would have nothing left to grow the
    // directory with.
    EXPECT_EQ(FAT_mkdir(p, "/full/new"), -1);
    EXPECT_EQ(lastError(), FATERR_ENOSPC);
    setError(0);
    EXPECT_EQ(FAT_open(&f, p, "/full/new", FAT_O_WRONLY | FAT_O_CREAT), (intptr_t)&f)
        << "a file needs no cluster of its own: the one free cluster grows the directory";
    ASSERT_EQ(FAT_close(&f), 0);
    unmount();
    // The open that succeeded does change the image, which also shows that this comparison can
    // tell a changed image from an unchanged one.
    EXPECT_FALSE(readBytes(img, 0, 6u << 20) == before);
    EXPECT_TRUE(fsckClean(img)) << fsck();
}

} // namespace
