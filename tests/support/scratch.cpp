// Files of 2 GiB and more, and any inode number, on the 32-bit console build too: nftw
// gives up on what its 32-bit stat cannot describe.
#define _FILE_OFFSET_BITS 64

#include "tests/support/scratch.h"

#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <vector>

std::string makeScratchDir() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/krvn-test-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data()))
        return std::string();
    return std::string(buf.data());
}

namespace {

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    (void)remove(path);
    return 0; // on with the rest, as rm -rf goes on
}

} // namespace

void removeTree(const std::string& dir) {
    // Only what makeScratchDir made: never an empty or short path.
    if (dir.find("/krvn-test-") == std::string::npos)
        return;
    // In this process, children before their folder, links as links: no rm to start for
    // each folder (a process costs most under qemu-ppc, where fork copies the emulator).
    (void)nftw(dir.c_str(), removeEntry, 32, FTW_DEPTH | FTW_PHYS);
}
