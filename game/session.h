// The game double's side of the network services and of a play session: the address
// parser, the name lookup, the song with its metadata, the band slots, the presence
// text, the gameplay object's construction and destruction, the random numbers, and the
// game data words that lead to them. A play session calls the game's own entries, so
// the modification's hooks see it as they would in the game.
#pragma once
#include "loader/platform.h"

enum { GAME_BAND_SLOTS = 4, GAME_SESSION_TEXT = 320 };

struct GameBandUser {
    bool present;
    u32 word08; // the words the game keeps at +0x08 and +0x10 of a band user
    u32 word10;
};

struct GameSession {
    char shortname[GAME_SESSION_TEXT]; // empty: no current song
    char title[GAME_SESSION_TEXT];     // metadata text A (+0x44 length, +0x48 text)
    char artist[GAME_SESSION_TEXT];    // metadata text B (+0x50 length, +0x54 text)
    bool metadata;                     // whether the song has a metadata record
    GameBandUser band[GAME_BAND_SLOTS];
    char venue[GAME_SESSION_TEXT];
    char presence[GAME_SESSION_TEXT]; // empty: no presence text
    // When not empty: a script sends mod data with krvn_send_event_string during the song.
    char modId[GAME_SESSION_TEXT];
    char modData[GAME_SESSION_TEXT];
};

// A session with a song, four band users, a venue and a presence text.
GameSession game_session_default(void);
// Sets the song, band and presence the game's functions report.
void game_session_set(const GameSession* session);
// Plays it through the game's entries: GameConstruct, SetVenue, UpdatePresence, the
// script call of the mod data (when the session has any), GameDestruct.
void game_session_play(const GameSession* session);

// Resolves `host` through the game's StartDNSLookup entry (hooks included); returns the
// host name the game's own function received.
const char* game_session_lookup(const char* host);
// What the game's address functions last received.
const char* game_last_dns_host(void);
const char* game_last_set_address(void);
u32 game_dns_lookups(void);
u32 game_set_addresses(void);
// The game's own authentication URLs (the words at 0x808E2310 and 0x808E2390 point at
// them until the modification changes the words).
const char* game_default_ac_url(void);
const char* game_default_pr_url(void);

// C code behind the game's entries (rows of functions.cpp), and the game data words
// that lead to the session's objects (written by game_install).
u32 game_net_set_address(u32 record, u32 text);
u32 game_net_start_dns_lookup(u32 object, u32 host);
u32 game_net_get_song_shortname(u32 object);
u32 game_net_get_song_id(u32 manager, u32 handle, u32 one);
u32 game_net_get_metadata(u32 manager, u32 id);
u32 game_net_get_band_user(u32 object, u32 slot);
u32 game_net_update_presence(u32 argument);
u32 game_net_game_destruct(u32 object, u32 second);
