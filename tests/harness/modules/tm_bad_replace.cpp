// Asks to replace a platform name that cannot be replaced.
#include "test_module.h"

TEST_MODULE("tm_bad_replace", "????");

extern "C" {
u32 tm_bad_replace_export = 1;
s64 tm_time(void) {
    return 0;
}
}
TRELK_EXPORT(tm_bad_replace_export);
TRELK_REPLACE(OSGetTime, tm_time);
