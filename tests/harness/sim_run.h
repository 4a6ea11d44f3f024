// Runs console-sim as a user runs it, on the build's module files, for tests of its
// options.
#pragma once
#include <string>

struct SimRun {
    std::string out; // standard output and standard error together
    int status;      // exit status, or -1 when it did not exit normally
};

SimRun ConsoleSim(const std::string& arguments);
