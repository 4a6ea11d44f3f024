// modinfo's checks on the built module files and on copies of them with one rule broken.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tests/tools/test_elf.h"

namespace {

// Module bytes are held in memory and handed to check_lines, whose violation lines are compared
// with expected text. The built modules must give no lines. A table of edits then runs on fresh
// copies of the Korvane module, where each edit breaks something and returns the exact line it
// must cause, and finally the same module is cut short at many sizes. The edits find their targets
// through the section headers and symbol entries of the copy, so they need a well-formed module to
// start from, which the corruption test asserts first.
const char* const kModules[] = {"Korvane", "cordvol", "mirrok", "tamberl"};

// An unreadable module stops the test at once with its path, while rule violations are EXPECTs, so
// one run reports the violations of all four modules.
TEST(ModinfoCheck, BuiltModulesPass) {
    for (const char* name : kModules) {
        Bytes b = read_bytes(module_path(name));
        ASSERT_FALSE(b.empty()) << module_path(name);
        std::vector<std::string> lines = check_lines(b);
        EXPECT_TRUE(lines.empty()) << name << ":\n" << joined(lines);
    }
}

// --complete adds only the complete rule: a module that passes --check fails --complete
// for nothing but entries that differ from its complete table.
TEST(ModinfoCheck, CompleteAddsOnlyTableDifferences) {
    // Plain violations would fail here too, because they lack the prefix. A module whose table is
    // already complete gives no lines and passes without entering the inner loop.
    for (const char* name : kModules) {
        Bytes b = read_bytes(module_path(name));
        for (const std::string& line : check_lines(b, true))
            EXPECT_EQ(line.rfind("complete: entry ", 0), 0u) << name << ": " << line;
    }
}

// One row of the table: a label for failure output and an edit that both damages the bytes and
// computes the expected line, so that offsets and sizes in the line follow the module as built.
struct Corruption {
    const char* what;
    // Edits the copy and returns the violation line it must produce.
    std::function<std::string(Bytes&)> edit;
};

// Lower case and unpadded, so 0 becomes "0x0" and 62 becomes "0x3e". The longest result,
// "0xffffffff", takes 11 bytes with its NUL.
std::string hex(uint32_t v) {
    char s[16];
    snprintf(s, sizeof s, "0x%x", v);
    return s;
}

// Moves descriptor text `key` two bytes towards the start of the section.
std::string misalignText(Bytes& b, const char* key) {
    // In a relocatable file a symbol's value, at +4 in its entry, is an offset within its section,
    // so adding the section's file offset gives the position of the text.
    size_t sym = symbol_entry(b, (std::string("trelk_meta_") + key).c_str());
    uint32_t at = get32(b, sym + 4);
    uint32_t size = get32(b, sym + 8);
    size_t base = section_offset(b, ".trelk.meta");
    std::string text((const char*)&b[base + at]);
    // The ranges overlap, hence memmove. A text of 13 bytes at 0x40 moves to 0x3e..0x4a, and the
    // bytes left over at 0x4b and 0x4c are cleared. The two bytes in front are overwritten, so the
    // key must not belong to the first text. The symbol keeps its old value.
    memmove(&b[base + at - 2], &b[base + at], size);
    b[base + at + size - 2] = 0;
    b[base + at + size - 1] = 0;
    return "descriptor: text \"" + text + "\" at offset " + hex(at - 2) +
           " is not on a 4-byte boundary";
}

// Offset in the file of descriptor text `key`.
size_t textAt(const Bytes& b, const char* key) {
    size_t sym = symbol_entry(b, (std::string("trelk_meta_") + key).c_str());
    return section_offset(b, ".trelk.meta") + get32(b, sym + 4);
}

// Exchanges just the name offsets, the first word of each section header. Contents, types, flags
// and header positions stay, so the checker meets the two names in the opposite order.
void swapSectionNames(Bytes& b, const char* first, const char* second) {
    size_t a = section_header_named(b, first), c = section_header_named(b, second);
    uint32_t n = get32(b, a);
    put32(b, a, get32(b, c));
    put32(b, c, n);
}

// The literal names, versions and entry numbers in these rows fit Korvane alone. Small numeric
// offsets below 52 are fields of the ELF header; offsets added to a section header, symbol or
// relocation select a field of that record.
const Corruption kCorruptions[] = {
    {"wrong machine",
     [](Bytes& b) {
         put16(b, 18, 3);
         return std::string("machine: 3, want 20 (PowerPC)");
     }},
    {"header flags 0",
     [](Bytes& b) {
         put32(b, 36, 0);
         return std::string("flags: 0x00000000, want 0x80000000");
     }},
    {"64-bit class",
     [](Bytes& b) {
         // Just the identification byte changes; the rest keeps its 32-bit layout, so the class
         // has to be reported from this byte itself.
         b[4] = 2;
         return std::string("class: 2 (64-bit), want 1 (32-bit)");
     }},
    {"little-endian",
     [](Bytes& b) {
         b[5] = 1;
         return std::string("byte-order: 1 (little-endian), want 2 (big-endian)");
     }},
    {"executable type",
     [](Bytes& b) {
         put16(b, 16, 2);
         return std::string("type: 2 (EXEC), want 1 (REL)");
     }},
    {"entry point",
     [](Bytes& b) {
         put32(b, 24, 0x100);
         return std::string("entry: 0x100, want 0");
     }},
    {"program header",
     [](Bytes& b) {
         // Sets the count alone. The offset 0x0 in the line is the program header offset the
         // module already has.
         put16(b, 44, 1);
         return std::string("program-headers: 1 at offset 0x0, want none");
     }},
    {"misordered sections",
     [](Bytes& b) {
         // The descriptor normally precedes the load table, so after the swap the name .trelk.load
         // comes first and .trelk.meta is the one out of order.
         swapSectionNames(b, ".trelk.meta", ".trelk.load");
         return std::string("sections: .trelk.meta out of order (after .trelk.load)");
     }},
    {"writable descriptor",
     [](Bytes& b) {
         // Flags 3 is write (1) plus allocate (2), shown as WA; allocate alone is A.
         put32(b, section_header_named(b, ".trelk.meta") + 8, 3);
         return std::string("sections: .trelk.meta: flags WA, want A");
     }},
    {"load table not 4-byte aligned",
     [](Bytes& b) {
         put32(b, section_header_named(b, ".trelk.load") + 32, 1);
         return std::string("sections: .trelk.load: alignment 1, want 4");
     }},
    {"bss as progbits",
     [](Bytes& b) {
         put32(b, section_header_named(b, ".bss") + 4, 1);
         return std::string("sections: .bss: type 1, want 8");
     }},
    {"misaligned descriptor text", [](Bytes& b) { return misalignText(b, "name"); }},
    {"key outside the order",
     [](Bytes& b) {
         // Index 5 of "license=" is the s, which gives "licenze". The length is unchanged, so the
         // texts behind it stay in place.
         b[textAt(b, "license") + 5] = 'z';
         return std::string("descriptor: text 1 has key licenze, want license");
     }},
    {"descriptor text without NUL",
     [](Bytes& b) {
         size_t end = section_offset(b, ".trelk.meta") + section_size(b, ".trelk.meta");
         size_t game = textAt(b, "game");
         // The loop starts at the text's own NUL and fills to the section end, which also removes
         // padding that would otherwise end the text. strlen runs once, before the first byte
         // changes.
         for (size_t i = game + strlen((const char*)&b[game]); i < end; i++)
             b[i] = 'x';
         return "descriptor: text at offset " +
                hex((uint32_t)(game - section_offset(b, ".trelk.meta"))) +
                " has no NUL before the end of the section";
     }},
    {"text symbol size without its NUL",
     [](Bytes& b) {
         // "trelk=0.1" has 9 characters, so a size of 9 leaves out the NUL.
         put32(b, symbol_entry(b, "trelk_meta_trelk") + 8, 9);
         return std::string(
             "descriptor: symbol trelk_meta_trelk: size 9, want 10 (the text and its NUL)");
     }},
    {"text symbol not an object",
     [](Bytes& b) {
         size_t s = symbol_entry(b, "trelk_meta_game");
         // The low four bits hold the symbol type and the high four its binding. Keeping the
         // binding confines the damage to the type, where 2 means function.
         b[s + 12] = (uint8_t)((b[s + 12] & 0xf0) | 2);
         return std::string("descriptor: symbol trelk_meta_game: type 2, want object");
     }},
    {"no start symbol trelk_meta",
     [](Bytes& b) {
         size_t s = symbol_entry(b, "trelk_meta");
         // Moving the name offset on by one leaves the string table untouched, so other symbols
         // that share those bytes keep their names.
         put32(b, s, get32(b, s) + 1); // now named "relk_meta"
         return std::string("descriptor: no symbol trelk_meta");
     }},
    {"wrong descriptor version",
     [](Bytes& b) {
         b[textAt(b, "trelk") + 8] = '2';
         return std::string("descriptor: trelk \"0.2\", want \"0.1\"");
     }},
    {"wrong module version",
     [](Bytes& b) {
         // "version=" takes indexes 0 to 7 and "0." takes 8 and 9, so index 10 is the 7. The trelk
         // row above counts the same way to index 8.
         b[textAt(b, "version") + 10] = '8';
         return std::string("descriptor: version \"0.8\", want \"0.7\" for Korvane");
     }},
    {"unknown module name",
     [](Bytes& b) {
         b[textAt(b, "name") + 5] = 'X';
         return std::string(
             "descriptor: name \"Xorvane\" is none of Korvane, cordvol, mirrok, tamberl");
     }},
    {"relocation kind outside the five",
     [](Bytes& b) {
         size_t rela = section_offset(b, ".rela.trelk.load");
         // The low byte of a relocation's info word is its kind and the upper 24 bits are its
         // symbol index. The mask keeps the symbol, so just the kind is wrong.
         put32(b, rela + 4, (get32(b, rela + 4) & ~0xffu) | 2);
         return "relocations: .rela.trelk.load: relocation 0 at offset " + hex(get32(b, rela)) +
                ": kind 2 (R_PPC_ADDR24) is none of R_PPC_ADDR32, R_PPC_ADDR16_LO, "
                "R_PPC_ADDR16_HA, R_PPC_REL24, R_PPC_REL32";
     }},
    {"relocation symbol index out of range",
     [](Bytes& b) {
         size_t rela = section_offset(b, ".rela.trelk.load");
         // The reverse of the previous row: the kind stays and the index becomes 0xffffff, which
         // is 16777215. Symbol entries are 16 bytes, so the table size divided by 16 gives the
         // count in the line.
         put32(b, rela + 4, 0xffffff00u | (get32(b, rela + 4) & 0xff));
         return "relocations: .rela.trelk.load: relocation 0 at offset " + hex(get32(b, rela)) +
                ": symbol index 16777215 out of range (" +
                std::to_string(section_size(b, ".symtab") / 16) + " symbols)";
     }},
    {"relocation past its section",
     [](Bytes& b) {
         size_t rela = section_offset(b, ".rela.trelk.load");
         uint32_t size = section_size(b, ".trelk.load");
         // Relocation entries are 12 bytes, so +12 is the offset field of relocation 1. A
         // four-byte patch at size - 2 runs two bytes over: in a section of 24 bytes it would
         // cover 22 to 25.
         put32(b, rela + 12, size - 2);
         return "relocations: .rela.trelk.load: relocation 1 at offset " + hex(size - 2) +
                " patches past the end of .trelk.load (" + std::to_string(size) + " bytes)";
     }},
    {"relocation on no entry word",
     [](Bytes& b) {
         size_t rela = section_offset(b, ".rela.trelk.load");
         // Offset 0 is the type word of entry 1. Relocations belong on the words at 4 and 8 of an
         // entry, its name and its target.
         put32(b, rela + 12, 0);
         return std::string(
             "load-table: relocation 1 at offset 0x0 is on no entry's name or target word");
     }},
    {"entry of unknown type",
     [](Bytes& b) {
         put32(b, section_offset(b, ".trelk.load"), 3);
         return std::string("load-table: entry 1: type 3, want 1 (replace) or 2 (export)");
     }},
    {"entry name word not stored as 0",
     [](Bytes& b) {
         put32(b, section_offset(b, ".trelk.load") + 4, 5);
         return std::string("load-table: entry 1: name word stored as 0x5, want 0");
     }},
    {"load table not a multiple of 12",
     [](Bytes& b) {
         // 20 bytes is one whole entry of 12 and 8 bytes of a second.
         put32(b, section_header_named(b, ".trelk.load") + 20, 20);
         return std::string("load-table: size 20 is not a multiple of 12");
     }},
    {"entry symbol of the wrong size",
     [](Bytes& b) {
         put32(b, symbol_entry(b, "trelk_export_KRVN_Launcher_Config") + 8, 8);
         return std::string("load-table: entry 1: symbol trelk_export_KRVN_Launcher_Config: "
                            "type 1 size 8, want object of 12");
     }},
    {"entry name outside .rodata",
     [](Bytes& b) {
         size_t rela = section_offset(b, ".rela.trelk.load");
         // Sets the addend of relocation 0, which locates the name of entry 1. 0x10000 is the
         // 65536 in the line, and the row needs .rodata to be shorter than that.
         put32(b, rela + 8, 0x10000);
         return std::string("load-table: entry 1: name at .rodata+65536 is outside .rodata");
     }},
    {"entry name without NUL inside .rodata",
     [](Bytes& b) {
         size_t rela = section_offset(b, ".rela.trelk.load");
         size_t sym = section_offset(b, ".symtab") + (get32(b, rela + 4) >> 8) * 16;
         // The name's place in .rodata is the symbol's value plus the relocation's addend. The
         // section size is then cut to end just before the NUL: a 20-character name at 0x10 gives
         // size 36, whose last byte is the name's last character.
         uint32_t at = get32(b, sym + 4) + get32(b, rela + 8);
         size_t name = section_offset(b, ".rodata") + at;
         put32(b, section_header_named(b, ".rodata") + 20,
               at + (uint32_t)strlen((const char*)&b[name]));
         return "load-table: entry 1: name at .rodata+" + hex(at) + " has no NUL in .rodata";
     }},
    {"undefined name outside the module's list",
     [](Bytes& b) {
         // Section index 0 marks a symbol as undefined, which turns Korvane's own definition into
         // an import.
         put16(b, symbol_entry(b, "KRVN_Launcher_Config") + 14, 0);
         return std::string(
             "imports: KRVN_Launcher_Config is not among the names Korvane may link against");
     }},
    {"symbol section index out of range",
     [](Bytes& b) {
         // 0x1234 is 4660, far above the real section count yet below the range ELF reserves for
         // special indexes.
         put16(b, symbol_entry(b, "trelk_meta_game") + 14, 0x1234);
         return "elf: symbol " + std::to_string(symbol_index(b, "trelk_meta_game")) +
                " (trelk_meta_game): section index 4660 out of range (" +
                std::to_string(section_count(b)) + " sections)";
     }},
    {"symbol string table without NUL",
     [](Bytes& b) {
         b[section_offset(b, ".strtab") + section_size(b, ".strtab") - 1] = 'x';
         return std::string("elf: .strtab does not end with NUL");
     }},
    {"section name table without NUL",
     [](Bytes& b) {
         b[section_offset(b, ".shstrtab") + section_size(b, ".shstrtab") - 1] = 'x';
         return std::string("elf: section name table does not end with NUL");
     }},
    {"section past the end of the file",
     [](Bytes& b) {
         // The section now starts where the file ends, so its unchanged size carries it past the
         // end.
         put32(b, section_header_named(b, ".rodata") + 16, (uint32_t)b.size());
         return "elf: section .rodata (offset " + hex((uint32_t)b.size()) + ", size " +
                std::to_string(section_size(b, ".rodata")) + ") ends past the end of the file (" +
                std::to_string(b.size()) + " bytes)";
     }},
    {"descriptor without bytes in the file",
     [](Bytes& b) {
         size_t h = section_header_named(b, ".trelk.meta");
         put32(b, h + 4, 8); // NOBITS
         // A NOBITS section occupies no bytes of the file, so this offset is not by itself a
         // section past the end. The wanted line is about the type.
         put32(b, h + 16, 0xfffffff0u);
         return std::string("sections: .trelk.meta: type 8, want 1");
     }},
    {"absurd symbol table size",
     [](Bytes& b) {
         // The end must not be computed in 32 bits: an offset of 0x5000 plus 0xfffffff0 would wrap
         // to 0x4ff0 and appear to lie inside the file.
         put32(b, section_header_named(b, ".symtab") + 20, 0xfffffff0u);
         return "elf: section .symtab (offset " + hex(section_offset(b, ".symtab")) +
                ", size 4294967280) ends past the end of the file (" + std::to_string(b.size()) +
                " bytes)";
     }},
    {"absurd section count",
     [](Bytes& b) {
         put16(b, 48, 0xffff);
         return "elf: section header table (offset " + hex(get32(b, 32)) +
                ", 65535 entries of 40 bytes) ends past the end of the file (" +
                std::to_string(b.size()) + " bytes)";
     }},
    {"section name table index out of range",
     [](Bytes& b) {
         // The row relies on the module having fewer than 100 sections.
         put16(b, 50, 99);
         return "elf: section name table index 99 out of range (" +
                std::to_string(section_count(b)) + " sections)";
     }},
    {"not an ELF file",
     [](Bytes& b) {
         b.assign({'h', 'e', 'l', 'l', 'o', '\n'});
         return std::string("elf: not an ELF file (6 bytes, no ELF magic)");
     }},
};

TEST(ModinfoCheck, EachCorruptionGivesItsMessage) {
    const Bytes original = read_bytes(module_path("Korvane"));
    ASSERT_FALSE(original.empty());
    // A clean original means that lines found later come from the edit.
    ASSERT_TRUE(check_lines(original).empty());
    for (const Corruption& c : kCorruptions) {
        // A fresh copy for each row keeps edits from adding up.
        Bytes b = original;
        std::string want = c.edit(b);
        std::vector<std::string> lines = check_lines(b);
        // The whole line must match, but it may stand anywhere among others, since one edit can
        // break several rules.
        EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end())
            << c.what << ": want\n  " << want << "\nhave\n"
            << joined(lines);
    }
}

// A cut anywhere leaves a file that is unusable or breaks a rule, and the message says
// why for the cuts of the header and of the section table.
TEST(ModinfoCheck, TruncationAtSeveralPoints) {
    const Bytes original = read_bytes(module_path("Korvane"));
    ASSERT_GT(original.size(), 200u);
    const uint32_t shoff = get32(original, 32);
    struct Cut {
        size_t size;
        std::string want;
    };
    // The count comes from the uncut module, because a cut of 52 bytes or more keeps the header
    // and with it the full section count.
    auto table_cut = [&](size_t size) {
        return "elf: section header table (offset " + hex(shoff) + ", " +
               std::to_string(section_count(original)) +
               " entries of 40 bytes) ends past the end of the file (" + std::to_string(size) +
               " bytes)";
    };
    // The sizes sit on both sides of each limit: 3 and 4 around the magic, 51 and 52 around the
    // header. The last two cut the section table after three of its entries and one byte before
    // its end.
    const Cut cuts[] = {
        {0, "elf: not an ELF file (0 bytes, no ELF magic)"},
        {3, "elf: not an ELF file (3 bytes, no ELF magic)"},
        {4, "elf: truncated: 4 bytes, the ELF header needs 52"},
        {51, "elf: truncated: 51 bytes, the ELF header needs 52"},
        {52, shoff >= 52 ? table_cut(52) : ""},
        {shoff + 40 * 3, table_cut(shoff + 40 * 3)},
        {original.size() - 1, table_cut(original.size() - 1)},
    };
    for (const Cut& c : cuts) {
        Bytes b(original.begin(), original.begin() + (long)c.size);
        std::vector<std::string> lines = check_lines(b);
        ASSERT_FALSE(lines.empty()) << "cut at " << c.size;
        // If other data followed the table, removing the last byte would leave the table whole and
        // the expected text would not apply.
        if (shoff + 40 * section_count(original) != original.size())
            continue; // the table is not at the end: only the failure itself is certain
        EXPECT_EQ(lines[0], c.want) << "cut at " << c.size << "\n" << joined(lines);
    }
    // Every cut fails, wherever it falls.
    for (size_t size = 0; size < original.size(); size += 7) {
        // Steps of 7 sample the sizes and, as 7 is odd, reach every position within a four-byte
        // word: 0, 7, 14 and 21 leave remainders 0, 3, 2 and 1.
        Bytes b(original.begin(), original.begin() + (long)size);
        EXPECT_FALSE(check_lines(b).empty()) << "cut at " << size;
    }
}

} // namespace
