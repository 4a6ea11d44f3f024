// Where this start-up's configuration text comes from, and its parsing into `config`.
#include "korvane/config/config.h"
#include "korvane/config/launcher.h"
#include "korvane/rawfiles/rawfiles.h"

// The console has no build of inih: the module parses with our own ini_parse_string
// of the same settings; host builds use the library itself.
#if KRVN_MODULE
#include "korvane/ini/ini.h"
#else
#include <ini.h>
#endif

namespace {

enum { CONFIG_TEXT_SIZE = 8192 };
// Larger than the launcher buffer, so a launcher text without its NUL still ends in one.
// A file fills at most all but the last byte: a longer rb3.ini is parsed as its first 8191
// bytes, and the text always ends in a NUL.
char configText[CONFIG_TEXT_SIZE];

enum CardConfig { CARD_CONFIG_NONE, CARD_CONFIG_TEXT, CARD_CONFIG_UNREADABLE };

// rb3.ini from the card into configText. NONE (with its message) when there is none;
// UNREADABLE when the card failed while the file was read: a part of the text must not
// count as the whole.
CardConfig readCardConfig(void) {
    if (!KRVN_Mounted) {
        printf("[KRVN:MSG] No drives mounted, using default config.\n");
        return CARD_CONFIG_NONE;
    }
    char path[RAW_PATH_SIZE];
    if (!KRVN_GetRawfilePathInto("rb3.ini", 1, path)) {
        printf("[KRVN:MSG] No config file found, using default config.\n");
        return CARD_CONFIG_NONE;
    }
    printf("[KRVN:MSG] Loading config from %s...\n", path);
    // A file that cannot be opened leaves the text empty, which loads as defaults.
    int handle = KRVN_OpenFile(path, 0);
    if (handle == -1)
        return CARD_CONFIG_TEXT;
    bool read = KRVN_ReadFile(handle, 0, configText, CONFIG_TEXT_SIZE - 1) >= 0;
    KRVN_CloseFile(handle);
    if (read)
        return CARD_CONFIG_TEXT;
    memset(configText, 0, sizeof configText);
    return CARD_CONFIG_UNREADABLE;
}

void useDefaults(void) {
    printf("[KRVN:MSG] Failed to load config file, using default config\n");
    InitDefaultConfig();
}

} // namespace

extern "C" void LoadConfig(void) {
    memset(configText, 0, sizeof configText);
    if (HasLauncherConfig()) {
        printf("[KRVN:MSG] Loading config from launcher...\n");
        for (u32 i = 0; i < KRVN_LAUNCHER_CONFIG_SIZE && KRVN_Launcher_Config[i]; i++)
            configText[i] = KRVN_Launcher_Config[i];
    } else {
        CardConfig card = readCardConfig();
        if (card == CARD_CONFIG_NONE)
            return;
        if (card == CARD_CONFIG_UNREADABLE) {
            useDefaults();
            return;
        }
    }
    if (ini_parse_string(configText, ConfigHandler, nullptr) >= 0)
        printf("[KRVN:MSG] Successfully loaded config!\n");
    else
        useDefaults();
}
