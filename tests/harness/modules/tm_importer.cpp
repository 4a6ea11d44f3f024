// A user of tm_replace's exported data object.
#include "test_module.h"

TEST_MODULE("tm_importer", "????");

extern "C" {
extern u32 tm_value;
u32* tm_value_address(void) {
    return &tm_value;
}
}
