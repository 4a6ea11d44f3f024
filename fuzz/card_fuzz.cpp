// libFuzzer target: a card image.
#include "fuzz/card.h"
#include "fuzz/report.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    card_watchdog(true);
    const CardReport r = card_run(data, size);
    fuzz_require(r.broken, "card");
    return 0;
}
