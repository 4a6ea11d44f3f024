// The interned names the modification's hooks compare against, built by the game's
// SymbolConstruct once the game's name table exists.
#include "korvane/script/script.h"

extern "C" {
Symbol globalSymbols[GLOBAL_SYMBOL_COUNT];
u8 globalSymbolsCreated;
}

namespace {

const char* const kSymbolTexts[GLOBAL_SYMBOL_COUNT] = {
    "print_debug",
    "krvn_change_music_speed",
    "krvn_change_track_speed",
    "krvn_get_music_speed",
    "krvn_get_track_speed",
    "krvn_set_venue",
    "krvn_is_emulator",
    "krvn_relaunch_game",
    "krvn_get_song_count",
    "krvn_send_event_string",
    "mod_force_hopos",
    "mod_color_shuffle",
    "mod_mirror_mode",
    "mod_black_background",
    "mod_gem_shuffle",
    "mod_double_bass",
    "gem_green.wid",
    "gem_red.wid",
    "gem_yellow.wid",
    "gem_blue.wid",
    "gem_orange.wid",
    "drum_red.wid",
    "drum_yellow.wid",
    "drum_blue.wid",
    "drum_green.wid",
    "cymbal_gem_red.wid",
    "cymbal_gem_yellow.wid",
    "cymbal_gem_blue.wid",
    "cymbal_gem_green.wid",
    "gem_green_hopo.wid",
    "gem_red_hopo.wid",
    "gem_yellow_hopo.wid",
    "gem_blue_hopo.wid",
    "gem_orange_hopo.wid",
    "green",
    "red",
    "yellow",
    "blue",
    "orange",
    "overshell_guitar",
    "overshell_bass",
    "overshell_keys",
    "overshell_drums",
    "overshell_real_guitar",
    "overshell_real_bass",
    "overshell_real_keys",
    "overshell_drums_pro",
    "overshell_vocal_solo",
    "overshell_vocal_harmony",
};

} // namespace

// The game may reset its name table after the first build (handle 0 then reads zero);
// the names are then interned again.
extern "C" void InitGlobalSymbols(void) {
    if (globalSymbolsCreated && globalSymbols[0].text)
        return;
    memset(globalSymbols, 0, sizeof globalSymbols);
    for (u32 i = 0; i < GLOBAL_SYMBOL_COUNT; i++)
        SymbolConstruct(&globalSymbols[i], kSymbolTexts[i]);
    globalSymbolsCreated = 1;
}

extern "C" void SymbolPreInitHook(void* first, void* second) {
    SymbolPreInit(first, second);
    InitGlobalSymbols();
}
