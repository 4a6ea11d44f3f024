/*
 * Runs a program in a child process with its output in files and waits for it within a time limit.
 * tool_start hands back a ToolRun whose pid stands for a child not yet reaped; tool_finish and
 * tool_kill set it to -1 once they have reaped it, so a second call does nothing. The folders stay
 * until the test program exits, so the files can still be read after the run.
 */
#include "tests/korvane/net/tool_run.h"
#include "tests/support/scratch.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

// The runs' scratch folders: their output is read after a run ends, so they go when the
// test program does.
std::vector<std::string> runFolders;

void removeRunFolders() {
    for (const std::string& dir : runFolders)
        removeTree(dir);
}

} // namespace

ToolRun tool_start(const std::vector<std::string>& args, const std::string& dir) {
    // runFolders does not shrink, so the handler is registered once, on the first run.
    if (runFolders.empty())
        atexit(removeRunFolders);
    runFolders.push_back(dir);
    std::string name = args[0].substr(args[0].rfind('/') + 1);
    ToolRun r = {-1, dir, dir + "/" + name + ".out", dir + "/" + name + ".err"};
    // Everything is made before the fork: tests fork while threads of theirs run.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    r.pid = fork();
    if (r.pid == 0) {
        // The child of a threaded process may make only async-signal-safe calls until it execs,
        // and those used here are.
        int out = open(r.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(r.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int nothing = open("/dev/null", O_RDONLY);
        dup2(out, 1);
        dup2(err, 2);
        dup2(nothing, 0);
        execv(argv[0], argv.data());
        // Reached when execv fails; _exit skips the atexit handler, which would delete the
        // parent's folders.
        _exit(127);
    }
    return r;
}

int tool_finish(ToolRun* r, double seconds) {
    if (r->pid <= 0)
        return -1;
    // Looks every 10 ms, so 2 seconds give 200 tries.
    for (int i = 0; i < seconds * 100; i++) {
        int status;
        if (waitpid(r->pid, &status, WNOHANG) == r->pid) {
            r->pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        usleep(10000);
    }
    tool_kill(r);
    return -1;
}

void tool_kill(ToolRun* r) {
    if (r->pid <= 0)
        return;
    kill(r->pid, SIGKILL);
    waitpid(r->pid, nullptr, 0);
    r->pid = -1;
}

std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<std::string> text_lines(const std::string& text) {
    std::vector<std::string> v;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);)
        v.push_back(line);
    return v;
}
