// console-sim --label and the venue line of --play, run as a user runs them.
#include <gtest/gtest.h>

#include "tests/harness/sim_run.h"
#include "tests/support/scratch.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// The lines of `out` that begin with `prefix`.
std::string linesWithPrefix(const std::string& out, const std::string& prefix) {
    std::string lines;
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\n', at);
        // One past the newline, so a matching line keeps its newline; a last line without one runs
        // to the end of the text.
        end = end == std::string::npos ? out.size() : end + 1;
        // compare clips at the end of `out`, so a tail shorter than the prefix is a mismatch and
        // not an error. The prefix has to stand at the start of a line; the same words further
        // along do not count.
        if (out.compare(at, prefix.size(), prefix) == 0)
            lines += out.substr(at, end - at);
        at = end;
    }
    return lines;
}

// A launcher file holding `text` in the test's scratch folder, under a name of its own.
std::string launcherFor(const ScratchDir& scratch, const std::string& text) {
    EXPECT_FALSE(scratch.path.empty());
    // Kept across calls, so launchers made in one scratch folder do not overwrite each other:
    // launcher1.ini, then launcher2.ini.
    static int made = 0;
    std::string path = scratch.file("launcher" + std::to_string(++made) + ".ini");
    // The unnamed stream closes at the end of this statement, so the text is written out before a
    // caller hands the path to the program.
    std::ofstream(path) << text;
    return path;
}

TEST(ConsoleSimLabel, PrintsTheLabelOfASongOfTheGivenOrigin) {
    ScratchDir scratch;
    std::string icons = launcherFor(scratch, "[General]\nGameOriginIcons = true\n");
    const struct {
        std::string arguments;
        std::string line;
    } cases[] = {
        {"--launcher " + icons + " --label gh2",
         "sim: label <alt>S</alt> Korvane Test Song <it>The Doubles</it>\n"},
        {"--launcher " + icons + " --label pearljam",
         "sim: label <alt>0</alt> Korvane Test Song <it>The Doubles</it>\n"},
        {"--label gh2", "sim: label Korvane Test Song - The Doubles\n"},
    };
    for (const auto& c : cases) {
        SimRun run = ConsoleSim(c.arguments);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(linesWithPrefix(run.out, "sim: label"), c.line) << c.arguments;
    }
    // With no value after it, --label must end the run with status 2 and a message instead of a
    // label.
    SimRun bad = ConsoleSim("--label");
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(linesWithPrefix(bad.out, "console-sim: --label"),
              "console-sim: --label: needs a song origin\n");
}

TEST(ConsoleSimLabel, PlayShowsTheVenueTheGameReceived) {
    ScratchDir scratch;
    const struct {
        std::string text;
        std::string options;
        std::string venue;
    } cases[] = {
        {"", "", "sim: venue arena\n"},
        {"[General]\nForcedVenue = big_club\n", "", "sim: venue big_club\n"},
        {"", "--modifier mod_black_background", "sim: venue none\n"},
        {"[General]\nForcedVenue = big_club\n", "--modifier mod_black_background",
         "sim: venue big_club\n"},
    };
    for (const auto& c : cases) {
        SimRun run =
            ConsoleSim("--launcher " + launcherFor(scratch, c.text) + " " + c.options + " --play");
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(linesWithPrefix(run.out, "sim: venue"), c.venue);
        // "sim: venue " is 11 characters, so what is left of the first case is "arena\n". The kept
        // newline makes the log line end there too, so a longer venue name would not match.
        EXPECT_NE(run.out.find("[KRVN:MSG] Setting venue: " + c.venue.substr(11)),
                  std::string::npos)
            << run.out;
    }
}

} // namespace
