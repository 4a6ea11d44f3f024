// The loader double: reads a module file, checks it against the running game, places
// and relocates its sections in main memory, links its undefined names, publishes its
// exports and installs its replacements. A refused module leaves nothing behind.
#pragma once
#include "loader/platform.h"

enum { LOADER_MAX_MODULES = 16, LOADER_ERROR_SIZE = 512 };

// The game code the double reports to the loader.
#define LOADER_GAME_CODE "SZBE"

struct LoadedModule {
    char name[32]; // the descriptor's `name`
    char path[256];
    u32 start; // placed sections lie in [start, end)
    u32 end;
};

// Whether a descriptor's `game` pattern matches `code`: same length, "?" matches any
// one character.
bool loader_game_matches(const char* pattern, const char* code);

// Loads one module file. On refusal writes "PATH: reason" to `error` and returns false.
bool loader_load(const char* path, char* error, u32 errorSize);

// Forgets every module and export and clears module memory and trampolines.
void loader_reset(void);

u32 loader_module_count(void);
const LoadedModule* loader_module(u32 index);
// Address of a loaded module's defined global symbol (module by descriptor name), or 0.
u32 loader_symbol(const char* module, const char* name);
// Whether a loaded module imports `name` (an undefined name of its file), and the
// address the loader linked it to.
bool loader_import(const char* module, const char* name, u32* address);
// Address a module published under `name`, or 0.
u32 loader_export(const char* name);
