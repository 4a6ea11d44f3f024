// Scratch folders for tests: unique under $TMPDIR (or /tmp), so parallel test runs
// never collide, and removed with all they hold.
#pragma once
#include <cstdint>
#include <string>

// A new, unique folder; "" when it cannot be made.
std::string makeScratchDir();
// Removes a folder made by makeScratchDir and everything in it.
void removeTree(const std::string& dir);

// A scratch folder for the life of the object.
struct ScratchDir {
    std::string path;
    ScratchDir() : path(makeScratchDir()) {}
    ~ScratchDir() { removeTree(path); }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string file(const std::string& name) const { return path + "/" + name; }
};

// A scratch folder for a file of `bytes` that is written in full: in memory (/dev/shm) when
// the machine has room for it, since gigabytes written to disk stall every other test that
// syncs while they are written back; an ordinary scratch folder otherwise. One such folder
// in memory at a time on the machine (a lock file): test programs running at once wait for
// each other rather than hold two of them.
struct LargeScratchDir {
    std::string path;
    explicit LargeScratchDir(uint64_t bytes);
    ~LargeScratchDir();
    LargeScratchDir(const LargeScratchDir&) = delete;
    LargeScratchDir& operator=(const LargeScratchDir&) = delete;
    std::string file(const std::string& name) const { return path + "/" + name; }

  private:
    int lock = -1;
};
