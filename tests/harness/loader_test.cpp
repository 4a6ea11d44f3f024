// The loader double on the real module files and on small modules built for the tests:
// placement and relocation, linking, exports, the replacement rule, and refusals that
// leave nothing behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "console/printf.h"
#include "console/symbols.h"
#include "game/game.h"
#include "harness/boot.h"
#include "loader/bytes.h"
#include "harness/loader.h"
#include "machine/memory.h"
#include "machine/veneers.h"
#include "machine/ppc_words.h"
#include "tests/support/test_files.h"
#include "tests/support/elf_edit.h"
#include "tools/modinfo/module_format.h"

namespace {

// Drives the loader inside the test process and checks its effects on memory, symbols and calls.
// The fixture resets the machine, registers a platform function that counts its calls, and then
// each test loads modules, looks up addresses and runs loaded code through boot_call. Loaded
// modules, published exports and installed replacements are shared state, so tests that loop over
// cases reset and register again before each case. The refusal tests record the state before a
// failed load and compare it afterwards, ending with a good load into the same space.
u32 targetCalls;
u32 targetLastArgument;

// The platform's own krvn_test_target.
extern "C" u32 testTarget(u32 x) {
    // The count and the last argument show whether a call got through to the platform and with
    // what value. The doubled result marks it as well: 5 gives 10, while a replacement in between
    // gives a different number.
    targetCalls++;
    targetLastArgument = x;
    return 2 * x;
}

// Placed where no relative branch from module memory reaches.
constexpr u32 FAR_FUNCTION = 0x84000000;

std::string testModule(const char* name) {
    return std::string(KRVN_TEST_MODULE_DIR) + "/" + name + ".mod";
}

class Loader : public ::testing::Test {
  protected:
    void SetUp() override {
        char error[BOOT_ERROR_SIZE];
        // The reset comes before the two registrations, the same order the looping tests follow.
        // The local error buffer hides the fixture's own because boot_reset has its own size
        // constant.
        ASSERT_TRUE(boot_reset(error, sizeof error)) << error;
        // The address is cut to 32 bits, so testTarget must lie in the low 4 GiB for module code
        // to reach it.
        ASSERT_NE(veneer_add("krvn_test_target", (u32)(uintptr_t)&testTarget), 0u);
        // Only the address matters: the tests never call it, and tm_far is refused for trying to
        // branch there.
        ASSERT_TRUE(console_platform_register("krvn_far_function", FAR_FUNCTION));
        targetCalls = 0;
    }
    bool load(const std::string& path) {
        // Cleared first so that a failure message can't show text from an earlier load.
        error[0] = 0;
        return loader_load(path.c_str(), error, sizeof error);
    }
    u32 symbol(const char* module, const char* name) {
        u32 a = loader_symbol(module, name);
        // Not fatal, because the helper must return a value: the caller carries on with 0 after
        // the failure is recorded.
        EXPECT_NE(a, 0u) << module << " has no symbol " << name;
        return a;
    }
    char error[LOADER_ERROR_SIZE];
};

u32 call(u32 address, u32 a0 = 0) {
    return boot_call(address, a0);
}

// Gives null when no loaded module has exactly this name, so callers check before using the
// result.
const LoadedModule* moduleNamed(const char* name) {
    for (u32 i = 0; i < loader_module_count(); i++)
        if (strcmp(loader_module(i)->name, name) == 0)
            return loader_module(i);
    return nullptr;
}

// ---- the real module files ----

TEST_F(Loader, RealModulesLoadInOrderIntoDisjointMemory) {
    ASSERT_TRUE(boot_load_modules(KRVN_MODULE_DIR, error, sizeof error)) << error;
    const char* order[] = {"mirrok", "cordvol", "tamberl", "Korvane"};
    ASSERT_EQ(loader_module_count(), 4u);
    // Starts at the bottom of module memory, so the first module is checked against the region and
    // each later one against its predecessor. The end is exclusive: a module may start exactly
    // where the previous one ends.
    u32 previousEnd = MEM_MODULES;
    for (u32 i = 0; i < 4; i++) {
        const LoadedModule* m = loader_module(i);
        EXPECT_STREQ(m->name, order[i]);
        EXPECT_GE(m->start, previousEnd) << m->name;
        EXPECT_LE(m->end, (u32)MEM_MODULES_END) << m->name;
        EXPECT_LT(m->start, m->end) << m->name;
        previousEnd = m->end;
    }
}

// Every export a module file carries today is published at the module's own object,
// inside the module; Korvane's two launcher objects are there from the start.
TEST_F(Loader, RealModulesPublishTheirExportsByAddress) {
    ASSERT_TRUE(boot_load_modules(KRVN_MODULE_DIR, error, sizeof error)) << error;
    // These two are required unconditionally, unlike the exports in the loop below, which are
    // skipped while the module doesn't define them.
    EXPECT_NE(loader_export("KRVN_Launcher_Config"), 0u);
    EXPECT_NE(loader_export("KRVN_Launcher_HasConfig"), 0u);
    // The exports each module's load table must carry, as modinfo checks them.
    for (const ModuleRule& rule : module_rules) {
        for (u32 i = 0; i < rule.tableCount; i++) {
            const LoadRule& x = rule.table[i];
            // The rule tables can hold other entry types as well; only an export entry promises a
            // published address.
            if (x.type != LOAD_TYPE_EXPORT)
                continue;
            u32 defined = loader_symbol(rule.name, x.name);
            if (!defined)
                continue; // the module does not define it yet
            const LoadedModule* m = moduleNamed(rule.name);
            ASSERT_NE(m, nullptr);
            // Equal addresses prove that the export is the module's own object and not a copy, and
            // the two range checks place it inside the module's memory.
            EXPECT_EQ(loader_export(x.name), defined) << x.name;
            EXPECT_GE(defined, m->start) << x.name;
            EXPECT_LT(defined, m->end) << x.name;
        }
    }
    // The launcher buffer is zeroed .bss: 4096 bytes of zero.
    const u8* config = (const u8*)(uintptr_t)loader_export("KRVN_Launcher_Config");
    for (u32 i = 0; i < 4096; i++)
        ASSERT_EQ(config[i], 0) << i;
}

// Imports that cross modules link to the exporting module's object itself. A row
// applies once the importing module imports the name.
TEST_F(Loader, RealModulesLinkCrossModuleImportsToTheExports) {
    ASSERT_TRUE(boot_load_modules(KRVN_MODULE_DIR, error, sizeof error)) << error;
    struct Row {
        const char* importer;
        const char* name;
        const char* exporter;
    } rows[] = {
        {"tamberl", "__io_wiisd", "mirrok"},    {"tamberl", "FAT_partition_constructor", "cordvol"},
        {"Korvane", "sd_partition", "tamberl"}, {"Korvane", "SD_Mount", "tamberl"},
        {"Korvane", "__io_wiisd", "mirrok"},    {"Korvane", "FAT_open", "cordvol"},
        {"Korvane", "FAT_read", "cordvol"},     {"Korvane", "FAT_seek", "cordvol"},
        {"Korvane", "FAT_close", "cordvol"},    {"Korvane", "FAT_fstat", "cordvol"},
        {"Korvane", "FAT_stat", "cordvol"},     {"Korvane", "FAT_partition_destructor", "cordvol"},
    };
    u32 applied = 0;
    for (const Row& r : rows) {
        u32 linked = 0;
        // False means the importer doesn't import this name, and the row is skipped. A name that
        // is imported but linked to address 0 still fails below.
        if (!loader_import(r.importer, r.name, &linked))
            continue;
        applied++;
        EXPECT_NE(linked, 0u) << r.importer << " " << r.name;
        // The linked address, the exporter's symbol and the published export must all agree, so an
        // import can't be satisfied by another object with the same name.
        EXPECT_EQ(linked, loader_symbol(r.exporter, r.name)) << r.importer << " " << r.name;
        EXPECT_EQ(linked, loader_export(r.name)) << r.importer << " " << r.name;
    }
    // Skipped rows pass silently, so the printed count is what tells how many links were really
    // compared.
    printf("cross-module imports present and checked: %u of %u\n", applied,
           (u32)(sizeof rows / sizeof rows[0]));
}

// Korvane's replacements, once its load table carries them: the veneer's first word
// branches to the hook, and Korvane's own references to the name reach the platform.
TEST_F(Loader, RealKorvaneReplacementsTakeOverThePlatformNames) {
    ASSERT_TRUE(boot_load_modules(KRVN_MODULE_DIR, error, sizeof error)) << error;
    struct Row {
        const char* name;
        const char* hook;
    } rows[] = {
        {"_start", "EntryPointHook"},
        {"AppConstructor", "AppConstructorHook"},
        {"DVDClose", "DVDCloseHook"},
        {"DVDReadAsyncPrio", "DVDReadAsyncPrioHook"},
        {"DVDReadPrio", "DVDReadPrioHook"},
        {"DVDGetCommandBlockStatus", "DVDGetCommandBlockStatusHook"},
        {"DVDFastOpen", "DVDFastOpenHook"},
        {"DVDConvertPathToEntrynum", "DVDConvertPathToEntrynumHook"},
        {"DVDOpen", "DVDOpenHook"},
    };
    u32 applied = 0;
    for (const Row& r : rows) {
        // Asks the loader directly instead of through symbol(), because a hook that isn't there is
        // allowed here and must not count as a failure.
        u32 hook = loader_symbol("Korvane", r.hook);
        if (!hook)
            continue;
        applied++;
        const Veneer* v = veneer_find(r.name);
        ASSERT_NE(v, nullptr) << r.name;
        // ppc_b builds the branch for the address it sits at, so the expected word depends on both
        // the veneer and the hook. Callers holding the veneer's address need no relinking: they
        // run into this branch.
        EXPECT_EQ(memory_read32(v->veneer), ppc_b(v->veneer, hook)) << r.name;
        u32 own = 0;
        if (loader_import("Korvane", r.name, &own)) {
            EXPECT_NE(own, v->veneer) << r.name;
            // Korvane's own link leads to a trampoline whose second word branches to veneer + 4,
            // just past the word the hook's branch took. Linking it to the veneer itself would
            // send the hook's call back into the hook.
            EXPECT_EQ(memory_read32(own + 4), ppc_b(own + 4, v->veneer + 4)) << r.name;
        }
    }
    printf("Korvane replacements present and checked: %u of %u\n", applied,
           (u32)(sizeof rows / sizeof rows[0]));
}

// The four module files boot the game: start-up, constructor and frames run, and what
// the modules print is their log lines only.
TEST_F(Loader, RealModulesBootTheGame) {
    ASSERT_TRUE(boot_load_modules(KRVN_MODULE_DIR, error, sizeof error)) << error;
    // Drops whatever was printed during loading, so that the checks below cover start-up and the
    // two frames only.
    console_printf_clear();
    console_printf_set_echo(false);
    boot_start(2);
    // The echo setting outlives this test, so it is turned back on before any check can fail.
    console_printf_set_echo(true);
    EXPECT_TRUE(game_constructed(nullptr, nullptr, nullptr));
    EXPECT_EQ(game_frames_run(), 2u);
    std::string log = console_printf_log();
    for (size_t at = 0; at < log.size(); at = log.find('\n', at) + 1) {
        // The prefix is 11 characters long, and every line of the log has to start with it.
        EXPECT_EQ(log.compare(at, 11, "[KRVN:MSG] "), 0) << log.substr(at);
        // Must be fatal: with no newline left, find gives npos, npos + 1 wraps to 0, and the loop
        // would start again from the top forever.
        ASSERT_NE(log.find('\n', at), std::string::npos) << "unterminated: " << log.substr(at);
    }
}

// ---- placement, relocation and linking ----

TEST_F(Loader, AppliesEveryRelocationKindAndZeroesBss) {
    // Leftovers in module memory must not survive into the module's .bss.
    memset((void*)(uintptr_t)MEM_MODULES, 0xAA, 0x40000);
    ASSERT_TRUE(load(testModule("tm_relocs"))) << error;
    u32 big = symbol("tm_relocs", "tm_big");
    u32 word = symbol("tm_relocs", "tm_word");
    const char* getters[] = {"tm_big_0", "tm_big_1", "tm_big_2", "tm_big_3"};
    // PowerPC code adds the low half as a signed number, so from 0x8000 up the high half must be
    // one larger. For 0x80418000 that means 0x8042 and -0x8000. A smaller low half would leave
    // this adjustment untested for the first getter.
    EXPECT_GE(big & 0xFFFF, 0x8000u) << "fixture: the low half must need the adjustment";
    // The steps of 0x4000 bytes cover both cases. With the low half at 0x8000 or above, getter 0
    // needs the adjustment, while getter 2 adds 0x8000, carries into the high half and needs none.
    for (u32 i = 0; i < 4; i++)
        EXPECT_EQ(call(symbol("tm_relocs", getters[i])), big + i * 0x4000) << getters[i];
    const u32* pointers = (const u32*)(uintptr_t)symbol("tm_relocs", "tm_pointers");
    EXPECT_EQ(pointers[0], word);
    // The second pointer checks that the addend is applied: 12 bytes past the start of tm_big, its
    // fourth word.
    EXPECT_EQ(pointers[1], big + 12);
    u32 relative = symbol("tm_relocs", "tm_relative");
    // A relative word holds the distance from its own address to the target, so adding its address
    // gives tm_word again, modulo 2^32.
    EXPECT_EQ(relative + memory_read32(relative), word);
    // 21 comes back doubled by testTarget, which proves the call out of the module was linked to
    // the platform function.
    EXPECT_EQ(call(symbol("tm_relocs", "tm_call_platform"), 21), 42u);
    EXPECT_EQ(memory_read32(word), 7u);
    // 0x4000 words of 4 bytes are 64 KiB. Any 0xAA byte left from the fill above would show up
    // here.
    for (u32 i = 0; i < 0x4000; i++)
        ASSERT_EQ(memory_read32(big + 4 * i), 0u) << "tm_big[" << i << "]";
}

TEST_F(Loader, LinksImportsToEarlierModulesExportsByAddress) {
    // The exporter goes first: imports are resolved while a module loads, and an unknown name is
    // refused.
    ASSERT_TRUE(load(testModule("tm_replace"))) << error;
    ASSERT_TRUE(load(testModule("tm_importer"))) << error;
    u32 value = loader_export("tm_value");
    EXPECT_EQ(value, symbol("tm_replace", "tm_value"));
    // Here the module's own code computes the address, so this checks the patched instructions,
    // while loader_import below checks the loader's record of the link.
    EXPECT_EQ(call(symbol("tm_importer", "tm_value_address")), value);
    EXPECT_EQ(memory_read32(value), 0x12345678u);
    u32 linked = 0;
    EXPECT_TRUE(loader_import("tm_importer", "tm_value", &linked));
    EXPECT_EQ(linked, value);
}

// ---- the replacement rule ----

// Every other caller reaches the replacement, whichever was loaded first; the
// replacing module's own call reaches the platform's function, not itself.
TEST_F(Loader, ReplacementTakesEveryCallerButItsOwnCall) {
    for (bool callerFirst : {true, false}) {
        char e[BOOT_ERROR_SIZE];
        // The second pass must not see the first pass's modules, so the machine is reset and the
        // platform function added again. The veneer address is looked up only after that.
        ASSERT_TRUE(boot_reset(e, sizeof e)) << e;
        ASSERT_NE(veneer_add("krvn_test_target", (u32)(uintptr_t)&testTarget), 0u);
        u32 veneer = veneer_address("krvn_test_target");
        EXPECT_EQ(call(veneer, 4), 8u) << "before any replacement";
        if (callerFirst) {
            ASSERT_TRUE(load(testModule("tm_caller"))) << error;
        }
        ASSERT_TRUE(load(testModule("tm_replace"))) << error;
        if (!callerFirst) {
            ASSERT_TRUE(load(testModule("tm_caller"))) << error;
        }
        // The probe call above has already counted once, so the count restarts for the two calls
        // that follow.
        targetCalls = 0;
        // The replacement adds 1000 to what the platform returns: 2 * 5 + 1000 = 1010. A plain 10
        // would mean that the veneer still leads straight to the platform.
        EXPECT_EQ(call(veneer, 5), 1010u) << "callerFirst " << callerFirst;
        EXPECT_EQ(call(symbol("tm_caller", "tm_call_target"), 6), 1012u)
            << "callerFirst " << callerFirst;
        EXPECT_EQ(targetCalls, 2u) << "the replacement's own call reaches the platform";
        EXPECT_EQ(targetLastArgument, 6u);
        // Two calls from outside give two entries into the replacement. A higher count would mean
        // that its own call had come back to itself.
        EXPECT_EQ(memory_read32(symbol("tm_replace", "tm_replace_calls")), 2u);
        u32 own = 0;
        ASSERT_TRUE(loader_import("tm_replace", "krvn_test_target", &own));
        EXPECT_NE(own, veneer);
        // Calling the replacing module's link directly gives 2 * 7 = 14 without the added 1000, so
        // it bypasses the replacement.
        EXPECT_EQ(call(own, 7), 14u) << "the trampoline is the platform's function";
    }
}

// A second replacement of the same name: its own call reaches the first replacement,
// the function as it stood when the second module was loaded.
TEST_F(Loader, SecondReplacementChainsToTheFirst) {
    ASSERT_TRUE(load(testModule("tm_replace"))) << error;
    ASSERT_TRUE(load(testModule("tm_replace2"))) << error;
    ASSERT_TRUE(load(testModule("tm_caller"))) << error;
    // Each layer leaves its mark: the platform gives 10, the first replacement adds 1000 and the
    // second 1000000. If the second reached the platform directly, the result would be 1000010.
    EXPECT_EQ(call(veneer_address("krvn_test_target"), 5), 1001010u);
    EXPECT_EQ(call(symbol("tm_caller", "tm_call_target"), 1), 1001002u);
}

// ---- refusals ----

bool gameMatches(const char* pattern) {
    return loader_game_matches(pattern, "SZBE");
}

TEST(LoaderGamePattern, QuestionMarkMatchesOneCharacter) {
    struct Row {
        const char* pattern;
        bool matches;
    } rows[] = {
        {"SZBE", true},  {"SZB?", true},  {"????", true}, {"S?B?", true},
        {"SZBP", false}, {"?ZBP", false}, {"SZB", false}, {"SZBE?", false},
        {"", false},     {"szbe", false}, {"???", false}, {"?????", false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(gameMatches(r.pattern), r.matches) << '"' << r.pattern << '"';
}

// Edits of a good module file that make it malformed, at places found by the tests'
// own ELF reader.
struct Elf {
    // A private copy of the file that the edits change in place. The pointers handed out below
    // point into this vector and are no longer valid once it is resized.
    Bytes bytes;
    u32 shoff() const { return get32(bytes, 32); }
    u8* header(u32 i) { return &bytes[section_header(bytes, i)]; }
    u32 section(const char* name) {
        const int i = section_index(bytes, name);
        // A missing section is reported as a test failure, and index 0 is returned so that the
        // edit can carry on without a negative index.
        if (i < 0)
            ADD_FAILURE() << "fixture has no section " << name;
        return i < 0 ? 0 : (u32)i;
    }
    u8* contents(const char* name) { return &bytes[section_offset(bytes, name)]; }
    u32 size(const char* name) { return section_size(bytes, name); }
};

struct Mutation {
    const char* what;
    // A plain function pointer, so the lambdas in the table can't capture anything and work only
    // on the Elf they are given.
    void (*edit)(Elf&);
    // A part of the expected error text. It ties the refusal to this edit, since a load that
    // failed for another reason would not contain it.
    const char* reason;
};

// The numeric offsets are those of the big-endian ELF32 layout. In a section header, 4 is the
// type, 16 the file offset, 20 the size, 24 the linked section and 36 the entry size. A relocation
// keeps its symbol index in the upper 24 bits of its second word, so 0xFFFFFF00 | 10 names symbol
// 16777215 and leaves 10 as the kind. Each entry makes one change, so one check is responsible for
// the refusal.
const Mutation MUTATIONS[] = {
    {"cut to 20 bytes", [](Elf& e) { e.bytes.resize(20); }, "malformed file: not an ELF file"},
    {"section headers cut off", [](Elf& e) { e.bytes.resize(e.shoff() + 20); },
     "section headers beyond the end of the file"},
    {"no embedded-ABI flag", [](Elf& e) { putBe32(&e.bytes[36], 0); },
     "header flags 0x00000000, want 0x80000000"},
    {"other machine", [](Elf& e) { putBe16(&e.bytes[18], 3); }, "not a PowerPC object"},
    {"little-endian mark", [](Elf& e) { e.bytes[5] = 1; }, "not a 32-bit big-endian ELF"},
    {"section name table index out of range", [](Elf& e) { putBe16(&e.bytes[50], 99); },
     "no section name table"},
    {".text beyond the file",
     [](Elf& e) { putBe32(e.header(e.section(".text")) + 16, 0xFFFFFFF0); },
     "lies beyond the end of the file"},
    {"symbol table names no string table",
     [](Elf& e) { putBe32(e.header(e.section(".symtab")) + 24, 99); },
     "symbol table without a name table"},
    {"symbol in a section that does not exist",
     [](Elf& e) {
         // Symbol entries are 16 bytes long, so this is the last one; its section index is the
         // halfword at offset 14.
         u8* last = e.contents(".symtab") + e.size(".symtab") - 16;
         putBe16(last + 14, 200);
     },
     "in section 200"},
    {"relocation names a symbol that does not exist",
     [](Elf& e) { putBe32(e.contents(".rela.text") + 4, 0xFFFFFF00 | 10); },
     "names symbol 16777215"},
    {"relocation outside its section",
     [](Elf& e) { putBe32(e.contents(".rela.text"), 0x7FFFFFF0); }, "patches outside its section"},
    {"relocation section without entry size",
     [](Elf& e) { putBe32(e.header(e.section(".rela.text")) + 36, 0); }, "entry size 0"},
    {"descriptor text without its end",
     [](Elf& e) {
         u8* meta = e.contents(".trelk.meta");
         for (u32 i = 0; i < e.size(".trelk.meta"); i++)
             if (meta[i] == 0)
                 meta[i] = 'x';
     },
     "has no end"},
    {"no descriptor",
     [](Elf& e) {
         // Renames ".trelk.meta" to ".trelk.xeta".
         u32 names = be32(e.header(be16(&e.bytes[50])) + 16);
         // A section header's first word is the offset of its name in the name table. Character 7
         // of ".trelk.meta" is the "m", and changing it hides the section without moving anything.
         e.bytes[names + be32(e.header(e.section(".trelk.meta"))) + 7] = 'x';
     },
     "no descriptor"},
    {"load entry of unknown type", [](Elf& e) { putBe32(e.contents(".trelk.load"), 7); },
     "unknown type 7"},
    {"load entry name outside the module",
     [](Elf& e) { putBe32(e.contents(".rela.trelk.load") + 8, 0x00100000); },
     "load entry 0 has no name in the module"},
    {"load table of 26 bytes", [](Elf& e) { putBe32(e.header(e.section(".trelk.load")) + 20, 26); },
     "no multiple of 12"},
    {"relocation without addends",
     [](Elf& e) { putBe32(e.header(e.section(".rela.text")) + 4, 9); },
     "relocations without addends"},
};

// After a refusal: nothing of the module published, the replacement of krvn_test_target
// not installed, and the module memory handed to the next module untouched.
std::vector<u32> trampolineWords(void) {
    std::vector<u32> words;
    // 0x100 bytes are 64 words, the length of the all-zero vector that the malformed-file test
    // passes as its expected state.
    for (u32 a = MEM_TRAMPOLINES; a < MEM_TRAMPOLINES + 0x100; a += 4)
        words.push_back(memory_read32(a));
    return words;
}

// Call this last in a case: it ends by loading tm_relocs, which changes the module list and the
// memory it has just checked.
void expectNothingLeft(const char* exportName, u32 modulesBefore, u32 targetResult,
                       const std::vector<u32>& trampolinesBefore) {
    EXPECT_EQ(loader_module_count(), modulesBefore);
    if (exportName) {
        EXPECT_EQ(loader_export(exportName), 0u) << exportName;
    }
    // 10 is the platform's own answer for 5, and 1010 the answer when tm_replace was loaded
    // beforehand. Anything else means the refused module changed the veneer.
    EXPECT_EQ(call(veneer_address("krvn_test_target"), 5), targetResult);
    // Modules start on 32-byte boundaries, so the last end is rounded up: an end of 0x1234 gives
    // 0x1240, and an aligned end stays as it is. With no modules, the next start is the bottom of
    // module memory.
    u32 expectedStart =
        modulesBefore ? (loader_module(modulesBefore - 1)->end + 31) & ~31u : (u32)MEM_MODULES;
    // The refused module would have been placed here, so its first 64 KiB must read as zero,
    // whether it was never written or was cleared again.
    for (u32 a = expectedStart; a < expectedStart + 0x10000; a += 4)
        ASSERT_EQ(memory_read32(a), 0u) << "left behind at " << std::hex << a;
    for (u32 i = 0; i < trampolinesBefore.size(); i++)
        ASSERT_EQ(memory_read32(MEM_TRAMPOLINES + 4 * i), trampolinesBefore[i])
            << "trampoline left behind at " << std::hex << MEM_TRAMPOLINES + 4 * i;
    char e[LOADER_ERROR_SIZE];
    ASSERT_TRUE(loader_load(testModule("tm_relocs").c_str(), e, sizeof e)) << e;
    // The index equals the old module count, so this is the module just loaded. Its start shows
    // that the refused one used up no space.
    EXPECT_EQ(loader_module(modulesBefore)->start, expectedStart);
}

TEST_F(Loader, RefusesBrokenModulesNamingFileAndReason) {
    struct Row {
        const char* module;
        bool afterReplace; // tm_replace loaded first
        const char* reason;
        const char* exportName;
    } rows[] = {
        {"tm_wrong_game", false, "game pattern \"SZBP\" does not match the game code \"SZBE\"",
         "tm_wrong_game_export"},
        {"tm_unresolved", false, "unresolved symbol krvn_no_such_function", "tm_unresolved_export"},
        {"tm_badreloc", false, "relocation kind 3 (R_PPC_ADDR16)", "tm_badreloc_export"},
        {"tm_far", false, "branch to krvn_far_function out of range", "tm_far_export"},
        {"tm_datareloc", false, "relocation section .rela.data", "tm_datareloc_export"},
        {"tm_bad_replace", false, "cannot replace OSGetTime", "tm_bad_replace_export"},
        {"tm_dup_export", true, "export tm_value is already published by tm_replace", "tm_dup_own"},
        {"tm_no_such_file", false, "cannot open", nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.module);
        char e[BOOT_ERROR_SIZE];
        ASSERT_TRUE(boot_reset(e, sizeof e)) << e;
        ASSERT_NE(veneer_add("krvn_test_target", (u32)(uintptr_t)&testTarget), 0u);
        ASSERT_TRUE(console_platform_register("krvn_far_function", FAR_FUNCTION));
        // tm_dup_export can only collide once tm_replace has published tm_value. Its row checks
        // the module's other export, tm_dup_own, because tm_value rightly stays published.
        if (r.afterReplace) {
            ASSERT_TRUE(load(testModule("tm_replace"))) << error;
        }
        u32 before = loader_module_count();
        // Taken after any tm_replace load, whose trampoline belongs to the expected state, and
        // right before the load that must fail.
        std::vector<u32> trampolines = trampolineWords();
        std::string path = testModule(r.module);
        EXPECT_FALSE(load(path));
        // The message has to open with the path that was passed in, so the user can tell which
        // file was refused.
        EXPECT_EQ(std::string(error).rfind(path + ": ", 0), 0u) << error;
        EXPECT_NE(std::string(error).find(r.reason), std::string::npos) << error;
        expectNothingLeft(r.exportName, before, r.afterReplace ? 1010 : 10, trampolines);
    }
}

TEST_F(Loader, RefusesMalformedFilesWithoutLeavingAnything) {
    // tm_replace both publishes an export and replaces a platform function, so a refusal that came
    // too late would show in either.
    std::vector<u8> good = read_whole_file(testModule("tm_replace"));
    ASSERT_FALSE(good.empty());
    std::string dir = makeScratchDir();
    ASSERT_FALSE(dir.empty());
    for (const Mutation& m : MUTATIONS) {
        SCOPED_TRACE(m.what);
        char e[BOOT_ERROR_SIZE];
        ASSERT_TRUE(boot_reset(e, sizeof e)) << e;
        ASSERT_NE(veneer_add("krvn_test_target", (u32)(uintptr_t)&testTarget), 0u);
        // Copies the good bytes, so each edit starts from the unbroken file and edits never add
        // up.
        Elf elf{good};
        m.edit(elf);
        std::string path = dir + "/broken.mod";
        ASSERT_TRUE(write_whole_file(path, elf.bytes));
        EXPECT_FALSE(load(path));
        EXPECT_EQ(std::string(error).rfind(path + ": ", 0), 0u) << error;
        EXPECT_NE(std::string(error).find(m.reason), std::string::npos) << error;
        // After a reset with no module loaded, the expected state is no modules, the platform's
        // answer 10, and 64 zero trampoline words.
        expectNothingLeft("tm_value", 0, 10, std::vector<u32>(64, 0));
    }
    // The unedited file loads: every refusal above comes from its edit.
    char e[BOOT_ERROR_SIZE];
    // The last refusal check left tm_relocs loaded, so the good file gets a fresh machine too.
    ASSERT_TRUE(boot_reset(e, sizeof e)) << e;
    ASSERT_NE(veneer_add("krvn_test_target", (u32)(uintptr_t)&testTarget), 0u);
    std::string path = dir + "/good.mod";
    ASSERT_TRUE(write_whole_file(path, good));
    EXPECT_TRUE(load(path)) << error;
    // rmdir removes only an empty folder, so both files have to go first.
    remove((dir + "/broken.mod").c_str());
    remove(path.c_str());
    rmdir(dir.c_str());
}

// ---- boot ----

TEST_F(Loader, LauncherTextReachesKorvanesExportedObjects) {
    ASSERT_TRUE(boot_load_modules(KRVN_MODULE_DIR, error, sizeof error)) << error;
    const char text[] = "[Settings]\nUnlockClothing = 1\n";
    // The length leaves out the closing null byte, yet the buffer must read back as a terminated
    // string.
    ASSERT_TRUE(boot_hand_launcher_text(text, sizeof text - 1, error, sizeof error)) << error;
    EXPECT_STREQ((const char*)(uintptr_t)loader_export("KRVN_Launcher_Config"), text);
    EXPECT_EQ(memory_read32(loader_export("KRVN_Launcher_HasConfig")), 0x53443A44u);
    // 4096 characters would fill the 4096-byte buffer and leave no room for the terminator.
    std::string tooLong(4096, 'x');
    EXPECT_FALSE(boot_hand_launcher_text(tooLong.data(), 4096, error, sizeof error));
    EXPECT_NE(std::string(error).find("does not fit"), std::string::npos) << error;
}

TEST_F(Loader, LauncherTextNeedsKorvane) {
    // The fixture loads no modules, so the export that would receive the text doesn't exist, and
    // the error has to name it.
    EXPECT_FALSE(boot_hand_launcher_text("a=1", 3, error, sizeof error));
    EXPECT_NE(std::string(error).find("KRVN_Launcher_Config"), std::string::npos) << error;
}

} // namespace
