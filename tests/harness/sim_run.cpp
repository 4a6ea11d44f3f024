/*
 * Runs console-sim through the shell on KRVN_MODULE_DIR and returns its merged output with the
 * exit status, which stays -1 if popen fails or a signal ends the command.
 */
#include "tests/harness/sim_run.h"

#include <cstdio>
#include <sys/wait.h>

SimRun ConsoleSim(const std::string& arguments) {
    // The shell splits arguments into words, so a caller must quote any spaces itself.
    std::string command = std::string(KRVN_HOST_BIN) + "/console-sim --modules " + KRVN_MODULE_DIR +
                          " " + arguments + " 2>&1";
    SimRun run{"", -1};
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return run;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        run.out.append(buffer, n);
    int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}
