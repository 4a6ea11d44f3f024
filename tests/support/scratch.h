// Scratch folders for tests: unique under $TMPDIR (or /tmp), so parallel test runs
// never collide, and removed with all they hold.
#pragma once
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
