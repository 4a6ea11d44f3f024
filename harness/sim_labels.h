// console-sim's --label and the venue line of --play: what the game shows once the
// modification's label and venue hooks have had their say.
#pragma once

// Shows a song of origin `origin` ("Korvane Test Song" by "The Doubles") on a band
// label through the game's SetSongAndArtistName and prints "sim: label TEXT". False,
// with a message on stderr, when the game double has no room for the label or song.
bool sim_label(const char* origin);

// Prints "sim: venue TEXT" with the venue the game's SetVenue last received, or
// "sim: venue: not set" when the game never set one.
void sim_print_venue(void);
