// Descriptor of a small module the loader tests build.
#pragma once
#include "loader/platform.h"
#include "loader/trelk.h"

#define TEST_MODULE(module, pattern)                                                               \
    TRELK_META(license, "MIT");                                                                    \
    TRELK_META(author, "The Korvane developers");                                                  \
    TRELK_META(version, "0");                                                                      \
    TRELK_META(trelk, "0.1");                                                                      \
    TRELK_META(name, module);                                                                      \
    TRELK_META(game, pattern)

// The replaceable platform function the tests provide (returns twice its argument).
extern "C" u32 krvn_test_target(u32 x);
