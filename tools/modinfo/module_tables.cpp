// The descriptor texts in .trelk.meta and the load entries in .trelk.load, with the
// symbols and relocations that make each of them what the loader reads.
#include "tools/modinfo/module_view.h"

// A text shorter than the prefix gives false, since strncmp stops at its NUL.
static bool startsWith(const char* s, const char* prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

// Finds the first text of the form KEY=VALUE and returns the part after the equals sign: for key
// "game", "game=SZB?" gives "SZB?". A missing key gives nullptr and "author=" gives an empty
// string, a difference that checkValues uses. Testing for '=' right after the key keeps "name"
// from matching a text that starts with "names=".
const char* view_desc_value(const ModuleView* v, const char* key) {
    u32 n = (u32)strlen(key);
    for (u32 i = 0; i < v->textCount; i++) {
        const char* t = v->texts[i].text;
        if (strncmp(t, key, n) == 0 && t[n] == '=')
            return t + n + 1;
    }
    return nullptr;
}

// A start symbol (trelk_meta, trelk_load): no type, size 0, at offset 0 of its section.
static void checkStartSymbol(ModuleView* v, Reporter* r, const char* rule, const char* name,
                             int role) {
    // Only the first symbol of this name is judged; the loop returns after it, so reaching the end
    // means that there is none. The caller makes sure that symbolsUsable is set.
    for (u32 i = 1; i < v->symbolCount; i++) {
        ElfSymbol s = view_symbol(v, i);
        if (strcmp(view_symbol_name(v, s), name) != 0)
            continue;
        if (s.shndx != v->index[role] || s.value != 0 || s.size != 0 ||
            elf_symbol_type(s) != STT_NOTYPE_)
            report(r, rule,
                   "symbol %s: section %u, offset 0x%x, size %u, type %u; want the start of %s "
                   "with no type and size 0",
                   name, s.shndx, s.value, s.size, elf_symbol_type(s), module_sections[role].name);
        return;
    }
    report(r, rule, "no symbol %s", name);
}

static void readTexts(ModuleView* v, Reporter* r) {
    const ElfSection& s = v->sec[SEC_META];
    const u8* bytes = v->file.data + s.offset;
    u32 pos = 0;
    if (s.size > 0 && bytes[0] == 0)
        report(r, "descriptor", "the section does not start with a text");
    // Leading NULs are reported once above and then skipped, so the texts behind them are still
    // read.
    while (pos < s.size && bytes[pos] == 0)
        pos++;
    while (pos < s.size) {
        // The search is limited to the rest of the section. Once a NUL is found, the text can be
        // used as an ordinary C string by everything that follows.
        const u8* nul = (const u8*)memchr(bytes + pos, 0, s.size - pos);
        if (!nul) {
            report(r, "descriptor", "text at offset 0x%x has no NUL before the end of the section",
                   pos);
            return;
        }
        const char* text = (const char*)bytes + pos;
        if (pos % 4 != 0)
            report(r, "descriptor", "text \"%s\" at offset 0x%x is not on a 4-byte boundary",
                   shown(text), pos);
        // The array is full. The texts stored so far stay in the view and are still checked.
        if (v->textCount == VIEW_MAX_TEXTS) {
            report(r, "descriptor", "more than %u texts", (u32)VIEW_MAX_TEXTS);
            return;
        }
        // The length leaves out the NUL; checkTextSymbols adds it again for the symbol size.
        u32 len = (u32)(nul - (bytes + pos));
        v->texts[v->textCount++] = {pos, len, text};
        pos += len + 1;
        // The gap to the next text holds NULs only; a text that follows at once is misaligned.
        while (pos < s.size && bytes[pos] == 0)
            pos++;
    }
}

// Compares by position, so one missing text shifts the rest. Without the author text, texts 2 to 5
// are each reported with the wrong key, and the last loop then reports "game" as missing because
// only five texts exist.
static void checkKeys(ModuleView* v, Reporter* r) {
    for (u32 i = 0; i < v->textCount; i++) {
        const DescText& t = v->texts[i];
        const char* eq = strchr(t.text, '=');
        if (i >= DESC_KEY_COUNT) {
            report(r, "descriptor", "unexpected text \"%s\" after the %s text", shown(t.text),
                   module_descriptor_keys[DESC_KEY_COUNT - 1]);
            continue;
        }
        const char* want = module_descriptor_keys[i];
        if (!eq) {
            report(r, "descriptor", "text %u \"%s\" has no '=', want key %s", i + 1, shown(t.text),
                   want);
            continue;
        }
        u32 keyLen = (u32)(eq - t.text);
        // The lengths are compared first because strncmp over keyLen characters alone would accept
        // "nam" for "name".
        if (keyLen != strlen(want) || strncmp(t.text, want, keyLen) != 0) {
            char key[64];
            // The precision keeps the key within 63 characters, which leaves room for the NUL.
            snprintf(key, sizeof key, "%.*s", (int)(keyLen < 63 ? keyLen : 63), t.text);
            report(r, "descriptor", "text %u has key %s, want %s", i + 1, shown(key), want);
        }
    }
    for (u32 i = v->textCount; i < DESC_KEY_COUNT; i++)
        report(r, "descriptor", "missing key %s", module_descriptor_keys[i]);
}

// Each text is an object symbol trelk_meta_KEY over the text and its NUL.
static void checkTextSymbols(ModuleView* v, Reporter* r) {
    // Counts the symbols found for each text, under the same index as v->texts.
    u32 seen[VIEW_MAX_TEXTS] = {};
    const char* prefix = "trelk_meta_";
    u32 prefixLen = (u32)strlen(prefix);
    for (u32 i = 1; i < v->symbolCount; i++) {
        ElfSymbol s = view_symbol(v, i);
        const char* name = view_symbol_name(v, s);
        // The prefix ends in an underscore, so the start symbol trelk_meta is not taken for a text
        // symbol.
        if (!startsWith(name, prefix))
            continue;
        const char* key = name + prefixLen;
        u32 keyLen = (u32)strlen(key);
        u32 t = 0;
        // Looks for the text that begins with the symbol's key and an equals sign: trelk_meta_name
        // belongs to "name=mirrok". The character at keyLen is read only after the key has
        // matched, so it is still within the text or its NUL.
        while (t < v->textCount &&
               !(strncmp(v->texts[t].text, key, keyLen) == 0 && v->texts[t].text[keyLen] == '='))
            t++;
        if (t == v->textCount) {
            report(r, "descriptor", "symbol %s has no text %s=...", shown(name), shown(key));
            continue;
        }
        // The old count is tested, so the first symbol goes on to the checks and a later one is
        // reported and skipped.
        if (seen[t]++) {
            report(r, "descriptor", "a second symbol %s", shown(name));
            continue;
        }
        const DescText& text = v->texts[t];
        if (s.shndx != v->index[SEC_META] || s.value != text.offset)
            report(r, "descriptor", "symbol %s: section %u offset 0x%x, want %s offset 0x%x",
                   shown(name), s.shndx, s.value, module_sections[SEC_META].name, text.offset);
        if (elf_symbol_type(s) != STT_OBJECT_)
            report(r, "descriptor", "symbol %s: type %u, want object", shown(name),
                   elf_symbol_type(s));
        // "name=mirrok" has 11 characters, so its symbol must have size 12.
        if (s.size != text.length + 1)
            report(r, "descriptor", "symbol %s: size %u, want %u (the text and its NUL)",
                   shown(name), s.size, text.length + 1);
    }
    // The opposite direction: a text that no symbol claimed. Texts without an equals sign have no
    // key to name and were already reported by checkKeys.
    for (u32 t = 0; t < v->textCount; t++) {
        const char* eq = strchr(v->texts[t].text, '=');
        if (!seen[t] && eq) {
            char key[64];
            u32 keyLen = (u32)(eq - v->texts[t].text);
            snprintf(key, sizeof key, "%.*s", (int)(keyLen < 63 ? keyLen : 63), v->texts[t].text);
            report(r, "descriptor", "no symbol trelk_meta_%s for the text at offset 0x%x",
                   shown(key), v->texts[t].offset);
        }
    }
}

// Compares the values with the tables and sets v->rule from the name text. Missing keys are passed
// over here, because checkKeys has reported them.
static void checkValues(ModuleView* v, Reporter* r) {
    static const char* const freeTexts[2] = {"license", "author"};
    for (const char* key : freeTexts) {
        const char* value = view_desc_value(v, key);
        if (value && !*value)
            report(r, "descriptor", "%s is empty", key);
    }
    const char* trelk = view_desc_value(v, "trelk");
    if (trelk && strcmp(trelk, module_trelk_version) != 0)
        report(r, "descriptor", "trelk \"%s\", want \"%s\"", shown(trelk), module_trelk_version);
    const char* name = view_desc_value(v, "name");
    if (!name)
        return;
    // An unknown name leaves the rule null. The version and game texts then have nothing to be
    // compared with, and inspect_complete reports that it cannot compare the table.
    v->rule = module_rule(name);
    if (!v->rule) {
        report(r, "descriptor", "name \"%s\" is none of Korvane, cordvol, mirrok, tamberl",
               shown(name));
        return;
    }
    const char* version = view_desc_value(v, "version");
    if (version && strcmp(version, v->rule->version) != 0)
        report(r, "descriptor", "version \"%s\", want \"%s\" for %s", shown(version),
               v->rule->version, v->rule->name);
    const char* game = view_desc_value(v, "game");
    if (game && strcmp(game, v->rule->game) != 0)
        report(r, "descriptor", "game \"%s\", want \"%s\" for %s", shown(game), v->rule->game,
               v->rule->name);
}

// Needs inspect_sections and inspect_symbols to have run, and textCount to start at 0. readTexts
// comes first because the other steps work on the texts it stores; those can be judged even when
// the symbol table is unusable.
void inspect_descriptor(ModuleView* v, Reporter* r) {
    if (!view_has(v, SEC_META))
        return;
    readTexts(v, r);
    checkKeys(v, r);
    checkValues(v, r);
    if (v->symbolsUsable) {
        checkStartSymbol(v, r, "descriptor", "trelk_meta", SEC_META);
        checkTextSymbols(v, r);
    }
}

// --- load table ---

static const char* entryPrefix(u32 type) {
    // Also serves as the test for a known entry type: nullptr means neither replace nor export.
    return type == LOAD_TYPE_REPLACE  ? "trelk_load_"
           : type == LOAD_TYPE_EXPORT ? "trelk_export_"
                                      : nullptr;
}

// Sorts the relocations of .rela.trelk.load onto the entries' name and target words.
static void collectEntryRelocs(ModuleView* v, Reporter* r) {
    // Without this section the relocation counts of all entries stay 0, and inspect_load_table
    // reports that for each name and target word.
    if (!view_has(v, SEC_RELA_LOAD))
        return;
    const ElfSection& rs = v->sec[SEC_RELA_LOAD];
    u32 count = rs.size / ELF_RELA_SIZE;
    for (u32 i = 0; i < count; i++) {
        ElfRela rel = elf_read_rela(v->file, rs.offset, i);
        // An entry is three words: type, name, target. Offset 0x20 is 32, so entry index 2 (shown
        // as entry 3) and byte 8, its target word. The type word at byte 0 takes no relocation.
        u32 entry = rel.offset / LOAD_ENTRY_SIZE;
        u32 word = rel.offset % LOAD_ENTRY_SIZE;
        if (entry >= v->entryCount || (word != 4 && word != 8)) {
            report(r, "load-table",
                   "relocation %u at offset 0x%x is on no entry's name or target word", i,
                   rel.offset);
            continue;
        }
        // A second relocation of the same word overwrites the first, but the count then shows 2
        // and the caller does not use the stored one.
        LoadView& e = v->entries[entry];
        if (word == 4) {
            e.nameRelocs++;
            e.nameRela = rel;
        } else {
            e.targetRelocs++;
            e.targetRela = rel;
        }
    }
}

// Index 0 means a relocation without a symbol. On false, out is left untouched.
static bool relocSymbol(ModuleView* v, const ElfRela& rel, ElfSymbol* out) {
    u32 index = elf_rela_symbol(rel);
    if (index == 0 || index >= v->symbolCount)
        return false;
    *out = view_symbol(v, index);
    return true;
}

// Follows the name word's relocation to a string in .rodata. e.name is set only for a non-empty
// string that ends inside the section; otherwise it stays null, which later checks take as
// unknown.
static void resolveName(ModuleView* v, Reporter* r, u32 i) {
    LoadView& e = v->entries[i];
    ElfSymbol s;
    if (!relocSymbol(v, e.nameRela, &s))
        return; // reported with the relocations
    // view_has must come first: an absent .rodata has index 0, which is also the section index of
    // an undefined symbol, so the comparison alone would accept one.
    if (!view_has(v, SEC_RODATA) || s.shndx != v->index[SEC_RODATA]) {
        report(r, "load-table", "entry %u: name does not point into .rodata", i + 1);
        return;
    }
    // In a relocatable file the symbol value is an offset within its section, so value plus addend
    // is the place in .rodata. A section symbol with value 0 and addend 0x24 gives 0x24. The
    // signed 64-bit sum lets a negative result show as negative instead of wrapping.
    s64 at = (s64)s.value + e.nameRela.addend;
    const ElfSection& ro = v->sec[SEC_RODATA];
    if (at < 0 || at >= ro.size) {
        report(r, "load-table", "entry %u: name at .rodata%+lld is outside .rodata", i + 1,
               (long long)at);
        return;
    }
    const char* name = elf_string(v->file, ro.offset, ro.size, (u32)at);
    if (!name)
        report(r, "load-table", "entry %u: name at .rodata+0x%llx has no NUL in .rodata", i + 1,
               (unsigned long long)at);
    else if (!*name)
        report(r, "load-table", "entry %u: empty name", i + 1);
    else
        e.name = name;
}

// The test for a non-zero index keeps an absent section from matching an undefined symbol, whose
// section index is 0 too.
static bool inCodeOrData(const ModuleView* v, u16 shndx) {
    static const int roles[4] = {SEC_TEXT, SEC_DATA, SEC_RODATA, SEC_BSS};
    for (int role : roles)
        if (v->index[role] && v->index[role] == shndx)
            return true;
    return false;
}

// The target is the module's own function or object: its symbol, or a section symbol
// whose addend lands on the start of one.
static void resolveTarget(ModuleView* v, Reporter* r, u32 i) {
    // On failure e.target stays null, which the listing and inspect_complete show as a question
    // mark.
    LoadView& e = v->entries[i];
    ElfSymbol s;
    if (!relocSymbol(v, e.targetRela, &s))
        return;
    const char* name = view_symbol_name(v, s);
    u8 type = elf_symbol_type(s);
    if (s.shndx == SHN_UNDEF_ || !inCodeOrData(v, s.shndx)) {
        report(r, "load-table", "entry %u: target %s is not defined in the module's code or data",
               i + 1, shown(*name ? name : "(no name)"));
        return;
    }
    // A direct reference must have addend 0; a named function plus an offset falls through to the
    // report at the end.
    if ((type == STT_FUNC_ || type == STT_OBJECT_) && e.targetRela.addend == 0) {
        e.target = name;
        return;
    }
    if (type == STT_SECTION_) {
        s64 at = (s64)s.value + e.targetRela.addend;
        // Finds the function or object that starts exactly at the address: the .text section
        // symbol with addend 0x40 resolves to the function at 0x40 of .text. The section has to
        // match as well, because offsets repeat between sections. If several symbols start there,
        // the first in table order is taken.
        for (u32 k = 1; k < v->symbolCount; k++) {
            ElfSymbol t = view_symbol(v, k);
            u8 tt = elf_symbol_type(t);
            if (t.shndx == s.shndx && (s64)t.value == at &&
                (tt == STT_FUNC_ || tt == STT_OBJECT_)) {
                e.target = view_symbol_name(v, t);
                return;
            }
        }
    }
    report(r, "load-table", "entry %u: target %s%+d is not the start of a function or object",
           i + 1, shown(*name ? name : "(no name)"), e.targetRela.addend);
}

// Works in two passes: first each entry symbol is assigned to the entry at its offset, then each
// entry's symbol is compared with the name built from its type and name. It has to run after
// resolveName, which supplies e.name.
static void checkEntrySymbols(ModuleView* v, Reporter* r) {
    for (u32 k = 1; k < v->symbolCount; k++) {
        ElfSymbol s = view_symbol(v, k);
        const char* name = view_symbol_name(v, s);
        // Both prefixes end in an underscore, so the start symbol trelk_load is left to
        // checkStartSymbol.
        if (s.shndx != v->index[SEC_LOAD] ||
            !(startsWith(name, "trelk_load_") || startsWith(name, "trelk_export_")))
            continue;
        // Offset 24 is entry index 2; offset 26 is inside that entry and is reported.
        u32 entry = s.value / LOAD_ENTRY_SIZE;
        if (s.value % LOAD_ENTRY_SIZE != 0 || entry >= v->entryCount) {
            report(r, "load-table", "symbol %s at offset 0x%x is at no entry", shown(name),
                   s.value);
            continue;
        }
        // Symbol index 0 can mean "none yet" because the loop starts at 1.
        if (v->entries[entry].symbol) {
            report(r, "load-table", "entry %u: a second symbol %s", entry + 1, shown(name));
            continue;
        }
        v->entries[entry].symbol = k;
    }
    for (u32 i = 0; i < v->entryCount; i++) {
        const LoadView& e = v->entries[i];
        const char* prefix = entryPrefix(e.type);
        // Entries with an unknown type or an unresolved name have no expected symbol name, and the
        // cause was reported earlier.
        if (!prefix || !e.name)
            continue;
        char want[256];
        // A replace entry for DVDOpen expects trelk_load_DVDOpen; an export entry for FAT_open
        // expects trelk_export_FAT_open.
        snprintf(want, sizeof want, "%s%s", prefix, e.name);
        if (!e.symbol) {
            report(r, "load-table", "entry %u: no symbol %s", i + 1, shown(want));
            continue;
        }
        ElfSymbol s = view_symbol(v, e.symbol);
        const char* have = view_symbol_name(v, s);
        if (strcmp(have, want) != 0)
            report(r, "load-table", "entry %u: symbol %s, want %s", i + 1, shown(have),
                   shown(want));
        if (elf_symbol_type(s) != STT_OBJECT_ || s.size != LOAD_ENTRY_SIZE)
            report(r, "load-table", "entry %u: symbol %s: type %u size %u, want object of 12",
                   i + 1, shown(have), elf_symbol_type(s), s.size);
    }
}

// Reads the raw entries first, then uses symbols and relocations to find their names and targets.
// The order counts: relocations are collected before they are resolved, and the symbol and
// duplicate checks need the resolved names.
void inspect_load_table(ModuleView* v, Reporter* r) {
    if (!view_has(v, SEC_LOAD))
        return;
    const ElfSection& s = v->sec[SEC_LOAD];
    if (s.size % LOAD_ENTRY_SIZE != 0)
        report(r, "load-table", "size %u is not a multiple of 12", s.size);
    // Division drops an incomplete last entry: 30 bytes give 2 entries, and the 6 bytes left over
    // show up only in the report above.
    u32 count = s.size / LOAD_ENTRY_SIZE;
    // Keeps the index within v->entries. Returning here leaves entriesRead unset, so
    // inspect_complete says that the table cannot be read.
    if (count > VIEW_MAX_ENTRIES) {
        report(r, "load-table", "%u entries, more than %u", count, (u32)VIEW_MAX_ENTRIES);
        return;
    }
    v->entryCount = count;
    v->entriesRead = true;
    for (u32 i = 0; i < count; i++) {
        u64 at = (u64)s.offset + i * LOAD_ENTRY_SIZE;
        LoadView& e = v->entries[i];
        // Clears names, targets, symbol and relocation counts, since the steps below count up from
        // 0 and treat null as unresolved.
        e = {};
        e.type = elf_be32(v->file, at);
        if (!entryPrefix(e.type))
            report(r, "load-table", "entry %u: type %u, want 1 (replace) or 2 (export)", i + 1,
                   e.type);
        // These relocations carry their addend themselves, so the stored words are expected to be
        // 0 and the real values come from the symbols.
        u32 nameWord = elf_be32(v->file, at + 4);
        u32 targetWord = elf_be32(v->file, at + 8);
        if (nameWord != 0)
            report(r, "load-table", "entry %u: name word stored as 0x%x, want 0", i + 1, nameWord);
        if (targetWord != 0)
            report(r, "load-table", "entry %u: target word stored as 0x%x, want 0", i + 1,
                   targetWord);
    }
    // The entries stay in the view with their types but without names or targets.
    if (!v->symbolsUsable)
        return;
    checkStartSymbol(v, r, "load-table", "trelk_load", SEC_LOAD);
    collectEntryRelocs(v, r);
    for (u32 i = 0; i < count; i++) {
        LoadView& e = v->entries[i];
        const char* words[2] = {"name", "target"};
        u32 counts[2] = {e.nameRelocs, e.targetRelocs};
        const ElfRela* rels[2] = {&e.nameRela, &e.targetRela};
        // A word is resolved only if it has exactly one relocation and that one is a plain 32-bit
        // address. The two words are judged separately, so a bad name does not hide the target.
        bool ok[2] = {false, false};
        for (int w = 0; w < 2; w++) {
            if (counts[w] != 1)
                report(r, "load-table", "entry %u: %u relocations of its %s word, want 1", i + 1,
                       counts[w], words[w]);
            else if (elf_rela_kind(*rels[w]) != 1)
                report(r, "load-table", "entry %u: %s relocation kind %u, want 1 (R_PPC_ADDR32)",
                       i + 1, words[w], elf_rela_kind(*rels[w]));
            else
                ok[w] = true;
        }
        if (ok[0])
            resolveName(v, r, i);
        if (ok[1])
            resolveTarget(v, r, i);
    }
    checkEntrySymbols(v, r);
    // Compares each entry with the earlier ones and stops at the first match, so an entry is
    // reported at most once. The same name under both types is no duplicate.
    for (u32 i = 0; i < count; i++)
        for (u32 j = 0; j < i; j++)
            if (v->entries[i].name && v->entries[j].name &&
                v->entries[i].type == v->entries[j].type &&
                strcmp(v->entries[i].name, v->entries[j].name) == 0) {
                report(r, "load-table", "entry %u: %s %s again (entry %u)", i + 1,
                       load_type_name(v->entries[i].type), shown(v->entries[i].name), j + 1);
                break;
            }
}

// Compares the file's table with the module's rule, entry by entry. Needs v->rule from
// inspect_descriptor and the entries from inspect_load_table, so both must have run.
void inspect_complete(ModuleView* v, Reporter* r) {
    if (!v->rule) {
        report(r, "complete", "no complete load table for a module without a known name");
        return;
    }
    if (!v->entriesRead) {
        report(r, "complete", "the load table cannot be read");
        return;
    }
    const ModuleRule& m = *v->rule;
    // Goes to the end of the longer table. If a file has 12 entries and the rule 11, the last step
    // has a line for the file only and reports an entry too many. An extra entry in the middle
    // shifts all that follow, and each one that differs is reported.
    u32 n = v->entryCount > m.tableCount ? v->entryCount : m.tableCount;
    for (u32 i = 0; i < n; i++) {
        // An empty text marks a side that has no entry at this position; a real line cannot be
        // empty because it contains the arrow.
        char have[300] = "";
        char want[300] = "";
        if (i < v->entryCount) {
            const LoadView& e = v->entries[i];
            // Both sides are written in the same format so that one strcmp covers type, name and
            // target. An unresolved name or target becomes a question mark and so differs from the
            // rule.
            snprintf(have, sizeof have, "%s %s -> %s", load_type_name(e.type),
                     e.name ? shown(e.name) : "?", e.target ? shown(e.target) : "?");
        }
        if (i < m.tableCount)
            snprintf(want, sizeof want, "%s %s -> %s", load_type_name(m.table[i].type),
                     m.table[i].name, m.table[i].target);
        if (strcmp(have, want) == 0)
            continue;
        if (!*have)
            report(r, "complete", "entry %u: missing, want %s", i + 1, want);
        else if (!*want)
            report(r, "complete", "entry %u: %s, want no entry (%s has %u)", i + 1, have, m.name,
                   m.tableCount);
        else
            report(r, "complete", "entry %u: %s, want %s", i + 1, have, want);
    }
}
