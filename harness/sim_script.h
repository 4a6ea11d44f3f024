// console-sim's --modifier and --dta: modifiers switched on as the game's menus do, and
// script functions called through the game's function table as its interpreter does.
#pragma once
#include "loader/platform.h"

// Switches the modifier `name` on. False, with a message on stderr, when it cannot.
bool sim_modifier_on(const char* name);
// Runs "NAME ARG...": arguments are integers, floats (with a point or an exponent), or
// strings (anything else; "double quotes" keep spaces). Prints "sim: dta NAME -> RESULT".
// False, with a message on stderr, when the text is malformed or no handler exists.
bool sim_dta(const char* command);
