// A second replacement of krvn_test_target, loaded after tm_replace: its own call must
// reach tm_replace's replacement, the function as it stood before this module.
#include "test_module.h"

TEST_MODULE("tm_replace2", "????");

extern "C" {
static u32 depth;
u32 tm_replacement2(u32 x) {
    if (depth)
        return 0xDEAD0000;
    depth++;
    u32 r = krvn_test_target(x) + 1000000;
    depth--;
    return r;
}
}

TRELK_REPLACE(krvn_test_target, tm_replacement2);
