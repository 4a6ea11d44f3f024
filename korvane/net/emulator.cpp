// Emulator detection: the Dolphin emulator offers the IOS device "/dev/dolphin".
#include "korvane/net/glue.h"

extern "C" bool KRVN_IsEmulator(void) {
    s32 handle = IOS_Open("/dev/dolphin", 0);
    if (handle < 0)
        return false;
    IOS_Close(handle);
    return true;
}
