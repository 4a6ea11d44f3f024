// Publishes a name tm_replace already publishes.
#include "test_module.h"

TEST_MODULE("tm_dup_export", "????");

extern "C" {
u32 tm_value = 5;
u32 tm_dup_own = 6;
}
TRELK_EXPORT(tm_dup_own);
TRELK_EXPORT(tm_value);
