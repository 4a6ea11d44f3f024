// libFuzzer target: an event datagram for krvn-events' decoder.
#include "fuzz/event.h"
#include "fuzz/report.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    fuzz_require(event_run(data, size).broken, "event");
    return 0;
}
