// Directory slots written byte by byte into a FAT16 image: long names whose checksum,
// order or slot numbers are wrong, case flags, deleted and label slots inside a long
// name, characters beyond the basic plane, a full fixed root, and a directory chain that
// leaves the volume. Every walk must end and stay inside its buffers.
#include <gtest/gtest.h>

#include "loader/bytes.h"
#include "cordvol/errors.h"
#include "cordvol/fat.h"
#include "cordvol/file.h"
#include "tests/cordvol/fatimage.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

typedef std::vector<u8> Slot;

// The test's own encoders of the two slot kinds.
Slot shortSlot(const char* name11, u8 attr = 0x20, u8 caseFlags = 0, u16 cluster = 0,
               u32 size = 0) {
    Slot s(32, 0);
    memcpy(s.data(), name11, 11);
    s[11] = attr;
    s[12] = caseFlags;
    s[26] = (u8)cluster;
    s[27] = (u8)(cluster >> 8);
    for (int i = 0; i < 4; i++)
        s[28 + i] = (u8)(size >> (8 * i));
    return s;
}

u8 checksumOf(const char* name11) {
    u8 sum = 0;
    for (int i = 0; i < 11; i++)
        sum = (u8)(((sum & 1) ? 0x80 : 0) + (sum >> 1) + (u8)name11[i]);
    return sum;
}

// Slot with sequence byte `seq` carrying `units` (padded as a writer would pad them).
Slot lfnSlot(u8 seq, u8 checksum, const std::vector<u16>& units) {
    static const int off[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    Slot s(32, 0);
    s[0] = seq;
    s[11] = 0x0F;
    s[13] = checksum;
    for (int i = 0; i < 13; i++) {
        u16 u = i < (int)units.size() ? units[i] : (i == (int)units.size() ? 0 : 0xFFFF);
        s[off[i]] = (u8)u;
        s[off[i] + 1] = (u8)(u >> 8);
    }
    return s;
}

std::vector<u16> ascii(const std::string& s) {
    return std::vector<u16>(s.begin(), s.end());
}

class DirReadTest : public ::testing::Test {
  protected:
    std::string dir, img;
    u64 rootByte = 0;
    u32 rootSlots = 0;
    void SetUp() override {
        dir = makeScratchDir();
        ASSERT_FALSE(dir.empty());
        img = dir + "/vol.img";
        ASSERT_TRUE(mkfsImage(img, 6u << 20, "-F 16 -s 1 -r 512"));
        FatPartition* p = mountImage(0, img);
        ASSERT_NE(p, nullptr);
        rootByte = (u64)p->rootDirStart * 512;
        rootSlots = (p->dataStart - p->rootDirStart) * 16;
        closeAllSlots();
    }
    void TearDown() override {
        closeAllSlots();
        removeTree(dir);
    }
    void writeRoot(const std::vector<Slot>& slots) {
        std::vector<u8> bytes;
        for (const Slot& s : slots)
            bytes.insert(bytes.end(), s.begin(), s.end());
        ASSERT_TRUE(writeBytes(img, rootByte, bytes));
    }
    struct Listed {
        std::string name;
        DirEntry entry;
    };
    std::vector<Listed> list(FatPartition* p, u32 cluster) {
        std::vector<Listed> out;
        DirEntry e;
        for (bool ok = _FAT_directory_getFirstEntry(p, &e, cluster) == 0; ok;
             ok = _FAT_directory_getNextEntry(p, &e) == 0) {
            out.push_back({e.filename, e});
            if (out.size() > 100000)
                break;
        }
        return out;
    }
};

TEST_F(DirReadTest, LongNamesAndTheirFaults) {
    const char* n1 = "LONGNA~1TXT";
    const char* n2 = "EXACT1~1   ";
    const char* n3 = "BADSUM~1   ";
    const char* n4 = "GAPPED~1   ";
    const char* n5 = "BEYOND~1   ";
    const char* n6 = "README  TXT";
    const char* n7 = "ASTRAL~1   ";
    const char* n8 = "ORPHAN  BIN";
    const char* n9 = "HIGH~1     ";
    const char* n10 = "LOW~1      ";
    const char* n11 = "END~1      ";
    const char* n12 = "LONE~1     ";
    const u8 c1 = checksumOf(n1);
    std::vector<Slot> slots = {
        // "long file name.txt" over two slots, a deleted slot and a label in between.
        lfnSlot(0x42, c1, ascii("e.txt")),
        shortSlot("\xE5OLDNAMETXT"),
        shortSlot("LABEL      ", 0x08),
        lfnSlot(0x01, c1, ascii("long file nam")),
        shortSlot(n1),
        // Exactly 13 characters: no 0x0000 unit anywhere.
        lfnSlot(0x41, checksumOf(n2), ascii("thirteen char")),
        shortSlot(n2),
        // A run whose checksum does not match its short slot.
        lfnSlot(0x41, (u8)(checksumOf(n3) + 1), ascii("never shown")),
        shortSlot(n3),
        // Slot numbers that no name of 255 units uses: they land at the end of the buffer.
        lfnSlot(0x40 | 63, checksumOf(n5), ascii("abcdefghijklm")),
        lfnSlot(21, checksumOf(n5), ascii("nopqrstuvwxyz")),
        shortSlot(n5),
        // A slot marked to be ignored drops the run.
        lfnSlot(0x41, checksumOf(n4), ascii("dropped")),
        lfnSlot(0x81, checksumOf(n4), ascii("dropped")),
        shortSlot(n4),
        // A first byte of 0x20 (no name begins with a space) is no entry.
        shortSlot(" SPACED TXT"),
        // Case flags on a short name without long name.
        shortSlot(n6, 0x20, 0x18),
        shortSlot("README  TXT", 0x20, 0x08),
        shortSlot("README  TXT", 0x20, 0x00),
        // A surrogate pair is one character beyond the basic plane.
        lfnSlot(0x41, checksumOf(n7), {'a', 'b', 0xD83D, 0xDE00, 'c'}),
        shortSlot(n7),
        // A middle slot without its first (0x40) slot changes nothing.
        lfnSlot(0x01, checksumOf(n8), ascii("orphan")),
        shortSlot(n8),
        // Unpaired halves read as U+FFFD, as PC systems show them, and the name goes on: a
        // high half before a letter, a low half alone, a high half just before the name's
        // end, a low half as the name's first unit.
        lfnSlot(0x41, checksumOf(n9), {'h', 'i', 0xD83D, 'g'}),
        shortSlot(n9),
        lfnSlot(0x41, checksumOf(n10), {'l', 'o', 0xDE00, 'w'}),
        shortSlot(n10),
        lfnSlot(0x41, checksumOf(n11), {'e', 0xD83D}),
        shortSlot(n11),
        lfnSlot(0x41, checksumOf(n12), {0xDC01, 'x'}),
        shortSlot(n12),
    };
    writeRoot(slots);
    FatPartition* p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    const std::vector<Listed> got = list(p, 0);
    std::vector<std::string> names;
    for (const Listed& l : got)
        names.push_back(l.name);
    const std::vector<std::string> expect = {
        "long file name.txt",
        "thirteen char",
        "BADSUM~1",
        "BEYOND~1",
        "GAPPED~1",
        "readme.txt",
        "readme.TXT",
        "README.TXT",
        "ab\xF0\x9F\x98\x80"
        "c",
        "ORPHAN.BIN",
        "hi\xEF\xBF\xBDg",
        "lo\xEF\xBF\xBDw",
        "e\xEF\xBF\xBD",
        "\xEF\xBF\xBDx",
    };
    EXPECT_EQ(names, expect);
    ASSERT_EQ(got.size(), expect.size());
    // A long name starts at its first slot; a short-only entry at its own slot.
    EXPECT_EQ(got[0].entry.dataStart.offset, 0);
    EXPECT_EQ(got[0].entry.dataEnd.offset, 4);
    EXPECT_TRUE(_FAT_directory_samePosition(&got[2].entry.dataStart, &got[2].entry.dataEnd));
    EXPECT_TRUE(_FAT_directory_samePosition(&got[4].entry.dataStart, &got[4].entry.dataEnd));

    // Re-reading each entry from its positions gives the same name and slot; slots of a
    // bad run re-read by position are taken as they are.
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(got[i].name);
        DirEntry again = {};
        again.dataStart = got[i].entry.dataStart;
        again.dataEnd = got[i].entry.dataEnd;
        ASSERT_EQ(_FAT_directory_entryFromPosition(p, &again), 0);
        if (i != 0) { // the deleted and label slots inside the first run are read as units
            EXPECT_EQ(std::string(again.filename), got[i].name);
        }
        EXPECT_EQ(memcmp(again.entryData, got[i].entry.entryData, 32), 0);
    }
    // A run with slot numbers past 20 gives way to the short name; re-read from where
    // the run began, its units stay inside the 260-unit buffer.
    DirEntry beyond = {};
    beyond.dataStart = got[3].entry.dataStart;
    beyond.dataStart.offset -= 2;
    beyond.dataEnd = got[3].entry.dataEnd;
    ASSERT_EQ(_FAT_directory_entryFromPosition(p, &beyond), 0);
    EXPECT_LT(strlen(beyond.filename), 768u);

    // Lookup goes by both names.
    DirEntry e;
    EXPECT_EQ(_FAT_directory_entryFromPath(p, &e, "LONGNA~1.TXT", nullptr), 0);
    EXPECT_EQ(std::string(e.filename), "long file name.txt");
    EXPECT_EQ(_FAT_directory_entryFromPath(p, &e, "Long File Name.TXT", nullptr), 0);
    EXPECT_EQ(_FAT_directory_entryFromPath(p, &e, "never shown", nullptr), FATERR_ENOENT);
    // A name beyond the basic plane is found by its own text, letters folded.
    ASSERT_EQ(_FAT_directory_entryFromPath(p, &e,
                                           "AB\xF0\x9F\x98\x80"
                                           "C",
                                           nullptr),
              0);
    EXPECT_EQ(memcmp(e.entryData, n7, 11), 0);
    // Another character with the same low 16 bits (U+2F600 against U+1F600) is no match.
    EXPECT_EQ(_FAT_directory_entryFromPath(p, &e,
                                           "ab\xF0\xAF\x98\x80"
                                           "c",
                                           nullptr),
              FATERR_ENOENT);
}

TEST_F(DirReadTest, AFullFixedRootEndsAtItsLastSector) {
    std::vector<Slot> slots;
    for (u32 i = 0; i < rootSlots; i++) {
        char name[12];
        snprintf(name, sizeof name, "F%07u   ", i % 10000000u);
        slots.push_back(shortSlot(name));
    }
    writeRoot(slots);
    FatPartition* p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    const std::vector<Listed> got = list(p, 0);
    ASSERT_EQ(got.size(), rootSlots);
    EXPECT_EQ(got.back().name, "F" + std::string(7 - std::to_string(rootSlots - 1).size(), '0') +
                                   std::to_string(rootSlots - 1));
    DirEntryPosition last = got.back().entry.dataEnd;
    EXPECT_EQ(_FAT_directory_advancePosition(p, &last, true), FATERR_ENOSPC);
    EXPECT_TRUE(_FAT_directory_samePosition(&last, &got.back().entry.dataEnd));
}

// The entries before the damaged link are read; past it the walk cannot go on, and says
// so (EIO) instead of ending as if the directory ended there.
TEST_F(DirReadTest, ADirectoryChainLeavingTheVolumeEndsTheWalkWithEio) {
    // A subdirectory of one cluster full of entries whose table entry points nowhere.
    ASSERT_TRUE(sh(MTOOLS_ENV "mmd -i " + shQuote(img) + " ::sub"));
    FatPartition* p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    DirEntry sub;
    ASSERT_EQ(_FAT_directory_entryFromPath(p, &sub, "sub", nullptr), 0);
    const u32 cluster = _FAT_directory_entryGetCluster(p, sub.entryData);
    const u32 last = p->lastCluster;
    const u64 fatByte = (u64)p->fatStart * 512;
    const u64 clusterByte = (u64)_FAT_fat_firstSectorOfCluster(p, cluster) * 512;
    closeAllSlots();
    std::vector<u8> bytes;
    for (u32 i = 0; i < 16; i++) {
        char name[12];
        snprintf(name, sizeof name, "S%07u   ", i);
        const Slot s = shortSlot(name);
        bytes.insert(bytes.end(), s.begin(), s.end());
    }
    ASSERT_TRUE(writeBytes(img, clusterByte, bytes));
    ASSERT_TRUE(setRawEntry(img, fatByte, 16, cluster, last + 10));
    p = mountImage(0, img);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(list(p, cluster).size(), 16u);
    DirEntry e;
    ASSERT_EQ(_FAT_directory_getFirstEntry(p, &e, cluster), 0);
    for (u32 i = 1; i < 16; i++)
        ASSERT_EQ(_FAT_directory_getNextEntry(p, &e), 0);
    EXPECT_EQ(_FAT_directory_getNextEntry(p, &e), FATERR_EIO);
    EXPECT_EQ(_FAT_directory_entryFromPath(p, &e, "sub/none", nullptr), FATERR_EIO);
    EXPECT_EQ(_FAT_directory_entryFromPath(p, &e, "sub/s0000015", nullptr), 0);
    // An entry whose slot lies past the volume cannot be re-read.
    e.dataStart.cluster = last + 10;
    e.dataEnd = e.dataStart;
    EXPECT_EQ(_FAT_directory_entryFromPosition(p, &e), FATERR_EIO);
}

TEST(DirNames, ShortNameTextAndComparison) {
    struct Case {
        const char* name11;
        u8 flags;
        const char* text;
        bool ok;
    } cases[] = {
        {"README  TXT", 0x18, "readme.txt", true},
        {"README  TXT", 0, "README.TXT", true},
        {"README  TXT", 0x10, "README.txt", true},
        {"NOEXT      ", 0x08, "noext", true},
        {".          ", 0, ".", true},
        {"..         ", 0, "..", true},
        {"\xE5OST    TXT", 0, "", false},
        {"A       B  ", 0, "A.B", true},
        // Bytes above 0x7F are characters of the console's code page (Windows-1252 in
        // the double), as UTF-8; a byte the code page leaves undefined reads as the code
        // point of its number. The case flags lower only letters the case table knows.
        {"CAF\x90    TXT", 0x18, "caf\xC2\x90.txt", true},
        {"CAF\xC9    TXT", 0x18, "caf\xC3\x89.txt", true},
        {"\x80URO    TXT", 0x00, "\xE2\x82\xACURO.TXT", true},
        {"\x8A\x9A      \xFF  ", 0x18, "\xC5\xA0\xC5\xA1.\xC3\xBF", true},
        {"\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80", 0,
         "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"
         "\xE2\x82\xAC.\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC",
         true},
    };
    for (const Case& c : cases) {
        const Slot s = shortSlot(c.name11, 0x20, c.flags);
        char text[SHORT_TEXT_MAX];
        EXPECT_EQ(_FAT_name_shortNameText(s.data(), text), c.ok) << c.name11;
        EXPECT_EQ(std::string(text), c.text);
    }
    EXPECT_EQ(_FAT_name_checksum((const u8*)"LONGNA~1TXT"), checksumOf("LONGNA~1TXT"));

    struct Cmp {
        const char* a;
        const char* b;
        bool equal;
    } cmps[] = {
        {"abc", "ABC", true},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", true},
        // Letters of the code page fold as ASCII ones do; a letter the code page lacks
        // (U+0101, U+0100) and a sharp s against "SS" do not.
        {"\xC3\xA9", "\xC3\x89", true},
        {"\xC5\x93", "\xC5\x92", true},
        {"\xC3\xBF", "\xC5\xB8", true},
        {"\xC4\x81", "\xC4\x80", false},
        {"\xC3\x9F", "SS", false},
        {"abc", "abd", false},
        // Bytes that are no UTF-8 compare as bytes, never as equal by default.
        {"a\x81", "a\x82", false},
        {"a\x81", "a\x81", true},
        {"", "x", true}, // a count of 0
        // Whole code points: U+1F600 and U+2F600 share their low 16 bits.
        {"\xF0\x9F\x98\x80", "\xF0\xAF\x98\x80", false},
        {"a\xF0\x9F\x98\x80", "A\xF0\x9F\x98\x80", true},
    };
    for (const Cmp& c : cmps) {
        SCOPED_TRACE(c.a);
        EXPECT_EQ(_FAT_name_compare(c.a, c.b, (u32)strlen(c.a)) == 0, c.equal);
    }

    // Long names: the 767-byte limit cuts before a character that would pass it.
    std::vector<u16> units(260, 0);
    for (u32 i = 0; i < 255; i++)
        units[i] = 0x20AC; // three bytes each
    char out[768];
    EXPECT_EQ(_FAT_name_lfnToUtf8(out, units.data()), 765u);
    EXPECT_EQ(strlen(out), 765u);
    units.assign(260, 0x41); // no terminator anywhere in the buffer
    EXPECT_EQ(_FAT_name_lfnToUtf8(out, units.data()), 260u);
    // 127 pairs and one unit: 255 units give 127 four-byte characters and one more.
    for (u32 i = 0; i < 254; i += 2) {
        units[i] = 0xD83D;
        units[i + 1] = 0xDE00;
    }
    units[254] = 'z';
    units[255] = 0;
    EXPECT_EQ(_FAT_name_lfnToUtf8(out, units.data()), 127u * 4 + 1);
    EXPECT_EQ(std::string(out + 504), "\xF0\x9F\x98\x80z");
    // A high half in the buffer's very last unit has no low half after it: U+FFFD.
    units.assign(260, 0x41);
    units[259] = 0xD83D;
    EXPECT_EQ(_FAT_name_lfnToUtf8(out, units.data()), 262u);
    EXPECT_EQ(std::string(out + 259), "\xEF\xBF\xBD");
}

} // namespace
