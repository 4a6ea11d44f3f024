// Module descriptor and load table.
//
// Every module declares, one line each, its six descriptor texts (in the order license,
// author, version, trelk, name, game) and its load entries. Each text and each entry is a
// symbol of its own in .trelk.meta / .trelk.load; the start symbols trelk_meta and
// trelk_load come from loader/module.ld. Top-level asm keeps the declaration order.
#pragma once

#define TRELK_STR2(x) #x
#define TRELK_STR(x) TRELK_STR2(x)

// A descriptor text "key=value", 4-byte aligned; the gap to the next text is NUL.
#define TRELK_META(key, value)                                                                 \
    asm(".section .trelk.meta,\"a\",@progbits\n"                                               \
        "\t.balign 4\n"                                                                        \
        "\t.globl trelk_meta_" #key "\n"                                                       \
        "\t.type trelk_meta_" #key ",@object\n"                                                \
        "trelk_meta_" #key ":\n"                                                               \
        "\t.asciz \"" #key "=" value "\"\n"                                                    \
        "\t.size trelk_meta_" #key ", . - trelk_meta_" #key "\n"                               \
        "\t.balign 4\n"                                                                        \
        "\t.previous\n")

// A 12-byte load entry {type, name text, target}; the two addresses are stored as 0 with
// a 32-bit absolute relocation each. The name text lives in .rodata.
#define TRELK_ENTRY_(prefix, type, name, target)                                               \
    asm(".pushsection .rodata.trelk_name,\"a\",@progbits\n"                                    \
        "trelk_name_" #prefix #name ":\n"                                                      \
        "\t.asciz \"" #name "\"\n"                                                             \
        "\t.popsection\n"                                                                      \
        "\t.pushsection .trelk.load,\"a\",@progbits\n"                                         \
        "\t.balign 4\n"                                                                        \
        "\t.globl trelk_" #prefix "_" #name "\n"                                               \
        "\t.type trelk_" #prefix "_" #name ",@object\n"                                        \
        "trelk_" #prefix "_" #name ":\n"                                                       \
        "\t.long " TRELK_STR(type) "\n"                                                        \
        "\t.long trelk_name_" #prefix #name "\n"                                               \
        "\t.long " #target "\n"                                                                \
        "\t.size trelk_" #prefix "_" #name ", 12\n"                                            \
        "\t.popsection\n")

#define LOAD_TYPE_REPLACE 1
#define LOAD_TYPE_EXPORT 2

// The platform function `name` is replaced by `target` for every caller in the game.
#define TRELK_REPLACE(name, target) TRELK_ENTRY_(load, 1, name, target)
// `name` (a function or data object of this module, C linkage) is published.
#define TRELK_EXPORT(name) TRELK_ENTRY_(export, 2, name, name)
