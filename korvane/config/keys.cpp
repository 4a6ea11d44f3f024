// The key table: section, key and rule of every field, in record order.
#include "korvane/config/config.h"

// Maps INI section and key pairs to fields of the configuration record. Each row takes its key
// text, offset and size from one field name, so renaming a field also renames its INI key. The
// handler looks a row up here and writes through its offset; printing a value reads through the
// same one.
#define KRVN_KEY(section, name, kind)                                                              \
    {                                                                                              \
        section, #name, ConfigKind::kind, (u16)offsetof(ConfigRecord, name),                       \
            (u16)sizeof(ConfigRecord::name)                                                        \
    }

// ForcedVenue, for instance, follows two 4-byte floats, so its row holds offset 8 and size 30, the
// closing NUL included.
const ConfigKey kConfigKeys[] = {
    KRVN_KEY("General", TrackSpeedMultiplier, Float),
    KRVN_KEY("General", SongSpeedMultiplier, Float),
    KRVN_KEY("General", ForcedVenue, Venue),
    KRVN_KEY("General", GameOriginIcons, Bool),
    KRVN_KEY("General", LogFileAccess, Bool),
    KRVN_KEY("General", UnlockClothing, Bool),
    KRVN_KEY("General", LanguageOverride, Language),
    KRVN_KEY("General", RawfilesDir, Directory),
    KRVN_KEY("General", DisableRawfiles, Bool),
    KRVN_KEY("Events", BroadcastTarget, Text),
    KRVN_KEY("Events", EnableEvents, Bool),
    KRVN_KEY("Orvenet", EnableOrvenet, Bool),
    KRVN_KEY("Orvenet", OrvenetAddress, Text),
    KRVN_KEY("Network", EnableNATPMP, Bool),
    KRVN_KEY("Wii", NASServer, Text),
    KRVN_KEY("Wii", LegacySDMode, Bool),
};
const u32 kConfigKeyCount = sizeof kConfigKeys / sizeof kConfigKeys[0];

const ConfigKey* FindConfigKey(const char* section, const char* name) {
    for (u32 i = 0; i < kConfigKeyCount; i++) {
        const ConfigKey* key = &kConfigKeys[i];
        if (strcmp(key->section, section) == 0 && strcmp(key->name, name) == 0)
            return key;
    }
    // Null makes ConfigHandler skip the pair and carry on.
    return nullptr;
}
