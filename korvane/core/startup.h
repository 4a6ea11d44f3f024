// The modification's two entries into the game's start: in place of the game's entry
// point `_start` and of its application constructor `AppConstructor`.
#pragma once
#include "loader/platform.h"

extern "C" {
// Binds SymbolConstruct, then continues into the game's _start with every argument
// register as received (startup.cpp, in assembly).
void EntryPointHook(void);
// Runs StartupHook, then the work due after the game's constructor has run.
void* AppConstructorHook(void* object, u32 second, u32 third);
// Binds, patches and hooks the game, loads the configuration, then ends in the game's
// AppConstructor with the same three arguments, whose result it returns.
void* StartupHook(void* object, u32 second, u32 third);
}
