// The six custom modifiers: added to the game's list before its modifier manager is
// built, and acted on in hooks of the note highway, which ask the game at every call
// whether each is switched on.
#include "korvane/script/script.h"

namespace {

const char* const kAddModifierScripts[] = {
    "{do{push_back {find $syscfg modifiers modifiers} (mod_black_background)}}",
    "{do{push_back {find $syscfg modifiers modifiers} (mod_force_hopos)}}",
    "{do{push_back {find $syscfg modifiers modifiers} (mod_mirror_mode)}}",
    "{do{push_back {find $syscfg modifiers modifiers} (mod_color_shuffle)}}",
    "{do{push_back {find $syscfg modifiers modifiers} (mod_gem_shuffle)}}",
    "{do{push_back {find $syscfg modifiers modifiers} (mod_double_bass)}}",
};

// Lane i is bit i of gem byte 15. The three bits above LANE_BITS are not lanes, and both lane
// changes below carry them over unaltered.
enum { LANE_BITS = 0x1F, LANE_COUNT = 5, GEM_LANE_BYTE = 15 };

// Widget groups searched in this order: first symbol index and size.
struct WidgetGroup {
    u32 first;
    u32 count;
};
const WidgetGroup kWidgetGroups[] = {
    {SYM_GEM_GREEN, 5},
    {SYM_HOPO_GREEN, 5},
    {SYM_DRUM_RED, 4},
    {SYM_CYMBAL_RED, 4},
};

enum { SLOT_COLOR_COUNT = 5, DOUBLE_BASS_PITCH = 95, PARSER_WORD = 0xDC };

// A null on either side matches nothing, not even another null, so callers can pass texts they
// have not checked.
bool sameText(const char* a, const char* b) {
    return a && b && strcmp(a, b) == 0;
}

} // namespace

bool ModifierOn(u32 index) {
    // The volatile read fetches the manager pointer anew at each call instead of reusing one
    // loaded earlier.
    void* manager = *(void* volatile*)GAME_MODIFIER_MANAGER_WORD;
    u8* record = ModifierActive(manager, &globalSymbols[index], 0);
    // A name missing from the manager (built before the list had it) counts as off.
    return record && record[4] != 0;
}

extern "C" void* ModifierManagerConstructorHook(void* object, void* second) {
    printf("[KRVN:MSG] Adding custom modifiers...\n");
    for (const char* script : kAddModifierScripts)
        ExecuteDTA((void*)GAME_DTA_EXECUTOR, script);
    // The scripts must have run by now: a manager built before them would have no records for
    // these names, and ModifierOn would report each of them as off.
    return ModifierManagerConstructor(object, second);
}

extern "C" int WillBeNoStrumHook(void* first, void* second) {
    if (ModifierOn(SYM_MOD_FORCE_HOPOS))
        return 1;
    return WillBeNoStrum(first, second);
}

// A Fisher-Yates shuffle of the five lane bits: a chord keeps its size.
extern "C" void shuffleColors(u8* gem) {
    u8 lanes = gem[GEM_LANE_BYTE];
    bool f[LANE_COUNT];
    for (u32 i = 0; i < LANE_COUNT; i++)
        f[i] = (lanes >> i) & 1;
    // Each round fixes position n - 1 by swapping it with one of the first n, itself included. As
    // lanes are only swapped, 0x23 keeps its bit 0x20 and two lanes, and may become 0x2A.
    for (int n = LANE_COUNT; n >= 2; n--) {
        int j = RandomInt(0, 0x7FFFFFFF) % n;
        bool t = f[n - 1];
        f[n - 1] = f[j];
        f[j] = t;
    }
    u8 out = lanes & ~LANE_BITS;
    for (u32 i = 0; i < LANE_COUNT; i++)
        out |= (u8)(f[i] << i);
    gem[GEM_LANE_BYTE] = out;
}

extern "C" int AddGameGemHook(void* object, u8* gem, int third) {
    bool mirror = ModifierOn(SYM_MOD_MIRROR_MODE);
    bool shuffle = ModifierOn(SYM_MOD_GEM_SHUFFLE);
    // The gem is changed in place before the game gets it. With both modifiers on, the mirror
    // works on the shuffled lanes.
    if (shuffle)
        shuffleColors(gem);
    if (mirror) {
        // Lanes 0 and 4 trade places, as do 1 and 3, while lane 2 stays: 0x03 becomes 0x18.
        u8 b = gem[GEM_LANE_BYTE];
        u8 mirrored = (u8)(((b >> 4) & 1) | (((b >> 3) & 1) << 1) | (b & 4) |
                           (((b >> 1) & 1) << 3) | ((b & 1) << 4));
        gem[GEM_LANE_BYTE] = (u8)((b & ~LANE_BITS) | mirrored);
    }
    return AddGameGem(object, gem, third);
}

extern "C" void* GetWidgetByNameHook(void* object, Symbol* name) {
    if (!ModifierOn(SYM_MOD_COLOR_SHUFFLE))
        return GetWidgetByName(object, name);
    const char* asked = name ? name->text : nullptr;
    for (const WidgetGroup& g : kWidgetGroups)
        for (u32 i = 0; i < g.count; i++)
            if (sameText(asked, globalSymbols[g.first + i].text)) {
                // The draw stays within the matched group, so a HOPO gem is replaced by a HOPO
                // gem. It is made anew at each call, so asking twice for one name can give two
                // widgets.
                int k = RandomInt(0, (int)g.count);
                return GetWidgetByName(object, &globalSymbols[g.first + k]);
            }
    return GetWidgetByName(object, name);
}

extern "C" const char* GetSlotColorHook(void* object, int slot) {
    const char* color = GetSlotColor(object, slot);
    if (!ModifierOn(SYM_MOD_COLOR_SHUFFLE))
        return color;
    // Only the five listed colours are redrawn; a null or any other text goes back as the game
    // gave it.
    for (u32 i = 0; i < SLOT_COLOR_COUNT; i++)
        if (sameText(color, globalSymbols[SYM_COLOR_GREEN + i].text))
            return globalSymbols[SYM_COLOR_GREEN + RandomInt(0, SLOT_COLOR_COUNT)].text;
    return color;
}

extern "C" int SongParserPitchToSlotHook(void* parser, int pitch, int* out) {
    // The game's function runs first because the test below reads the slot it stores in *out.
    // Pitch 95 moves from slot 4 to 3 only while the parser's word is zero.
    int slot = SongParserPitchToSlot(parser, pitch, out);
    if (ModifierOn(SYM_MOD_DOUBLE_BASS) && *(u32*)((u8*)parser + PARSER_WORD) == 0 &&
        pitch == DOUBLE_BASS_PITCH && *out == 4) {
        *out = 3;
        return 0;
    }
    return slot;
}

extern "C" int PropAnimSetFrameHook(void* animation, float frame, float second) {
    const char* name = *(const char**)((u8*)animation + 0x2C);
    // Frame 0 passes through with its own second value; any other frame of this animation, say
    // 0.5, becomes 2.0 with 1.0. No modifier is consulted here.
    if (sameText(name, "slot_positions.anim") && frame != 0.0f)
        return PropAnimSetFrame(animation, 2.0f, 1.0f);
    return PropAnimSetFrame(animation, frame, second);
}
