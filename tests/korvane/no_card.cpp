// The host tests of configuration loading run without a card: the raw-file side reports
// no mounted volume, and every file call fails as it does on a console without a card.
#include "korvane/rawfiles/rawfiles.h"

extern "C" {
s32 KRVN_Mounted = 0;

const char* KRVN_GetRawfilePathInto(const char*, int, char*) {
    return nullptr;
}
int KRVN_OpenFile(const char*, int) {
    return -1;
}
int KRVN_ReadFile(int, int, void*, int) {
    return -1;
}
int KRVN_CloseFile(int) {
    return -1;
}
}
