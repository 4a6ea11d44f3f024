// The real Korvane.mod booted by the console double, for the tests that enter its hooks
// and script functions through the game: a fresh console with the four module files,
// the game's start-up run, and access to the module's symbols, its log and the game's
// script calls.
#pragma once
#include "game/script.h"
#include "korvane/config/config.h"
#include "loader/platform.h"

#include <string>
#include <vector>

// Whether the log still holds the lines of the game's start-up once the boot returns.
enum class StartupLog { KEEP, DROP };

// A fresh console (with or without the emulator device), the four module files loaded,
// `ini` handed over by a launcher (none when null) and the game's start-up run. False,
// with a test failure, when a step fails.
bool BootKorvane(const char* ini, StartupLog log = StartupLog::KEEP, bool emulator = false);

u32 KorvaneSymbol(const char* name);
// The loaded module's configuration record, which scripts change at run time.
ConfigRecord& ModuleConfig();
u32 Word(u32 address);
// Where the branch word at `at` goes.
u32 BranchTarget(u32 at, u32 word);
// The log's lines since the last clear, each with its line feed.
std::vector<std::string> LogLines();
// Only the module's own lines ("[KRVN:MSG] ...") of LogLines.
std::vector<std::string> KorvaneLines();
void ClearLog();
// Calls the script function `name` through the game's function table.
GameNode Call(const char* name, std::vector<GameNode> args);
// A name handle holding the game's interned copy of `text` (SymbolConstruct).
u32 GameSymbol(const char* text);
// The address of a name handle filled by SymbolConstruct, as a script argument.
u32 Handle(const char* text);
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
