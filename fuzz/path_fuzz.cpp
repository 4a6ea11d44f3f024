// libFuzzer target: a path on a fixed volume.
#include "fuzz/path.h"
#include "fuzz/report.h"
#include "tests/support/test_files.h"

#include <stdio.h>
#include <vector>

static std::vector<u8> image;

// Runs once before the first input, so the volume is read a single time and handed unchanged to
// path_run for each input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    image = read_whole_file(KRVN_SOURCE_DIR "/tests/fuzz/fixtures/path-volume.img");
    // Ends the run, since lookups on an empty volume would test nothing.
    if (image.empty()) {
        fprintf(stderr, "path: no fixed volume tests/fuzz/fixtures/path-volume.img\n");
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    fuzz_require(path_run(image.data(), image.size(), data, size).broken, "path");
    return 0;
}
