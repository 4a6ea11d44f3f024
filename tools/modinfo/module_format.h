// The module format as the console's loader expects it: section order, descriptor keys
// and values, relocation kinds, and for each of the four modules the names it may link
// against and its complete load table.
#pragma once
#include "loader/platform.h"
#include "loader/trelk.h"

enum : u16 { MODULE_ELF_REL = 1, MODULE_ELF_MACHINE_PPC = 20 };
enum : u32 { MODULE_ELF_FLAGS = 0x80000000 };
enum : u32 { LOAD_ENTRY_SIZE = 12 };

// Sections in their required order. Optional ones may be missing; a relocation section
// is present exactly when its section has relocations.
struct SectionRule {
    const char* name;
    u32 type;
    u32 flags; // required SHF_ALLOC/WRITE/EXECINSTR bits, compared exactly
    bool checkFlags;
    bool required;
};
enum {
    SEC_META,
    SEC_LOAD,
    SEC_RELA_LOAD,
    SEC_TEXT,
    SEC_RELA_TEXT,
    SEC_DATA,
    SEC_RODATA,
    SEC_RELA_RODATA,
    SEC_BSS,
    SEC_SYMTAB,
    SEC_STRTAB,
    SEC_SHSTRTAB,
    SEC_COUNT
};
extern const SectionRule module_sections[SEC_COUNT];

// Relocation kinds the loader applies, with the bytes each one patches.
struct RelocKind {
    u32 kind;
    const char* name;
    u32 width;
};
extern const RelocKind module_reloc_kinds[5];
const RelocKind* module_reloc_kind(u32 kind); // nullptr outside the five
const char* ppc_reloc_name(u32 kind);         // the ABI's name, or nullptr

enum { DESC_KEY_COUNT = 6 };
extern const char* const module_descriptor_keys[DESC_KEY_COUNT];

struct LoadRule {
    u32 type;
    const char* name;
    const char* target;
};

struct ModuleRule {
    const char* name;
    const char* version;
    const char* game;
    const char* const* imports;
    u32 importCount;
    const LoadRule* table;
    u32 tableCount;
};
enum { MODULE_COUNT = 4 };
extern const ModuleRule module_rules[MODULE_COUNT];
extern const char* const module_trelk_version;

const ModuleRule* module_rule(const char* name); // nullptr for an unknown module
bool module_may_import(const ModuleRule* rule, const char* name);
// "replace", "export", or "?" for any other type.
const char* load_type_name(u32 type);
