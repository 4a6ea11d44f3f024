// The hook of the game's DataReadFile: a tail call of the trampoline with the registers
// it received, so the game's function sees every call unchanged.
#include "korvane/core/game.h"
#include "korvane/core/hooks.h"

extern "C" void* DataReadFileHook(const char* path, int flag) {
    return DataReadFile(path, flag);
}
