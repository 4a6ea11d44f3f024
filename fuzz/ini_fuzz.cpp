// libFuzzer target: a configuration text.
#include "fuzz/ini.h"
#include "fuzz/report.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    fuzz_require(ini_run(data, size).broken, "ini");
    return 0;
}
