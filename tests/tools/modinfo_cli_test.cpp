// The modinfo program: its listing against what binutils' readelf and nm read from the
// same files, its check output and exit statuses, and its usage errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <unistd.h>

#include "tests/tools/module_fixture.h"
#include "tests/tools/test_elf.h"

namespace {

// Runs the modinfo program as a child process and compares its exit status, stdout and stderr with
// what the tests expect. The expected text comes from fixed strings, from bytes read straight out
// of module files, and from readelf and nm output rewritten into modinfo's own line format. The
// tests lean on the order of a listing: path, descriptor texts, table entries, sections, and the
// loaded sizes last. Unusable inputs are mostly made by patching or converting a real module's
// bytes and writing the result to a scratch directory.
const std::string kTool = MODINFO_BIN;

// Searching backwards from position 0 can match only at index 0, so the rest of the string is
// never scanned. An empty prefix matches every string.
bool starts(const std::string& s, const std::string& prefix) {
    return s.rfind(prefix, 0) == 0;
}

// Order and duplicates are kept: AgreesWithBinutils compares section lines in sequence and counts
// the undefined ones.
std::vector<std::string> linesWith(const std::vector<std::string>& lines, const char* prefix) {
    std::vector<std::string> out;
    for (const std::string& l : lines)
        if (starts(l, prefix))
            out.push_back(l);
    return out;
}

// The descriptor texts as the bytes of .trelk.meta hold them: NUL-separated.
std::vector<std::string> metaTexts(const Bytes& b) {
    std::vector<std::string> texts;
    // Both bounds are offsets into the whole file, because b holds the file and not just the
    // section.
    uint32_t at = section_offset(b, ".trelk.meta"), end = at + section_size(b, ".trelk.meta");
    std::string cur;
    for (; at < end; at++) {
        if (b[at]) {
            cur += (char)b[at];
        } else if (!cur.empty()) {
            // Texts are stored only at a NUL and only when not empty, so runs of NULs add nothing.
            // The bytes "a=1", NUL, NUL, "b=2", NUL give two texts.
            texts.push_back(cur);
            cur.clear();
        }
    }
    return texts;
}

TEST(ModinfoListing, KorvaneDescriptorAndEntries) {
    std::string path = module_path("Korvane");
    RunResult r = run(kTool + " " + path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines = split_lines(r.out);
    // One path line, six descriptor texts and two exports make nine; the fixed indexes below, up
    // to lines[8], need them all.
    ASSERT_GE(lines.size(), 9u);
    EXPECT_EQ(lines[0], path + ":");
    // "license=" is 8 characters long, so a size above 8 means that a value follows it.
    EXPECT_TRUE(starts(lines[1], "license=") && lines[1].size() > 8) << lines[1];
    EXPECT_TRUE(starts(lines[2], "author=") && lines[2].size() > 7) << lines[2];
    EXPECT_EQ(lines[3], "version=0.7");
    EXPECT_EQ(lines[4], "trelk=0.1");
    EXPECT_EQ(lines[5], "name=Korvane");
    EXPECT_EQ(lines[6], "game=SZB?");
    std::vector<std::string> texts = metaTexts(read_bytes(path));
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 7), texts);

    // Entries come right after, in table order: the two exports first, then whatever
    // part of the complete table exists so far, in the complete table's order.
    const std::vector<std::string> complete = {
        "export KRVN_Launcher_Config -> KRVN_Launcher_Config",
        "export KRVN_Launcher_HasConfig -> KRVN_Launcher_HasConfig",
        "replace _start -> EntryPointHook",
        "replace AppConstructor -> AppConstructorHook",
        "replace DVDClose -> DVDCloseHook",
        "replace DVDReadAsyncPrio -> DVDReadAsyncPrioHook",
        "replace DVDReadPrio -> DVDReadPrioHook",
        "replace DVDGetCommandBlockStatus -> DVDGetCommandBlockStatusHook",
        "replace DVDFastOpen -> DVDFastOpenHook",
        "replace DVDConvertPathToEntrynum -> DVDConvertPathToEntrynumHook",
        "replace DVDOpen -> DVDOpenHook",
    };
    EXPECT_EQ(lines[7], complete[0]);
    EXPECT_EQ(lines[8], complete[1]);
    size_t next = 0;
    size_t i = 7;
    for (; i < lines.size() && (starts(lines[i], "export ") || starts(lines[i], "replace ")); i++) {
        // This is a subsequence check: next only moves forward. If DVDReadPrio follows
        // AppConstructor, the scan skips DVDClose and DVDReadAsyncPrio and passes; a line that
        // belongs earlier runs next to the end and fails.
        while (next < complete.size() && complete[next] != lines[i])
            next++;
        ASSERT_LT(next, complete.size()) << "entry out of table order: " << lines[i];
        // Stepping past the match makes a repeated entry fail too.
        next++;
    }
    // A table entry takes 12 bytes, so the two exports alone would be 24. This catches entries
    // that the listing leaves out, which the order check above accepts.
    EXPECT_EQ(i - 7, section_size(read_bytes(path), ".trelk.load") / 12);
    EXPECT_TRUE(starts(lines[i], "section .trelk.meta ")) << lines[i];
}

// The exit status and stderr are dropped. A readelf that cannot run therefore yields an empty
// section list, which AgreesWithBinutils asserts against.
std::string shellOut(const std::string& command) {
    return run(command).out;
}

// What binutils reads from the file: sections with sizes, undefined names, relocation
// kinds with counts, and the four loaded sizes.
struct BinutilsView {
    // Complete lines as modinfo prints them, "section NAME BYTES", in the file's section order.
    std::vector<std::string> sections;
    std::set<std::string> undefined;
    // Keyed by "relocation TYPE", counted over all relocation sections of the file.
    std::map<std::string, int> relocs;
    // Keyed by the bare section name, in bytes.
    std::map<std::string, uint64_t> sizes;
};

BinutilsView binutilsView(const std::string& path) {
    BinutilsView v;
    std::istringstream sections(shellOut("powerpc-linux-gnu-readelf -SW " + path));
    std::string line;
    while (std::getline(sections, line)) {
        size_t close = line.find(']');
        if (line.find('[') == std::string::npos || close == std::string::npos)
            continue;
        // Parsing starts after the bracket because readelf pads the index: "[ 1]" would split into
        // two words and "[10]" into one.
        std::istringstream fields(line.substr(close + 1));
        std::string name, type, addr, off, size;
        // The column header is bracketed as well ("[Nr] Name Type"), so it has to be dropped by
        // its words.
        if (!(fields >> name >> type >> addr >> off >> size) || name == "Name" || type == "Type")
            continue;
        // Section 0 has no name, so its type, NULL, is read into the name field.
        if (name == "NULL")
            continue; // section 0
        // readelf prints sizes in hexadecimal and modinfo in decimal: 000024 becomes 36.
        uint64_t bytes = std::stoull(size, nullptr, 16);
        v.sections.push_back("section " + name + " " + std::to_string(bytes));
        v.sizes[name] = bytes;
    }
    std::istringstream undefined(shellOut("powerpc-linux-gnu-nm -u " + path));
    while (std::getline(undefined, line)) {
        std::istringstream fields(line);
        std::string kind, name;
        // Undefined symbols have no address column, so the kind letter is the first word and the
        // name the second.
        if (fields >> kind >> name)
            v.undefined.insert("undefined " + name);
    }
    std::istringstream relocs(shellOut("powerpc-linux-gnu-readelf -rW " + path));
    while (std::getline(relocs, line)) {
        std::istringstream fields(line);
        std::string offset, info, type;
        // The type is the third word of a relocation row. Titles and column headers have another
        // word there, so the prefix test drops them.
        if (fields >> offset >> info >> type && starts(type, "R_PPC_"))
            v.relocs["relocation " + type]++;
    }
    return v;
}

TEST(ModinfoListing, AgreesWithBinutils) {
    std::string dir = makeScratchDir();
    std::vector<std::string> paths;
    for (const char* name : {"Korvane", "cordvol", "mirrok", "tamberl"})
        paths.push_back(module_path(name));
    ASSERT_FALSE(rich_module().empty());
    paths.push_back(dir + "/rich.mod");
    write_bytes(paths.back(), rich_module());
    bool sawRelocs = false, sawUndefined = false;
    for (const std::string& path : paths) {
        BinutilsView want = binutilsView(path);
        ASSERT_FALSE(want.sections.empty()) << path;
        RunResult r = run(kTool + " " + path);
        ASSERT_EQ(r.status, 0) << path << "\n" << r.err;
        std::vector<std::string> lines = split_lines(r.out);
        EXPECT_EQ(linesWith(lines, "section "), want.sections) << path;
        std::vector<std::string> u = linesWith(lines, "undefined ");
        EXPECT_EQ(std::set<std::string>(u.begin(), u.end()), want.undefined) << path;
        // The set comparison hides duplicates; the count makes a name that modinfo lists twice
        // fail.
        EXPECT_EQ(u.size(), want.undefined.size()) << path;
        std::map<std::string, int> relocs;
        for (const std::string& l : linesWith(lines, "relocation ")) {
            // The count follows the last space: "relocation R_PPC_ADDR32 12" gives the key
            // "relocation R_PPC_ADDR32" and 12.
            size_t space = l.rfind(' ');
            relocs[l.substr(0, space)] = std::stoi(l.substr(space + 1));
        }
        EXPECT_EQ(relocs, want.relocs) << path;
        sawRelocs = sawRelocs || relocs.size() >= 4;
        sawUndefined = sawUndefined || !u.empty();
        // Indexing the map gives 0 for a section the file lacks, so a module without .bss must
        // report bss=0.
        uint64_t text = want.sizes[".text"], data = want.sizes[".data"],
                 rodata = want.sizes[".rodata"], bss = want.sizes[".bss"];
        std::string loaded = "loaded text=" + std::to_string(text) +
                             " data=" + std::to_string(data) + " rodata=" + std::to_string(rodata) +
                             " bss=" + std::to_string(bss) +
                             " total=" + std::to_string(text + data + rodata + bss);
        EXPECT_EQ(lines.back(), loaded) << path;
    }
    // The rich module makes sure the comparison covered relocations and imports.
    EXPECT_TRUE(sawRelocs);
    EXPECT_TRUE(sawUndefined);
    std::string cmd = "rm -rf " + dir;
    (void)!system(cmd.c_str());
}

TEST(ModinfoTool, CheckOutputAndExitStatus) {
    std::string dir = makeScratchDir();
    std::string good = module_path("mirrok");
    std::string bad = dir + "/bad.mod";
    Bytes b = read_bytes(good);
    ASSERT_FALSE(b.empty());
    // Offset 18 is the machine field of the ELF header. The rest of the module stays as it was, so
    // the machine is the one complaint expected.
    put16(b, 18, 3);
    write_bytes(bad, b);
    std::string missing = dir + "/missing.mod";
    std::string huge = dir + "/huge.mod";
    write_bytes(huge, Bytes{});
    // 65 MiB is one above the limit in the expected message. truncate() needs an existing file,
    // hence the empty write before it, and extends it with zeros.
    ASSERT_EQ(truncate(huge.c_str(), 65 << 20), 0);

    struct Case {
        std::string args;
        int status;
        std::string out;
    };
    // One bad file makes the status 1, yet the good file before it still gets its ok line.
    // --complete without --check also produces check output.
    const Case cases[] = {
        {"--check " + good, 0, good + ": ok\n"},
        {"--check " + good + " " + good, 0, good + ": ok\n" + good + ": ok\n"},
        {"--check " + bad, 1, bad + ": machine: 3, want 20 (PowerPC)\n"},
        {"--check " + good + " " + bad, 1,
         good + ": ok\n" + bad + ": machine: 3, want 20 (PowerPC)\n"},
        {"--check " + missing, 1, missing + ": file: cannot open: No such file or directory\n"},
        {"--check " + dir, 1, dir + ": file: cannot read: Is a directory\n"},
        {"--check " + huge, 1, huge + ": file: larger than 64 MiB, no module file\n"},
        // mirrok's load table is complete: its one export.
        {"--check --complete " + good, 0, good + ": ok\n"},
        {"--complete -- " + bad, 1, bad + ": machine: 3, want 20 (PowerPC)\n"},
    };
    for (const Case& c : cases) {
        RunResult r = run(kTool + " " + c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        // With --check the verdicts go to stdout, even for files that cannot be opened; a plain
        // listing reports those on stderr.
        EXPECT_EQ(r.out, c.out) << c.args;
    }
    std::string cmd = "rm -rf " + dir;
    (void)!system(cmd.c_str());
}

TEST(ModinfoTool, ListingOfUnusableFiles) {
    std::string dir = makeScratchDir();
    std::string text = dir + "/notes.txt";
    write_bytes(text, Bytes{'h', 'i', '\n'});
    RunResult r = run(kTool + " " + text);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "modinfo: " + text + ": elf: not an ELF file (3 bytes, no ELF magic)\n");

    r = run(kTool + " " + dir + "/missing.mod");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "modinfo: " + dir + "/missing.mod: cannot open: No such file or directory\n");

    // A readable file that breaks a rule is still listed, with a pointer to --check.
    Bytes b = read_bytes(module_path("tamberl"));
    // Offset 36 is the flags field of a 32-bit ELF header. Clearing it breaks a format rule but
    // leaves the sections readable, so the listing still exits with 0.
    put32(b, 36, 0);
    std::string flagless = dir + "/flagless.mod";
    write_bytes(flagless, b);
    r = run(kTool + " " + flagless);
    EXPECT_EQ(r.status, 0);
    // The newlines on both sides make this match a whole line.
    EXPECT_NE(r.out.find("\nname=tamberl\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "modinfo: " + flagless +
                         ": 1 violations of the module format (see modinfo --check)\n");

    // A copy in text mode (FTP's ASCII mode): every LF byte gets a CR before it.
    Bytes original = read_bytes(module_path("Korvane")), converted;
    for (u8 c : original) {
        // The bytes 41 0A become 41 0D 0A, which moves everything after them, so offsets stored in
        // the file no longer fit. The ELF magic has no LF and survives, so the file gets past the
        // "not an ELF file" case above.
        if (c == '\n')
            converted.push_back('\r');
        converted.push_back(c);
    }
    std::string ascii = dir + "/ascii.mod";
    write_bytes(ascii, converted);
    r = run(kTool + " " + ascii);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "modinfo: " + ascii +
                         ": elf: every LF byte follows a CR, as a copy in text mode (FTP's ASCII "
                         "mode) leaves a file: copy it again in binary mode\n");
    std::string cmd = "rm -rf " + dir;
    (void)!system(cmd.c_str());
}

TEST(ModinfoTool, UsageErrors) {
    struct Case {
        const char* args;
        int status;
        const char* errStart; // "" when stderr must be empty
    };
    const Case cases[] = {
        {"", 2, "modinfo: no module file given\nusage: modinfo"},
        {"--check", 2, "modinfo: no module file given\nusage: modinfo"},
        {"--frobnicate x.mod", 2, "modinfo: --frobnicate: unknown option\nusage: modinfo"},
        {"-x x.mod", 2, "modinfo: -x: unknown option\nusage: modinfo"},
        {"--help", 0, ""},
    };
    for (const Case& c : cases) {
        RunResult r = run(kTool + " " + c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_TRUE(starts(r.err, c.errStart)) << c.args << ": " << r.err;
        // An empty errStart is a prefix of any text, so the check above proves nothing for --help;
        // stderr has to be compared outright.
        if (!*c.errStart) {
            EXPECT_EQ(r.err, "");
        }
    }
    RunResult help = run(kTool + " --help");
    // Help that was asked for goes to stdout with status 0, while the usage text after an error
    // goes to stderr with status 2.
    EXPECT_TRUE(starts(help.out, "usage: modinfo [--check [--complete]] FILE...\n"));
    EXPECT_NE(help.out.find("--complete"), std::string::npos);
}

} // namespace
