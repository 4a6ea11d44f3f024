// The real Korvane.mod booted by the console double, for the label, speed, venue and
// selection tests: a fresh console with a launcher text, the game's start-up, and
// access to the module's symbols and log.
#pragma once
#include "korvane/config/config.h"
#include "loader/platform.h"

#include <string>
#include <vector>

// A fresh console with the four module files loaded, `ini` handed over by a launcher
// (none when null), and the game's start-up run. Fatal gtest failures on the way.
void BootKorvane(const char* ini);

u32 ModuleSymbol(const char* name);
// The loaded module's configuration record, which scripts change at run time.
ConfigRecord& ModuleConfig();
u32 Word(u32 address);
// Where the branch word at `at` goes.
u32 BranchTarget(u32 at, u32 word);
// The module's own log lines since the last clear, in order.
std::vector<std::string> KorvaneLines();
void ClearLog();
// A name handle holding the game's interned copy of `text`.
u32 GameSymbol(const char* text);
