// Gameplay tweaks: the song speed, the forced venue and the part-selection list, as hooks
// of the game's functions and a function written over a whole game routine.
#pragma once
#include "korvane/core/game.h"

// Selection list owner, as the game lays it out.
enum : u32 {
    SELECTION_TYPE_OFFSET = 0x20,
    SELECTION_VECTOR_OFFSET = 0x24, // first-element pointer; the end pointer follows
    SELECTION_WORD_OFFSET = 0x2C,
    SELECTION_ENTRY_SIZE = 12,
};

extern "C" {
int SetMusicSpeedHook(void* object, float speed);
int UpdateTrackSpeedHook(void* object, float speed);
int SetVenueHook(void* object, Symbol* venue);
void BuildInstrumentSelectionList(u8* owner, u32 type, u32 third);
}
