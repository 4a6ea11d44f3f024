// Binding of the game's functions: call-only stubs, inline hooks with trampolines, and
// direct branch words at game addresses.
#pragma once
#include "loader/platform.h"

extern "C" {
// Stores in the stub's first word a branch to the game function at `address`.
void BindStub(u32 stub, u32 address);
// Binds the call-only stubs, in their fixed order.
void InitialiseFunctions(void);
// Makes `stub` the trampoline of the game function at `address` (its former first
// word, then a branch to address + 4), then diverts the function to `hook`.
void HookFunction(u32 address, u32 stub, u32 hook);
// Stores the direct branch words, then installs the inline hooks, in their fixed order.
void ApplyHooks(void);
}
