// The objects a launcher fills before the game's application constructor runs.
#include "korvane/config/launcher.h"

extern "C" {
char KRVN_Launcher_Config[KRVN_LAUNCHER_CONFIG_SIZE];
u32 KRVN_Launcher_HasConfig;
}
