// The venue the game sets: Black Background makes it "none", a forced venue wins over
// both; the venue finally used is logged and sent as an event.
#include "korvane/config/config.h"
#include "korvane/net/events.h"
#include "korvane/tweaks/tweaks.h"

namespace {

const char kNoVenue[] = "none";

bool blackBackgroundOn(void) {
    Symbol name;
    SymbolConstruct(&name, "mod_black_background");
    void* manager = *(void* volatile*)GAME_MODIFIER_MANAGER_WORD;
    const u8* record = ModifierActive(manager, &name, 0);
    return record && record[4] != 0;
}

} // namespace

extern "C" int SetVenueHook(void* object, Symbol* venue) {
    const char* candidate = venue ? venue->text : nullptr;
    if (blackBackgroundOn())
        candidate = kNoVenue;
    if (config.ForcedVenue[0])
        candidate = config.ForcedVenue;
    // A handle without a text is passed on as it came; the log and event show it empty.
    const char* shown = candidate ? candidate : "";
    printf("[KRVN:MSG] Setting venue: %s\n", shown);
    KRVN_SendEvent(EVENT_VENUE, shown, (s32)strlen(shown));
    // The handle points at the text itself, not at an interned copy.
    Symbol chosen = {candidate};
    return SetVenue(object, &chosen);
}
