// The loader double. Every offset, index and size read from a module file is checked
// before use (the fields themselves through the bounded ELF reader, loader/elf_read.h);
// placement, relocation and linking finish before anything of the module becomes visible,
// so a refusal at any step leaves no export and no replacement.
#include "harness/loader.h"

#include <errno.h>
#include <stdarg.h>

#include "console/symbols.h"
#include "loader/bytes.h"
#include "machine/memory.h"
#include "machine/veneers.h"
#include "machine/ppc_words.h"
#include "loader/trelk.h"
#include "loader/elf_read.h"

// Loads PowerPC relocatable modules into a fixed memory range, links them against earlier modules
// and the platform, and redirects replaced platform functions. loader_load runs load, which reads
// the file into one buffer, places its sections, relocates the load table, links undefined names,
// applies the other relocations and records symbols; the later steps use the tables filled by the
// earlier ones. The file, section, symbol and replacement tables serve one load at a time, while
// modules, exports and records grow until loader_reset. A refusal reports its reason through
// refuse, and loader_load then clears what was placed.
enum {
    FILE_CAPACITY = 4 << 20,
    SECTION_CAPACITY = 64,
    SYMBOL_CAPACITY = 16384,
    EXPORT_CAPACITY = 256,
    RECORD_CAPACITY = 16384,
    RECORD_NAMES_CAPACITY = 512 << 10,
    REPLACE_CAPACITY = 32,
    MAX_ALIGNMENT = 0x10000,
};

enum : u32 {
    ET_REL = 1,
    EM_PPC = 20,
    EF_PPC_EMB = 0x80000000,
    STB_LOCAL = 0,
    STB_WEAK = 2,
    R_PPC_ADDR32 = 1,
    R_PPC_ADDR16_LO = 4,
    R_PPC_ADDR16_HA = 6,
    R_PPC_REL24 = 10,
    R_PPC_REL32 = 26,
};

// Header fields decoded from the file, plus the loader's own address. readHeader fills it by
// position, so the field order must match the initialiser there.
struct Section {
    u32 name, type, flags, offset, size, link, info, align, entsize;
    u32 address; // placed address, 0 when not placed
};

// readSymbols sets the first state and linkUndefined turns UNDEFINED into READY; applyRelocations
// accepts READY alone. An UNUSABLE symbol, such as one in a section that is not loaded, causes a
// refusal only when a relocation uses it.
enum SymbolState : u8 { SYMBOL_UNUSABLE, SYMBOL_UNDEFINED, SYMBOL_READY };

struct Export {
    char name[NAME_MAX_LENGTH + 1];
    u32 address;
    u32 module;
};

// Names are kept as offsets into a shared text pool because the file buffer they come from is
// overwritten by the next load.
struct SymbolRecord {
    u32 module;
    u32 name; // offset in recordNames
    u32 address;
    bool imported; // an undefined name of the module and what it was linked to
};

// `name` is borrowed from the placed module's memory, and the table is emptied when the next load
// table is read.
struct Replacement {
    const char* name; // in the module file
    u32 target;
    const Veneer* veneer;
    u32 trampoline; // 0 until the module's own reference needs one
};

static u8 file[FILE_CAPACITY];
static u32 fileSize;
static Section sections[SECTION_CAPACITY];
static u32 sectionCount;
static u32 shstrndx;
static u32 symtab, symbolCount;
static u32 symbolAddress[SYMBOL_CAPACITY];
static SymbolState symbolState[SYMBOL_CAPACITY];
static Replacement replacements[REPLACE_CAPACITY];
static u32 replacementCount;

static LoadedModule modules[LOADER_MAX_MODULES];
static u32 moduleCount;
static Export exports[EXPORT_CAPACITY];
static u32 exportCount;
static SymbolRecord records[RECORD_CAPACITY];
static u32 recordCount;
static char recordNames[RECORD_NAMES_CAPACITY];
static u32 recordNamesUsed;
static u32 nextModuleAddress = MEM_MODULES;
static u32 nextTrampoline = MEM_TRAMPOLINES;

static const char* currentPath;
static char* errorOut;
static u32 errorOutSize;

// The result is false in every case, so that a check can end with `return refuse(...)`. The path
// is put in front, long text is cut to the buffer, and without a buffer the reason is dropped.
static bool refuse(const char* format, ...) {
    char reason[LOADER_ERROR_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(reason, sizeof reason, format, args);
    va_end(args);
    if (errorOut && errorOutSize)
        snprintf(errorOut, errorOutSize, "%s: %s", currentPath, reason);
    return false;
}

static ElfBytes elf(void) {
    return {file, fileSize};
}

static bool inFile(u32 offset, u32 length) {
    return elf_in_file(elf(), offset, length);
}

// The lengths must be equal and ? stands for exactly one character: AB? matches ABC but neither AB
// nor ABCD.
bool loader_game_matches(const char* pattern, const char* code) {
    u32 n = strlen(code);
    if (strlen(pattern) != n)
        return false;
    for (u32 i = 0; i < n; i++)
        if (pattern[i] != '?' && pattern[i] != code[i])
            return false;
    return true;
}

static bool readFile(const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f)
        return refuse("cannot open: %s", strerror(errno));
    size_t n = fread(file, 1, sizeof file, f);
    // A file that fills the buffer exactly is accepted; one further byte shows that it is larger.
    bool more = n == sizeof file && fgetc(f) != EOF;
    bool bad = ferror(f);
    fclose(f);
    if (bad)
        return refuse("cannot read");
    if (more)
        return refuse("malformed file: larger than %u bytes", (u32)FILE_CAPACITY);
    fileSize = (u32)n;
    return true;
}

// A NUL-terminated text at `offset` of string-table section `index`, or null.
static const char* sectionText(u32 index, u32 offset) {
    // readHeader has checked that the bytes of a string table lie in the file, so its offset and
    // size can be used here.
    if (index >= sectionCount || sections[index].type != SHT_STRTAB_)
        return nullptr;
    return elf_string(elf(), sections[index].offset, sections[index].size, offset);
}

static const char* sectionName(u32 index) {
    const char* name = sectionText(shstrndx, sections[index].name);
    return name ? name : "?";
}

static bool readHeader(void) {
    static const u8 magic[4] = {0x7F, 'E', 'L', 'F'};
    ElfHeader h;
    if (!elf_read_header(elf(), &h) || memcmp(file, magic, 4) != 0)
        return refuse("malformed file: not an ELF file");
    if (h.elfClass != 1 || h.byteOrder != 2)
        return refuse("malformed file: not a 32-bit big-endian ELF file");
    if (h.type != ET_REL)
        return refuse("malformed file: not a relocatable object");
    if (h.machine != EM_PPC)
        return refuse("malformed file: not a PowerPC object");
    if (h.flags != EF_PPC_EMB)
        return refuse("malformed file: header flags 0x%08X, want 0x%08X", h.flags, EF_PPC_EMB);
    if (h.phnum != 0)
        return refuse("malformed file: has program headers");
    sectionCount = h.shnum;
    shstrndx = h.shstrndx;
    if (h.shentsize != ELF_SECTION_SIZE)
        return refuse("malformed file: section header size %u", h.shentsize);
    if (sectionCount == 0 || sectionCount > SECTION_CAPACITY)
        return refuse("malformed file: %u sections", sectionCount);
    // The count is known to be at most 64 by now, so the product cannot wrap.
    if (!inFile(h.shoff, sectionCount * ELF_SECTION_SIZE))
        return refuse("malformed file: section headers beyond the end of the file");
    for (u32 i = 0; i < sectionCount; i++) {
        ElfSection e = elf_read_section(elf(), h.shoff, i);
        sections[i] = {e.name, e.type, e.flags,     e.offset,  e.size,
                       e.link, e.info, e.addralign, e.entsize, 0};
        // A NOBITS section has no bytes in the file, so its size is not held against the file's
        // end. Entry 0 is ELF's reserved empty section.
        if (e.type != SHT_NOBITS_ && i != 0 && !inFile(e.offset, e.size))
            return refuse("malformed file: section %u lies beyond the end of the file", i);
    }
    if (shstrndx >= sectionCount || sections[shstrndx].type != SHT_STRTAB_)
        return refuse("malformed file: no section name table");
    for (u32 i = 1; i < sectionCount; i++)
        if (!sectionText(shstrndx, sections[i].name))
            return refuse("malformed file: section %u has no valid name", i);
    return true;
}

// Returns 0 for no match, which is free for that use because section 0 is reserved. With duplicate
// names the first one wins.
static u32 findSection(const char* name) {
    for (u32 i = 1; i < sectionCount; i++)
        if (strcmp(sectionName(i), name) == 0)
            return i;
    return 0;
}

// Reads the descriptor's `name` and checks its `game` pattern.
static bool checkDescriptor(char* name, u32 nameSize) {
    // The descriptor is a run of NUL-terminated key=value texts. Extra NULs between them are
    // skipped, other keys are ignored, and a repeated key takes its last value. A long name is cut
    // to nameSize - 1 characters.
    u32 meta = findSection(".trelk.meta");
    if (!meta || sections[meta].type != SHT_PROGBITS_)
        return refuse("malformed file: no descriptor (.trelk.meta)");
    const Section& s = sections[meta];
    const char* text = (const char*)file + s.offset;
    const char* pattern = nullptr;
    name[0] = 0;
    for (u32 at = 0; at < s.size;) {
        if (text[at] == 0) {
            at++;
            continue;
        }
        const char* t = text + at;
        const char* nul = (const char*)memchr(t, 0, s.size - at);
        if (!nul)
            return refuse("malformed file: descriptor text at 0x%X has no end", at);
        if (strncmp(t, "game=", 5) == 0)
            pattern = t + 5;
        else if (strncmp(t, "name=", 5) == 0)
            snprintf(name, nameSize, "%s", t + 5);
        // Moves past the text and its NUL: "name=abc" at 0 leads on to 9.
        at += (u32)(nul - t) + 1;
    }
    if (!pattern)
        return refuse("malformed file: descriptor has no game pattern");
    if (!name[0])
        return refuse("malformed file: descriptor has no name");
    if (!loader_game_matches(pattern, LOADER_GAME_CODE))
        return refuse("game pattern \"%s\" does not match the game code \"%s\"", pattern,
                      LOADER_GAME_CODE);
    return true;
}

static bool placeSections(u32* start, u32* end) {
    // Rounds up to a multiple of 32: 0x1004 becomes 0x1020.
    u32 at = (nextModuleAddress + 31) & ~31u;
    *start = at;
    for (u32 i = 1; i < sectionCount; i++) {
        Section& s = sections[i];
        if (!(s.flags & SHF_ALLOC_))
            continue;
        if (s.type != SHT_PROGBITS_ && s.type != SHT_NOBITS_)
            return refuse("section %s of type %u cannot be loaded", sectionName(i), s.type);
        u32 align = s.align ? s.align : 1;
        // A power of two has a single bit set: 16 & 15 is 0, but 12 & 11 is 8, so 12 is refused.
        // The mask rounding below gives correct results for powers of two only.
        if ((align & (align - 1)) != 0 || align > MAX_ALIGNMENT)
            return refuse("malformed file: section %s alignment %u", sectionName(i), align);
        at = (at + align - 1) & ~(align - 1);
        // The size is compared with the room left, because at + s.size could wrap for a huge size.
        if (at < MEM_MODULES || s.size > MEM_MODULES_END - at)
            return refuse("does not fit in module memory (section %s, %u bytes)", sectionName(i),
                          s.size);
        s.address = at;
        at += s.size;
    }
    *end = at;
    // Copying waits until every section has a place, so a refusal in the first pass has written
    // nothing to module memory.
    for (u32 i = 1; i < sectionCount; i++) {
        const Section& s = sections[i];
        if (!s.address)
            continue;
        if (s.type == SHT_PROGBITS_)
            memcpy((void*)(uintptr_t)s.address, file + s.offset, s.size);
        else
            memset((void*)(uintptr_t)s.address, 0, s.size);
    }
    return true;
}

static ElfSymbol symbolEntry(u32 index) {
    return elf_read_symbol(elf(), sections[symtab].offset, index);
}

// info packs two fields: 0x12 is binding 1 (global) above type 2 (function).
static u8 symbolBinding(const ElfSymbol& e) {
    return e.info >> 4;
}

static const char* symbolName(u32 index) {
    const char* name = sectionText(sections[symtab].link, symbolEntry(index).name);
    return name ? name : "?";
}

static bool readSymbols(void) {
    // Runs after placeSections, since the address of a defined symbol is its section's placed
    // address plus its value. The index left by an earlier load is cleared so that the test for a
    // second table works.
    symtab = 0;
    for (u32 i = 1; i < sectionCount; i++) {
        if (sections[i].type != SHT_SYMTAB_)
            continue;
        if (symtab)
            return refuse("malformed file: more than one symbol table");
        symtab = i;
    }
    if (!symtab)
        return refuse("malformed file: no symbol table");
    const Section& s = sections[symtab];
    if (s.entsize != ELF_SYMBOL_SIZE || s.size % ELF_SYMBOL_SIZE != 0)
        return refuse("malformed file: symbol table entry size %u", s.entsize);
    if (s.link >= sectionCount || sections[s.link].type != SHT_STRTAB_)
        return refuse("malformed file: symbol table without a name table");
    symbolCount = s.size / ELF_SYMBOL_SIZE;
    if (symbolCount > SYMBOL_CAPACITY)
        return refuse("malformed file: %u symbols", symbolCount);
    for (u32 i = 0; i < symbolCount; i++) {
        ElfSymbol e = symbolEntry(i);
        u32 value = e.value, shndx = e.shndx;
        // Entry 0, symbols of sections that are not loaded and those with other reserved section
        // indexes keep this state.
        symbolState[i] = SYMBOL_UNUSABLE;
        symbolAddress[i] = 0;
        if (i == 0)
            continue;
        if (!sectionText(s.link, e.name))
            return refuse("malformed file: symbol %u has no valid name", i);
        if (shndx == SHN_UNDEF_) {
            // A local name is not visible outside its own file, so nothing else could supply its
            // address.
            if (symbolBinding(e) == STB_LOCAL)
                return refuse("malformed file: local symbol %s is undefined", symbolName(i));
            symbolState[i] = SYMBOL_UNDEFINED;
        } else if (shndx == SHN_ABS_) {
            symbolAddress[i] = value;
            symbolState[i] = SYMBOL_READY;
        } else if (shndx == SHN_COMMON_) {
            return refuse("common symbol %s (build with -fno-common)", symbolName(i));
        } else if (shndx < sectionCount && sections[shndx].address) {
            // A value equal to the size is allowed, as for a label at the section's end: with 0x40
            // bytes, 0x40 is accepted and 0x41 refused.
            if (value > sections[shndx].size)
                return refuse("malformed file: symbol %s lies outside its section", symbolName(i));
            symbolAddress[i] = sections[shndx].address + value;
            symbolState[i] = SYMBOL_READY;
        } else if (shndx >= sectionCount && shndx < SHN_LORESERVE_) {
            return refuse("malformed file: symbol %s in section %u of %u", symbolName(i), shndx,
                          sectionCount);
        }
    }
    return true;
}

// Used for the refusal message alone; the five supported kinds are not listed because they do not
// get here.
static const char* relocationKindName(u32 type) {
    switch (type) {
    case 0:
        return "R_PPC_NONE";
    case 2:
        return "R_PPC_ADDR24";
    case 3:
        return "R_PPC_ADDR16";
    case 5:
        return "R_PPC_ADDR16_HI";
    case 7:
        return "R_PPC_ADDR14";
    case 11:
        return "R_PPC_REL14";
    case 18:
        return "R_PPC_PLTREL24";
    case 109:
        return "R_PPC_EMB_SDA21";
    default:
        return "unknown";
    }
}

// Applies one relocation section to its placed target section.
static bool applyRelocations(u32 index) {
    // load calls this for the load table before linkUndefined, so relocations there can use only
    // symbols that already have an address. Other sections follow after linking.
    const Section& r = sections[index];
    const char* rname = sectionName(index);
    // The module format relocates code, constant data and the load table only; a
    // pointer in .data would otherwise be left unrelocated.
    if (strcmp(rname, ".rela.text") != 0 && strcmp(rname, ".rela.rodata") != 0 &&
        strcmp(rname, ".rela.trelk.load") != 0)
        return refuse("relocation section %s is not supported (only .rela.text, .rela.rodata "
                      "and .rela.trelk.load)",
                      rname);
    if (r.entsize != ELF_RELA_SIZE || r.size % ELF_RELA_SIZE != 0)
        return refuse("malformed file: %s entry size %u", rname, r.entsize);
    if (r.link != symtab)
        return refuse("malformed file: %s does not use the symbol table", rname);
    if (r.info == 0 || r.info >= sectionCount)
        return refuse("malformed file: %s patches section %u of %u", rname, r.info, sectionCount);
    const Section& t = sections[r.info];
    if (!t.address)
        return true; // patches a section that is not loaded (nothing to run)
    if (t.type != SHT_PROGBITS_)
        return refuse("malformed file: %s patches a section without contents", rname);
    for (u32 at = 0; at < r.size; at += ELF_RELA_SIZE) {
        ElfRela e = elf_read_rela(elf(), r.offset, at / ELF_RELA_SIZE);
        u32 offset = e.offset, addend = (u32)e.addend;
        u32 sym = elf_rela_symbol(e), type = elf_rela_kind(e);
        // The two ADDR16 kinds patch a two-byte half of a word; the others patch all four bytes.
        u32 width = type == R_PPC_ADDR16_LO || type == R_PPC_ADDR16_HA ? 2 : 4;
        if (type != R_PPC_ADDR32 && type != R_PPC_ADDR16_LO && type != R_PPC_ADDR16_HA &&
            type != R_PPC_REL24 && type != R_PPC_REL32)
            return refuse("relocation kind %u (%s) in %s at 0x%X is not supported", type,
                          relocationKindName(type), rname, offset);
        if (sym >= symbolCount)
            return refuse("malformed file: %s entry 0x%X names symbol %u of %u", rname, at, sym,
                          symbolCount);
        if (symbolState[sym] != SYMBOL_READY)
            return refuse("malformed file: %s entry 0x%X uses symbol %s, which has no address",
                          rname, at, symbolName(sym));
        // Tested by subtraction to avoid a wrap: in a section of 8 bytes, offset 6 leaves 2, too
        // few for a width of 4.
        if (offset > t.size || width > t.size - offset)
            return refuse("malformed file: %s entry 0x%X patches outside its section", rname, at);
        u32 place = t.address + offset;
        // Unsigned wrap-around gives negative addends their meaning: adding 0xFFFFFFFC steps back
        // by 4.
        u32 value = symbolAddress[sym] + addend;
        u8* p = (u8*)(uintptr_t)place;
        switch (type) {
        case R_PPC_ADDR32:
            putBe32(p, value);
            break;
        case R_PPC_ADDR16_LO:
            putBe16(p, (u16)value);
            break;
        case R_PPC_ADDR16_HA:
            // The instruction that adds the low half treats it as signed, so the high half goes up
            // by one when bit 15 is set. For 0x80018000 this stores 0x8002, and 0x80020000 -
            // 0x8000 gives the address back.
            putBe16(p, (u16)((value + 0x8000) >> 16));
            break;
        case R_PPC_REL32:
            putBe32(p, value - place);
            break;
        case R_PPC_REL24:
            // Checked before patching, as the mask below would silently cut a longer distance.
            if (!ppc_branch_reaches(place, value))
                return refuse("branch to %s out of range (from 0x%08X to 0x%08X)", symbolName(sym),
                              place, value);
            // Keeps the opcode and the two lowest flag bits and replaces the distance between
            // them: 0x48000001 with distance 0x100 becomes 0x48000101.
            putBe32(p, (be32(p) & 0xFC000003u) | ((value - place) & 0x03FFFFFCu));
            break;
        }
    }
    return true;
}

static bool inModule(u32 address, u32 start, u32 end) {
    return address >= start && address < end;
}

// Searches published exports; those of the module being loaded are not among them until load has
// passed its last check.
static const Export* findExport(const char* name) {
    for (u32 i = 0; i < exportCount; i++)
        if (strcmp(exports[i].name, name) == 0)
            return &exports[i];
    return nullptr;
}

// Reads and checks the load table (already relocated in place).
static bool readLoadTable(u32 start, u32 end) {
    // Emptied before any return, or linkUndefined would match names against the previous module's
    // replacements.
    replacementCount = 0;
    u32 load = findSection(".trelk.load");
    if (!load)
        return true;
    const Section& s = sections[load];
    if (s.size == 0)
        return true;
    if (!s.address || s.type != SHT_PROGBITS_)
        return refuse("malformed file: load table is not loaded with the module");
    if (s.size % 12 != 0)
        return refuse("malformed file: load table size %u is no multiple of 12", s.size);
    // Counts the exports of this table and hides the array of the same name; exportCount itself
    // rises only when load publishes. With 250 already published, the seventh export here is
    // refused.
    u32 exports = 0;
    for (u32 i = 0; i < s.size / 12; i++) {
        const u8* e = (const u8*)(uintptr_t)(s.address + i * 12);
        u32 type = be32(e), nameAt = be32(e + 4), target = be32(e + 8);
        // The NUL must lie before the module's end, so that the strlen and strcmp calls below stay
        // within the module.
        if (!inModule(nameAt, start, end) ||
            !memchr((const void*)(uintptr_t)nameAt, 0, end - nameAt))
            return refuse("malformed file: load entry %u has no name in the module", i);
        const char* name = (const char*)(uintptr_t)nameAt;
        if (!name[0] || strlen(name) > NAME_MAX_LENGTH)
            return refuse("malformed file: load entry %u has a name of %u characters", i,
                          (u32)strlen(name));
        if (!inModule(target, start, end))
            return refuse("load entry %u (%s): target 0x%08X lies outside the module", i, name,
                          target);
        if (type == LOAD_TYPE_EXPORT) {
            if (++exports > EXPORT_CAPACITY - exportCount)
                return refuse("more exports than the loader's table holds (%u)",
                              (u32)EXPORT_CAPACITY);
            if (const Export* x = findExport(name))
                return refuse("export %s is already published by %s", name,
                              modules[x->module].name);
            // findExport cannot see this table's own entries yet, so the earlier ones are compared
            // here. Their names have already passed the checks above.
            for (u32 j = 0; j < i; j++) {
                const u8* o = (const u8*)(uintptr_t)(s.address + j * 12);
                if (be32(o) == LOAD_TYPE_EXPORT &&
                    strcmp((const char*)(uintptr_t)be32(o + 4), name) == 0)
                    return refuse("export %s appears twice in the load table", name);
            }
        } else if (type == LOAD_TYPE_REPLACE) {
            const Veneer* v = veneer_find(name);
            if (!v)
                return refuse("cannot replace %s: the platform has no replaceable function "
                              "of that name",
                              name);
            for (u32 j = 0; j < replacementCount; j++)
                if (replacements[j].veneer == v)
                    return refuse("%s is replaced twice in the load table", name);
            // Tested now because load writes this branch after its last point of refusal.
            if (!ppc_branch_reaches(v->veneer, target))
                return refuse("replacement of %s out of branch range", name);
            if (replacementCount == REPLACE_CAPACITY)
                return refuse("more than %u replacements", (u32)REPLACE_CAPACITY);
            replacements[replacementCount++] = {name, target, v, 0};
        } else {
            return refuse("load entry %u (%s) has unknown type %u", i, name, type);
        }
    }
    return true;
}

// The platform's function as it stands before this module's replacement: two words
// [the veneer's first word, branch to the veneer's second word].
static bool trampolineFor(Replacement* r, u32* address) {
    // Built on the first reference and reused after that, so a replacement whose module does not
    // refer to the old function takes no trampoline space.
    if (!r->trampoline) {
        if (nextTrampoline + 8 > MEM_TRAMPOLINES_END)
            return refuse("no room for the trampoline of %s", r->name);
        u32 at = nextTrampoline;
        // This module's own replacement is not installed yet, so the word read is the function's
        // previous state. A relative branch holds a distance: from 0x2000 to 0x2100 it is 0x100,
        // but from a trampoline at 0x3000 it must be -0xF00.
        u32 first = memory_read32(r->veneer->veneer);
        // An earlier module's replacement left a relative branch there: aim it anew.
        if (ppc_is_relative_branch(first))
            first = ppc_b(at, ppc_branch_target(r->veneer->veneer, first));
        memory_write_code(at, first);
        // Enters the veneer past its first word, which load will overwrite; a branch to the start
        // would lead back into the replacement.
        memory_write_code(at + 4, ppc_b(at + 4, r->veneer->veneer + 4));
        nextTrampoline += 8;
        r->trampoline = at;
    }
    *address = r->trampoline;
    return true;
}

// Sources are tried in a fixed order: the old function behind a name that this module replaces, an
// earlier module's export, a veneer, then the other platform symbols. An export therefore hides a
// platform function of the same name.
static bool linkUndefined(void) {
    for (u32 i = 1; i < symbolCount; i++) {
        if (symbolState[i] != SYMBOL_UNDEFINED)
            continue;
        const char* name = symbolName(i);
        u32 address = 0;
        Replacement* own = nullptr;
        for (u32 j = 0; j < replacementCount; j++)
            if (strcmp(replacements[j].name, name) == 0)
                own = &replacements[j];
        if (own) {
            if (!trampolineFor(own, &address))
                return false;
        } else if (const Export* x = findExport(name)) {
            address = x->address;
        } else if (u32 v = veneer_address(name)) {
            address = v;
        } else {
            address = console_platform_lookup(name);
        }
        // A weak name may stay unresolved: it is linked to address 0 and still becomes ready, so
        // that relocations can use it.
        if (!address && symbolBinding(symbolEntry(i)) != STB_WEAK)
            return refuse("unresolved symbol %s", name);
        symbolAddress[i] = address;
        symbolState[i] = SYMBOL_READY;
    }
    return true;
}

static bool recordSymbols(u32 module) {
    // Saved so that a full table drops all records of this module, not just the remaining ones.
    u32 savedCount = recordCount, savedNames = recordNamesUsed;
    for (u32 i = 1; i < symbolCount; i++) {
        ElfSymbol e = symbolEntry(i);
        u32 shndx = e.shndx;
        if (symbolBinding(e) == STB_LOCAL || symbolState[i] != SYMBOL_READY)
            continue;
        const char* name = symbolName(i);
        u32 length = strlen(name) + 1;
        if (recordCount == RECORD_CAPACITY || length > RECORD_NAMES_CAPACITY - recordNamesUsed) {
            recordCount = savedCount;
            recordNamesUsed = savedNames;
            return refuse("too many symbols for the loader's tables");
        }
        memcpy(recordNames + recordNamesUsed, name, length);
        records[recordCount++] = {module, recordNamesUsed, symbolAddress[i], shndx == SHN_UNDEF_};
        recordNamesUsed += length;
    }
    return true;
}

// *start and *end tell loader_load what to clear after a refusal. The order of the steps matters:
// sections need addresses before symbols can have them, and symbols need them before relocations
// can be applied.
static bool load(const char* path, u32* start, u32* end) {
    char name[32];
    if (moduleCount == LOADER_MAX_MODULES)
        return refuse("more than %u modules", (u32)LOADER_MAX_MODULES);
    if (!readFile(path) || !readHeader() || !checkDescriptor(name, sizeof name))
        return false;
    if (!placeSections(start, end) || !readSymbols())
        return false;
    // The load table first: its names say which undefined names the module replaces.
    u32 loadTable = findSection(".trelk.load");
    for (u32 i = 1; i < sectionCount; i++)
        if (sections[i].type == SHT_RELA_ && loadTable && sections[i].info == loadTable &&
            !applyRelocations(i))
            return false;
    if (!readLoadTable(*start, *end) || !linkUndefined())
        return false;
    // The rest waits until linkUndefined has given the imported names their addresses.
    for (u32 i = 1; i < sectionCount; i++) {
        // REL entries keep the addend in the patched place itself, a form that applyRelocations
        // does not read.
        if (sections[i].type == SHT_REL_)
            return refuse("malformed file: %s has relocations without addends", sectionName(i));
        if (sections[i].type == SHT_RELA_ && !(loadTable && sections[i].info == loadTable) &&
            !applyRelocations(i))
            return false;
    }
    if (!recordSymbols(moduleCount))
        return false;

    // Nothing can fail from here on: publish the exports, install the replacements.
    LoadedModule& m = modules[moduleCount];
    snprintf(m.name, sizeof m.name, "%s", name);
    snprintf(m.path, sizeof m.path, "%s", path);
    m.start = *start;
    m.end = *end;
    // Zero skips the loop below. The entries are read again from module memory; readLoadTable has
    // already checked them and made sure that they fit in exports.
    u32 table = loadTable ? sections[loadTable].address : 0;
    for (u32 i = 0; table && i < sections[loadTable].size / 12; i++) {
        const u8* e = (const u8*)(uintptr_t)(table + i * 12);
        if (be32(e) != LOAD_TYPE_EXPORT)
            continue;
        Export& x = exports[exportCount++];
        snprintf(x.name, sizeof x.name, "%s", (const char*)(uintptr_t)be32(e + 4));
        x.address = be32(e + 8);
        x.module = moduleCount;
    }
    // Done before the veneers change, so that no redirected call reaches the module's code before
    // it is flushed.
    memory_flush_code(*start, *end - *start);
    for (u32 i = 0; i < replacementCount; i++)
        memory_write_code(replacements[i].veneer->veneer,
                          ppc_b(replacements[i].veneer->veneer, replacements[i].target));
    moduleCount++;
    nextModuleAddress = *end;
    return true;
}

// On success the error text is empty. On failure modules, exports and records keep their earlier
// contents, and the memory and trampolines taken by the module are given back.
bool loader_load(const char* path, char* error, u32 errorSize) {
    currentPath = path;
    errorOut = error;
    errorOutSize = errorSize;
    if (error && errorSize)
        error[0] = 0;
    u32 trampolines = nextTrampoline;
    u32 start = nextModuleAddress, end = nextModuleAddress;
    // readHeader stores the section count before checking it, so the clean-up loop below needs the
    // capacity as a second bound.
    if (load(path, &start, &end))
        return true;
    // Take back whatever the refused module placed.
    for (u32 i = 0; i < sectionCount && i < SECTION_CAPACITY; i++)
        sections[i].address = 0;
    // placeSections moves end only once every section fits, so after an earlier refusal end is not
    // above start and there is nothing to clear.
    if (end > start)
        memory_clear(start, end);
    memory_clear(trampolines, nextTrampoline);
    nextTrampoline = trampolines;
    return false;
}

// The memory is cleared before the two next addresses go back, since they mark how far it has been
// used.
void loader_reset(void) {
    moduleCount = exportCount = recordCount = recordNamesUsed = 0;
    memory_clear(MEM_MODULES, nextModuleAddress);
    memory_clear(MEM_TRAMPOLINES, nextTrampoline);
    nextModuleAddress = MEM_MODULES;
    nextTrampoline = MEM_TRAMPOLINES;
}

u32 loader_module_count(void) {
    return moduleCount;
}

const LoadedModule* loader_module(u32 index) {
    return index < moduleCount ? &modules[index] : nullptr;
}

// The first match in load order is returned, so of two modules with the same name the earlier one
// wins.
static const SymbolRecord* findRecord(const char* module, const char* name, bool imported) {
    for (u32 i = 0; i < recordCount; i++)
        if (records[i].imported == imported &&
            strcmp(modules[records[i].module].name, module) == 0 &&
            strcmp(recordNames + records[i].name, name) == 0)
            return &records[i];
    return nullptr;
}

u32 loader_symbol(const char* module, const char* name) {
    const SymbolRecord* r = findRecord(module, name, false);
    return r ? r->address : 0;
}

// The result tells an unknown name from a weak one linked to address 0. *address is left alone
// when nothing is found, and the pointer may be null.
bool loader_import(const char* module, const char* name, u32* address) {
    const SymbolRecord* r = findRecord(module, name, true);
    if (r && address)
        *address = r->address;
    return r != nullptr;
}

// Needs no module name, unlike loader_symbol, because readLoadTable refuses an export name that is
// already published.
u32 loader_export(const char* name) {
    const Export* x = findExport(name);
    return x ? x->address : 0;
}
