// Services the script functions use that belong to other parts of the modification.
// The song count is defined weakly here, so the song labels' counter takes its place
// when linked in.
#include "korvane/script/script.h"

extern "C" {

__attribute__((weak)) u32 KRVN_LoadedSongCount;

// A relaunch needs the console's system menu services, which this console build does
// not reach: it does nothing.
int KRVN_RelaunchGame(void) {
    return -1;
}
}
