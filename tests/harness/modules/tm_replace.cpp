// Replaces the platform function krvn_test_target and calls that same name itself: its
// own call must reach the platform's function, not the replacement.
#include "test_module.h"

TEST_MODULE("tm_replace", "SZB?");

extern "C" {
u32 tm_value = 0x12345678;
u32 tm_replace_calls;
static u32 depth;

u32 tm_replacement(u32 x) {
    if (depth)
        return 0xDEAD0000; // reached itself through its own call
    depth++;
    tm_replace_calls++;
    u32 r = krvn_test_target(x) + 1000;
    depth--;
    return r;
}
}

TRELK_EXPORT(tm_value);
TRELK_REPLACE(krvn_test_target, tm_replacement);
