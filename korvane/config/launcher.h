// Launcher hand-over: INI text and the marker that says it is valid.
#pragma once
#include "loader/platform.h"

enum { KRVN_LAUNCHER_CONFIG_SIZE = 4096 };
// "SD:D": the launcher text is valid exactly when the marker holds this value.
enum : u32 { KRVN_LAUNCHER_MARKER = 0x53443A44 };

extern "C" {
extern char KRVN_Launcher_Config[KRVN_LAUNCHER_CONFIG_SIZE];
extern u32 KRVN_Launcher_HasConfig;
}
