// The checks of a module file in the order they depend on each other, and the rules on
// relocations and on the names a module links against.
#include "tools/modinfo/module_view.h"

// Each pair holds a relocation table and the section its entries patch.
static const int rela_roles[3][2] = {
    {SEC_RELA_LOAD, SEC_LOAD}, {SEC_RELA_TEXT, SEC_TEXT}, {SEC_RELA_RODATA, SEC_RODATA}};

// Goes through the tables independently. A wrong entry layout or a missing target skips the rest
// of that table, since its entries could not be read or bounded; wrong info or link fields are
// reported and the entries are still checked.
void inspect_relocations(ModuleView* v, Reporter* r) {
    for (const auto& pair : rela_roles) {
        int role = pair[0];
        int target = pair[1];
        if (!view_has(v, role))
            continue;
        const ElfSection& s = v->sec[role];
        const char* name = module_sections[role].name;
        if (s.size == 0)
            report(r, "sections", "%s is present but holds no relocations", name);
        // With entries of 12 bytes, a size of 30 leaves 6 bytes over and is refused. An empty
        // table passes this test and simply has no entries to visit.
        if (s.entsize != ELF_RELA_SIZE || s.size % ELF_RELA_SIZE != 0) {
            report(r, "relocations", "%s: entry size %u and size %u, want entries of 12 bytes",
                   name, s.entsize, s.size);
            continue;
        }
        // Index 0 is ELF's reserved null section, so it can stand for a section that was not
        // found.
        if (!v->index[target]) {
            report(r, "sections", "%s without %s", name, module_sections[target].name);
            continue;
        }
        if (s.info != v->index[target])
            report(r, "sections", "%s applies to section %u, want %s (section %u)", name, s.info,
                   module_sections[target].name, v->index[target]);
        if (s.link != v->index[SEC_SYMTAB])
            report(r, "sections", "%s links to section %u, want .symtab", name, s.link);
        u32 count = s.size / ELF_RELA_SIZE;
        u32 targetSize = v->sec[target].size;
        for (u32 i = 0; i < count; i++) {
            ElfRela rel = elf_read_rela(v->file, s.offset, i);
            u32 kind = elf_rela_kind(rel);
            // Counted before the kind is looked up, so kinds outside the format are included in
            // the counts.
            v->relocCounts[kind]++;
            const RelocKind* k = module_reloc_kind(kind);
            if (!k) {
                const char* abi = ppc_reloc_name(kind);
                report(r, "relocations",
                       "%s: relocation %u at offset 0x%x: kind %u (%s) is none of R_PPC_ADDR32, "
                       "R_PPC_ADDR16_LO, R_PPC_ADDR16_HA, R_PPC_REL24, R_PPC_REL32",
                       name, i, rel.offset, kind, abi ? abi : "unknown");
            } else if ((u64)rel.offset + k->width > targetSize) {
                // The end is computed in 64 bits because offset plus width can wrap in 32:
                // 0xfffffffe plus 4 would become 2 and seem to fit.
                report(r, "relocations",
                       "%s: relocation %u at offset 0x%x patches past the end of %s (%u bytes)",
                       name, i, rel.offset, module_sections[target].name, targetSize);
            }
            // Index 0 is the null symbol and names nothing. The range test needs a valid
            // symbolCount, so it is left out when the symbol table is unusable.
            u32 sym = elf_rela_symbol(rel);
            if (v->symbolsUsable && (sym == 0 || sym >= v->symbolCount))
                report(r, "relocations",
                       "%s: relocation %u at offset 0x%x: symbol index %u out of range (%u "
                       "symbols)",
                       name, i, rel.offset, sym, v->symbolCount);
        }
    }
}

void inspect_imports(ModuleView* v, Reporter* r) {
    if (!v->symbolsUsable)
        return;
    // Starts at 1 because ELF reserves symbol 0, which is undefined and nameless and would be
    // reported in every file.
    for (u32 i = 1; i < v->symbolCount; i++) {
        ElfSymbol s = view_symbol(v, i);
        if (s.shndx != SHN_UNDEF_)
            continue;
        const char* name = view_symbol_name(v, s);
        // A missing name is reported whether or not a rule is known; the list of permitted names
        // can only be applied once v->rule is set.
        if (!*name)
            report(r, "imports", "symbol %u is undefined and has no name", i);
        else if (v->rule && !module_may_import(v->rule, name))
            report(r, "imports", "%s is not among the names %s may link against", shown(name),
                   v->rule->name);
    }
}

// Clears the view first, so nothing of an earlier file remains. The steps share it and their order
// matters: relocations need the section indexes and the symbol count, imports need the symbols and
// the rule. If inspect_elf fails, the others are skipped.
u32 module_inspect(ModuleView* v, ElfBytes file, bool complete, Reporter* r) {
    memset(v, 0, sizeof *v);
    v->file = file;
    // The reporter's count may already be above zero, so the result is the difference: the
    // violations of this call alone.
    u32 before = r->count;
    if (inspect_elf(v, r)) {
        inspect_sections(v, r);
        inspect_symbols(v, r);
        inspect_descriptor(v, r);
        inspect_load_table(v, r);
        inspect_relocations(v, r);
        inspect_imports(v, r);
        if (complete)
            inspect_complete(v, r);
    }
    return r->count - before;
}
