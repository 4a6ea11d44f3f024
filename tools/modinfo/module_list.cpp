/*
 * Turns a finished ModuleView into text lines and hands them to a callback one by one, in a fixed
 * order that ends with the size summary. It only reads the view, so the inspection passes must
 * have filled it before. Names from the file go through shown, so control bytes do not reach the
 * output.
 */
#include <stdarg.h>

#include "tools/modinfo/module_list.h"

static void emit(LineFn line, void* context, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Cuts a line at 1023 characters. The callback gets a stack buffer and must copy what it wants to
// keep.
static void emit(LineFn line, void* context, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    line(context, text);
}

void module_list(const ModuleView* v, LineFn line, void* context) {
    for (u32 i = 0; i < v->textCount; i++)
        emit(line, context, "%s", shown(v->texts[i].text));
    for (u32 i = 0; i < v->entryCount; i++) {
        const LoadView& e = v->entries[i];
        emit(line, context, "%s %s -> %s", load_type_name(e.type), e.name ? shown(e.name) : "?",
             e.target ? shown(e.target) : "?");
    }
    for (u32 i = 1; i < v->header.shnum; i++) {
        const char* name = view_section_name(v, i);
        emit(line, context, "section %s %u", *name ? shown(name) : "?", view_section(v, i).size);
    }
    // The flag is part of the loop condition because view_symbol has no valid table offset without
    // it.
    for (u32 i = 1; v->symbolsUsable && i < v->symbolCount; i++) {
        ElfSymbol s = view_symbol(v, i);
        const char* name = view_symbol_name(v, s);
        if (s.shndx == SHN_UNDEF_ && *name)
            emit(line, context, "undefined %s", shown(name));
    }
    for (u32 kind = 0; kind < 256; kind++) {
        if (!v->relocCounts[kind])
            continue;
        const char* name = ppc_reloc_name(kind);
        if (name)
            emit(line, context, "relocation %s %u", name, v->relocCounts[kind]);
        else
            emit(line, context, "relocation kind-%u %u", kind, v->relocCounts[kind]);
    }
    // An absent section counts as 0. The total is 64-bit because four 32-bit sizes can exceed 32
    // bits.
    u32 sizes[4] = {};
    const int roles[4] = {SEC_TEXT, SEC_DATA, SEC_RODATA, SEC_BSS};
    u64 total = 0;
    for (int i = 0; i < 4; i++) {
        sizes[i] = v->index[roles[i]] ? v->sec[roles[i]].size : 0;
        total += sizes[i];
    }
    emit(line, context, "loaded text=%u data=%u rodata=%u bss=%u total=%llu", sizes[0], sizes[1],
         sizes[2], sizes[3], (unsigned long long)total);
}
