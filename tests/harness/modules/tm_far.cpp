// Calls a function the tests place beyond the 32 MiB a relative branch reaches.
#include "test_module.h"

TEST_MODULE("tm_far", "????");

extern "C" {
u32 krvn_far_function(void);
u32 tm_far_export(void) {
    return krvn_far_function() + 1;
}
}
TRELK_EXPORT(tm_far_export);
