// Calls a name nothing defines: the loader must refuse it, naming the symbol.
#include "test_module.h"

TEST_MODULE("tm_unresolved", "????");

extern "C" {
void krvn_no_such_function(void);
u32 tm_unresolved_export(void) {
    krvn_no_such_function();
    return 1;
}
}
TRELK_EXPORT(tm_unresolved_export);
