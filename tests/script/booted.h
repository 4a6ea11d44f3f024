// The real Korvane.mod booted on the console double for the script and modifier tests:
// the game has started, so the script functions, guards and hooks are in place.
#pragma once
#include <string>
#include <vector>

#include "game/script.h"
#include "loader/platform.h"

// A fresh console (with or without the emulator device), the four modules loaded and
// the game started; the log is cleared afterwards. False (with a test failure) when the
// modules cannot be booted.
bool BootGame(bool emulator = false);
u32 KorvaneSymbol(const char* name);
// The log's lines since the last clear, each with its line feed.
std::vector<std::string> LogLines();
void ClearLog();
// Calls the script function `name` through the game's function table.
GameNode Call(const char* name, std::vector<GameNode> args);
// A name handle filled by the game's SymbolConstruct.
u32 Handle(const char* text);
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
