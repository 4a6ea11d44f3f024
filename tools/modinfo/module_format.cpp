/*
 * Holds the reference data that a module file is compared with, as constant tables with small
 * linear lookups over them. Order carries meaning: module_sections is indexed by SEC_ role,
 * descriptor keys by text position and load tables by entry number. module_rules ties a module's
 * name, version and game text to its import list and load table. A caller finds the rule by name
 * with module_rule, then passes it to module_may_import or walks its table.
 */
#include "tools/modinfo/module_format.h"
#include "loader/elf_read.h"

// Each row's position must equal its SEC_ value, so the enum and this table change together. A row
// too few would leave a null name at the end, which sectionRole would pass to strcmp. Where
// checkFlags is false, the 0 for flags is not compared.
const SectionRule module_sections[SEC_COUNT] = {
    {".trelk.meta", SHT_PROGBITS_, SHF_ALLOC_, true, true},
    {".trelk.load", SHT_PROGBITS_, SHF_ALLOC_, true, true},
    {".rela.trelk.load", SHT_RELA_, 0, false, false},
    {".text", SHT_PROGBITS_, SHF_ALLOC_ | SHF_EXECINSTR_, true, true},
    {".rela.text", SHT_RELA_, 0, false, false},
    {".data", SHT_PROGBITS_, SHF_ALLOC_ | SHF_WRITE_, true, false},
    {".rodata", SHT_PROGBITS_, SHF_ALLOC_, true, false},
    {".rela.rodata", SHT_RELA_, 0, false, false},
    {".bss", SHT_NOBITS_, SHF_ALLOC_ | SHF_WRITE_, true, true},
    {".symtab", SHT_SYMTAB_, 0, false, true},
    {".strtab", SHT_STRTAB_, 0, false, true},
    {".shstrtab", SHT_STRTAB_, 0, false, true},
};

// The width is the number of bytes touched, not the size of the field: the 24-bit branch offset
// sits inside a 4-byte instruction, while the LO and HA kinds patch a halfword.
const RelocKind module_reloc_kinds[5] = {
    {1, "R_PPC_ADDR32", 4}, {4, "R_PPC_ADDR16_LO", 2}, {6, "R_PPC_ADDR16_HA", 2},
    {10, "R_PPC_REL24", 4}, {26, "R_PPC_REL32", 4},
};

// Kind 5 gives nullptr here although ppc_reloc_name knows it as R_PPC_ADDR16_HI, so a message can
// still name a kind that is not accepted.
const RelocKind* module_reloc_kind(u32 kind) {
    for (const RelocKind& k : module_reloc_kinds)
        if (k.kind == kind)
            return &k;
    return nullptr;
}

// Names of the 32-bit PowerPC ABI's relocation kinds 0 to 37, for messages.
static const char* const ppc_reloc_names[] = {
    "R_PPC_NONE",           "R_PPC_ADDR32",          "R_PPC_ADDR24",     "R_PPC_ADDR16",
    "R_PPC_ADDR16_LO",      "R_PPC_ADDR16_HI",       "R_PPC_ADDR16_HA",  "R_PPC_ADDR14",
    "R_PPC_ADDR14_BRTAKEN", "R_PPC_ADDR14_BRNTAKEN", "R_PPC_REL24",      "R_PPC_REL14",
    "R_PPC_REL14_BRTAKEN",  "R_PPC_REL14_BRNTAKEN",  "R_PPC_GOT16",      "R_PPC_GOT16_LO",
    "R_PPC_GOT16_HI",       "R_PPC_GOT16_HA",        "R_PPC_PLTREL24",   "R_PPC_COPY",
    "R_PPC_GLOB_DAT",       "R_PPC_JMP_SLOT",        "R_PPC_RELATIVE",   "R_PPC_LOCAL24PC",
    "R_PPC_UADDR32",        "R_PPC_UADDR16",         "R_PPC_REL32",      "R_PPC_PLT32",
    "R_PPC_PLTREL32",       "R_PPC_PLT16_LO",        "R_PPC_PLT16_HI",   "R_PPC_PLT16_HA",
    "R_PPC_SDAREL16",       "R_PPC_SECTOFF",         "R_PPC_SECTOFF_LO", "R_PPC_SECTOFF_HI",
    "R_PPC_SECTOFF_HA",     "R_PPC_ADDR30",
};

// The kind number is the array position and the bound follows the array's size: 37 gives
// R_PPC_ADDR30, 38 gives nullptr. A name left out in the middle would shift all names after it.
const char* ppc_reloc_name(u32 kind) {
    return kind < sizeof ppc_reloc_names / sizeof ppc_reloc_names[0] ? ppc_reloc_names[kind]
                                                                     : nullptr;
}

// The order is the required order of the descriptor texts: checkKeys compares text i with key i,
// and takes the last key for its message about surplus texts.
const char* const module_descriptor_keys[DESC_KEY_COUNT] = {"license", "author", "version",
                                                            "trelk",   "name",   "game"};
// Compared as a whole string with the value of the trelk text, not as a number.
const char* const module_trelk_version = "0.1";

// Import lists are searched by exact name from start to end, so their order does not matter.
static const char* const cordvol_imports[] = {
    "OSGetCurrentThread",
    "OSGetTime",
    "OSLockMutex",
    "OSUnlockMutex",
    "OSTicksToCalendarTime",
    "OSUTF8to32",
    "OSUTF32toANSI",
    "__lcase",
    "__ucase",
    "memcmp",
    "memcpy",
    "memmove",
    "memrchr",
    "memset",
    "strchr",
    "strlen",
    "strncmp",
    "strncpy",
    "strnlen",
};

static const char* const mirrok_imports[] = {
    "IOS_Open",      "IOS_Close",       "IOS_Ioctl",        "IOS_Ioctlv",
    "iosCreateHeap", "iosAllocAligned", "VIWaitForRetrace", "memcpy",
};

// The first two names are exports of other modules: FAT_partition_constructor is in cordvol_table
// and __io_wiisd in mirrok_table. Renaming such an export means changing both lists.
static const char* const tamberl_imports[] = {
    "FAT_partition_constructor", "__io_wiisd", "OSGetCurrentThread", "OSLockMutex", "OSUnlockMutex",
};

// Each function that korvane_table replaces is listed here as well, from _start to DVDClose.
static const char* const korvane_imports[] = {
    // other modules' exports
    "FAT_open",
    "FAT_read",
    "FAT_seek",
    "FAT_close",
    "FAT_fstat",
    "FAT_stat",
    "FAT_partition_destructor",
    "SD_Mount",
    "sd_partition",
    "__io_wiisd",
    // the game and its SDK and C library
    "_start",
    "AppConstructor",
    "DVDOpen",
    "DVDConvertPathToEntrynum",
    "DVDFastOpen",
    "DVDGetCommandBlockStatus",
    "DVDReadPrio",
    "DVDReadAsyncPrio",
    "DVDClose",
    "DCFlushRange",
    "IOS_Open",
    "IOS_Close",
    "OSGetCurrentThread",
    "SOSocket",
    "SOClose",
    "SOBind",
    "SOFcntl",
    "SOGetHostID",
    "SOiSendTo",
    "SOiRecvFrom",
    "printf",
    "sprintf",
    "atof",
    "__ctype",
    "memcmp",
    "memcpy",
    "memset",
    "strcat",
    "strchr",
    "strcmp",
    "strcpy",
    "strlen",
    "strncmp",
    "strncpy",
};

// For an export whose public name is also its symbol name. EXPORT_SAME(FAT_open) becomes an export
// row with "FAT_open" as both name and target.
#define EXPORT_SAME(name)                                                                          \
    { LOAD_TYPE_EXPORT, #name, #name }

// Row order matters in all load tables: inspect_complete compares row i with entry i of the file,
// so swapping two rows reports both entries.
static const LoadRule cordvol_table[] = {
    EXPORT_SAME(FAT_dirclose),
    EXPORT_SAME(FAT_dirnext),
    EXPORT_SAME(FAT_dirreset),
    EXPORT_SAME(FAT_diropen),
    EXPORT_SAME(FAT_mkdir),
    EXPORT_SAME(FAT_chdir),
    EXPORT_SAME(FAT_rename),
    EXPORT_SAME(FAT_unlink),
    EXPORT_SAME(FAT_statvfs),
    EXPORT_SAME(FAT_stat),
    EXPORT_SAME(FAT_setAttr),
    EXPORT_SAME(FAT_getAttr),
    EXPORT_SAME(FAT_fstat),
    EXPORT_SAME(FAT_fsync),
    EXPORT_SAME(FAT_ftruncate),
    EXPORT_SAME(FAT_seek),
    EXPORT_SAME(FAT_read),
    EXPORT_SAME(FAT_write),
    EXPORT_SAME(FAT_close),
    EXPORT_SAME(FAT_open),
    EXPORT_SAME(FAT_partition_destructor),
    EXPORT_SAME(FAT_partition_constructor),
};

// In a replace row the name is the function being replaced and the target is the module's own
// function. The row for DVDOpen thus expects an entry that points to DVDOpenHook.
static const LoadRule korvane_table[] = {
    EXPORT_SAME(KRVN_Launcher_Config),
    EXPORT_SAME(KRVN_Launcher_HasConfig),
    {LOAD_TYPE_REPLACE, "_start", "EntryPointHook"},
    {LOAD_TYPE_REPLACE, "AppConstructor", "AppConstructorHook"},
    {LOAD_TYPE_REPLACE, "DVDClose", "DVDCloseHook"},
    {LOAD_TYPE_REPLACE, "DVDReadAsyncPrio", "DVDReadAsyncPrioHook"},
    {LOAD_TYPE_REPLACE, "DVDReadPrio", "DVDReadPrioHook"},
    {LOAD_TYPE_REPLACE, "DVDGetCommandBlockStatus", "DVDGetCommandBlockStatusHook"},
    {LOAD_TYPE_REPLACE, "DVDFastOpen", "DVDFastOpenHook"},
    {LOAD_TYPE_REPLACE, "DVDConvertPathToEntrynum", "DVDConvertPathToEntrynumHook"},
    {LOAD_TYPE_REPLACE, "DVDOpen", "DVDOpenHook"},
};

static const LoadRule mirrok_table[] = {EXPORT_SAME(__io_wiisd)};

static const LoadRule tamberl_table[] = {EXPORT_SAME(SD_Mount), EXPORT_SAME(sd_partition)};

// Works on true arrays only; a pointer would give a wrong count without an error.
#define COUNT(a) (u32)(sizeof a / sizeof a[0])

// The version and game texts are compared literally by checkValues, so a question mark in them
// matches only a question mark. Taking the counts from the arrays keeps them right when a list
// grows.
const ModuleRule module_rules[MODULE_COUNT] = {
    {"Korvane", "0.7", "SZB?", korvane_imports, COUNT(korvane_imports), korvane_table,
     COUNT(korvane_table)},
    {"cordvol", "v1.0.12", "????", cordvol_imports, COUNT(cordvol_imports), cordvol_table,
     COUNT(cordvol_table)},
    {"mirrok", "v1.0", "????", mirrok_imports, COUNT(mirrok_imports), mirrok_table,
     COUNT(mirrok_table)},
    {"tamberl", "v1.0", "????", tamberl_imports, COUNT(tamberl_imports), tamberl_table,
     COUNT(tamberl_table)},
};

// The match is exact and case-sensitive: "Korvane" is found, "korvane" gives nullptr.
const ModuleRule* module_rule(const char* name) {
    for (const ModuleRule& m : module_rules)
        if (strcmp(m.name, name) == 0)
            return &m;
    return nullptr;
}

// The rule must not be null, so the result of module_rule has to be tested before it is passed on.
bool module_may_import(const ModuleRule* rule, const char* name) {
    for (u32 i = 0; i < rule->importCount; i++)
        if (strcmp(rule->imports[i], name) == 0)
            return true;
    return false;
}

const char* load_type_name(u32 type) {
    return type == LOAD_TYPE_REPLACE ? "replace" : type == LOAD_TYPE_EXPORT ? "export" : "?";
}
