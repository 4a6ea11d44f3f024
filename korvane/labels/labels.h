// The text, language and song-origin labels: hooks of the game's functions, the
// functions written over whole game routines, and the tables and counters they keep.
#pragma once
#include "korvane/core/game.h"

enum {
    CUSTOM_ORIGIN_LIMIT = 512,
    CUSTOM_ORIGIN_BASE = 10, // the game's own origins are 0 to 9
    BANNER_TEXT_SIZE = 128,
    LABEL_TEXT_SIZE = 1024,
    MODIFIER_DISPLAY_NAME_COUNT = 6,
    ORIGIN_ICON_COUNT = 17,
    BUILTIN_ORIGIN_COUNT = 9,
};

// Band label and song objects: where the label's text and the song's origin text lie.
enum : u32 {
    LABEL_TEXT_OFFSET = 0x1F0,
    SONG_ORIGIN_LINK_1 = 0x34,
    SONG_ORIGIN_LINK_2 = 0xFC,
    SONG_ORIGIN_TEXT = 0x2C,
};

struct TextPair {
    const char* key;
    const char* text;
};

extern "C" {
extern char KRVN_ActiveLocale[4];
extern u32 KRVN_LoadedSongCount;
extern u32 CustomOriginCount;
extern Symbol CustomOrigins[CUSTOM_ORIGIN_LIMIT];
extern char BannerText[BANNER_TEXT_SIZE];
extern const TextPair ModifierDisplayNames[MODIFIER_DISPLAY_NAME_COUNT];
extern const TextPair OriginIcons[ORIGIN_ICON_COUNT];
extern const char* const BuiltinOrigins[BUILTIN_ORIGIN_COUNT];

const char* LocalizeHook(void* locale, Symbol* token, int third);
void SetSystemLanguageHook(Symbol* language, int second);
int IsSupportedLanguageHook(Symbol* language);
void SetSongAndArtistNameHook(u8* label, u8* song);
void* InitSongMetadataHook(void* metadata, void* second);
Symbol* GetSymbolByGameOriginHook(Symbol* out, int origin);
int GetGameOriginBySymbolHook(Symbol* origin);
}

// The icon prefix of an origin text ("<alt>0</alt> " for null or one not in the table).
const char* OriginIconPrefix(const char* origin);
