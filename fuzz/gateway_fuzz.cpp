// libFuzzer target: a sequence of gateway answers for the port mapper.
#include "fuzz/gateway.h"
#include "fuzz/report.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    fuzz_require(gateway_run(data, size).broken, "gateway");
    return 0;
}
