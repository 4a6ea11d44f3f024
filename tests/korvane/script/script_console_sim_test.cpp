// console-sim's --modifier and --dta as a song author runs them.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/scratch.h"

namespace {

// Runs the console-sim program as a child process through the shell and checks its exit status and
// printed text. The fixture gives each test a scratch folder; Run sends standard output and
// standard error to two files there, waits for the program to end and reads both back. The tests
// then search the output for report lines or the error text for the reason of a refusal.
struct SimResult {
    int status;
    std::string out, err;
};

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string slurpFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class ScriptSim : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = makeScratchDir();
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override {
        // The two output files go first, because rmdir removes only an empty folder.
        unlink((dir + "/out").c_str());
        unlink((dir + "/err").c_str());
        rmdir(dir.c_str());
    }
    SimResult Run(const std::string& arguments) {
        // The arguments are pasted into a shell command, so an option value with spaces needs its
        // own quotes: --dta 'print_debug -7' reaches the program as one value.
        std::string command = std::string(KRVN_HOST_BIN) + "/console-sim --no-sd " + arguments +
                              " >" + dir + "/out 2>" + dir + "/err";
        // system() gives a wait status, not the exit code, so the code has to be unpacked; a run
        // that did not exit normally becomes -1, which no expected status equals.
        int raw = system(command.c_str());
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurpFile(dir + "/out"),
                slurpFile(dir + "/err")};
    }
    std::string dir;
};

TEST_F(ScriptSim, DtaCallsScriptFunctionsInOrderWithLiteralArguments) {
    SimResult r = Run("--modifier mod_mirror_mode --modifier mod_gem_shuffle "
                      "--dta 'krvn_change_music_speed 2' --dta krvn_get_music_speed "
                      "--dta 'krvn_change_track_speed 0.5' --dta krvn_get_track_speed "
                      "--dta 'print_debug \"two words\"' --dta 'print_debug -7' "
                      "--dta 'krvn_set_venue big_club' --dta krvn_relaunch_game "
                      "--dta 'krvn_change_music_speed fast' --dta krvn_get_music_speed "
                      "--dta krvn_is_emulator");
    ASSERT_EQ(r.status, 0) << r.err;
    const char* const expected[] = {
        "sim: modifier mod_mirror_mode on\n",
        "sim: modifier mod_gem_shuffle on\n",
        "sim: dta krvn_change_music_speed -> 1\n",
        "sim: dta krvn_get_music_speed -> 2.000000\n",
        "sim: dta krvn_get_track_speed -> 0.500000\n",
        "[KRVN:MSG] print_debug: two words\nsim: dta print_debug -> 1\n",
        "[KRVN:MSG] print_debug: -7\nsim: dta print_debug -> 1\n",
        "sim: dta krvn_set_venue -> 1\n",
        "sim: dta krvn_relaunch_game -> -1\n",
        "[KRVN:MSG] Invalid type 18 for krvn_change_music_speed\n"
        "sim: dta krvn_change_music_speed -> 1\nsim: dta krvn_get_music_speed -> 1.000000\n",
        "sim: dta krvn_is_emulator -> 0\n",
    };
    // The search begins after start-up, so lines logged while booting cannot satisfy an
    // expectation.
    size_t at = r.out.find("sim: start-up done");
    ASSERT_NE(at, std::string::npos) << r.out;
    for (const char* line : expected) {
        size_t found = r.out.find(line, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << r.out;
        // The next search starts at this match, which enforces the order. A missing line leaves
        // the position alone, so the lines after it are still checked.
        if (found != std::string::npos)
            at = found;
    }
    EXPECT_EQ(r.err, "");
}

TEST_F(ScriptSim, DtaUnderTheEmulator) {
    SimResult r = Run("--emulator --dta krvn_is_emulator");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("sim: dta krvn_is_emulator -> 1\n"), std::string::npos) << r.out;
}

TEST_F(ScriptSim, BadDtaAndModifierOptionsAreRefused) {
    // Status 2 goes with an option whose value is missing, and with an empty modifier name; status
    // 1 goes with a --dta text that was given but cannot be run. The err text is a part of the
    // message, not the whole of it.
    struct Row {
        const char* args;
        int status;
        const char* err;
    } rows[] = {
        {"--dta", 2, "console-sim: --dta: needs"},
        {"--dta ''", 1, "console-sim: --dta \"\": needs a script function name first\n"},
        {"--dta 'no_such_function 1'", 1,
         "console-sim: --dta no_such_function: no script function of that name\n"},
        {"--dta 'print_debug \"open'", 1, "console-sim: --dta \"print_debug \"open\": malformed"},
        {"--dta '\"quoted\" 1'", 1, "needs a script function name first"},
        {"--dta 'print_debug 1 2 3 4 5 6 7 8 9'", 1, "more than 8 arguments"},
        {"--modifier", 2, "console-sim: --modifier: needs a modifier name\n"},
        {"--modifier ''", 2, "console-sim: --modifier: needs a modifier name\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args);
        SimResult r = Run(row.args);
        EXPECT_EQ(r.status, row.status);
        EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err;
        // No result line may appear: a refused option must not have run a call.
        EXPECT_EQ(r.out.find("sim: dta"), std::string::npos) << r.out;
    }
}

TEST_F(ScriptSim, HelpNamesTheOptions) {
    SimResult r = Run("--help");
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("--modifier NAME"), std::string::npos);
    EXPECT_NE(r.out.find("--dta \"NAME ARG...\""), std::string::npos);
}

} // namespace
