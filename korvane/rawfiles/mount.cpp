// The card's volume for the modification: mounted at start-up, given back after the
// game's construction in legacy SD mode.
#include "korvane/config/config.h"
#include "korvane/rawfiles/rawfiles.h"
#include "mirrok/sdio.h"
#include "tamberl/mount.h"
#include "cordvol/file.h"

extern "C" {
s32 KRVN_Mounted;
}

extern "C" void KRVN_MountFileSystems(void) {
    if (config.LegacySDMode) {
        KRVN_Mounted = 0;
        return;
    }
    KRVN_Mounted = SD_Mount() == 0 ? 1 : 0;
}

// tamberl's load table exports only SD_Mount and sd_partition, so the card is given back
// here, through cordvol's unmount and the device record's shutdown.
extern "C" void KRVN_ReleaseFileSystems(void) {
    if (!config.LegacySDMode || !KRVN_Mounted)
        return;
    // Cleared first: SD files the game still holds fail from here on without reaching the
    // partition or the device.
    KRVN_Mounted = 0;
    FAT_partition_destructor(&sd_partition);
    __io_wiisd.shutdown();
}
