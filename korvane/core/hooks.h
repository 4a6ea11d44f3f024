// The modification's hooks of game functions, each named after its game function.
#pragma once
#include "loader/platform.h"

extern "C" {
// Passes every call on unchanged to the game's DataReadFile.
void* DataReadFileHook(const char* path, int flag);
}
