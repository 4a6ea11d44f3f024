// The game's functions at their fixed addresses and the double's C code behind them.
// Functions whose behaviour nothing here relies on yet count their calls and return a
// neutral 0; SymbolConstruct interns names as the game does.
#include "game/game.h"
#include "game/internal.h"
#include "game/labels.h"
#include "game/session.h"

#include "machine/memory.h"
#include "machine/ppc_words.h"

namespace {

// Calls of each function's C code, by table index.
u32 callCounts[64];

template <int I> u32 neutral(u32, u32, u32, u32, u32, u32, u32, u32) {
    callCounts[I]++;
    return 0;
}

// `code` is the address the game entry jumps to, loaded there by two 16-bit halves.
struct Row {
    GameFunction f;
    u32 code;
};

// The cast keeps 32 bits, so the functions must be linked at addresses that fit in a 32-bit word.
#define NEUTRAL(i) ((u32)(uintptr_t)&neutral<i>)
// C code of another file of the double (network and play session: session.cpp; speed,
// venue, selection and labels: labels.cpp).
#define GAME_CODE(function) ((u32)(uintptr_t)&function)

u32 symbolConstruct(u32* handle, const char* text);
u32 hmxFactoryFuncAt(u32 table, const u32* handle);
u32 modifierActive(u32 manager, const u32* handle, u32);
u32 gameConstruct(u32 object);
u32 newFile(const char* path, int mode);

// Row order matters. The position is the index into callCounts, and some functions hold theirs as
// a constant: ModifierActive 4, HmxFactoryFuncAt 6, SymbolConstruct 10, NewFile 21, GameConstruct
// 29, and the NEUTRAL rows 14, 28 and 34. Inserting a row before one of these means changing its
// number; a row added at the end disturbs none.
Row rows[] = {
    // Called through stubs.
    {{"GetSongIDFromShortname", 0x801D0B44, GAME_CALL}, GAME_CODE(game_net_get_song_id)},
    {{"SomeVectorPushBackMaybe", 0x802484A8, GAME_CALL}, GAME_CODE(game_labels_push_back)},
    {{"PrepareSomeVectorMaybe", 0x80247C58, GAME_CALL}, GAME_CODE(game_labels_prepare_vector)},
    {{"GetSongShortname", 0x80224EDC, GAME_CALL}, GAME_CODE(game_net_get_song_shortname)},
    {{"ModifierActive", 0x8022C830, GAME_CALL}, (u32)(uintptr_t)&modifierActive},
    {{"DataNodeEvaluate", 0x80322E9C, GAME_CALL}, (u32)(uintptr_t)&game_data_node_evaluate},
    {{"HmxFactoryFuncAt", 0x8031B2F8, GAME_CALL}, (u32)(uintptr_t)&hmxFactoryFuncAt},
    {{"GetBandUserFromSlot", 0x8010021C, GAME_CALL}, GAME_CODE(game_net_get_band_user)},
    {{"ExecuteDTA", 0x802CF7E0, GAME_CALL}, (u32)(uintptr_t)&game_execute_dta},
    {{"BandLabelSetDisplayText", 0x803B1858, GAME_CALL}, GAME_CODE(game_labels_set_display_text)},
    {{"SymbolConstruct", 0x80363F60, GAME_CALL}, (u32)(uintptr_t)&symbolConstruct},
    {{"RandomInt", 0x802DDD60, GAME_CALL}, (u32)(uintptr_t)&game_random_int},
    {{"GetMetadata", 0x80515510, GAME_CALL}, GAME_CODE(game_net_get_metadata)},
    // Replaced whole by a plain branch at the entry.
    {{"IsSupportedLanguage", 0x8030F280, GAME_REPLACED_WHOLE},
     GAME_CODE(game_labels_is_supported_language)},
    {{"BuildInstrumentSelectionList", 0x802478A8, GAME_REPLACED_WHOLE}, NEUTRAL(14)},
    // Hooked inline.
    {{"Localize", 0x803506F4, GAME_HOOK}, GAME_CODE(game_labels_localize)},
    {{"WillBeNoStrum", 0x80463010, GAME_HOOK}, (u32)(uintptr_t)&game_will_be_no_strum},
    {{"AddGameGem", 0x80463198, GAME_HOOK}, (u32)(uintptr_t)&game_add_game_gem},
    {{"SetSongAndArtistName", 0x801B68A8, GAME_HOOK},
     GAME_CODE(game_labels_set_song_and_artist_name)},
    {{"SetVenue", 0x802282DC, GAME_HOOK}, GAME_CODE(game_labels_set_venue)},
    {{"ModifierManagerConstructor", 0x8022C1B4, GAME_HOOK},
     (u32)(uintptr_t)&game_modifier_manager_constructor},
    {{"NewFile", GAME_NEW_FILE, GAME_HOOK}, (u32)(uintptr_t)&newFile},
    {{"SetMusicSpeed", 0x801130D0, GAME_HOOK}, GAME_CODE(game_labels_set_music_speed)},
    {{"UpdateTrackSpeed", 0x80441EE0, GAME_HOOK}, GAME_CODE(game_labels_update_track_speed)},
    {{"SetAddress", 0x8001BF74, GAME_HOOK}, GAME_CODE(game_net_set_address)},
    {{"GetWidgetByName", 0x800D59B0, GAME_HOOK}, (u32)(uintptr_t)&game_get_widget_by_name},
    {{"GetSlotColor", 0x800E42A4, GAME_HOOK}, (u32)(uintptr_t)&game_get_slot_color},
    {{"SetSystemLanguage", 0x8030F308, GAME_HOOK}, GAME_CODE(game_labels_set_system_language)},
    {{"DataReadFile", 0x80319BDC, GAME_HOOK}, NEUTRAL(28)},
    {{"GameConstruct", 0x80110F20, GAME_HOOK}, (u32)(uintptr_t)&gameConstruct},
    {{"GameDestruct", 0x80111614, GAME_HOOK}, GAME_CODE(game_net_game_destruct)},
    {{"GetSymbolByGameOrigin", 0x8027DD3C, GAME_HOOK}, GAME_CODE(game_labels_symbol_by_origin)},
    {{"GetGameOriginBySymbol", 0x8027DC58, GAME_HOOK}, GAME_CODE(game_labels_origin_by_symbol)},
    {{"PropAnimSetFrame", 0x80632790, GAME_HOOK}, (u32)(uintptr_t)&game_prop_anim_set_frame},
    {{"SymbolPreInit", 0x80364C74, GAME_HOOK}, NEUTRAL(34)},
    {{"InitSongMetadata", 0x805147A4, GAME_HOOK}, GAME_CODE(game_labels_init_song_metadata)},
    {{"UpdatePresence", 0x801879D4, GAME_HOOK}, GAME_CODE(game_net_update_presence)},
    {{"SongParserPitchToSlot", 0x8048E298, GAME_HOOK},
     (u32)(uintptr_t)&game_song_parser_pitch_to_slot},
    {{"DataSet", 0x8031B86C, GAME_HOOK}, (u32)(uintptr_t)&game_data_set},
    {{"DataSetElem", 0x8031E9A0, GAME_HOOK}, (u32)(uintptr_t)&game_data_set_elem},
    {{"DataOnElem", 0x8031DC40, GAME_HOOK}, (u32)(uintptr_t)&game_data_on_elem},
    {{"StartDNSLookup", 0x8030C3A0, GAME_HOOK}, GAME_CODE(game_net_start_dns_lookup)},
};

constexpr u32 ROW_COUNT = sizeof rows / sizeof rows[0];
// Keeps the index of each row within the counters.
static_assert(ROW_COUNT <= sizeof callCounts / sizeof callCounts[0]);

// Interned names: one stored copy per text, so equal texts give equal handle words.
enum { SYMBOL_POOL_SIZE = 256 << 10, SYMBOL_SLOTS = 8192 };
char symbolPool[SYMBOL_POOL_SIZE];
// Texts are only appended and never moved, so a handle stays good until game_install_functions
// starts the pool over.
u32 symbolPoolUsed;
u32 symbolSlots[SYMBOL_SLOTS]; // pool offset + 1, 0 = empty
u32 symbolCount;

// 32-bit FNV-1a with wrapping multiplication. Reading the text as unsigned bytes keeps the hash
// independent of whether char is signed.
u32 textHash(const char* text) {
    u32 h = 2166136261u;
    for (const u8* p = (const u8*)text; *p; p++)
        h = (h ^ *p) * 16777619u;
    return h;
}

// The slot that holds `text` or the empty slot where it belongs.
u32* symbolSlot(const char* text) {
    // Linear probing from the hash, wrapping from slot 8191 to 0. Stopping at the first empty slot
    // is correct because names are never removed singly; n ends the search when no slot matches or
    // is free, which gives null.
    for (u32 i = textHash(text) % SYMBOL_SLOTS, n = 0; n < SYMBOL_SLOTS;
         i = (i + 1) % SYMBOL_SLOTS, n++)
        if (!symbolSlots[i] || strcmp(symbolPool + symbolSlots[i] - 1, text) == 0)
            return &symbolSlots[i];
    return nullptr;
}

u32 intern(const char* text) {
    u32* slot = symbolSlot(text);
    if (slot && *slot)
        return (u32)(uintptr_t)(symbolPool + *slot - 1);
    u32 length = strlen(text) + 1;
    // The count test leaves one slot empty, so at most 8191 names are stored. Comparing the length
    // with the space left, not adding it to the used bytes, cannot wrap around.
    if (!slot || symbolCount + 1 >= SYMBOL_SLOTS || length > SYMBOL_POOL_SIZE - symbolPoolUsed) {
        printf("sim: game: name table full, \"%s\" not interned\n", text);
        return 0;
    }
    // The offset is stored plus one because 0 marks an empty slot: the first text lies at offset 0
    // and its slot holds 1.
    memcpy(symbolPool + symbolPoolUsed, text, length);
    *slot = symbolPoolUsed + 1;
    symbolPoolUsed += length;
    symbolCount++;
    return (u32)(uintptr_t)(symbolPool + *slot - 1);
}

// Fills the caller's handle and returns the handle's address, not the text's. A null text gives
// the word 0, while an empty text is interned like others and gets a real address.
u32 symbolConstruct(u32* handle, const char* text) {
    callCounts[10]++;
    *handle = text ? intern(text) : 0;
    return (u32)(uintptr_t)handle;
}

// Script-function table slots and modifier records, one per name handle word.
enum { SLOT_CAPACITY = 256, MODIFIER_CAPACITY = 64, MODIFIER_RECORD_SIZE = 16 };
struct Slot {
    u32 table;
    u32 name;
    u32 handler;
};
// A fixed array, because callers keep addresses of `handler` words inside it; storage that moved
// as it grew would leave those dangling.
Slot slots[SLOT_CAPACITY];
// The table word under which game_factory_slot files its slots. A call to hmxFactoryFuncAt with
// the same table and name reaches the same slot.
constexpr u32 GAME_SCRIPT_TABLE = 0x8091A528;
u32 slotCount;
struct Modifier {
    u32 name;
    u8 record[MODIFIER_RECORD_SIZE]; // byte 4: switched on
};
Modifier modifiers[MODIFIER_CAPACITY];
u32 modifierCount;

// The slot of the handler for a name, created on first use.
u32 hmxFactoryFuncAt(u32 table, const u32* handle) {
    callCounts[6]++;
    u32 name = handle ? *handle : 0;
    for (u32 i = 0; i < slotCount; i++)
        if (slots[i].table == table && slots[i].name == name)
            return (u32)(uintptr_t)&slots[i].handler;
    if (slotCount == SLOT_CAPACITY) {
        printf("sim: game: script-function table full\n");
        return 0;
    }
    slots[slotCount] = {table, name, 0};
    return (u32)(uintptr_t)&slots[slotCount++].handler;
}

// Null means either that the name is absent and `create` is false, or that the table is full.
Modifier* findModifier(u32 name, bool create) {
    for (u32 i = 0; i < modifierCount; i++)
        if (modifiers[i].name == name)
            return &modifiers[i];
    if (!create || modifierCount == MODIFIER_CAPACITY)
        return nullptr;
    // The empty braces zero the record, so byte 4 starts as switched off.
    modifiers[modifierCount] = {name, {}};
    return &modifiers[modifierCount++];
}

// Every name is a registered modifier, switched off until a test switches it on.
u32 modifierActive(u32 manager, const u32* handle, u32) {
    callCounts[4]++;
    Modifier* m = findModifier(handle ? *handle : 0, true);
    if (!m) {
        printf("sim: game: modifier table full\n");
        return 0;
    }
    return (u32)(uintptr_t)m->record;
}

// Gives the object back unchanged, so the caller can go on using the result as the object.
u32 gameConstruct(u32 object) {
    callCounts[29]++;
    return object;
}

// Counts runs of the double's own code: a hook at the entry that does not continue through its
// trampoline leaves the count as it was.
u32 newFile(const char* path, int mode) {
    callCounts[21]++;
    return game_new_file(path, mode);
}

} // namespace

u32 game_intern(const char* text) {
    return intern(text);
}

// Interns the name and creates the slot when missing, unlike game_script_handler, which changes
// nothing.
u32 game_factory_slot(const char* name) {
    u32 handle = intern(name);
    return hmxFactoryFuncAt(GAME_SCRIPT_TABLE, &handle);
}

// Takes the interned handle word, not a text to look up, and ignores the table: the oldest slot
// with that name wins. Testing for 0 keeps it from matching a slot made for a null handle.
u32 game_factory_handler(u32 nameText) {
    for (u32 i = 0; nameText && i < slotCount; i++)
        if (slots[i].name == nameText)
            return slots[i].handler;
    return 0;
}

// Looks the name up without interning it, so asking about an unknown name adds neither a text nor
// a slot.
u32 game_script_handler(const char* name) {
    u32 text = game_symbol_lookup(name);
    for (u32 i = 0; text && i < slotCount; i++)
        if (slots[i].name == text)
            return slots[i].handler;
    return 0;
}

// Creates the modifier if needed, so it can be switched before the module first asks for it. A
// full name table also gives false, because the text is then 0.
bool game_set_modifier(const char* name, bool on) {
    u32 text = intern(name);
    Modifier* m = text ? findModifier(text, true) : nullptr;
    if (m)
        m->record[4] = on;
    return m != nullptr;
}

u32 game_function_count(void) {
    return ROW_COUNT;
}

const GameFunction* game_function(u32 index) {
    return index < ROW_COUNT ? &rows[index].f : nullptr;
}

const GameFunction* game_function_at(u32 address) {
    for (u32 i = 0; i < ROW_COUNT; i++)
        if (rows[i].f.address == address)
            return &rows[i].f;
    return nullptr;
}

// Adds one to the row at this address, for code that does not know its row index; an address that
// starts no entry is ignored.
void game_note_call(u32 address) {
    for (u32 i = 0; i < ROW_COUNT; i++)
        if (rows[i].f.address == address)
            callCounts[i]++;
}

u32 game_calls(u32 address) {
    for (u32 i = 0; i < ROW_COUNT; i++)
        if (rows[i].f.address == address)
            return callCounts[i];
    return 0;
}

// An empty slot from the search means the text is absent; nothing is stored in it here.
u32 game_symbol_lookup(const char* text) {
    u32* slot = symbolSlot(text);
    return slot && *slot ? (u32)(uintptr_t)(symbolPool + *slot - 1) : 0;
}

u32 game_symbol_count(void) {
    return symbolCount;
}

// Clearing the slots and counts is enough to forget old names, handlers and modifiers, since their
// arrays are reached through these alone. Handles and slot addresses obtained earlier must not be
// used afterwards.
void game_install_functions(void) {
    memset(callCounts, 0, sizeof callCounts);
    memset(symbolSlots, 0, sizeof symbolSlots);
    symbolPoolUsed = symbolCount = 0;
    slotCount = modifierCount = 0;
    for (u32 i = 0; i < ROW_COUNT; i++) {
        // For code at 0x8001F234 the words load 0x8001 into the upper half of r12 and or in
        // 0xF234. As ori does not sign-extend, the upper half needs no correction. The jump
        // through the count register leaves the link register and the argument registers alone, so
        // the C code receives the caller's arguments and returns straight to it.
        u32 at = rows[i].f.address, code = rows[i].code;
        memory_write_code(at, ppc_lis(12, code >> 16));
        memory_write_code(at + 4, ppc_ori(12, 12, code & 0xFFFF));
        memory_write_code(at + 8, ppc_mtctr(12));
        memory_write_code(at + 12, PPC_BCTR);
    }
}

// Stops at `capacity` without reporting the rest, so a result equal to the capacity may be
// incomplete.
u32 game_function_regions(GameRegion* out, u32 capacity) {
    u32 n = 0;
    for (u32 i = 0; i < ROW_COUNT && n < capacity; i++)
        out[n++] = {rows[i].f.address, GAME_ENTRY_WORDS};
    return n;
}
