// The ELF structure of a module file: header, section table, section names and roles,
// symbol table. A damaged structure stops the checks that would need it.
#include <stdarg.h>

#include "tools/modinfo/module_view.h"

// Formats into a fixed buffer, so a message over 1023 characters is cut. The finding is counted
// even when no callback is set, which lets a caller run the checks for the count alone. The detail
// text lives on the stack, so a callback that wants to keep it has to copy it.
void report(Reporter* r, const char* rule, const char* format, ...) {
    char detail[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(detail, sizeof detail, format, args);
    va_end(args);
    r->count++;
    if (r->fn)
        r->fn(r->context, rule, detail);
}

// One input character can grow to four output characters, so 120 of them need 480 bytes; the 8
// extra hold the three dots and the NUL.
enum { SHOWN_SLOTS = 8, SHOWN_MAX = 120 };
static char shownBuffers[SHOWN_SLOTS][SHOWN_MAX * 4 + 8];
static u32 shownNext;

// Makes text from the file printable. Results sit in eight static buffers used in turn, so one
// message may use several calls, but the ninth call overwrites the first result. Use the result at
// once and do not store it.
const char* shown(const char* text) {
    char* out = shownBuffers[shownNext++ % SHOWN_SLOTS];
    u32 o = 0;
    u32 i = 0;
    for (; text[i] && i < SHOWN_MAX; i++) {
        u8 c = (u8)text[i];
        // The backslash is escaped too, so an escape in the output cannot be confused with the
        // same characters in the file: a literal \x41 comes out as \x5cx41.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out[o++] = (char)c;
        } else {
            // The size 5 is four characters and a NUL; the next character or the final terminator
            // overwrites that NUL.
            snprintf(out + o, 5, "\\x%02x", c);
            o += 4;
        }
    }
    // A character is left over only if the loop stopped at the limit, so a text of exactly 120
    // characters gets no dots.
    if (text[i])
        o += (u32)snprintf(out + o, 4, "...");
    out[o] = 0;
    return out;
}

// Does no range check of its own: the index must be below header.shnum, and the section table must
// already be known to lie inside the file.
ElfSection view_section(const ModuleView* v, u32 index) {
    return elf_read_section(v->file, v->header.shoff, index);
}

// Gives an empty string, not null, when the section table is unusable, the index is too high or
// the name cannot be read. Callers therefore test the first character.
const char* view_section_name(const ModuleView* v, u32 index) {
    if (!v->sectionsUsable || index >= v->header.shnum)
        return "";
    ElfSection names = view_section(v, v->header.shstrndx);
    const char* s = elf_string(v->file, names.offset, names.size, view_section(v, index).name);
    return s ? s : "";
}

// Depends on symtabOffset, which inspect_symbols sets after its checks. Call it only when
// symbolsUsable is set and the index is below symbolCount.
ElfSymbol view_symbol(const ModuleView* v, u32 index) {
    return elf_read_symbol(v->file, v->symtabOffset, index);
}

const char* view_symbol_name(const ModuleView* v, const ElfSymbol& s) {
    const char* n = elf_string(v->file, v->strtabOffset, v->strtabSize, s.name);
    return n ? n : "";
}

// Index 0 can stand for an absent section because inspect_sections starts at section 1. The second
// condition keeps callers from reading a section whose bytes run past the end of the file.
bool view_has(const ModuleView* v, int role) {
    return v->index[role] != 0 && v->inFile[role];
}

static const char* typeName(u16 type) {
    switch (type) {
    case 0:
        return "NONE";
    case 1:
        return "REL";
    case 2:
        return "EXEC";
    case 3:
        return "DYN";
    case 4:
        return "CORE";
    default:
        return "unknown";
    }
}

// A text-mode copy writes CR LF for every LF byte. A module file's code and tables hold LF
// bytes with all kinds of neighbours, so when every one of many follows a CR, the copy
// made them.
static bool copiedAsText(ElfBytes f) {
    u32 pairs = 0;
    for (u32 i = 0; i < f.size; i++) {
        if (f.data[i] != '\n')
            continue;
        if (i == 0 || f.data[i - 1] != '\r')
            return false;
        pairs++;
    }
    return pairs >= 16;
}

bool inspect_elf(ModuleView* v, Reporter* r) {
    ElfBytes f = v->file;
    bool whole = elf_read_header(f, &v->header);
    const ElfHeader& h = v->header;
    if (f.size < 4 || memcmp(f.data,
                             "\x7f"
                             "ELF",
                             4) != 0) {
        report(r, "elf", "not an ELF file (%u bytes, no ELF magic)", f.size);
        return false;
    }
    if (copiedAsText(f)) {
        report(r, "elf",
               "every LF byte follows a CR, as a copy in text mode (FTP's ASCII mode) leaves "
               "a file: copy it again in binary mode");
        return false;
    }
    if (!whole) {
        report(r, "elf", "truncated: %u bytes, the ELF header needs %u", f.size, ELF_HEADER_SIZE);
        return false;
    }
    if (h.elfClass != 1) {
        report(r, "class", "%u (%s), want 1 (32-bit)", h.elfClass,
               h.elfClass == 2 ? "64-bit" : "invalid");
        return false;
    }
    if (h.byteOrder != 2) {
        report(r, "byte-order", "%u (%s), want 2 (big-endian)", h.byteOrder,
               h.byteOrder == 1 ? "little-endian" : "invalid");
        return false;
    }
    if (h.type != MODULE_ELF_REL)
        report(r, "type", "%u (%s), want 1 (REL)", h.type, typeName(h.type));
    if (h.machine != MODULE_ELF_MACHINE_PPC)
        report(r, "machine", "%u, want 20 (PowerPC)", h.machine);
    if (h.flags != MODULE_ELF_FLAGS)
        report(r, "flags", "0x%08x, want 0x80000000", h.flags);
    if (h.entry != 0)
        report(r, "entry", "0x%x, want 0", h.entry);
    if (h.phnum != 0 || h.phoff != 0)
        report(r, "program-headers", "%u at offset 0x%x, want none", h.phnum, h.phoff);
    if (h.ehsize != ELF_HEADER_SIZE)
        report(r, "elf", "header size %u, want 52", h.ehsize);

    if (h.shnum == 0) {
        report(r, "elf", "no section headers");
        return false;
    }
    if (h.shentsize != ELF_SECTION_SIZE) {
        report(r, "elf", "section header size %u, want 40", h.shentsize);
        return false;
    }
    if (!elf_in_file(f, h.shoff, (u64)h.shnum * ELF_SECTION_SIZE)) {
        report(r, "elf",
               "section header table (offset 0x%x, %u entries of 40 bytes) ends past the end "
               "of the file (%u bytes)",
               h.shoff, h.shnum, f.size);
        return false;
    }
    if (h.shstrndx == 0 || h.shstrndx >= h.shnum) {
        report(r, "elf", "section name table index %u out of range (%u sections)", h.shstrndx,
               h.shnum);
        return false;
    }
    ElfSection names = view_section(v, h.shstrndx);
    if (names.type != SHT_STRTAB_ || !elf_in_file(f, names.offset, names.size) || names.size == 0) {
        report(r, "elf",
               "section name table (section %u, offset 0x%x, size %u) is no string "
               "table inside the file (%u bytes)",
               h.shstrndx, names.offset, names.size, f.size);
        return false;
    }
    if (f.data[names.offset + names.size - 1] != 0) {
        report(r, "elf", "section name table does not end with NUL");
        return false;
    }
    v->sectionsUsable = true;
    return true;
}

// The position in module_sections is the SEC_ role, so the result can index v->index, v->sec and
// v->inFile directly. A name outside the table gives -1.
static int sectionRole(const char* name) {
    for (int i = 0; i < SEC_COUNT; i++)
        if (strcmp(module_sections[i].name, name) == 0)
            return i;
    return -1;
}

// Needs room for four bytes: up to three letters and the NUL. The flags of .text come out as AX,
// and no flags as a dash.
static void flagText(u32 flags, char* out) {
    u32 o = 0;
    if (flags & SHF_WRITE_)
        out[o++] = 'W';
    if (flags & SHF_ALLOC_)
        out[o++] = 'A';
    if (flags & SHF_EXECINSTR_)
        out[o++] = 'X';
    if (o == 0)
        out[o++] = '-';
    out[o] = 0;
}

// Gives each known section its role and records where it is for the later passes. It expects
// inspect_elf to have succeeded and v->index to be all zero. No finding ends the walk, so one run
// lists all deviations.
void inspect_sections(ModuleView* v, Reporter* r) {
    const ElfHeader& h = v->header;
    if (view_section(v, 0).type != SHT_NULL_)
        report(r, "sections", "section 0 is not the null section");
    // Highest role met so far. A misplaced section does not lower it: for .data, .text, .rodata
    // only .text is reported, as coming after .data. Since roles start at 0, the message below is
    // not reached while this is still -1.
    int last = -1;
    for (u32 i = 1; i < h.shnum; i++) {
        ElfSection s = view_section(v, i);
        const char* name = view_section_name(v, i);
        if (!*name) {
            report(r, "elf", "section %u: name offset 0x%x is no text in the section name table", i,
                   s.name);
            continue;
        }
        // A NOBITS section has no bytes to lie past the end, but none to read either.
        bool inFile = elf_in_file(v->file, s.offset, s.size);
        if (!inFile && s.type != SHT_NOBITS_)
            report(r, "elf",
                   "section %s (offset 0x%x, size %u) ends past the end of the file (%u bytes)",
                   shown(name), s.offset, s.size, v->file.size);
        int role = sectionRole(name);
        if (role < 0) {
            report(r, "sections", "unexpected section %s", shown(name));
            continue;
        }
        // The first section of a name keeps the role; a later one is reported and otherwise
        // ignored.
        if (v->index[role]) {
            report(r, "sections", "%s appears twice", name);
            continue;
        }
        if (role < last)
            report(r, "sections", "%s out of order (after %s)", name, module_sections[last].name);
        else
            last = role;
        // Recorded before the type and flags are judged, so a section with wrong attributes still
        // reaches the later passes. Whether its bytes can be read is kept apart in inFile.
        v->index[role] = i;
        v->sec[role] = s;
        v->inFile[role] = inFile;

        const SectionRule& rule = module_sections[role];
        if (s.type != rule.type)
            report(r, "sections", "%s: type %u, want %u", name, s.type, rule.type);
        // ld keeps empty output sections with whatever flags it likes; they occupy nothing.
        if (rule.checkFlags && s.size != 0) {
            // Only these three bits are compared; other flags, such as the merge flag on string
            // data, make no difference.
            u32 have = s.flags & (SHF_WRITE_ | SHF_ALLOC_ | SHF_EXECINSTR_);
            if (have != rule.flags) {
                char a[4], b[4];
                flagText(have, a);
                flagText(rule.flags, b);
                report(r, "sections", "%s: flags %s, want %s", name, a, b);
            }
            // Any multiple of 4 passes, so 8 is accepted as well. Empty sections do not get here.
            if ((role == SEC_META || role == SEC_LOAD) && s.addralign % 4 != 0)
                report(r, "sections", "%s: alignment %u, want 4", name, s.addralign);
        }
    }
    for (int i = 0; i < SEC_COUNT; i++)
        if (module_sections[i].required && !v->index[i])
            report(r, "sections", "missing section %s", module_sections[i].name);
    // Names are read through the header's index, so a section called .shstrtab at another index
    // would not be the table in use. A missing .shstrtab is already reported above.
    if (v->index[SEC_SHSTRTAB] && v->index[SEC_SHSTRTAB] != h.shstrndx)
        report(r, "sections", "the header names section %u as section name table, not %s",
               h.shstrndx, module_sections[SEC_SHSTRTAB].name);
}

// Checks that the symbol and string tables can be read, publishes them in the view, then judges
// each symbol. On an early return symbolsUsable stays unset and the later passes skip their symbol
// checks.
void inspect_symbols(ModuleView* v, Reporter* r) {
    if (!view_has(v, SEC_SYMTAB))
        return;
    const ElfSection& st = v->sec[SEC_SYMTAB];
    const ElfHeader& h = v->header;
    // A size of 160 gives 10 symbols; 170 would leave 10 bytes over and is refused.
    if (st.entsize != ELF_SYMBOL_SIZE || st.size % ELF_SYMBOL_SIZE != 0) {
        report(r, "elf", ".symtab: entry size %u and size %u, want entries of 16 bytes", st.entsize,
               st.size);
        return;
    }
    u32 count = st.size / ELF_SYMBOL_SIZE;
    if (count > VIEW_MAX_SYMBOLS) {
        report(r, "elf", ".symtab: %u symbols, more than %u", count, (u32)VIEW_MAX_SYMBOLS);
        return;
    }
    // view_symbol_name looks names up in .strtab, so a symbol table linked to another section
    // would get wrong names.
    if (st.link != v->index[SEC_STRTAB]) {
        report(r, "sections", ".symtab links to section %u, want %s", st.link,
               module_sections[SEC_STRTAB].name);
        return;
    }
    if (!view_has(v, SEC_STRTAB))
        return;
    const ElfSection& strs = v->sec[SEC_STRTAB];
    if (strs.size == 0 || v->file.data[strs.offset + strs.size - 1] != 0) {
        report(r, "elf", ".strtab does not end with NUL");
        return;
    }
    // These fields have to be set before the loop, because view_symbol and view_symbol_name read
    // them.
    v->symtabOffset = st.offset;
    v->symbolCount = count;
    v->strtabOffset = strs.offset;
    v->strtabSize = strs.size;
    v->symbolsUsable = true;
    // Symbol 0 is ELF's reserved null entry.
    for (u32 i = 1; i < count; i++) {
        ElfSymbol s = view_symbol(v, i);
        if (s.name >= strs.size) {
            report(r, "elf", "symbol %u: name offset 0x%x outside .strtab", i, s.name);
            continue;
        }
        const char* name = view_symbol_name(v, s);
        // Common comes first because its reserved index is higher than a normal section count and
        // would otherwise be reported as out of range. Absolute symbols are exempt from the range
        // test for the same reason.
        if (s.shndx == SHN_COMMON_)
            report(r, "symbols", "%s is a common symbol; it needs storage in .bss", shown(name));
        else if (s.shndx >= h.shnum && s.shndx != SHN_ABS_)
            report(r, "elf", "symbol %u (%s): section index %u out of range (%u sections)", i,
                   shown(name), s.shndx, h.shnum);
        // Code belongs in the executable section; a function elsewhere was misplaced.
        else if (elf_symbol_type(s) == STT_FUNC_ && s.shndx != SHN_UNDEF_ && s.shndx < h.shnum &&
                 s.shndx != v->index[SEC_TEXT])
            report(r, "symbols", "function %s lies in %s, not in .text", shown(name),
                   shown(view_section_name(v, s.shndx)));
    }
}
