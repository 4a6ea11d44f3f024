// A play session on the console double, printed by krvn-events on the same machine:
// console-sim --play with events sent to 127.0.0.1:PORT, krvn-events listening there.
#include "tests/korvane/net/loopback.h"
#include "tests/korvane/net/tool_run.h"
#include "tests/support/scratch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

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
    ToolRun listener = tool_start({bin + "/krvn-events", "--bind", "127.0.0.1", "--port",
                                   std::to_string(port), "--timeout", "3"},
                                  dir);
    loopback_wait_listening(port);
    ToolRun sim = tool_start({bin + "/console-sim", "--modules", KRVN_MODULE_DIR, "--launcher", ini,
                              "--ip", "127.0.0.40", "--play"},
                             dir);
    EXPECT_EQ(tool_finish(&sim, 120), 0) << slurp(sim.err_path);
    EXPECT_EQ(tool_finish(&listener, 60), 0) << slurp(listener.err_path);
    EXPECT_NE(slurp(sim.out_path).find("sim: play: session over"), std::string::npos);
    // Every event type of a session, the version first, in the order the game produced them.
    EXPECT_EQ(text_lines(slurp(listener.out_path)),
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
    EXPECT_EQ(slurp(listener.err_path), "");
}

TEST(PlaySession, ConsoleSimRefusesAnAddressOffLoopback) {
    ScratchDir scratch;
    ASSERT_FALSE(scratch.path.empty());
    const std::string dir = scratch.path;
    std::string bin = KRVN_HOST_BIN;
    for (const char* ip : {"192.168.1.37", "not-an-address"}) {
        ToolRun sim =
            tool_start({bin + "/console-sim", "--modules", KRVN_MODULE_DIR, "--ip", ip}, dir);
        EXPECT_EQ(tool_finish(&sim, 60), 2) << ip;
        const std::string err = slurp(sim.err_path);
        EXPECT_EQ(err.rfind(std::string("console-sim: --ip: ") + ip, 0), 0u) << err;
    }
}

} // namespace
