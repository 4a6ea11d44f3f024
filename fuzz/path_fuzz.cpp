// libFuzzer target: a path on a fixed volume.
#include "fuzz/path.h"
#include "fuzz/report.h"

#include <stdio.h>
#include <vector>

static std::vector<u8> image;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FILE* f = fopen(KRVN_SOURCE_DIR "/tests/fuzz/fixtures/path-volume.img", "rb");
    if (!f) {
        fprintf(stderr, "path: no fixed volume tests/fuzz/fixtures/path-volume.img\n");
        abort();
    }
    u8 chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        image.insert(image.end(), chunk, chunk + n);
    fclose(f);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    fuzz_require(path_run(image.data(), image.size(), data, size).broken, "path");
    return 0;
}
