/*
 * Makes uniquely named folders with mkdtemp and deletes them through the shell, recognising its
 * own by the name pattern.
 */
#include "tests/support/scratch.h"

#include <cstdlib>
#include <vector>

std::string makeScratchDir() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/krvn-test-XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable, zero-terminated copy
    // of the pattern.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data()))
        return std::string();
    return std::string(buf.data());
}

void removeTree(const std::string& dir) {
    // Only what makeScratchDir made: never an empty or short path.
    if (dir.find("/krvn-test-") == std::string::npos)
        return;
    const std::string command = "rm -rf '" + dir + "' >/dev/null 2>&1";
    (void)system(command.c_str());
}
