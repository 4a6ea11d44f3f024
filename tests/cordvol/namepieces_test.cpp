// The names piece on its own, without a volume: the short name's checksum, aliases and
// their "~N" tails, packing long-name slots and reading them back, and comparing names
// as lookups do. Expected values are worked out by hand or by the test's own reckoning.
#include <gtest/gtest.h>

#include "cordvol/names.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// The test's own checksum: an 8-bit rotation right, then the byte added.
u8 rotateChecksum(const u8* name11) {
    u32 sum = 0;
    for (int i = 0; i < 11; i++)
        sum = (((sum >> 1) | (sum << 7)) + name11[i]) & 0xFF;
    return (u8)sum;
}

TEST(NamePiecesTest, ChecksumOfTheShortName) {
    struct Case {
        const char* name11;
        u8 sum;
    } cases[] = {
        {"A          ", 0x80}, // worked through by hand: 0x41, then ten spaces
        {"README  TXT", 0x73},
        {"LONGFI~1TXT", 0xD4},
        {"           ", 0xF7},
        {".          ", 0x77},
        {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 0xFE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_FAT_name_checksum((const u8*)c.name11), c.sum) << c.name11;
        EXPECT_EQ(rotateChecksum((const u8*)c.name11), c.sum) << c.name11;
    }
    // Every byte of every position counts: names that differ in one byte.
    u8 name[11];
    for (u32 pos = 0; pos < 11; pos++) {
        for (u32 b = 0; b < 256; b += 37) {
            memset(name, 'A' + pos, sizeof name);
            name[pos] = (u8)b;
            ASSERT_EQ(_FAT_name_checksum(name), rotateChecksum(name)) << pos << " " << b;
        }
    }
}

TEST(NamePiecesTest, DotNames) {
    struct Case {
        const char* name;
        u32 length;
        bool dot;
    } cases[] = {
        {".", 1, true},   {"..", 2, true},  {"..", 1, true},  {"...", 3, false}, {"", 0, false},
        {".a", 2, false}, {"a.", 2, false}, {". ", 2, false}, {"./", 2, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(_FAT_name_isDotName(c.name, c.length), c.dot) << c.name << "/" << c.length;
}

TEST(NamePiecesTest, AliasesOfNames) {
    // Names as creation hands them over: checked, and cut to their spans. Letters are
    // raised, characters that a short name cannot hold become '_', spaces are dropped,
    // the base keeps 8 characters before the first dot and the extension 3 after the
    // last. `lossy`: the alias does not give the name back, so long-name slots follow.
    struct Case {
        const char* name;
        bool built;
        const char* alias;
        bool lossy;
    } cases[] = {
        {"README.TXT", true, "README.TXT", false},
        {"README", true, "README", false},
        {"readme.txt", true, "README.TXT", true},
        {"LongFileName.txt", true, "LONGFILE.TXT", true},
        {"ABCDEFGH.TXT", true, "ABCDEFGH.TXT", false},
        {"ABCDEFGHI.TXT", true, "ABCDEFGH.TXT", true},
        {"X.ABCD", true, "X.ABC", true},
        {"A.B.C", true, "A.C", true},
        {"a+b=c.txt", true, "A_B_C.TXT", true},
        {"my file.txt", true, "MYFILE.TXT", true},
        {"[1];2,3", true, "_1__2_3", true},
        {"NOEXT.", true, "NOEXT", false}, // a dot with nothing after it
        {"A. B", true, "A.B", true},      // an extension's spaces are dropped too
        {"A.  ", true, "A", true},        // ... and one of spaces only goes
        {". .TXT", false, "", true},      // no base at all
        // Code-page characters: U+00C9 is byte 0xC9 of Windows-1252 and U+20AC is 0x80.
        // The code page's lower-case letters are raised as ASCII ones are, to the
        // upper-case letter of the code page (U+00FF to U+0178, byte 0x9F); a letter
        // without one (sharp s) stays, and one the code page lacks becomes '_'.
        {"\xC3\x89.TXT", true, "\xC9.TXT", false},
        {"\xC3\xA9.TXT", true, "\xC9.TXT", true},
        {"\xE2\x82\xAC", true, "\x80", false},
        {"\xC3\xA5.TXT", true, "\xC5.TXT", true},
        {"B\xC3\xA5.TXT", true, "B\xC5.TXT", true},
        {"\xC3\xBF\xC5\xA1\xC5\x93\xC5\xBE", true, "\x9F\x8A\x8C\x8E", true},
        {"\xC3\x9F.TXT", true, "\xDF.TXT", false},
        {"\xC4\x81.TXT", true, "_.TXT", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char alias[ALIAS_SIZE];
        memset(alias, 'X', sizeof alias);
        bool lossy = !c.lossy;
        ASSERT_EQ(_FAT_name_buildAlias(c.name, alias, &lossy), c.built);
        if (!c.built)
            continue;
        EXPECT_EQ(std::string(alias), c.alias);
        EXPECT_EQ(lossy, c.lossy);
    }
}

TEST(NamePiecesTest, AliasesReadBackAndStore) {
    struct Case {
        const char* alias;
        const char* name;
        bool readsAs;
        bool high;
        const char* stored; // the 11 bytes of the short slot
    } cases[] = {
        {"README.TXT", "readme.txt", true, false, "README  TXT"},
        {"README.TXT", "README.TX", false, false, "README  TXT"},
        {"README.TXT", "README.TXT ", false, false, "README  TXT"},
        {"A.C", "a.c", true, false, "A       C  "},
        {"ABCDEFGH", "abcdefgh", true, false, "ABCDEFGH   "},
        {"LONGFI~1.TXT", "LongFi~1.Txt", true, false, "LONGFI~1TXT"},
        {"\x80", "\xE2\x82\xAC", true, true, "\x80          "},
        // The code page's letters fold as ASCII ones do.
        {"\xC9.TXT", "\xC3\xA9.txt", true, true, "\xC9       TXT"},
        {"\xC9.TXT", "\xC3\xA8.txt", false, true, "\xC9       TXT"},
        {"\xC9.TXT", "\xC3\x89.txt", true, true, "\xC9       TXT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alias);
        EXPECT_EQ(_FAT_name_aliasReadsAs(c.alias, c.name), c.readsAs);
        EXPECT_EQ(_FAT_name_hasHighByte(c.alias), c.high);
        u8 slot[DIR_ENTRY_SIZE];
        memset(slot, 0xAA, sizeof slot);
        _FAT_name_storeShortName(slot, c.alias);
        EXPECT_EQ(std::string((const char*)slot, 11), c.stored);
        EXPECT_EQ(slot[11], 0xAA); // nothing past the name
    }
}

// An alias in its own buffer, as the tail functions take it.
struct Alias {
    char text[ALIAS_SIZE];
    explicit Alias(const char* s) {
        memset(text, 0, sizeof text);
        strcpy(text, s);
    }
};

TEST(NamePiecesTest, NumericTails) {
    // The base widens to 8 characters for the tail; the tail takes the base's end.
    struct Base {
        const char* alias;
        const char* base;
    } bases[] = {
        {"LONGFILE.TXT", "LONGFILE.TXT"}, {"A.C", "A_______.C"},     {"README", "README__"},
        {"ABCDEFGH", "ABCDEFGH"},         {"ABC.DE", "ABC_____.DE"},
    };
    for (const Base& b : bases) {
        Alias alias(b.alias);
        _FAT_name_tailBase(alias.text);
        EXPECT_EQ(std::string(alias.text), b.base) << b.alias;
    }

    struct Tail {
        const char* base;
        u32 tail;
        const char* alias;
    } tails[] = {
        {"LONGFILE.TXT", 1, "LONGFI~1.TXT"},
        {"LONGFILE.TXT", 9, "LONGFI~9.TXT"},
        {"LONGFILE.TXT", 10, "LONGF~10.TXT"},
        {"LONGFILE.TXT", 12345, "LO~12345.TXT"},
        {"LONGFILE.TXT", TAIL_LIMIT - 1, "L~999999.TXT"},
        {"A_______.C", 3, "A_____~3.C"},
        {"README__", 42, "READM~42"},
    };
    for (const Tail& t : tails) {
        SCOPED_TRACE(t.alias);
        const Alias base(t.base);
        Alias alias(t.base);
        _FAT_name_setTail(alias.text, t.tail);
        EXPECT_EQ(std::string(alias.text), t.alias);
        // Each alias made reads back as its own tail, in either case.
        EXPECT_EQ(_FAT_name_tailOf(alias.text, base.text), t.tail);
        std::string lower = t.alias;
        for (char& ch : lower)
            ch = (char)tolower((unsigned char)ch);
        EXPECT_EQ(_FAT_name_tailOf(lower.c_str(), base.text), t.tail);
    }

    // Texts that are no tail of the base: 0.
    struct Other {
        const char* text;
        const char* base;
        u32 tail;
    } others[] = {
        {"LONGFI~0.TXT", "LONGFILE.TXT", 0},  // tails start at 1
        {"LONGF~01.TXT", "LONGFILE.TXT", 0},  // no leading zero: "~1" is "LONGFI~1"
        {"LONGFI~1.TX", "LONGFILE.TXT", 0},   // another extension
        {"LONGFI~1", "LONGFILE.TXT", 0},      // no extension
        {"LONGF~1X.TXT", "LONGFILE.TXT", 0},  // no digit at the end of the base
        {"LONGFIL1.TXT", "LONGFILE.TXT", 0},  // no '~'
        {"LONGXX~1.TXT", "LONGFILE.TXT", 0},  // another base
        {"~1234567.TXT", "LONGFILE.TXT", 0},  // seven digits
        {"LONGFI~1.TXTX", "LONGFILE.TXT", 0}, // 13 bytes: longer than any alias
        {"LONG~1", "LONGFILE.TXT", 0},        // shorter than a base
        {"READM~12", "README__", 12},         {"READM~12.A", "README__", 0},
    };
    for (const Other& o : others)
        EXPECT_EQ(_FAT_name_tailOf(o.text, Alias(o.base).text), o.tail) << o.text;
}

// The test's own reading of a long-name slot's 13 units (bytes 1-10, 14-25, 28-31).
std::vector<u16> unitsOfSlot(const u8* slot) {
    static const u32 runs[3][2] = {{1, 11}, {14, 26}, {28, 32}};
    std::vector<u16> units;
    for (const auto& run : runs)
        for (u32 at = run[0]; at < run[1]; at += 2)
            units.push_back((u16)(slot[at] | (slot[at + 1] << 8)));
    return units;
}

TEST(NamePiecesTest, NamesToUnits) {
    struct Case {
        std::string name;
        std::vector<u16> units; // empty: only `count` is checked
        u32 count;
    } cases[] = {
        {"a", {'a'}, 1},
        {"\xC3\xA9\xE2\x82\xAC", {0xE9, 0x20AC}, 2},
        {"x\xF0\x9F\x98\x80y", {'x', 0xD83D, 0xDE00, 'y'}, 4},
        {"ab\xFF"
         "cd",
         {'a', 'b'},
         2}, // a byte that is no character ends the units
        {std::string(255, 'a') + "b", {}, 255},
        // A pair that would be units 255 and 256 does not fit.
        {std::string(254, 'a') + "\xF0\x9F\x98\x80", {}, 254},
        {std::string(253, 'a') + "\xF0\x9F\x98\x80", {}, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 12));
        std::vector<u16> units(LFN_UNITS, 0x5555);
        ASSERT_EQ(_FAT_name_toUnits(c.name.c_str(), units.data()), c.count);
        if (!c.units.empty()) {
            EXPECT_EQ(std::vector<u16>(units.begin(), units.begin() + c.count), c.units);
        }
        EXPECT_EQ(units[c.count], 0x5555); // nothing written past them
    }
}

TEST(NamePiecesTest, LongNameSlotsPackAndUnpack) {
    // Lengths around the 13-unit slot boundary, up to the longest name.
    const u32 lengths[] = {1, 2, 11, 12, 13, 14, 25, 26, 27, 254, 255};
    for (u32 length : lengths) {
        SCOPED_TRACE(length);
        std::vector<u16> units(LFN_UNITS, 0);
        for (u32 i = 0; i < length; i++)
            units[i] = (u16)(i % 3 == 0 ? 0x20AC : 'A' + i % 26);
        const u32 slots = (length + 12) / 13;
        const u8 checksum = 0xC3;
        std::vector<u16> back(LFN_UNITS, 0x7777);
        for (u32 n = 1; n <= slots; n++) {
            SCOPED_TRACE(n);
            u8 slot[DIR_ENTRY_SIZE];
            memset(slot, 0xAA, sizeof slot);
            _FAT_name_packSlot(slot, units.data(), n, n == slots, checksum);
            EXPECT_EQ(slot[0], (u8)(n | (n == slots ? 0x40 : 0)));
            EXPECT_EQ(slot[11], 0x0F);
            EXPECT_EQ(slot[12], 0);
            EXPECT_EQ(slot[13], checksum);
            EXPECT_EQ(slot[26], 0);
            EXPECT_EQ(slot[27], 0);
            // The name's units, then a 0 terminator unless the name fills the slot,
            // then 0xFFFF to the slot's end.
            const std::vector<u16> got = unitsOfSlot(slot);
            ASSERT_EQ(got.size(), 13u);
            for (u32 j = 0; j < 13; j++) {
                const u32 at = (n - 1) * 13 + j;
                const u16 want = at < length ? units[at] : at == length ? 0 : 0xFFFF;
                EXPECT_EQ(got[j], want) << "unit " << j;
            }
            _FAT_name_unpackSlot(slot, back.data() + (n - 1) * 13);
        }
        // Unpacked, the slots give the name back, the terminator after it.
        for (u32 i = 0; i < length; i++)
            ASSERT_EQ(back[i], units[i]) << i;
        if (length % 13 != 0) {
            EXPECT_EQ(back[length], 0);
        }
        if (slots * 13 < LFN_UNITS) {
            EXPECT_EQ(back[slots * 13], 0x7777); // nothing past the last slot
        }
    }
}

TEST(NamePiecesTest, NamesRoundTripThroughSlots) {
    // Name to units to slots and back to the same UTF-8 text.
    const std::string smile = "\xF0\x9F\x98\x80";
    std::string pairs;
    for (u32 i = 0; i < 127; i++)
        pairs += smile;
    const std::string names[] = {
        "a",
        "Long File Name.txt",
        "twelve chars",
        "thirteen char",
        "fourteen chars",
        "caf\xC3\xA9 \xE2\x82\xAC" + smile,
        std::string(12, 'x') + smile, // the pair across the first slot's end
        std::string(255, 'z'),
        pairs + "z",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name.substr(0, 20));
        u16 units[LFN_UNITS];
        memset(units, 0, sizeof units);
        const u32 count = _FAT_name_toUnits(name.c_str(), units);
        const u32 slots = (count + 12) / 13;
        ASSERT_LE(slots, (u32)LFN_SLOTS_MAX);
        u16 back[LFN_UNITS];
        memset(back, 0, sizeof back);
        // Packed last slot first, as they lie on disk, unpacked in the same order.
        for (u32 n = slots; n >= 1; n--) {
            u8 slot[DIR_ENTRY_SIZE];
            _FAT_name_packSlot(slot, units, n, n == slots, 0);
            _FAT_name_unpackSlot(slot, back + (n - 1) * 13);
        }
        char text[DIR_NAME_MAX];
        EXPECT_EQ(_FAT_name_lfnToUtf8(text, back), name.size());
        EXPECT_EQ(std::string(text), name);
    }
}

TEST(NamePiecesTest, EntriesMatchByEitherNameLettersFolded) {
    struct Case {
        const char* longName; // the entry's name as read: long name or short name's text
        const char* short11;
        u8 caseFlags;
        const char* name;
        bool matches;
    } cases[] = {
        {"Read Me.txt", "README~1TXT", 0, "read me.txt", true},
        {"Read Me.txt", "README~1TXT", 0, "READ ME.TXT", true},
        {"Read Me.txt", "README~1TXT", 0, "  Read Me.txt. .", true}, // spans compared
        {"Read Me.txt", "README~1TXT", 0, "readme~1.txt", true},     // by the short name
        {"Read Me.txt", "README~1TXT", 0, "readme.txt", false},
        {"Read Me.txt", "README~1TXT", 0, "Read Me.tx", false},
        {"Read Me.txt", "README~1TXT", 0, "Read Me.txtx", false},
        {"Read Me.txt", "README~1TXT", 0, "   ", false}, // an empty span matches nothing
        {"Read Me.txt", "README~1TXT", 0, "", false},
        {"readme.txt", "README  TXT", 0x18, "README.TXT", true},
        // The code page's letters fold as ASCII ones do.
        {"caf\xC3\xA9", "CAF\xE9       ", 0, "CAF\xC3\xA9", true},
        {"caf\xC3\xA9", "CAF\xE9       ", 0, "CAF\xC3\x89", true},
        {"caf\xC3\xA9", "CAF\xE9       ", 0, "CAF\xC3\x88", false},
        // A deleted slot has no short name to match by.
        {"X", "\xE5OST    TXT", 0, "\xC3\xA5OST.TXT", false},
        {".", ".          ", 0, ".", true},
        {"..", "..         ", 0, "..", true},
        {"..", "..         ", 0, ".", false},
        {".", ".          ", 0, "..", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.longName) + " / " + c.name);
        u8 slot[DIR_ENTRY_SIZE];
        memset(slot, 0, sizeof slot);
        memcpy(slot, c.short11, 11);
        slot[DIRENT_CASE] = c.caseFlags;
        EXPECT_EQ(_FAT_name_matches(c.longName, slot, c.name, (u32)strlen(c.name)), c.matches);
    }
    // The name's length counts, not its NUL: a prefix of a longer buffer.
    u8 slot[DIR_ENTRY_SIZE];
    memset(slot, 0, sizeof slot);
    memcpy(slot, "FOO     BAR", 11);
    EXPECT_TRUE(_FAT_name_matches("foo.bar", slot, "foo.bar/baz", 7));
    EXPECT_FALSE(_FAT_name_matches("foo.bar", slot, "foo.bar/baz", 6));
    // Without a slot the name read is the only one: an entry with no long name.
    EXPECT_TRUE(_FAT_name_matches("README~1.TXT", nullptr, "readme~1.txt", 12));
    EXPECT_FALSE(_FAT_name_matches("Read Me.txt", nullptr, "readme~1.txt", 12));

    struct Same {
        const char* a;
        const char* b;
        bool same;
    } sames[] = {
        {"abc", "ABC", true},
        {"abc", "abcd", false},
        {"abcd", "abc", false},
        {"", "", true},
        {"a\x81", "A\x81", true},
        {"a\x81", "a\x82", false},
        {"\xC3\xA9", "\xC3\x89", true},
        {"\xC4\x81", "\xC4\x80", false}, // a letter the code page lacks
    };
    for (const Same& s : sames)
        EXPECT_EQ(_FAT_name_sameText(s.a, (u32)strlen(s.a), s.b, (u32)strlen(s.b)), s.same)
            << s.a << " / " << s.b;
}

} // namespace
