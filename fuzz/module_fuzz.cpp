// libFuzzer target: a module file for modinfo.
#include "fuzz/module.h"
#include "fuzz/report.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    fuzz_require(module_run(data, size).broken, "module");
    return 0;
}
