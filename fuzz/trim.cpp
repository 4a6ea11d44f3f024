// fuzz_trim: cuts an image file after its last sector that holds a non-zero byte. The
// fuzz device reads zeros past its input, so the cut image stands for the whole volume.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <vector>

int main(int argc, char** argv) {
    if (argc != 2 || strcmp(argv[1], "--help") == 0) {
        fputs("usage: fuzz_trim IMAGE\ncuts IMAGE after its last 512-byte sector that is not "
              "all zero\n",
              argc == 2 ? stdout : stderr);
        return argc == 2 ? 0 : 2;
    }
    FILE* f = fopen(argv[1], "rb");
    if (!f) {
        fprintf(stderr, "fuzz_trim: %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    std::vector<unsigned char> sector(512);
    long long end = 0, at = 0;
    size_t n;
    while ((n = fread(sector.data(), 1, sector.size(), f)) > 0) {
        for (size_t i = 0; i < n; i++)
            if (sector[i]) {
                end = at + (long long)sector.size();
                break;
            }
        at += (long long)n;
    }
    const bool failed = ferror(f) != 0;
    fclose(f);
    if (failed || truncate(argv[1], end < at ? end : at) != 0) {
        fprintf(stderr, "fuzz_trim: %s: cannot cut: %s\n", argv[1], strerror(errno));
        return 1;
    }
    return 0;
}
