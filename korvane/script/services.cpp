// Services the script functions use that belong to other parts of the modification.
// The emulator check and the song count are defined weakly here, so the network
// services' emulator check and the song labels' counter take their place when linked in.
#include "korvane/script/script.h"

extern "C" {

__attribute__((weak)) u32 KRVN_LoadedSongCount;

// The Dolphin emulator offers the IOS device "/dev/dolphin"; the console has none.
__attribute__((weak)) bool KRVN_IsEmulator(void) {
    s32 handle = IOS_Open("/dev/dolphin", 0);
    if (handle < 0)
        return false;
    IOS_Close(handle);
    return true;
}

// A relaunch needs the console's system menu services, which this console build does
// not reach: it does nothing.
int KRVN_RelaunchGame(void) {
    return -1;
}
}
