// console-sim --print-config: every field of the booted module's record, in record order.
#include <gtest/gtest.h>

#include "tests/harness/sim_run.h"
#include "tests/support/scratch.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// The lines that begin with "sim: config.".
std::string configLines(const std::string& out) {
    // Walks the output line by line and keeps matching lines with their newlines, so the result
    // can be compared with one literal. The 12 is the length of "sim: config."; a shorter tail
    // compares unequal instead of reading past the end.
    std::string lines;
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\n', at);
        // Moves end past the newline, or to the end of the text when the last line has none, so
        // that at advances on each pass and the loop ends.
        end = end == std::string::npos ? out.size() : end + 1;
        if (out.compare(at, 12, "sim: config.") == 0)
            lines += out.substr(at, end - at);
        at = end;
    }
    return lines;
}

// One comparison of the whole text pins the order of the fields, their number and their format:
// strings are quoted even when empty, flags print as 0 or 1.
TEST(PrintConfig, TheExampleLauncherText) {
    SimRun run = ConsoleSim("--launcher " KRVN_SOURCE_DIR "/examples/launcher.ini --print-config");
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(configLines(run.out), "sim: config.TrackSpeedMultiplier = 2\n"
                                    "sim: config.SongSpeedMultiplier = 1.25\n"
                                    "sim: config.ForcedVenue = \"big_club\"\n"
                                    "sim: config.GameOriginIcons = 1\n"
                                    "sim: config.LogFileAccess = 1\n"
                                    "sim: config.UnlockClothing = 0\n"
                                    "sim: config.LanguageOverride = \"fre\"\n"
                                    "sim: config.RawfilesDir = \"mods\"\n"
                                    "sim: config.DisableRawfiles = 0\n"
                                    "sim: config.BroadcastTarget = \"127.0.0.1:21070\"\n"
                                    "sim: config.EnableEvents = 0\n"
                                    "sim: config.EnableOrvenet = 0\n"
                                    "sim: config.OrvenetAddress = \"\"\n"
                                    "sim: config.EnableNATPMP = 0\n"
                                    "sim: config.NASServer = \"\"\n"
                                    "sim: config.LegacySDMode = 0\n");
}

TEST(PrintConfig, DefaultsAndNearbyFloats) {
    ScratchDir folder;
    // Stops here when no folder could be made, since the path below is built from it.
    ASSERT_FALSE(folder.path.empty());
    std::string path = folder.file("launcher.ini");
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("[General]\nSongSpeedMultiplier = 1.2\n[Wii]\nNASServer = nas.example\n", f);
    // Closing flushes the buffered text to disk, so it has to come before console-sim is run on
    // the path.
    fclose(f);
    SimRun withText = ConsoleSim("--launcher " + path + " --print-config");
    SimRun without = ConsoleSim("--print-config");
    EXPECT_EQ(withText.status, 0) << withText.out;
    // 1.2 has no exact float: the nearest one is about 1.20000005. The newline in the searched
    // text makes the check fail if such extra digits are printed.
    std::string lines = configLines(withText.out);
    EXPECT_NE(lines.find("sim: config.SongSpeedMultiplier = 1.2\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("sim: config.NASServer = \"nas.example\"\n"), std::string::npos) << lines;
    EXPECT_EQ(without.status, 0) << without.out;
    // The run without a launcher shows the defaults, and not all of them are zero or empty: both
    // speed multipliers are 1 and RawfilesDir is "rb3".
    EXPECT_EQ(configLines(without.out), "sim: config.TrackSpeedMultiplier = 1\n"
                                        "sim: config.SongSpeedMultiplier = 1\n"
                                        "sim: config.ForcedVenue = \"\"\n"
                                        "sim: config.GameOriginIcons = 0\n"
                                        "sim: config.LogFileAccess = 0\n"
                                        "sim: config.UnlockClothing = 0\n"
                                        "sim: config.LanguageOverride = \"\"\n"
                                        "sim: config.RawfilesDir = \"rb3\"\n"
                                        "sim: config.DisableRawfiles = 0\n"
                                        "sim: config.BroadcastTarget = \"\"\n"
                                        "sim: config.EnableEvents = 0\n"
                                        "sim: config.EnableOrvenet = 0\n"
                                        "sim: config.OrvenetAddress = \"\"\n"
                                        "sim: config.EnableNATPMP = 0\n"
                                        "sim: config.NASServer = \"\"\n"
                                        "sim: config.LegacySDMode = 0\n");
}

} // namespace
