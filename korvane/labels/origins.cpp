// Song origins beyond the game's own numbers 0 to 9: each new origin symbol the game
// asks about gets the next number from 10 on, for the rest of the run.
#include "korvane/labels/labels.h"

extern "C" {

u32 CustomOriginCount;
Symbol CustomOrigins[CUSTOM_ORIGIN_LIMIT];

// The origins the game's own GetGameOriginBySymbol numbers.
const char* const BuiltinOrigins[BUILTIN_ORIGIN_COUNT] = {
    "rb1", "rb2", "rb3", "greenday", "pearljam", "lego", "rb1_dlc", "rb3_dlc", "ugc_plus"};

} // extern "C"

namespace {

bool isBuiltinOrigin(const char* s) {
    for (const char* builtin : BuiltinOrigins)
        if (strcmp(s, builtin) == 0)
            return true;
    return false;
}

} // namespace

extern "C" {

int GetGameOriginBySymbolHook(Symbol* origin) {
    const char* s = origin ? origin->text : nullptr;
    if (!s || !s[0] || isBuiltinOrigin(s))
        return GetGameOriginBySymbol(origin);
    for (u32 i = 0; i < CustomOriginCount; i++)
        if (CustomOrigins[i].text && strcmp(CustomOrigins[i].text, s) == 0)
            return (int)(i + CUSTOM_ORIGIN_BASE);
    if (CustomOriginCount == CUSTOM_ORIGIN_LIMIT) {
        printf("[KRVN:MSG] Over the origin limit trying to add %s..!?\n", s);
        return 0;
    }
    SymbolConstruct(&CustomOrigins[CustomOriginCount], s);
    return (int)(CustomOriginCount++ + CUSTOM_ORIGIN_BASE);
}

// A number no custom origin has is answered as the game answers its origin 0, so the
// lookup never reads past the registered entries.
Symbol* GetSymbolByGameOriginHook(Symbol* out, int origin) {
    if (origin < CUSTOM_ORIGIN_BASE)
        return GetSymbolByGameOrigin(out, origin);
    u32 index = (u32)origin - CUSTOM_ORIGIN_BASE;
    if (index >= CustomOriginCount)
        return GetSymbolByGameOrigin(out, 0);
    out->text = CustomOrigins[index].text;
    return out;
}

} // extern "C"
