// console-sim --read: the game reads a game path through NewFile and the disc functions.
#pragma once
#include "loader/platform.h"

// Prints "sim: read GAMEPATH from SOURCE BYTES sha256=HEX" (SOURCE: the SD path the file
// object was opened with when the card served the bytes, else "disc", also for an SD path
// that fell back to the disc); false, with a message on stderr, when the game's NewFile
// opens no file for the path.
bool sim_read(const char* gamePath);
