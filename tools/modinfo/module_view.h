// What modinfo learns about one module file while checking it: the sections it found
// in their roles, the descriptor texts and the resolved load entries. Checking and the
// listing share it; every violation found on the way goes to a Reporter.
#pragma once
#include "loader/platform.h"
#include "loader/elf_read.h"
#include "tools/modinfo/module_format.h"

struct Reporter {
    void (*fn)(void* context, const char* rule, const char* detail);
    void* context;
    u32 count;
};
void report(Reporter* r, const char* rule, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// A text from the file made safe to print: bytes outside printable ASCII become \xNN
// and long texts are cut. Valid until a few more calls have been made.
const char* shown(const char* text);

// Limits past which a count in the file is taken as damage rather than read.
enum { VIEW_MAX_TEXTS = 16, VIEW_MAX_ENTRIES = 1024, VIEW_MAX_SYMBOLS = 65536 };

struct DescText {
    u32 offset;
    u32 length; // without the NUL
    const char* text;
};

struct LoadView {
    u32 type;
    const char* name;   // nullptr when its relocation does not lead to a text
    const char* target; // symbol name, nullptr when unresolved
    u32 nameRelocs;
    u32 targetRelocs;
    ElfRela nameRela;
    ElfRela targetRela;
    u32 symbol; // index of its trelk_load_/trelk_export_ symbol, 0 when none
};

struct ModuleView {
    ElfBytes file;
    ElfHeader header;
    bool sectionsUsable;  // section table and names can be read
    bool symbolsUsable;   // symbol table and its strings can be read
    u32 index[SEC_COUNT]; // section index of each role, 0 when missing
    ElfSection sec[SEC_COUNT];
    bool inFile[SEC_COUNT]; // its bytes lie inside the file
    u32 symtabOffset;
    u32 symbolCount;
    u32 strtabOffset;
    u32 strtabSize;
    DescText texts[VIEW_MAX_TEXTS];
    u32 textCount;
    LoadView entries[VIEW_MAX_ENTRIES];
    u32 entryCount;
    bool entriesRead;
    u32 relocCounts[256];
    const ModuleRule* rule; // from the descriptor's name
};

// Checks every rule of the module format on `file` (and with `complete` the complete
// load table) and fills `view`. Returns the number of violations.
u32 module_inspect(ModuleView* view, ElfBytes file, bool complete, Reporter* r);

// Pieces of module_inspect, in the order it runs them.
bool inspect_elf(ModuleView* v, Reporter* r);
void inspect_sections(ModuleView* v, Reporter* r);
void inspect_symbols(ModuleView* v, Reporter* r);
void inspect_descriptor(ModuleView* v, Reporter* r);
void inspect_load_table(ModuleView* v, Reporter* r);
void inspect_relocations(ModuleView* v, Reporter* r);
void inspect_imports(ModuleView* v, Reporter* r);
void inspect_complete(ModuleView* v, Reporter* r);

// Helpers over a view.
ElfSection view_section(const ModuleView* v, u32 index);
const char* view_section_name(const ModuleView* v, u32 index); // "" when unreadable
ElfSymbol view_symbol(const ModuleView* v, u32 index);
const char* view_symbol_name(const ModuleView* v, const ElfSymbol& s); // "" when unreadable
const char* view_desc_value(const ModuleView* v, const char* key);     // nullptr when absent
bool view_has(const ModuleView* v, int role); // present with its bytes in the file
