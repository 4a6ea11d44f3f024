// The game double's side of the speed, venue and part-selection tweaks and of the text,
// language and song-origin labels: setters that record what they receive, the
// selection-list vector with its two helpers, the localiser's token table, the language
// setter and test, band labels, songs with their origin, song metadata set-up, and the
// game's own song-origin numbers.
#pragma once
#include "loader/platform.h"

// What a speed setter last received (the speed in the first floating-point register).
struct GameSpeedCall {
    u32 calls;
    u32 object;
    float speed;
};
GameSpeedCall game_music_speed(void);
GameSpeedCall game_track_speed(void);

// What SetVenue last received: the object and the text of the venue handle (copied;
// empty for a null handle or text). `text` is the handle's own text pointer.
struct GameVenueCall {
    u32 calls;
    u32 object;
    u32 text;
    char venue[64];
};
GameVenueCall game_venue(void);

// The selection list's vector helpers: PrepareSomeVectorMaybe's last arguments.
struct GameVectorPrepare {
    u32 calls;
    u32 vector;
    u32 first;
    u32 end;
};
GameVectorPrepare game_vector_prepare(void);
u32 game_vector_pushes(void);
enum { GAME_VECTOR_CAPACITY = 16 }; // entries of one vector's storage
// A new selection-list owner, all words 0 (its vector empty); null when the pool is
// full. SomeVectorPushBackMaybe appends only to the vectors of such owners.
u32 game_selection_owner_new(void);

// The localiser's table: `token` localises to `text` (copied); a null text removes it.
// False when the table is full or a text too long.
bool game_set_localization(const char* token, const char* text);
void game_clear_localizations(void);
// The third argument Localize last received.
u32 game_localize_third(void);

// SetSystemLanguage's last language text (copied) and second argument.
const char* game_language(void);
u32 game_language_second(void);
u32 game_language_calls(void);
// The game's own language test (written over by the modification): true only for the
// languages the game ships.
bool game_language_supported(const char* language);

// Band labels: a label object whose text pointer at 0x1F0 holds `text`; null when the
// pool is full. BandLabelSetDisplayText copies the text into the label's own storage.
enum { GAME_LABEL_TEXT_SIZE = 2048, GAME_LABEL_OFFSET_TEXT = 0x1F0 };
u32 game_label_new(const char* text);
const char* game_label_text(u32 label);
// The flag of the label's last BandLabelSetDisplayText through its entry, and how often
// that entry set it.
u32 game_label_flag(u32 label);
u32 game_label_sets(u32 label);

// Songs: the game's SetSongAndArtistName shows "TITLE - ARTIST" or, when the localiser
// gives "song_artist_fmt", that format with its two %s. The origin text is reached from
// the song through the words at 0x34, 0xFC and 0x2C; a null origin leaves the last
// pointer 0. Null when the pool is full or a text too long.
enum { GAME_SONG_TITLE_SIZE = 1100, GAME_SONG_TEXT_SIZE = 64 };
u32 game_song_new(const char* title, const char* artist, const char* origin);
// Shows the song's names on the label through the game's entry (hooks included).
void game_song_label(u32 label, u32 song);

// The game's own origin numbers 0 to 9 (0 is the unknown origin) and their names.
enum { GAME_ORIGIN_COUNT = 10 };
const char* game_origin_name(u32 origin);

// C code behind the game's entries (rows of functions.cpp).
u32 game_labels_set_music_speed(u32 object, float speed);
u32 game_labels_update_track_speed(u32 object, float speed);
u32 game_labels_set_venue(u32 object, const u32* handle);
u32 game_labels_prepare_vector(u32 vector, u32 first, u32 end);
u32 game_labels_push_back(u32 vector, const u8* entry);
u32 game_labels_localize(u32 locale, const u32* token, u32 third);
u32 game_labels_set_system_language(const u32* language, u32 second);
u32 game_labels_is_supported_language(const u32* language);
u32 game_labels_set_display_text(u32 label, const char* text, u32 flag);
u32 game_labels_set_song_and_artist_name(u32 label, u32 song);
u32 game_labels_init_song_metadata(u32 metadata, u32 second);
u32 game_labels_symbol_by_origin(u32* out, s32 origin);
u32 game_labels_origin_by_symbol(const u32* origin);
