// Music and note-track speed: the configured multipliers are read at every call, so a
// script that changes one takes effect at the game's next call.
#include "korvane/config/config.h"
#include "korvane/tweaks/tweaks.h"

// Only the game's normal speed is replaced: the slower practice speeds stay the game's.
extern "C" int SetMusicSpeedHook(void* object, float speed) {
    if (speed == 1.0f)
        speed = config.SongSpeedMultiplier;
    return SetMusicSpeed(object, speed);
}

// A multiplier of 0 yields an infinite or undefined speed, handed to the game as it is.
extern "C" int UpdateTrackSpeedHook(void* object, float speed) {
    return UpdateTrackSpeed(object, speed / config.TrackSpeedMultiplier);
}
