// Names as PC systems write them, through cordvol and against mtools (reading short names
// in the console's code page, Windows-1252) where mtools can judge: characters beyond the
// basic plane, short names with bytes above 0x7F, leading and trailing spaces and
// trailing dots, renames that only change the case, and directories filled to their
// last slot.
#include <gtest/gtest.h>

#include "loader/bytes.h"
#include "cordvol/dirlist.h"
#include "cordvol/errors.h"
#include "cordvol/fat.h"
#include "cordvol/file.h"
#include "cordvol/paths.h"
#include "cordvol/write.h"
#include "tests/cordvol/fatimage.h"
#include "tests/cordvol/mtoolsview.h"
#include "tests/cordvol/scratch_test.h"
#include "tests/cordvol/writecases.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The test's own check of UTF-8: shortest forms, no surrogate halves, at most U+10FFFF.
bool validUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const u8 c = (u8)s[i];
        const u32 more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : 3;
        if ((c >= 0x80 && c < 0xC0) || c >= 0xF8 || (more > 0 && i + more >= s.size()))
            return false;
        u32 code = more == 0 ? c : c & (0x3F >> more);
        for (u32 k = 1; k <= more; k++) {
            if (((u8)s[i + k] & 0xC0) != 0x80)
                return false;
            code = (code << 6) | ((u8)s[i + k] & 0x3F);
        }
        static const u32 smallest[] = {0, 0x80, 0x800, 0x10000};
        if (code < smallest[more] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += more + 1;
    }
    return true;
}

std::string repeat(const std::string& s, u32 n) {
    std::string out;
    for (u32 i = 0; i < n; i++)
        out += s;
    return out;
}

const std::string kSmile = "\xF0\x9F\x98\x80"; // U+1F600, units D83D DE00
const std::string kGrin = "\xF0\x9F\x98\x81";  // U+1F601, units D83D DE01

class NamesTest : public ScratchImageTest<> {
  protected:
    FatPartition* p = nullptr;
    // mtools with the console's code page for short names.
    std::string mtools() { return "MTOOLSRC=" + shQuote(dir + "/mtoolsrc") + " " MTOOLS_ENV; }
    void SetUp() override {
        ScratchImageTest::SetUp();
        ASSERT_TRUE(
            writeFile(dir + "/mtoolsrc", {'d', 'e', 'f', 'a', 'u', 'l', 't', '_', 'c', 'o', 'd',
                                          'e', 'p', 'a', 'g', 'e', '=', '1', '2', '5', '2', '\n'}));
        ASSERT_TRUE(writeFile(dir + "/empty", {}));
    }
    void format(const char* options, u64 bytes) {
        ASSERT_TRUE(mkfsImage(img, bytes, options));
        remount();
    }
    void remount() {
        p = mountImage(0, img);
        ASSERT_NE(p, nullptr);
    }
    void unmount() {
        FAT_partition_destructor(p);
        imagedev_close(0);
        p = nullptr;
    }
    // Creates a file as put does; the error number, 0 on success.
    s32 create(const std::string& path, int extra = 0) {
        static FatFile f;
        setError(0);
        if (FAT_open(&f, p, path.c_str(), FAT_O_WRONLY | FAT_O_CREAT | extra) == -1)
            return lastError();
        EXPECT_EQ(FAT_close(&f), 0);
        return 0;
    }
    // The names FAT_dirnext reports, "." and ".." left out.
    std::vector<std::string> listed(const std::string& path) {
        static FatDirIter d;
        static char name[DIR_NAME_MAX];
        std::vector<std::string> out;
        if (!FAT_diropen(&d, p, path.c_str()))
            return {"<cannot open>"};
        while (FAT_dirnext(&d, name, nullptr) == 0)
            if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0)
                out.push_back(name);
        FAT_dirclose(&d);
        return out;
    }
    bool found(const std::string& path, DirEntry* e) {
        return _FAT_paths_findEntry(p, path.c_str(), e) == 0;
    }
    // What mdir shows: aliases read in Windows-1252 and long names. With a code page set,
    // mdir now and then shows a long name with a stray '_' at its end, so the long names
    // come from a second run in its own default code page (they are UTF-16 either way).
    std::vector<MdirEntry> mdir(const std::string& path) {
        std::vector<MdirEntry> list = mdirRun(mtools(), path);
        const std::vector<MdirEntry> plain = mdirRun(MTOOLS_ENV, path);
        EXPECT_EQ(list.size(), plain.size());
        for (size_t i = 0; i < list.size() && i < plain.size(); i++)
            list[i].longName = plain[i].longName;
        return list;
    }
    std::vector<MdirEntry> mdirRun(const std::string& env, const std::string& path) {
        return mdirEntries(env, img, path);
    }
    // The UTF-16 units stored in the long-name slots of an entry, read from the image
    // by the test's own arithmetic, in name order.
    std::vector<u16> storedUnits(const DirEntry& e) {
        const u32 bps = p->bytesPerSector;
        auto byteOf = [&](const DirEntryPosition& pos) {
            const u32 first = pos.cluster == 0
                                  ? p->rootDirStart
                                  : p->dataStart + (pos.cluster - 2) * p->sectorsPerCluster;
            return ((u64)first + pos.sector) * bps + (u64)pos.offset * 32;
        };
        // Long-name slots of one cluster, on disk highest number first.
        std::vector<u16> units;
        const u64 end = byteOf(e.dataEnd);
        for (u64 at = end; at > byteOf(e.dataStart);) {
            at -= 32;
            const std::vector<u8> slot = readBytes(img, at, 32);
            static const int off[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
            for (int k = 0; k < 13; k++) {
                const u16 u = le16(&slot[off[k]]);
                if (u == 0)
                    return units;
                units.push_back(u);
            }
        }
        return units;
    }
};

TEST_F(NamesTest, NamesAsWrittenReadBackAndAreFoundByTheirText) {
    const std::string units255 = repeat(kSmile, 127) + "z";
    struct Case {
        std::string create;
        std::vector<std::string> present; // created by cordvol first, in the same directory
        const char* stored;               // as listed; null: refused with ENOSPC
        std::vector<std::string> finds;   // other spellings that find it
        std::vector<std::string> misses;  // spellings that do not
        const char* alias;                // as mdir shows it; null: not checked
        const char* longName;             // as mdir shows it ("" none); null: not checked
        std::vector<u16> units;           // the long name as stored; empty: not checked
    } cases[] = {
        // Beyond the basic plane: one 4-byte character, two units on disk. mdir shows
        // each unit as '_', so the units are read from the image instead.
        {"emoji" + kSmile + ".txt",
         {},
         "",
         {"EMOJI" + kSmile + ".TXT"},
         {"emoji", "emoji.txt", "emoji" + kGrin + ".txt"},
         "EMOJI_~1.TXT",
         nullptr,
         {'e', 'm', 'o', 'j', 'i', 0xD83D, 0xDE00, '.', 't', 'x', 't'}},
        // Two names that differ only in such a character stay two names.
        {repeat(kSmile, 6) + kGrin + ".txt",
         {repeat(kSmile, 7) + ".txt"},
         "",
         {},
         {repeat(kSmile, 6) + ".txt", ".txt"},
         nullptr,
         nullptr,
         {}},
        // 127 pairs and one unit are 255 units; one unit more is too many.
        {units255, {}, "", {}, {}, nullptr, nullptr, {}},
        {units255 + "z", {}, nullptr, {}, {}, nullptr, nullptr, {}},
        // Code-page characters: the short name holds their Windows-1252 bytes, and a long
        // name goes with it, since PC systems read short names in a code page of their own.
        {"CAF\xC3\x89.TXT",
         {},
         "",
         {"caf\xC3\x89.txt"},
         {"CAFE.TXT"},
         "CAF\xC3\x89.TXT",
         "CAF\xC3\x89.TXT",
         {'C', 'A', 'F', 0xC9, '.', 'T', 'X', 'T'}},
        {"\xE2\x82\xACuro.txt",
         {},
         "",
         {"\xE2\x82\xACURO.TXT"},
         {},
         "\xE2\x82\xACURO.TXT",
         "\xE2\x82\xACuro.txt",
         {0x20AC, 'u', 'r', 'o', '.', 't', 'x', 't'}},
        // Lower-case letters of the code page are upper-cased in the alias as ASCII ones
        // are (no alias holds a lower-case letter), and names that differ only in their
        // case are one name.
        {"\xC3\xB1"
         "and\xC3\xBA largo.txt",
         {},
         "",
         {"\xC3\x91"
          "AND\xC3\x9A LARGO.TXT",
          "\xC3\x91"
          "and\xC3\xBA Largo.txt",
          "\xC3\x91"
          "AND\xC3\x9A"
          "L~1.TXT"},
         {"nandu largo.txt"},
         "\xC3\x91"
         "AND\xC3\x9A"
         "L~1.TXT",
         "\xC3\xB1"
         "and\xC3\xBA largo.txt",
         {}},
        {"\xC3\xBF\xC5\xA1\xC5\x93\xC5\xBE.txt",
         {},
         "",
         {"\xC5\xB8\xC5\xA0\xC5\x92\xC5\xBD.TXT"},
         {},
         "\xC5\xB8\xC5\xA0\xC5\x92\xC5\xBD.TXT",
         "\xC3\xBF\xC5\xA1\xC5\x93\xC5\xBE.txt",
         {}},
        {"\xC3\xBC"
         "bung.txt",
         {"\xC3\x9C"
          "bung.txt"},
         nullptr,
         {},
         {},
         nullptr,
         nullptr,
         {}},
        // Spaces around a name and dots after it are not part of it.
        {" lead",
         {},
         "lead",
         {"lead", "lead ", "  LEAD.", " lead"},
         {"lea", "lead.x"},
         "LEAD",
         "lead",
         {}},
        {"trail  ", {}, "trail", {"trail", "trail.", "TRAIL . ."}, {}, "TRAIL", "trail", {}},
        {"dot.", {}, "dot", {"dot", "DOT..", "dot . ."}, {".dot"}, "DOT", "dot", {}},
        {"README. ", {}, "README", {"readme", "README."}, {}, "README", "", {}},
        {".profile.",
         {},
         ".profile",
         {".PROFILE", ".profile"},
         {"profile"},
         "PROFIL~1.PRO",
         ".profile",
         {}},
        {"a. . .", {}, "a", {"A"}, {}, "A", "a", {}},
        {"x .y", {}, "", {"X .Y", "x .y."}, {"x.y"}, nullptr, "x .y", {}},
        {"...", {}, nullptr, {}, {}, nullptr, nullptr, {}},
        {" . ", {}, nullptr, {}, {}, nullptr, nullptr, {}},
        {"   ", {}, nullptr, {}, {}, nullptr, nullptr, {}},
        // A second name that comes to an existing one is that one.
        {"Same.txt", {"same.txt."}, nullptr, {}, {}, nullptr, nullptr, {}},
    };
    format("-F 16 -s 4 -f 1", 12u << 20);
    const size_t count = sizeof cases / sizeof cases[0];
    for (size_t i = 0; i < count; i++)
        ASSERT_EQ(FAT_mkdir(p, ("/d" + std::to_string(i)).c_str()), 0);
    std::vector<DirEntry> made(count);
    for (size_t i = 0; i < count; i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.create.substr(0, 40));
        const std::string d = "/d" + std::to_string(i) + "/";
        for (const std::string& n : c.present)
            ASSERT_EQ(create(d + n), 0);
        const s32 error = create(d + c.create, FAT_O_EXCL);
        if (!c.stored) {
            EXPECT_EQ(error, c.present.empty() ? FATERR_ENOSPC : FATERR_EEXIST);
            EXPECT_EQ(listed(d).size(), c.present.size());
            continue;
        }
        ASSERT_EQ(error, 0);
        const std::string stored = *c.stored ? c.stored : c.create;
        const std::vector<std::string> names = listed(d);
        ASSERT_EQ(names.size(), c.present.size() + 1);
        EXPECT_EQ(names.back(), stored);
        for (const std::string& n : names)
            EXPECT_TRUE(validUtf8(n)) << n;
        ASSERT_TRUE(found(d + c.create, &made[i]));
        EXPECT_EQ(std::string(made[i].filename), stored);
        for (const std::string& n : c.finds) {
            SCOPED_TRACE(n);
            DirEntry e;
            ASSERT_TRUE(found(d + n, &e));
            EXPECT_TRUE(_FAT_directory_samePosition(&e.dataEnd, &made[i].dataEnd));
            // A name that comes to the existing one is refused as existing.
            EXPECT_EQ(create(d + n, FAT_O_EXCL), FATERR_EEXIST);
            EXPECT_EQ(FAT_mkdir(p, (d + n).c_str()), -1);
            EXPECT_EQ(lastError(), FATERR_EEXIST);
        }
        for (const std::string& n : c.misses) {
            DirEntry e;
            EXPECT_FALSE(found(d + n, &e)) << n;
        }
        if (!c.units.empty()) {
            EXPECT_EQ(storedUnits(made[i]), c.units);
        }
        EXPECT_EQ(listed(d).size(), c.present.size() + 1);
    }
    unmount();
    EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + shQuote(img));
    for (size_t i = 0; i < count; i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.create.substr(0, 40));
        const std::vector<MdirEntry> list = mdir("/d" + std::to_string(i));
        ASSERT_EQ(list.size(), c.present.size() + (c.stored ? 1 : 0));
        if (c.alias) {
            EXPECT_EQ(list.back().alias, c.alias);
        }
        if (c.longName) {
            EXPECT_EQ(list.back().longName, c.longName);
        }
    }
}

TEST_F(NamesTest, ShortNamesInTheConsolesCodePage) {
    format("-F 16 -s 1 -f 1", 6u << 20);
    const u64 root = (u64)p->rootDirStart * 512;
    unmount();
    // Short names alone, as PC systems write them in Windows-1252, one with a byte the
    // code page leaves undefined and the lower-case flags. (Written byte by byte: mcopy
    // set to a code page does not always write the same entries.)
    const struct {
        const char* name11;
        u8 caseFlags;
    } shortOnly[] = {{"\xC9T\xC9     TXT", 0}, {"\x80       TXT", 0}, {"CAF\x90    TXT", 0x18}};
    for (u32 i = 0; i < 3; i++) {
        std::vector<u8> slot(32, 0);
        memcpy(slot.data(), shortOnly[i].name11, 11);
        slot[11] = 0x20;
        slot[12] = shortOnly[i].caseFlags;
        ASSERT_TRUE(writeBytes(img, root + i * 32, slot));
    }
    remount();
    const std::vector<std::string> names = listed("/");
    EXPECT_EQ(names, (std::vector<std::string>{"\xC3\x89T\xC3\x89.TXT", "\xE2\x82\xAC.TXT",
                                               "caf\xC2\x90.txt"}));
    // The raw bytes, as the short names were listed before, are no UTF-8.
    EXPECT_FALSE(validUtf8("caf\x90.txt"));
    EXPECT_FALSE(validUtf8("\xC9T\xC9.TXT"));
    for (const std::string& n : names) {
        EXPECT_TRUE(validUtf8(n)) << n;
        DirEntry e;
        EXPECT_TRUE(found("/" + n, &e)) << n;
    }
    DirEntry e;
    // The code page's letters fold as ASCII ones do; a byte it leaves undefined is no
    // letter.
    EXPECT_TRUE(found("/\xC3\x89t\xC3\x89.txt", &e));
    EXPECT_TRUE(found("/\xC3\xA9t\xC3\xA9.txt", &e));
    EXPECT_TRUE(found("/CAF\xC2\x90.TXT", &e));

    // An alias cordvol writes reads back, through mtools and through cordvol itself once
    // its long name is gone, as the characters it was made from.
    ASSERT_EQ(create("/NA\xC3\x8FVE.TXT"), 0);
    ASSERT_TRUE(found("/NA\xC3\x8FVE.TXT", &e));
    ASSERT_FALSE(_FAT_directory_samePosition(&e.dataStart, &e.dataEnd));
    u8 lfn[DIR_ENTRY_SIZE];
    ASSERT_EQ(_FAT_directory_readSlot(p, &e.dataStart, lfn), 0);
    lfn[0] = SLOT_DELETED;
    ASSERT_EQ(_FAT_directory_writeSlot(p, &e.dataStart, lfn), 0);
    ASSERT_EQ(_FAT_cache_flush(p->cache), 0);
    DirEntry alone;
    ASSERT_TRUE(found("/na\xC3\x8Fve.txt", &alone));
    EXPECT_EQ(std::string(alone.filename), "NA\xC3\x8FVE.TXT");
    EXPECT_TRUE(_FAT_directory_samePosition(&alone.dataStart, &alone.dataEnd));
    unmount();
    const std::vector<MdirEntry> list = mdir("/");
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].alias, "\xC3\x89T\xC3\x89.TXT");
    EXPECT_EQ(list[3].alias, "NA\xC3\x8FVE.TXT");
    EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + shQuote(img));
}

TEST_F(NamesTest, RenamesThatOnlyChangeCaseOrSpellingRename) {
    struct Case {
        std::string from;
        bool isDir;
        std::string to;
        s32 error;          // 0: renamed
        std::string stored; // the name listed afterwards
        const char* alias;  // as mdir shows it
        const char* longName;
    } cases[] = {
        {"lower.txt", false, "LOWER.TXT", 0, "LOWER.TXT", "LOWER.TXT", ""},
        {"UPPER.TXT", false, "upper.txt", 0, "upper.txt", "UPPER.TXT", "upper.txt"},
        {"Mixed Dir", true, "MIXED DIR", 0, "MIXED DIR", "MIXEDD~1", "MIXED DIR"},
        {"same.txt", false, "same.txt", 0, "same.txt", "SAME.TXT", "same.txt"},
        {"keep", false, " keep.", 0, "keep", "KEEP", "keep"},
    };
    for (const Volume& v : kVolumes) {
        SCOPED_TRACE(v.options);
        format(v.options, v.bytes);
        for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
            const Case& c = cases[i];
            SCOPED_TRACE(c.from + " -> " + c.to);
            const std::string d = "/d" + std::to_string(i) + "/";
            ASSERT_EQ(FAT_mkdir(p, ("/d" + std::to_string(i)).c_str()), 0);
            if (c.isDir) {
                ASSERT_EQ(FAT_mkdir(p, (d + c.from).c_str()), 0);
                ASSERT_EQ(create(d + c.from + "/inside.txt"), 0);
            } else {
                ASSERT_EQ(create(d + c.from), 0);
            }
            ASSERT_EQ(create(d + "other.txt"), 0);
            setError(0);
            ASSERT_EQ(FAT_rename(p, (d + c.from).c_str(), (d + c.to).c_str()), 0) << lastError();
            // A name that needs more slots than the old one had goes where there is room.
            std::vector<std::string> names = listed(d);
            std::sort(names.begin(), names.end());
            std::vector<std::string> expect = {c.stored, "other.txt"};
            std::sort(expect.begin(), expect.end());
            EXPECT_EQ(names, expect);
            if (c.isDir) {
                EXPECT_EQ(listed(d + c.to), std::vector<std::string>{"inside.txt"});
            }
            // Onto another entry it is still refused.
            EXPECT_EQ(FAT_rename(p, (d + c.to).c_str(), (d + "OTHER.txt").c_str()), -1);
            EXPECT_EQ(lastError(), FATERR_EEXIST);
        }
        // An open file follows its entry: its write-back reaches the renamed slot.
        static FatFile f;
        ASSERT_EQ(FAT_open(&f, p, "/open.txt", FAT_O_WRONLY | FAT_O_CREAT), (intptr_t)&f);
        ASSERT_EQ(FAT_rename(p, "/open.txt", "/OPEN.TXT"), 0);
        ASSERT_EQ(FAT_write(&f, "hello", 5), 5);
        ASSERT_EQ(FAT_close(&f), 0);
        unmount();
        EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + shQuote(img));
        for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
            SCOPED_TRACE(cases[i].to);
            const std::vector<MdirEntry> list = mdir("/d" + std::to_string(i));
            ASSERT_EQ(list.size(), 2u);
            const MdirEntry& renamed = list[0].alias == "OTHER.TXT" ? list[1] : list[0];
            EXPECT_EQ(renamed.alias, cases[i].alias);
            EXPECT_EQ(renamed.longName, cases[i].longName);
        }
        EXPECT_EQ(shOutput(mtools() + "mtype -i " + shQuote(img) + " ::OPEN.TXT"), "hello");
    }
    // Without room for the new name's slots the entry stays as it was.
    format("-F 16 -s 1 -f 1 -r 16", 6u << 20);
    ASSERT_EQ(create("/ABC"), 0);
    for (int i = 0; i < 15; i++)
        ASSERT_EQ(create("/F" + std::to_string(i)), 0) << i;
    ASSERT_EQ(FAT_rename(p, "/ABC", "/abc"), -1);
    EXPECT_EQ(lastError(), FATERR_ENOSPC);
    DirEntry e;
    ASSERT_TRUE(found("/ABC", &e));
    EXPECT_EQ(std::string(e.filename), "ABC");
    unmount();
    EXPECT_EQ(mdirRun(MTOOLS_ENV, "/").size(), 16u);
    EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + shQuote(img));
}

TEST_F(NamesTest, DirectoriesHoldEntriesUpToTheirLastSlot) {
    // The fixed roots: a 1.44 MB floppy's 224 entries, FAT16's 512. mtools fills them to
    // their last slot; cordvol must hold as many.
    const struct {
        const char* options;
        u64 bytes;
        u32 slots;
    } roots[] = {{"-F 12 -f 2", 1440u << 10, 224}, {"-F 16 -s 1 -f 1 -r 512", 8u << 20, 512}};
    for (const auto& r : roots) {
        SCOPED_TRACE(r.options);
        ASSERT_TRUE(mkfsImage(img, r.bytes, r.options));
        const std::string files = dir + "/files";
        ASSERT_TRUE(sh("rm -rf " + shQuote(files) + " && mkdir " + shQuote(files)));
        for (u32 i = 0; i <= r.slots; i++)
            ASSERT_TRUE(writeFile(files + "/F" + std::to_string(1000 + i), {}));
        // mcopy refuses the one past the last slot and copies the rest.
        sh(MTOOLS_ENV "mcopy -i " + shQuote(img) + " " + shQuote(files) + "/* ::");
        EXPECT_EQ(mdirRun(MTOOLS_ENV, "/").size(), r.slots);
        ASSERT_TRUE(mkfsImage(img, r.bytes, r.options));
        remount();
        ASSERT_EQ((p->dataStart - p->rootDirStart) * 16, r.slots);
        u32 made = 0;
        for (u32 i = 0; i <= r.slots; i++) {
            const s32 error = create("/F" + std::to_string(1000 + i));
            if (error == 0)
                made++;
            else
                EXPECT_EQ(error, FATERR_ENOSPC) << i;
        }
        EXPECT_EQ(made, r.slots);
        unmount();
        EXPECT_EQ(mdirRun(MTOOLS_ENV, "/").size(), r.slots);
        EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + shQuote(img));
    }

    // A subdirectory of one 512-byte cluster: 16 slots, "." and ".." and 14 entries, with
    // no second cluster until a 15th entry needs one.
    format("-F 32 -s 1 -f 1", 34u << 20);
    ASSERT_EQ(FAT_mkdir(p, "/sub"), 0);
    MslStat st;
    ASSERT_EQ(FAT_stat(p, "/sub", &st), 0);
    const u32 cluster = st.st_ino;
    const u32 freeBefore = _FAT_fat_freeClusterCount(p);
    for (int i = 0; i < 14; i++)
        ASSERT_EQ(create("/sub/S" + std::to_string(i)), 0) << i;
    EXPECT_EQ(_FAT_fat_nextCluster(p, cluster), CLUSTER_EOF);
    EXPECT_EQ(_FAT_fat_freeClusterCount(p), freeBefore);
    DirEntry e;
    ASSERT_TRUE(found("/sub/S13", &e));
    EXPECT_EQ(e.dataEnd.cluster, cluster);
    EXPECT_EQ(e.dataEnd.offset, 15);
    unmount();
    EXPECT_EQ(mdirRun(MTOOLS_ENV, "/sub").size(), 14u);
    EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + shQuote(img));
    remount();
    ASSERT_EQ(create("/sub/S14"), 0);
    EXPECT_NE(_FAT_fat_nextCluster(p, cluster), CLUSTER_EOF);
    EXPECT_EQ(_FAT_fat_freeClusterCount(p), freeBefore - 1);
    unmount();
    EXPECT_EQ(mdirRun(MTOOLS_ENV, "/sub").size(), 15u);
    EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + shQuote(img));
}

TEST(NameRules, SpansAndProblemsOfNames) {
    const struct {
        const char* name;
        const char* span;
    } spans[] = {
        {" lead", "lead"},
        {"trail  ", "trail"},
        {"dot.", "dot"},
        {"a. . .", "a"},
        {".", "."},
        {"..", ".."},
        {"...", ""},
        {" . ", ""},
        {".profile", ".profile"},
        {"x .y", "x .y"},
        {"  in side . ", "in side"},
        {"", ""},
    };
    for (const auto& s : spans) {
        u32 start = 99;
        const u32 length = _FAT_name_span(s.name, (u32)strlen(s.name), &start);
        EXPECT_EQ(std::string(s.name + start, length), s.span) << s.name;
    }
    const std::string units256 = repeat(kSmile, 128);
    const struct {
        std::string name;
        u32 problem;
        u32 at;
    } checks[] = {
        {"fine.txt", NAME_OK, 0},
        {repeat(kSmile, 127) + "z", NAME_OK, 0},
        {units256, NAME_TOO_MANY, 127 * 4},
        {std::string(768, 'a'), NAME_TOO_LONG, 0},
        {"   ", NAME_EMPTY, 0},
        {"bad*name", NAME_REFUSED, 3},
        {" a|b", NAME_REFUSED, 2},
        {"tab\tname", NAME_CONTROL, 3},
        {"caf\xE9.txt", NAME_NOT_UTF8, 3},
        {"x\xED\xA0\x80y", NAME_NOT_UTF8, 1},
        {"a\xEF\xBF\xBF.txt", NAME_UNSTORABLE, 1},
        {"\xEF\xBF\xBE", NAME_UNSTORABLE, 0},
    };
    for (const auto& c : checks) {
        u32 at = 99;
        EXPECT_EQ(_FAT_name_check(c.name.c_str(), &at), c.problem) << c.name.substr(0, 20);
        if (c.problem != NAME_OK) {
            EXPECT_EQ(at, c.at) << c.name.substr(0, 20);
        }
    }
}

} // namespace
