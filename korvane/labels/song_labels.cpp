// Song labels: with origin icons on, each song's title and artist get the icon of the
// game or pack the song comes from; every song metadata record the game sets up counts.
#include "korvane/config/config.h"
#include "korvane/labels/labels.h"

extern "C" {

u32 KRVN_LoadedSongCount;

const TextPair OriginIcons[ORIGIN_ICON_COUNT] = {
    {"rb1", "<alt>Y</alt> "},     {"rb2", "<alt>2</alt> "},      {"rb3", "<alt>B</alt> "},
    {"rb4", "<alt>1</alt> "},     {"rb_blitz", "<alt>X</alt> "}, {"ugc", "<alt>U</alt> "},
    {"ugc_c3", "<alt>y</alt> "},  {"ugc_plus", "<alt>U</alt> "}, {"ugc1", "<alt>U</alt> "},
    {"ugc2", "<alt>U</alt> "},    {"lego", "<alt>A</alt> "},     {"greenday", "<alt>0</alt> "},
    {"beatles", "<alt>b</alt> "}, {"gh1", "<alt>R</alt> "},      {"gh2", "<alt>S</alt> "},
    {"gh3", "<alt>s</alt> "},     {"veltrim", "<alt>G</alt> "},
};

} // extern "C"

namespace {

const char kUnknownOriginIcon[] = "<alt>0</alt> ";
// Prefix + text must fit the label buffer with its NUL.
const u32 kLabelTextMax = 999;
char labelText[LABEL_TEXT_SIZE];

const u8* linkAt(const u8* object, u32 offset) {
    return object ? *(const u8* const*)(object + offset) : nullptr;
}

// The song's origin text: song +0x34, then +0xFC, then the text pointer at +0x2C. Null
// when a link on the way is missing.
const char* songOrigin(const u8* song) {
    const u8* second = linkAt(linkAt(song, SONG_ORIGIN_LINK_1), SONG_ORIGIN_LINK_2);
    return (const char*)linkAt(second, SONG_ORIGIN_TEXT);
}

} // namespace

const char* OriginIconPrefix(const char* origin) {
    if (origin)
        for (const TextPair& pair : OriginIcons)
            if (strcmp(origin, pair.key) == 0)
                return pair.text;
    return kUnknownOriginIcon;
}

extern "C" {

void SetSongAndArtistNameHook(u8* label, u8* song) {
    SetSongAndArtistName(label, song);
    if (config.GameOriginIcons != 1)
        return;
    const char* text = *(const char* const*)(label + LABEL_TEXT_OFFSET);
    if (!text || strlen(text) > kLabelTextMax)
        return;
    memset(labelText, 0, sizeof labelText);
    strcpy(labelText, OriginIconPrefix(songOrigin(song)));
    strcat(labelText, text);
    BandLabelSetDisplayText(label, labelText, 1);
}

void* InitSongMetadataHook(void* metadata, void* second) {
    KRVN_LoadedSongCount++;
    return InitSongMetadata(metadata, second);
}

} // extern "C"
