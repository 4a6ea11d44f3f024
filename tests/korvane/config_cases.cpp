// Texts for each configuration key's rule, shared by the host tests (Debian's inih) and
// the console tests (the module's own parser, big-endian).
#include "tests/korvane/config_cases.h"

// The comparison is exact, case included, and an unknown name gives nullptr, which Value checks
// before formatting.
const ConfigKey* KeyNamed(const std::string& name) {
    for (u32 i = 0; i < kConfigKeyCount; i++)
        if (name == kConfigKeys[i].name)
            return &kConfigKeys[i];
    return nullptr;
}

// An unknown name comes back as a readable text instead of a null key reaching FormatConfigValue,
// so a misspelt key in a test shows up in the failed comparison.
std::string Value(const ConfigRecord& record, const std::string& name) {
    const ConfigKey* key = KeyNamed(name);
    if (!key)
        return "(no key " + name + ")";
    char out[300];
    FormatConfigValue(key, &record, out, sizeof out);
    return out;
}

// The pairs follow the order of kConfigKeys whatever the record holds, so two lists can be
// compared index by index, as RuleMismatches does.
std::vector<std::pair<std::string, std::string>> AllValues(const ConfigRecord& record) {
    std::vector<std::pair<std::string, std::string>> values;
    for (u32 i = 0; i < kConfigKeyCount; i++)
        values.push_back({kConfigKeys[i].name, Value(record, kConfigKeys[i].name)});
    return values;
}

void DefaultRecord(ConfigRecord* record) {
    // The whole record is zeroed before any field is set, because config_test compares it with
    // memcmp and stray padding bytes would count as a difference. The fields set below are those
    // whose default is not zero; strcpy after the memset leaves the rest of RawfilesDir as NUL
    // bytes.
    memset(record, 0, sizeof *record);
    record->TrackSpeedMultiplier = 1.0f;
    record->SongSpeedMultiplier = 1.0f;
    strcpy(record->RawfilesDir, "rb3");
}

// Formats both the record and a fresh default record, then expects c.value for the case's key and
// the default text for the others. A rule that writes into a neighbouring field therefore shows up
// as well as one that leaves the wrong value. c.key must be spelled as in kConfigKeys, or no field
// is held to c.value.
std::string RuleMismatches(const ConfigRecord& record, const ConfigRuleCase& c) {
    ConfigRecord defaultRecord;
    DefaultRecord(&defaultRecord);
    // The defaults come from DefaultRecord and not from InitDefaultConfig, so a wrong default in
    // the tested code cannot hide itself.
    const auto defaults = AllValues(defaultRecord);
    const auto values = AllValues(record);
    std::string mismatches;
    for (size_t i = 0; i < values.size(); i++) {
        // For the case "[General] NASServer = host" the key is NASServer and the expected text is
        // a pair of quotes with nothing between them, so a parser that ignored the section would
        // be reported here as NASServer = "host".
        const std::string& expected = values[i].first == c.key ? c.value : defaults[i].second;
        if (values[i].second != expected)
            mismatches +=
                values[i].first + " = " + values[i].second + ", expected " + expected + "\n";
    }
    return mismatches;
}

// Each text is meant to be loaded over a fresh default record, since the expected values take the
// untouched fields to be at their defaults. Strings are expected with the quotes that
// FormatConfigValue prints around them, numbers and booleans without.
std::vector<ConfigRuleCase> ConfigRuleCases() {
    // Where a key appears twice, the first line sets a value other than the default so that the
    // effect of the second is visible. EnableEvents = 1 then yes gives 0, so an unknown text
    // writes off and does not just skip the line. ForcedVenue = big_club then false clears the
    // field, while RawfilesDir = mods then False keeps "mods", and LanguageOverride = fre then de
    // keeps "fre". In the cut cases, 30 digits leave 29 and 36 letters leave 29, while a value of
    // exactly 29 stays whole.
    return {
        // Booleans: the four true texts, everything else off, the empty value included.
        {"[Events]\nEnableEvents = True\n", "EnableEvents", "1"},
        {"[Events]\nEnableEvents = 1\n", "EnableEvents", "1"},
        {"[Events]\nEnableEvents = TRUE\n", "EnableEvents", "1"},
        {"[Events]\nEnableEvents = true\n", "EnableEvents", "1"},
        {"[Events]\nEnableEvents = 1\nEnableEvents = yes\n", "EnableEvents", "0"},
        {"[Events]\nEnableEvents = 1\nEnableEvents = on\n", "EnableEvents", "0"},
        {"[Events]\nEnableEvents = 1\nEnableEvents = tRUE\n", "EnableEvents", "0"},
        {"[Events]\nEnableEvents = 1\nEnableEvents =\n", "EnableEvents", "0"},
        {"[General]\nGameOriginIcons = 1\n", "GameOriginIcons", "1"},
        {"[General]\nLogFileAccess = true\n", "LogFileAccess", "1"},
        {"[General]\nUnlockClothing = 1\n", "UnlockClothing", "1"},
        {"[General]\nUnlockClothing = yes\n", "UnlockClothing", "0"},
        {"[General]\nDisableRawfiles = True\n", "DisableRawfiles", "1"},
        {"[Orvenet]\nEnableOrvenet = 1\n", "EnableOrvenet", "1"},
        {"[Network]\nEnableNATPMP = 1\n", "EnableNATPMP", "1"},
        {"[Wii]\nLegacySDMode = true\n", "LegacySDMode", "1"},
        // Sections and keys compare exactly.
        {"[events]\nEnableEvents = 1\n", "EnableEvents", "0"},
        {"[Events]\nenableevents = 1\n", "EnableEvents", "0"},
        {"EnableEvents = 1\n", "EnableEvents", "0"},
        {"[General]\nEnableEvents = 1\n", "EnableEvents", "0"},
        {"[Events]\n[Wii]\nEnableEvents = 1\n", "EnableEvents", "0"},
        // Numbers.
        {"[General]\nTrackSpeedMultiplier = fast\n", "TrackSpeedMultiplier", "0"},
        {"[General]\nTrackSpeedMultiplier = 1.25\n", "TrackSpeedMultiplier", "1.25"},
        {"[General]\nSongSpeedMultiplier = 1.2\n", "SongSpeedMultiplier", "1.2"},
        {"[General]\nSongSpeedMultiplier = -2\n", "SongSpeedMultiplier", "-2"},
        {"[General]\nSongSpeedMultiplier = 0.75x\n", "SongSpeedMultiplier", "0.75"},
        // ForcedVenue: anything but exactly "false".
        {"[General]\nForcedVenue = false\n", "ForcedVenue", "\"\""},
        {"[General]\nForcedVenue = FALSE\n", "ForcedVenue", "\"FALSE\""},
        {"[General]\nForcedVenue = False\n", "ForcedVenue", "\"False\""},
        {"[General]\nForcedVenue = big_club\nForcedVenue = false\n", "ForcedVenue", "\"big_club\""},
        {"[General]\nForcedVenue = big_club\nForcedVenue =\n", "ForcedVenue", "\"\""},
        // LanguageOverride: exactly three characters.
        {"[General]\nLanguageOverride = fre\n", "LanguageOverride", "\"fre\""},
        {"[General]\nLanguageOverride = fre\nLanguageOverride = de\n", "LanguageOverride",
         "\"fre\""},
        {"[General]\nLanguageOverride = fre\nLanguageOverride = english\n", "LanguageOverride",
         "\"fre\""},
        {"[General]\nLanguageOverride = fre\nLanguageOverride =\n", "LanguageOverride", "\"fre\""},
        // RawfilesDir: anything but the four off texts.
        {"[General]\nRawfilesDir = mods\n", "RawfilesDir", "\"mods\""},
        {"[General]\nRawfilesDir = 0\n", "RawfilesDir", "\"rb3\""},
        {"[General]\nRawfilesDir = false\n", "RawfilesDir", "\"rb3\""},
        {"[General]\nRawfilesDir = FALSE\n", "RawfilesDir", "\"rb3\""},
        {"[General]\nRawfilesDir = mods\nRawfilesDir = False\n", "RawfilesDir", "\"mods\""},
        // Plain texts, with the inline comment rule.
        {"[Wii]\nNASServer = host ;comment\n", "NASServer", "\"host\""},
        {"[Wii]\nNASServer = host;comment\n", "NASServer", "\"host;comment\""},
        {"[Events]\nBroadcastTarget = 127.0.0.1:21070\n", "BroadcastTarget", "\"127.0.0.1:21070\""},
        {"[Orvenet]\nOrvenetAddress = rb3.example\n", "OrvenetAddress", "\"rb3.example\""},
        {"[General]\nNASServer = host\n", "NASServer", "\"\""},
        // A byte-order mark before the first line.
        {"\xEF\xBB\xBF[Wii]\nLegacySDMode = 1\n", "LegacySDMode", "1"},
        // Values as long as the field or longer are cut to the field width minus one.
        {"[General]\nForcedVenue = 123456789012345678901234567890\n", "ForcedVenue",
         "\"12345678901234567890123456789\""},
        {"[General]\nRawfilesDir = abcdefghijabcdefghijabcdefghijabcdef\n", "RawfilesDir",
         "\"abcdefghijabcdefghijabcdefghi\""},
        {"[General]\nForcedVenue = 12345678901234567890123456789\n", "ForcedVenue",
         "\"12345678901234567890123456789\""},
    };
}
