// The configuration record every part of the modification reads, and its INI keys.
#pragma once
#include <stddef.h>
#include "loader/platform.h"

// Booleans are one byte, 0 = off, 1 = on. Text fields always end in a NUL.
struct ConfigRecord {
    float TrackSpeedMultiplier;
    float SongSpeedMultiplier;
    char ForcedVenue[30];
    u8 GameOriginIcons;
    u8 LogFileAccess;
    u8 UnlockClothing;
    char LanguageOverride[4];
    char RawfilesDir[30];
    u8 DisableRawfiles;
    char BroadcastTarget[128];
    u8 EnableEvents;
    u8 EnableOrvenet;
    char OrvenetAddress[128];
    u8 EnableNATPMP;
    char NASServer[128];
    u8 LegacySDMode;
};

// How a key's value is read into its field.
enum class ConfigKind : u8 {
    Float,    // atof, stored as a 32-bit float
    Bool,     // 1 for "true", "TRUE", "True" or "1", else 0
    Text,     // copied
    Venue,    // copied unless exactly "false"
    Language, // taken only with exactly 3 characters
    Directory // copied unless "false", "FALSE", "False" or "0"
};

struct ConfigKey {
    const char* section;
    const char* name;
    ConfigKind kind;
    u16 offset; // of the field in ConfigRecord
    u16 size;   // of the field in bytes
};

// Every key, in the order of the record's fields.
extern const ConfigKey kConfigKeys[];
extern const u32 kConfigKeyCount;

extern "C" {
extern ConfigRecord config;

// Zeroes the record, then sets RawfilesDir "rb3" and both multipliers to 1.0.
void InitDefaultConfig(void);
// 1 when a launcher handed over its text (the marker holds "SD:D"), else 0.
int HasLauncherConfig(void);
// Finds the text of this start-up's configuration and parses it into `config`.
void LoadConfig(void);
}

// inih handler: applies one pair to its field of `config` by the key's rule; keys of
// other sections and unknown keys are ignored. Always 1, so parsing goes on.
int ConfigHandler(void* user, const char* section, const char* name, const char* value);

// The key of (section, name), compared exactly, or null.
const ConfigKey* FindConfigKey(const char* section, const char* name);

// The field's value as console-sim prints it: floats in the fewest digits that read back
// the same, booleans 0/1, texts in double quotes. Writes at most `size` bytes, NUL
// included.
void FormatConfigValue(const ConfigKey* key, const ConfigRecord* record, char* out, u32 size);
