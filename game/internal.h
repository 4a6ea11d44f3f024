// Pieces of the game double that install one another.
#pragma once
#include "game/game.h"

void game_install_functions(void);
u32 game_function_regions(GameRegion* out, u32 capacity);
void game_install_routines(void);
u32 game_routine_regions(GameRegion* out, u32 capacity);
