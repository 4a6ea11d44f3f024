// Another caller of krvn_test_target.
#include "test_module.h"

TEST_MODULE("tm_caller", "????");

extern "C" u32 tm_call_target(u32 x) {
    return krvn_test_target(x);
}
