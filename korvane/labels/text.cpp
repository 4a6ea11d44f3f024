// Texts the game shows: the message of the day becomes the modification's banner, the
// custom modifiers get display names when the game has none, and with origin icons on
// the song label's format sets the artist apart.
#include "korvane/config/config.h"
#include "korvane/labels/labels.h"

namespace {

const char kMotdPrefix[] = "message_motd_";
const char kBanner[] = "Korvane 0.7 is active. Thank you for playing!";
const char kBannerWith[] = "Korvane 0.7 (with %s) is active. Thank you for playing!";
// Longer mod strings would not fit the formatted banner into BannerText.
const u32 kModStringMax = 31;

} // namespace

extern "C" {

char BannerText[BANNER_TEXT_SIZE];

const TextPair ModifierDisplayNames[MODIFIER_DISPLAY_NAME_COUNT] = {
    {"mod_black_background", "Black Background"}, {"mod_force_hopos", "Force HOPOs"},
    {"mod_mirror_mode", "Mirror Mode"},           {"mod_color_shuffle", "Gem Color Shuffle"},
    {"mod_gem_shuffle", "Note Shuffle"},          {"mod_double_bass", "Double Bass Pedal"},
};

const char* LocalizeHook(void* locale, Symbol* token, int third) {
    const char* t = token ? token->text : nullptr;
    if (config.GameOriginIcons == 1 && t && strcmp(t, "song_artist_fmt") == 0)
        return "%s <it>%s</it>";
    // Without a text there is nothing to compare: the game answers for its own token.
    if (!t)
        return Localize(locale, token, third);
    if (strncmp(t, kMotdPrefix, sizeof kMotdPrefix - 1) != 0) {
        const char* text = Localize(locale, token, third);
        if (text)
            return text;
        for (const TextPair& pair : ModifierDisplayNames)
            if (strcmp(t, pair.key) == 0)
                return pair.text;
        return nullptr;
    }
    Symbol modString;
    SymbolConstruct(&modString, "krvn_mod_string");
    const char* with = Localize(locale, &modString, third);
    if (!with || strlen(with) > kModStringMax)
        return kBanner;
    sprintf(BannerText, kBannerWith, with);
    return BannerText;
}

} // extern "C"
