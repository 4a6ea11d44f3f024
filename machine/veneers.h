// Replaceable platform functions: each is reached through an entry veneer in main
// memory, so that a module's replacement takes every caller.
#pragma once
#include "loader/platform.h"

enum { NAME_MAX_LENGTH = 63 };

// A replaceable platform function. Every caller in the double calls `veneer`; the
// veneer's first word is position independent (lis r12), the rest an absolute jump to
// `function`. A replacement overwrites the first word with a branch.
struct Veneer {
    char name[NAME_MAX_LENGTH + 1];
    u32 veneer;
    u32 function;
};

// Adds a replaceable name whose calls go to `function`; returns its veneer address, or
// 0 when the name is too long, already there, or the veneer area is full.
u32 veneer_add(const char* name, u32 function);
// The veneer of `name`, or 0.
u32 veneer_address(const char* name);
const Veneer* veneer_find(const char* name);
// Removes every veneer and clears their memory.
void veneers_reset(void);
