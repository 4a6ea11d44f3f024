// Files of 2 GiB and more, and any inode number, on the 32-bit console build too: nftw
// gives up on what its 32-bit stat cannot describe.
#define _FILE_OFFSET_BITS 64

#include "tests/support/scratch.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace {

std::string makeScratchDirIn(const std::string& parent) {
    std::string pattern = parent + "/krvn-test-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data()))
        return std::string();
    return std::string(buf.data());
}

// MemAvailable of /proc/meminfo in bytes; 0 when it cannot be read.
uint64_t memoryAvailable() {
    FILE* f = fopen("/proc/meminfo", "r");
    if (!f)
        return 0;
    char line[128];
    unsigned long long kib = 0;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "MemAvailable: %llu kB", &kib) == 1)
            break;
    fclose(f);
    return (uint64_t)kib * 1024;
}

} // namespace

std::string makeScratchDir() {
    const char* tmp = getenv("TMPDIR");
    return makeScratchDirIn(tmp && *tmp ? tmp : "/tmp");
}

LargeScratchDir::LargeScratchDir(uint64_t bytes) {
    const char* shm = "/dev/shm";
    lock = open("/dev/shm/krvn-test-large.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    struct statvfs vfs;
    // Room for the file and as much again for everything else the machine runs meanwhile,
    // looked at once the folder before this one has gone.
    if (lock >= 0 && flock(lock, LOCK_EX) == 0 && statvfs(shm, &vfs) == 0 &&
        (uint64_t)vfs.f_bavail * vfs.f_frsize / 2 > bytes && memoryAvailable() / 2 > bytes)
        path = makeScratchDirIn(shm);
    if (path.empty()) {
        if (lock >= 0)
            close(lock);
        lock = -1;
        path = makeScratchDir();
    }
}

LargeScratchDir::~LargeScratchDir() {
    removeTree(path);
    if (lock >= 0)
        close(lock);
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
