// A host program run as a user runs it, for the tests of the tools: its standard output
// and error go to files of a scratch folder, and every wait for it is bounded.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/scratch.h"

struct ToolRun {
    pid_t pid;
    std::string dir; // the scratch folder of this run
    std::string out_path;
    std::string err_path;
};

// Starts argv (argv[0] is the program's path) with its output in `dir`/NAME.out and
// NAME.err, NAME being the program's file name.
ToolRun tool_start(const std::vector<std::string>& argv, const std::string& dir);
// The exit status (128 + signal when a signal ended it), or -1 when it did not end
// within `seconds`; then it is killed.
int tool_finish(ToolRun* run, double seconds);
// Ends a run that is still going (SIGKILL) and reaps it.
void tool_kill(ToolRun* run);
std::string slurp(const std::string& path);
std::vector<std::string> text_lines(const std::string& text);
