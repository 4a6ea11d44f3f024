// The configuration record: defaults, every key's rule, and loading a launcher's text
// (parsed by Debian's inih here; the console tests parse through the module's parser).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "korvane/config/config.h"
#include "korvane/config/launcher.h"
#include "tests/korvane/config_cases.h"
#include "tests/support/scratch.h"

namespace {

// What the function printed to stdout while it ran.
template <typename F> std::string captureStdout(F run) {
    ScratchDir folder;
    EXPECT_FALSE(folder.path.empty());
    std::string path = folder.file("stdout");
    fflush(stdout);
    int saved = dup(1);
    int file = open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
    dup2(file, 1);
    run();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string out;
    char buffer[4096];
    lseek(file, 0, SEEK_SET);
    for (ssize_t n; (n = read(file, buffer, sizeof buffer)) > 0;)
        out.append(buffer, n);
    close(file);
    return out;
}

void handOver(const std::string& text) {
    memset(KRVN_Launcher_Config, 0, sizeof KRVN_Launcher_Config);
    memcpy(KRVN_Launcher_Config, text.data(), std::min(text.size(), sizeof KRVN_Launcher_Config));
    KRVN_Launcher_HasConfig = KRVN_LAUNCHER_MARKER;
}

// Defaults, then the launcher's text loaded; returns the log.
std::string loadLauncherText(const std::string& text) {
    InitDefaultConfig();
    handOver(text);
    return captureStdout([] { LoadConfig(); });
}

const std::string kLoadedLog = "[KRVN:MSG] Loading config from launcher...\n"
                               "[KRVN:MSG] Successfully loaded config!\n";

TEST(Config, DefaultsZeroTheWholeRecord) {
    memset(&config, 0xA5, sizeof config);
    InitDefaultConfig();
    ConfigRecord expected;
    DefaultRecord(&expected);
    EXPECT_EQ(memcmp(&config, &expected, sizeof config), 0);
    EXPECT_EQ(Value(config, "RawfilesDir"), "\"rb3\"");
    EXPECT_EQ(Value(config, "SongSpeedMultiplier"), "1");
}

TEST(Config, KeysFollowTheRecord) {
    // The table is in record order and covers the record from its first field to its last.
    ASSERT_EQ(kConfigKeyCount, 16u);
    EXPECT_EQ(kConfigKeys[0].offset, 0);
    for (u32 i = 1; i < kConfigKeyCount; i++)
        EXPECT_GE(kConfigKeys[i].offset, kConfigKeys[i - 1].offset + kConfigKeys[i - 1].size)
            << kConfigKeys[i].name;
    const ConfigKey& last = kConfigKeys[kConfigKeyCount - 1];
    EXPECT_EQ(last.offset + last.size, offsetof(ConfigRecord, LegacySDMode) + 1);
}

TEST(Config, EachKeyFollowsItsRule) {
    for (const ConfigRuleCase& c : ConfigRuleCases()) {
        EXPECT_EQ(loadLauncherText(c.text), kLoadedLog) << c.text;
        EXPECT_EQ(RuleMismatches(config, c), "") << c.text;
    }
}

TEST(Config, TextFieldsStayTerminatedAndPadded) {
    // Each wide text field given 150 characters keeps 127 and its NUL.
    loadLauncherText("[Events]\nBroadcastTarget = " + std::string(150, 'b') +
                     "\n[Orvenet]\nOrvenetAddress = " + std::string(150, 'o') +
                     "\n[Wii]\nNASServer = " + std::string(150, 'n') + "\n");
    for (const char* field : {config.BroadcastTarget, config.OrvenetAddress, config.NASServer}) {
        EXPECT_EQ(strnlen(field, 128), 127u);
        EXPECT_EQ(field[127], '\0');
    }
    EXPECT_EQ(Value(config, "EnableOrvenet"), "0"); // the neighbour field is untouched
    // A shorter value overwrites a longer one with NUL bytes up to the end of the field.
    loadLauncherText("[General]\nForcedVenue = abcdefghijklmnopqrstuvwxyz\nForcedVenue = xy\n");
    EXPECT_STREQ(config.ForcedVenue, "xy");
    for (size_t i = 2; i < sizeof config.ForcedVenue; i++)
        EXPECT_EQ(config.ForcedVenue[i], '\0') << i;
}

TEST(Config, LauncherMarker) {
    const struct {
        u32 marker;
        int has;
    } cases[] = {{0, 0}, {0x53443A44, 1}, {0x443A4453, 0}, {0x53443A45, 0}, {0xFFFFFFFF, 0}};
    for (const auto& c : cases) {
        KRVN_Launcher_HasConfig = c.marker;
        EXPECT_EQ(HasLauncherConfig(), c.has) << std::hex << c.marker;
    }
}

TEST(Config, WithoutMarkerTheLauncherTextIsNotRead) {
    InitDefaultConfig();
    handOver("[Wii]\nLegacySDMode = 1\n");
    KRVN_Launcher_HasConfig = 0x53443A45;
    // Without a launcher text the card is the source; there is none here.
    EXPECT_EQ(captureStdout([] { LoadConfig(); }),
              "[KRVN:MSG] No drives mounted, using default config.\n");
    EXPECT_EQ(config.LegacySDMode, 0);
}

TEST(Config, LauncherTexts) {
    // An empty text loads and leaves every default.
    InitDefaultConfig();
    const auto defaults = AllValues(config);
    EXPECT_EQ(loadLauncherText(""), kLoadedLog);
    EXPECT_EQ(AllValues(config), defaults);

    // Malformed lines still count as loaded; the good pairs around them apply.
    EXPECT_EQ(loadLauncherText("[Wii]\nbroken line\nLegacySDMode = 1\n[Events\n"), kLoadedLog);
    EXPECT_EQ(config.LegacySDMode, 1);

    // The text is parsed again by a second load with the same result (start-up loads twice).
    loadLauncherText("[General]\nSongSpeedMultiplier = 1.25\nForcedVenue = big_club\n");
    const auto once = AllValues(config);
    EXPECT_EQ(captureStdout([] { LoadConfig(); }), kLoadedLog);
    EXPECT_EQ(AllValues(config), once);
    EXPECT_EQ(Value(config, "SongSpeedMultiplier"), "1.25");

    // A text that fills the whole buffer without a NUL is read up to its last byte.
    const std::string last = "\n[Wii]\nLegacySDMode=1";
    std::string full = "[Wii]\nNASServer = host\n";
    full.resize(KRVN_LAUNCHER_CONFIG_SIZE - last.size(), ';'); // comment lines
    full += last;
    EXPECT_EQ(loadLauncherText(full), kLoadedLog);
    EXPECT_EQ(Value(config, "NASServer"), "\"host\"");
    EXPECT_EQ(config.LegacySDMode, 1);
}

TEST(Config, PrintedValues) {
    ConfigRecord record{};
    const struct {
        float number;
        const char* text;
    } floats[] = {{1.25f, "1.25"},          {1.2f, "1.2"}, {0.0f, "0"},
                  {-2.5f, "-2.5"},          {0.1f, "0.1"}, {3e-8f, "3e-08"},
                  {16777216.0f, "16777216"}};
    for (const auto& f : floats) {
        record.SongSpeedMultiplier = f.number;
        EXPECT_EQ(Value(record, "SongSpeedMultiplier"), f.text);
    }
    record.LegacySDMode = 1;
    EXPECT_EQ(Value(record, "LegacySDMode"), "1");
    strcpy(record.NASServer, "nas.example");
    EXPECT_EQ(Value(record, "NASServer"), "\"nas.example\"");
    EXPECT_EQ(Value(record, "OrvenetAddress"), "\"\"");
}

} // namespace
