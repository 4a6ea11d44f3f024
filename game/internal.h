// Pieces of the game double that install one another.
#pragma once
#include "game/game.h"

void game_install_functions(void);
u32 game_function_regions(GameRegion* out, u32 capacity);
void game_install_routines(void);
u32 game_routine_regions(GameRegion* out, u32 capacity);

// Counts a call of the game code behind the entry at `address` (code in other files).
void game_note_call(u32 address);
// The session's game data words (session.cpp).
void game_install_net(void);
