// Adding and removing directory entries: the short aliases and slot counts of a table of
// names, checked against what mdir shows and fsck.fat accepts afterwards; refused names;
// room in a full fixed root; removal.
#include <gtest/gtest.h>

#include "console/clock.h"
#include "loader/bytes.h"
#include "cordvol/errors.h"
#include "cordvol/file.h"
#include "tests/cordvol/fatimage.h"
#include "tests/cordvol/mtoolsview.h"
#include "tests/cordvol/scratch_test.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

class DirWriteTest : public ScratchImageTest<> {
  protected:
    void TearDown() override {
        console_clock_use_host();
        ScratchImageTest::TearDown();
    }
};

// Adds `name` to the directory `cluster` as FAT_open would; false when refused.
bool addName(FatPartition* p, u32 cluster, const std::string& name, DirEntry* e) {
    memset(e, 0, sizeof *e);
    memcpy(e->filename, name.data(), std::min<size_t>(name.size(), 767));
    return _FAT_directory_addEntry(p, e, cluster) == 0;
}

// Slots from dataStart to dataEnd within one directory cluster.
u32 slotCount(const FatPartition* p, const DirEntry& e) {
    const u32 perSector = p->bytesPerSector / 32;
    const u32 a = e.dataStart.sector * perSector + (u32)e.dataStart.offset;
    u32 b = e.dataEnd.sector * perSector + (u32)e.dataEnd.offset;
    if (e.dataEnd.cluster != e.dataStart.cluster)
        b += p->sectorsPerCluster * perSector;
    return b - a + 1;
}

TEST_F(DirWriteTest, AliasesAndSlotsOfNewNames) {
    const std::string n255 = std::string(251, 'q') + ".txt";
    const std::string n256 = std::string(252, 'q') + ".txt";
    struct Case {
        std::string name;
        std::vector<std::string> present; // made by mtools first
        const char* alias;                // null: refused
        std::string longName;             // as mdir shows it; "" for none
        u32 slots;
    } cases[] = {
        {"README.TXT", {}, "README.TXT", "", 1},
        {"readme.txt", {}, "README.TXT", "readme.txt", 2},
        {"Long File Name.text", {}, "LONGFI~1.TEX", "Long File Name.text", 3},
        {"Long File Name.text", {"LONGFI~1.TEX"}, "LONGFI~2.TEX", "Long File Name.text", 3},
        // The smallest tail no entry holds, and a shorter base for a longer tail.
        {"Long File Name.text",
         {"LONGFI~1.TEX", "longfi~3.tex"},
         "LONGFI~2.TEX",
         "Long File Name.text",
         3},
        {"Long File Name.text",
         {"LONGFI~1.TEX", "LONGFI~2.TEX", "LONGFI~3.TEX", "LONGFI~4.TEX", "LONGFI~5.TEX",
          "LONGFI~6.TEX", "LONGFI~7.TEX", "LONGFI~8.TEX", "LONGFI~9.TEX", "LONGFI~1.TXT"},
         "LONGF~10.TEX",
         "Long File Name.text",
         3},
        {"a+b.c", {}, "A_B___~1.C", "a+b.c", 2},
        {"abcdefghij", {}, "ABCDEF~1", "abcdefghij", 2},
        {"a+b", {}, "A_B___~1", "a+b", 2},
        {".profile", {}, "PROFIL~1.PRO", ".profile", 2},
        {"  spaced name.txt  ", {}, "SPACED~1.TXT", "spaced name.txt", 3},
        {"thirteen13.ab", {}, "THIRTE~1.AB", "thirteen13.ab", 2},
        {"\xCE\xA9mega.txt", {}, "_MEGA_~1.TXT", "\xCE\xA9mega.txt", 2},
        {"ABCDEFGH.TXT", {"ABCDEF~1.TXT"}, "ABCDEFGH.TXT", "", 1},
        // The code page's letters are upper-cased like ASCII ones: U+00E5 (0xE5, which
        // would mark the short slot deleted) becomes U+00C5, byte 0xC5, which mdir reads
        // in its own code page 850 as U+253C.
        {"\xC3\xA5sa.txt", {}, "\xE2\x94\xBCSA.TXT", "\xC3\xA5sa.txt", 2},
        {"many.dots.in.it", {}, "MANY__~1.IT", "many.dots.in.it", 3},
        {n255, {}, "QQQQQQ~1.TXT", n255, 21},
        {n256, {}, nullptr, "", 0},
        // A character beyond the basic plane: two units, which mdir shows as '_' each.
        {"smile\xF0\x9F\x98\x80.txt", {}, "SMILE_~1.TXT", "smile__.txt", 2},
        // Units a long name's reading stops at: the name would read back empty or cut.
        {"\xEF\xBF\xBE", {}, nullptr, "", 0},
        {"a\xEF\xBF\xBF.txt", {}, nullptr, "", 0},
        {"x\xED\xA0\x80y", {}, nullptr, "", 0},
        {"...", {}, nullptr, "", 0},
        {"....", {}, nullptr, "", 0},
        {"   ", {}, nullptr, "", 0},
        {"bad?name", {}, nullptr, "", 0},
        {"tab\tname", {}, nullptr, "", 0},
        {"unit\x1Fsep.txt", {}, nullptr, "", 0},          // the last control byte
        {"Present.txt", {"PRESENT.TXT"}, nullptr, "", 0}, // the same name in another case
    };
    // Once straight through the directory layer, once through FAT_open with O_CREAT.
    for (const bool viaOpen : {false, true}) {
        SCOPED_TRACE(viaOpen ? "FAT_open" : "_FAT_directory_addEntry");
        ASSERT_TRUE(mkfsImage(img, 12u << 20, "-F 16 -s 4 -f 1"));
        const std::string src = dir + "/src";
        ASSERT_TRUE(writeFile(src, {}));
        for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
            ASSERT_TRUE(mtool("mmd -i " + shQuote(img) + " ::d" + std::to_string(i)));
            for (const std::string& n : cases[i].present)
                ASSERT_TRUE(mtool("mcopy -i " + shQuote(img) + " " + shQuote(src) + " " +
                                  shQuote("::d" + std::to_string(i) + "/" + n)));
        }
        FatPartition* p = mountImage(0, img);
        ASSERT_NE(p, nullptr);
        for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
            const Case& c = cases[i];
            SCOPED_TRACE(c.name.substr(0, 40));
            DirEntry d;
            ASSERT_EQ(
                _FAT_directory_entryFromPath(p, &d, ("d" + std::to_string(i)).c_str(), nullptr), 0);
            const u32 cluster = _FAT_directory_entryGetCluster(p, d.entryData);
            DirEntry e;
            bool added;
            if (viaOpen) {
                // Open finds an existing name in another case instead of creating one.
                if (!c.present.empty() && !c.alias)
                    continue;
                FatFile f = {};
                const std::string path = "sd:/d" + std::to_string(i) + "/" + c.name;
                *OSThreadErrorWord(OSGetCurrentThread()) = 0;
                added = FAT_open(&f, p, path.c_str(), FAT_O_WRONLY | FAT_O_CREAT) != -1;
                if (!added) {
                    EXPECT_EQ(*OSThreadErrorWord(OSGetCurrentThread()), FATERR_ENOSPC);
                } else {
                    e.dataStart = f.entryStart;
                    e.dataEnd = f.entryEnd;
                    ASSERT_EQ(_FAT_directory_entryFromPosition(p, &e), 0);
                    ASSERT_EQ(FAT_close(&f), 0);
                }
            } else {
                added = addName(p, cluster, c.name, &e);
            }
            ASSERT_EQ(added, c.alias != nullptr);
            if (!added)
                continue;
            EXPECT_EQ(slotCount(p, e), c.slots);
            // The name was normalised in place; looking it up finds the new entry.
            DirEntry found;
            ASSERT_EQ(_FAT_directory_entryFromPath(
                          p, &found, ("d" + std::to_string(i) + "/" + e.filename).c_str(), nullptr),
                      0);
            EXPECT_TRUE(_FAT_directory_samePosition(&found.dataEnd, &e.dataEnd));
            EXPECT_TRUE(_FAT_directory_samePosition(&found.dataStart, &e.dataStart));
        }
        FAT_partition_destructor(p);
        closeAllSlots();

        for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
            const Case& c = cases[i];
            SCOPED_TRACE(c.name.substr(0, 40));
            const std::vector<MdirEntry> list =
                mdirEntries(MTOOLS_ENV, img, "/d" + std::to_string(i));
            ASSERT_EQ(list.size(), c.present.size() + (c.alias ? 1 : 0));
            if (!c.alias)
                continue;
            EXPECT_EQ(list.back().alias, c.alias);
            EXPECT_EQ(list.back().longName, c.longName);
        }
        EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + shQuote(img));
    }
}

// A long name that reads as an alias with a tail takes that tail, also when its own short
// name is another: an alias is at most 12 characters (8, a dot and 3), and one of 12, 11
// and 8 characters is each a candidate the new name must pass over. Each directory holds
// LONGFI~1.TEX by its short name and one long name of mtools whose short name is then
// rewritten, with its slot's checksum, to OTHER.TEX.
TEST_F(DirWriteTest, LongNamesThatReadAsAliasesHoldTheirTails) {
    struct Case {
        const char* longName; // made by mtools, its short name then OTHER.TEX
        const char* shortName11;
        const char* newName;
        const char* alias;
    } cases[] = {
        {"LongFi~2.tex", "LONGFI~2TEX", "Long File Name.text", "LONGFI~3.TEX"},
        {"Thirte~1.ab", "THIRTE~1AB ", "thirteen13.ab", "THIRTE~2.AB"},
        {"Abcdef~1", "ABCDEF~1   ", "abcdefghij", "ABCDEF~2"},
    };
    ASSERT_TRUE(mkfsImage(img, 12u << 20, "-F 16 -s 4 -f 1"));
    const std::string src = dir + "/src";
    ASSERT_TRUE(writeFile(src, {}));
    const auto d = [](size_t i) { return "::d" + std::to_string(i); };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        ASSERT_TRUE(mtool("mmd -i " + shQuote(img) + " " + d(i)));
        ASSERT_TRUE(mtool("mcopy -i " + shQuote(img) + " " + shQuote(src) + " " +
                          shQuote(d(i) + "/LONGFI~1.TEX")));
        ASSERT_TRUE(mtool("mcopy -i " + shQuote(img) + " " + shQuote(src) + " " +
                          shQuote(d(i) + "/" + cases[i].longName)));
    }
    // Each long name's short slot, found by its name, and the one long-name slot before it.
    std::vector<u8> bytes = readBytes(img, 0, 12u << 20);
    ASSERT_EQ(bytes.size(), 12u << 20);
    const auto checksum = [](const u8* name11) {
        u8 sum = 0;
        for (int i = 0; i < 11; i++)
            sum = (u8)(((sum & 1) ? 0x80 : 0) + (sum >> 1) + name11[i]);
        return sum;
    };
    const u8 other[] = "OTHER   TEX";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.longName);
        const std::string name(c.shortName11, 11);
        size_t at = 0;
        for (size_t k = 32; k + 32 <= bytes.size(); k += 32)
            if (memcmp(bytes.data() + k, name.data(), 11) == 0)
                at = k;
        ASSERT_NE(at, 0u);
        u8* lfn = bytes.data() + at - 32;
        ASSERT_EQ(lfn[11], 0x0F);
        ASSERT_EQ(lfn[13], checksum((const u8*)name.data()));
        memcpy(bytes.data() + at, other, 11);
        lfn[13] = checksum(other);
        ASSERT_TRUE(writeBytes(img, at - 32, std::vector<u8>(lfn, lfn + 64)));
    }
    FatPartition* p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.longName);
        DirEntry found;
        const std::string where = "d" + std::to_string(i) + "/";
        ASSERT_EQ(_FAT_directory_entryFromPath(p, &found, (where + c.longName).c_str(), nullptr),
                  0);
        EXPECT_EQ(memcmp(found.entryData, other, 11), 0) << "the short name was rewritten";
        ASSERT_EQ(_FAT_directory_entryFromPath(p, &found, where.c_str(), nullptr), 0);
        DirEntry e;
        ASSERT_TRUE(addName(p, _FAT_directory_entryGetCluster(p, found.entryData), c.newName, &e));
    }
    FAT_partition_destructor(p);
    closeAllSlots();
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        SCOPED_TRACE(cases[i].longName);
        const std::vector<MdirEntry> list = mdirEntries(MTOOLS_ENV, img, "/d" + std::to_string(i));
        ASSERT_EQ(list.size(), 3u);
        EXPECT_EQ(list.back().alias, cases[i].alias);
        EXPECT_EQ(list.back().longName, cases[i].newName);
    }
    EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + shQuote(img));
}

TEST_F(DirWriteTest, LongNameSlotsAsWritten) {
    ASSERT_TRUE(mkfsImage(img, 6u << 20, "-F 16 -s 1 -f 1"));
    FatPartition* p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    DirEntry e;
    ASSERT_TRUE(addName(p, 0, "abc", &e));
    ASSERT_EQ(slotCount(p, e), 2u);
    DirEntry thirteen;
    ASSERT_TRUE(addName(p, 0, "abcdefghijklm", &thirteen));
    FAT_partition_destructor(p);
    const u64 root = (u64)p->rootDirStart * 512;
    // "abc": three units, one 0x0000, then 0xFFFF; sequence 0x41; the short slot's sum.
    const std::vector<u8> lfn = readBytes(img, root + (u64)e.dataStart.offset * 32, 64);
    ASSERT_EQ(lfn.size(), 64u);
    EXPECT_EQ(lfn[0], 0x41);
    EXPECT_EQ(lfn[11], 0x0F);
    EXPECT_EQ(le16(&lfn[1]), 'a');
    EXPECT_EQ(le16(&lfn[5]), 'c');
    EXPECT_EQ(le16(&lfn[7]), 0x0000);
    EXPECT_EQ(le16(&lfn[9]), 0xFFFF);
    EXPECT_EQ(le16(&lfn[30]), 0xFFFF);
    EXPECT_EQ(le16(&lfn[26]), 0);
    EXPECT_EQ(lfn[13], _FAT_name_checksum(&lfn[32]));
    EXPECT_EQ(memcmp(&lfn[32], "ABC        ", 11), 0);
    // 13 characters fill the slot: the last unit is the 13th character, no terminator.
    const std::vector<u8> t = readBytes(img, root + (u64)thirteen.dataStart.offset * 32, 32);
    EXPECT_EQ(le16(&t[30]), 'm');
    EXPECT_EQ(le16(&t[28]), 'l');
    // After the entries comes the end marker.
    const std::vector<u8> after =
        readBytes(img, root + (u64)(thirteen.dataEnd.offset + 1) * 32, 32);
    EXPECT_EQ(after[0], 0);
    closeAllSlots();
    EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + shQuote(img));
}

TEST_F(DirWriteTest, RoomInAFullFixedRootAndRemoval) {
    // A root of 16 slots: one sector.
    ASSERT_TRUE(mkfsImage(img, 6u << 20, "-F 16 -s 1 -f 1 -r 16"));
    FatPartition* p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->dataStart - p->rootDirStart, 1u);
    DirEntry e[15];
    for (int i = 0; i < 15; i++)
        ASSERT_TRUE(addName(p, 0, "F" + std::to_string(i), &e[i])) << i;
    // The root's last slot takes an entry too: a full directory needs no end marker.
    DirEntry last;
    ASSERT_TRUE(addName(p, 0, "G", &last));
    EXPECT_EQ(last.dataEnd.sector, 0u);
    EXPECT_EQ(last.dataEnd.offset, 15);
    DirEntry extra;
    EXPECT_FALSE(addName(p, 0, "H", &extra));
    // A deleted slot earlier in the root takes the entry.
    ASSERT_EQ(_FAT_directory_removeEntry(p, &e[3]), 0);
    ASSERT_TRUE(addName(p, 0, "H", &extra));
    EXPECT_TRUE(_FAT_directory_samePosition(&extra.dataEnd, &e[3].dataEnd));
    // Removing the entry in the root's last used slot, and one with a long name.
    ASSERT_EQ(_FAT_directory_removeEntry(p, &e[14]), 0);
    ASSERT_EQ(_FAT_directory_removeEntry(p, &e[13]), 0);
    ASSERT_TRUE(addName(p, 0, "long one", &extra)); // two slots: the two freed ones
    EXPECT_EQ(extra.dataStart.offset, 13);
    EXPECT_EQ(extra.dataEnd.offset, 14);
    ASSERT_EQ(_FAT_directory_removeEntry(p, &extra), 0);
    FAT_partition_destructor(p);
    closeAllSlots();
    const std::vector<MdirEntry> list = mdirEntries(MTOOLS_ENV, img, "/");
    ASSERT_EQ(list.size(), 14u);
    EXPECT_EQ(list[3].alias, "H");
    EXPECT_EQ(list.back().alias, "G");
    const std::vector<u8> slot14 = readBytes(img, (u64)p->rootDirStart * 512 + 14 * 32, 32);
    EXPECT_EQ(slot14[0], 0xE5);
    EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + shQuote(img));
}

TEST_F(DirWriteTest, CreationGrowsAFullSubdirectory) {
    ASSERT_TRUE(mkfsImage(img, 34u << 20, "-F 32 -s 1 -f 1"));
    ASSERT_TRUE(mtool("mmd -i " + shQuote(img) + " ::sub"));
    FatPartition* p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    // 40 names of three slots each need more than the directory's one cluster.
    for (int i = 0; i < 40; i++) {
        FatFile f = {};
        const std::string path = "/sub/a long name number " + std::to_string(i);
        ASSERT_NE(FAT_open(&f, p, path.c_str(), FAT_O_WRONLY | FAT_O_CREAT), -1) << i;
        ASSERT_EQ(FAT_close(&f), 0);
    }
    FAT_partition_destructor(p);
    closeAllSlots();
    const std::vector<MdirEntry> list = mdirEntries(MTOOLS_ENV, img, "/sub");
    ASSERT_EQ(list.size(), 40u);
    EXPECT_EQ(list[39].longName, "a long name number 39");
    EXPECT_EQ(list[10].alias, "ALONG~11");
    EXPECT_TRUE(fsckClean(img)) << shOutput("fsck.fat -n " + shQuote(img));
}

} // namespace
