// The console double as a library: a fresh console (main memory, game double, veneers,
// an empty loader), loading module files, handing a launcher text to Korvane, starting
// the game, and calling code at main-memory addresses.
#pragma once
#include "loader/platform.h"

enum { BOOT_ERROR_SIZE = 512 };

// Maps (or clears) main memory, installs the game double and forgets every module.
bool boot_reset(char* error, u32 errorSize);

// Loads the module files NAME.mod from `dir` in the console's order: mirrok, cordvol,
// tamberl, Korvane. Stops at the first refusal.
bool boot_load_modules(const char* dir, char* error, u32 errorSize);

// Writes INI text into Korvane's exported launcher buffer and sets its marker. False
// when Korvane is not loaded or the text does not fit (with the buffer's NUL).
bool boot_hand_launcher_text(const char* text, u32 length, char* error, u32 errorSize);

// Calls `_start` through its veneer (a module's replacement when there is one); the
// game runs its start-up and `frames` main-loop frames.
void boot_start(u32 frames);

// Calls the code at `address` with up to eight integer arguments.
u32 boot_call(u32 address, u32 a0 = 0, u32 a1 = 0, u32 a2 = 0, u32 a3 = 0, u32 a4 = 0, u32 a5 = 0,
              u32 a6 = 0, u32 a7 = 0);
// The same with two floating-point arguments (f1, f2) besides three integer ones.
u32 boot_call_float(u32 address, float f1, float f2 = 0, u32 a0 = 0, u32 a1 = 0, u32 a2 = 0);
