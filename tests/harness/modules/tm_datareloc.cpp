// A writable pointer with an initial address: its relocation lands in .rela.data, which
// the module format does not have.
#include "test_module.h"

TEST_MODULE("tm_datareloc", "????");

extern "C" {
u32 tm_datareloc_export = 1;
u32* tm_datareloc_pointer = &tm_datareloc_export;
}
TRELK_EXPORT(tm_datareloc_export);
