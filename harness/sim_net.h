// console-sim's network options: the console's own address (--ip) and a play session
// in the game double (--play).
#pragma once
#include "loader/platform.h"

// Sets the console's address from dotted text; only 127.0.0.0/8, since the double's
// network is loopback only. In Dolphin the address is the emulated network's, and it
// must be the one given. False with the reason in `error` otherwise.
bool sim_set_console_ip(const char* text, char* error, u32 errorSize);
// Plays the game double's default session (song, band, venue, presence) and resolves a
// host of the online service, printing what it does as "sim: play: ..." lines; first the
// port mapper's outcome so far.
void sim_play(void);
