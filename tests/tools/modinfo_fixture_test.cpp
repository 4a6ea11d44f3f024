// modinfo on tiny modules compiled and linked here the way the build links the real
// ones: code with every relocation kind, and modules that break a rule that byte edits
// of the built files cannot show (an import, a forbidden section, a table's order).
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/tools/module_fixture.h"
#include "tests/tools/test_elf.h"

namespace {

std::string descriptor(const char* name, const char* version, const char* game) {
    return module_descriptor_source(name, version, game);
}

class ModinfoFixture : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new std::string(makeScratchDir());
        ASSERT_FALSE(dir->empty());
    }
    static void TearDownTestSuite() {
        std::string cmd = "rm -rf " + *dir;
        (void)!system(cmd.c_str());
        delete dir;
    }
    static Bytes build(const std::string& name, const std::string& source) {
        std::string path = build_module(*dir, name, source);
        // A failed build is recorded here without stopping the test, because a fatal assertion
        // cannot return a value. The empty result is what the callers' ASSERT_FALSE(b.empty())
        // catches before anything is inspected.
        EXPECT_FALSE(path.empty()) << "building " << name;
        return path.empty() ? Bytes{} : read_bytes(path);
    }
    static std::string* dir;
};
std::string* ModinfoFixture::dir;

bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(ModinfoFixture, ModuleWithCodePassesCheckAndComplete) {
    Bytes b = rich_module();
    ASSERT_FALSE(b.empty());
    // Both relocation sections must really be in the module; otherwise a pass below would say
    // nothing about how they are handled.
    ASSERT_GE(section_index(b, ".rela.text"), 0);
    ASSERT_GE(section_index(b, ".rela.rodata"), 0);
    std::vector<std::string> lines = check_lines(b, true);
    EXPECT_TRUE(lines.empty()) << joined(lines);
}

// ld keeps an empty .trelk.load without the allocated flag and with alignment 1; a module
// without entries yet occupies nothing there and passes.
TEST_F(ModinfoFixture, ModuleWithoutEntriesPasses) {
    Bytes b = build("cordvol_empty", descriptor("cordvol", "v1.0.12", "????") +
                                         "extern \"C\" u32 FAT_answer(void) { return 42; }\n");
    ASSERT_FALSE(b.empty());
    ASSERT_EQ(section_size(b, ".trelk.load"), 0u);
    std::vector<std::string> lines = check_lines(b);
    EXPECT_TRUE(lines.empty()) << joined(lines);
    // The same bytes that pass the plain check give 22 lines here: an empty load table is
    // tolerated until complete is asked for.
    EXPECT_EQ(check_lines(b, true).size(), 22u);
}

TEST_F(ModinfoFixture, UndefinedNameOutsideTheList) {
    Bytes b = build("cordvol_puts", descriptor("cordvol", "v1.0.12", "????") + R"(
extern "C" int puts(const char*);
extern "C" void FAT_touch(void* to, const void* from) { memcpy(to, from, 4); puts("x"); }
)");
    ASSERT_FALSE(b.empty());
    std::vector<std::string> lines = check_lines(b);
    EXPECT_TRUE(has(lines, "imports: puts is not among the names cordvol may link against"))
        << joined(lines);
    // memcpy is in cordvol's list: the only violation is puts.
    EXPECT_EQ(lines.size(), 1u) << joined(lines);
}

TEST_F(ModinfoFixture, ForbiddenSectionsAndPlacements) {
    struct Case {
        const char* name;
        const char* body;
        const char* want;
    };
    // counterAddress starts out holding an address that is settled only at load time, so .data
    // needs relocations. value is initialised by a call, which makes the compiler emit a
    // constructor pointer in .init_array. The section attributes put the other two objects where
    // they must not be.
    const Case cases[] = {
        {"rela_data", "extern \"C\" { u32 counter; u32* counterAddress = &counter; }\n",
         "sections: unexpected section .rela.data"},
        {"sdata", "extern \"C\" { __attribute__((section(\".sdata\"))) u32 small = 7; }\n",
         "sections: unexpected section .sdata"},
        {"init_array", "extern \"C\" { u32 value = (u32)OSGetCurrentThread(); }\n",
         "sections: unexpected section .init_array"},
        {"code_in_rodata",
         "extern \"C\" __attribute__((section(\".rodata.code\"))) void misplaced() {}\n",
         "symbols: function misplaced lies in .rodata, not in .text"},
    };
    for (const Case& c : cases) {
        Bytes b = build(c.name, descriptor("tamberl", "v1.0", "????") + c.body);
        ASSERT_FALSE(b.empty()) << c.name;
        std::vector<std::string> lines = check_lines(b);
        // Only the wanted line is looked for, since one misplaced object may break further rules
        // as well.
        EXPECT_TRUE(has(lines, c.want)) << c.name << ":\n" << joined(lines);
    }
}

TEST_F(ModinfoFixture, CompleteRequiresTheTableInOrder) {
    // Every case defines both targets, so the cases differ in their table entries alone.
    std::string objects = R"(
extern "C" { u32 sd_partition[4]; s32 SD_Mount(void) { return sd_partition[0] != 0; } }
)";
    struct Case {
        const char* name;
        const char* entries;
        std::vector<std::string> want; // --complete's lines
    };
    // Entries are compared position by position: swapping two of them gives two lines, one for
    // each place, while a short or a long table gives one line for the place that is missing or
    // left over.
    const Case cases[] = {
        {"tamberl_whole", "TRELK_EXPORT(SD_Mount);\nTRELK_EXPORT(sd_partition);\n", {}},
        {"tamberl_swapped",
         "TRELK_EXPORT(sd_partition);\nTRELK_EXPORT(SD_Mount);\n",
         {"complete: entry 1: export sd_partition -> sd_partition, want export SD_Mount -> "
          "SD_Mount",
          "complete: entry 2: export SD_Mount -> SD_Mount, want export sd_partition -> "
          "sd_partition"}},
        {"tamberl_short",
         "TRELK_EXPORT(SD_Mount);\n",
         {"complete: entry 2: missing, want export sd_partition -> sd_partition"}},
        {"tamberl_extra",
         "TRELK_EXPORT(SD_Mount);\nTRELK_EXPORT(sd_partition);\n"
         "TRELK_REPLACE(OSLockMutex, SD_Mount);\n",
         {"complete: entry 3: replace OSLockMutex -> SD_Mount, want no entry (tamberl has 2)"}},
    };
    for (const Case& c : cases) {
        Bytes b = build(c.name, descriptor("tamberl", "v1.0", "????") + objects + c.entries);
        ASSERT_FALSE(b.empty()) << c.name;
        // The plain check must accept all four tables. Order and completeness count only with
        // complete set, so the lines wanted below cannot come from another rule.
        EXPECT_TRUE(check_lines(b).empty()) << c.name << ":\n" << joined(check_lines(b));
        EXPECT_EQ(check_lines(b, true), c.want) << c.name;
    }
}

// A replacement whose target is a function local to the module reaches it through the
// section symbol plus an addend; a target the module does not define is refused.
TEST_F(ModinfoFixture, ReplacementTargets) {
    // padding is a second local function beside DVDOpenHook, so the section symbol alone does not
    // tell which of them is meant; the addend has to. DVDCloseHook is declared but has no body,
    // which makes entry 2 the bad one and leaves entry 1 good.
    Bytes b = build("korvane_targets", descriptor("Korvane", "0.7", "SZB?") + R"(
extern "C" {
__attribute__((used)) static BOOL padding(const char* p, DVDFileInfo* i) { return p == 0; }
__attribute__((used)) static BOOL DVDOpenHook(const char* path, DVDFileInfo* info) {
    return DVDOpen(path, info);
}
BOOL DVDCloseHook(DVDFileInfo* info);
}
TRELK_REPLACE(DVDOpen, DVDOpenHook);
TRELK_REPLACE(DVDClose, DVDCloseHook);
)");
    ASSERT_FALSE(b.empty());
    std::vector<std::string> lines = check_lines(b);
    EXPECT_TRUE(has(lines, "load-table: entry 2: target DVDCloseHook is not defined in the "
                           "module's code or data"))
        << joined(lines);
    EXPECT_TRUE(has(lines, "imports: DVDCloseHook is not among the names Korvane may link "
                           "against"))
        << joined(lines);
    // Entry 1 must draw no complaint, although its target has no global symbol.
    for (const std::string& l : lines)
        EXPECT_EQ(l.find("entry 1"), std::string::npos) << l;
    // The listing names the local function found through its section.
    static ModuleView view;
    // No callback is set, because the lines were checked above; this call is made for the view it
    // fills.
    Reporter r = {nullptr, nullptr, 0};
    module_inspect(&view, ElfBytes{b.data(), (u32)b.size()}, false, &r);
    // The refused entry is still counted in the view, so a listing can show both.
    ASSERT_EQ(view.entryCount, 2u);
    ASSERT_NE(view.entries[0].target, nullptr);
    EXPECT_STREQ(view.entries[0].target, "DVDOpenHook");
    EXPECT_STREQ(view.entries[0].name, "DVDOpen");
}

} // namespace
