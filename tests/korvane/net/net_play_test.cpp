// A play session on the console double, printed by krvn-events on the same machine:
// console-sim --play with events sent to 127.0.0.1:PORT, krvn-events listening there.
#include "tests/korvane/net/loopback.h"
#include "tests/support/scratch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

pid_t spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        for (std::string& a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

int waitFor(pid_t pid, int seconds) {
    for (int i = 0; i < seconds * 100; i++) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> v;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);)
        v.push_back(line);
    return v;
}

TEST(PlaySession, KrvnEventsPrintsIt) {
    ScratchDir scratch;
    ASSERT_FALSE(scratch.path.empty());
    const std::string dir = scratch.path;
    u16 port = loopback_free_port();
    ASSERT_NE(port, 0);
    std::string ini = dir + "/launcher.ini";
    std::ofstream(ini) << "[Events]\nEnableEvents = true\nBroadcastTarget = 127.0.0.1:" << port
                       << "\n";

    std::string bin = KRVN_HOST_BIN;
    pid_t listener = spawn({bin + "/krvn-events", "--bind", "127.0.0.1", "--port",
                            std::to_string(port), "--timeout", "3"},
                           dir + "/events.out", dir + "/events.err");
    for (int i = 0; i < 500; i++) { // listening once the port is taken
        Listener probe;
        if (!listener_open(&probe, port))
            break;
        listener_close(&probe);
        usleep(10000);
    }
    pid_t sim = spawn({bin + "/console-sim", "--modules", KRVN_MODULE_DIR, "--launcher", ini,
                       "--ip", "127.0.0.40", "--play"},
                      dir + "/sim.out", dir + "/sim.err");
    EXPECT_EQ(waitFor(sim, 120), 0) << slurp(dir + "/sim.err");
    EXPECT_EQ(waitFor(listener, 60), 0) << slurp(dir + "/events.err");
    EXPECT_NE(slurp(dir + "/sim.out").find("sim: play: session over"), std::string::npos);
    // Every event type of a session, the version first, in the order the game produced them.
    EXPECT_EQ(lines(slurp(dir + "/events.out")),
              (std::vector<std::string>{
                  "[console] version \"0.7\"",
                  "[console] song_shortname \"krvnsong\"",
                  "[console] song_field_a \"Korvane Test Song\"",
                  "[console] song_field_b \"The Doubles\"",
                  "[console] band_slots slot0=(0,3) slot1=(1,2) slot2=empty slot3=(3,255)",
                  "[console] game_state 1 (game started)",
                  "[console] venue \"arena\"",
                  "[console] presence \"Playing krvnsong\"",
                  "[console] mod_data id=\"sim\" data=\"score=123456\"",
                  "[console] game_state 0 (game ended)",
              }));
    EXPECT_EQ(slurp(dir + "/events.err"), "");
}

TEST(PlaySession, ConsoleSimRefusesAnAddressOffLoopback) {
    ScratchDir scratch;
    ASSERT_FALSE(scratch.path.empty());
    const std::string dir = scratch.path;
    std::string bin = KRVN_HOST_BIN;
    for (const char* ip : {"192.168.1.37", "not-an-address"}) {
        pid_t sim = spawn({bin + "/console-sim", "--modules", KRVN_MODULE_DIR, "--ip", ip},
                          dir + "/sim.out", dir + "/sim.err");
        EXPECT_EQ(waitFor(sim, 60), 2) << ip;
        EXPECT_EQ(slurp(dir + "/sim.err").rfind(std::string("console-sim: --ip: ") + ip, 0), 0u)
            << slurp(dir + "/sim.err");
    }
}

} // namespace
