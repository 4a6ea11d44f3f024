// Where this start-up's configuration text comes from, and its parsing into `config`.
#include "korvane/config/config.h"
#include "korvane/config/launcher.h"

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
char configText[CONFIG_TEXT_SIZE];

} // namespace

extern "C" void LoadConfig(void) {
    memset(configText, 0, sizeof configText);
    if (HasLauncherConfig()) {
        printf("[KRVN:MSG] Loading config from launcher...\n");
        for (u32 i = 0; i < KRVN_LAUNCHER_CONFIG_SIZE && KRVN_Launcher_Config[i]; i++)
            configText[i] = KRVN_Launcher_Config[i];
    } else {
        // Without a launcher text the file "rb3.ini" on the SD card is the source; that
        // branch comes with the card's raw-file access. Until then the defaults stay.
        return;
    }
    int result = ini_parse_string(configText, ConfigHandler, nullptr);
    if (result >= 0) {
        printf("[KRVN:MSG] Successfully loaded config!\n");
    } else {
        printf("[KRVN:MSG] Failed to load config file, using default config\n");
        InitDefaultConfig();
    }
}
