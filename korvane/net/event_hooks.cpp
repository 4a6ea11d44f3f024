// The game-object hooks that report presence, the song, the band line-up and the game
// state as events.
#include "korvane/net/events.h"
#include "korvane/core/game.h"
#include "korvane/net/game_memory.h"

namespace {

enum : u32 {
    PRESENCE_HOLDER = 0x20, // word of the presence chain: the presence object
    PRESENCE_TEXT = 0x0C,   // text pointer in the presence object
    META_FIELD_A_LENGTH = 0x44,
    META_FIELD_A_TEXT = 0x48,
    META_FIELD_B_LENGTH = 0x50,
    META_FIELD_B_TEXT = 0x54,
    BAND_USER_WORD_A = 0x08,
    BAND_USER_WORD_B = 0x10,
};
enum { BAND_SLOTS = 4 };

// A metadata text is a pointer and a length; a null pointer or a negative length sends
// an empty payload rather than reading from nowhere.
void sendMetadataText(s32 type, u32 record, u32 text_offset, u32 length_offset) {
    u32 text = game_word(record + text_offset);
    s32 length = (s32)game_word(record + length_offset);
    if (text == 0 || length < 0)
        length = 0;
    KRVN_SendEvent(type, game_pointer<const u8>(text), length);
}

void sendSongEvents(void) {
    const char* name =
        GetSongShortname(game_pointer<void>(game_word(GAME_SONG_SHORTNAME_OWNER_WORD)));
    if (!name)
        return;
    KRVN_SendEvent(EVENT_SONG_SHORTNAME, name, (s32)strlen(name));
    Symbol handle = {name};
    void* songs = game_pointer<void>(GAME_SONG_MANAGER);
    int id = GetSongIDFromShortname(songs, &handle, 1);
    u32 record = game_address(GetMetadata(songs, id));
    if (record == 0)
        return;
    sendMetadataText(EVENT_SONG_FIELD_A, record, META_FIELD_A_TEXT, META_FIELD_A_LENGTH);
    sendMetadataText(EVENT_SONG_FIELD_B, record, META_FIELD_B_TEXT, META_FIELD_B_LENGTH);
}

void sendBandSlots(void) {
    u8 payload[EVENT_BAND_SLOTS_SIZE] = {};
    void* band = game_pointer<void>(game_word(GAME_BAND_USER_OWNER_WORD));
    for (int slot = 0; slot < BAND_SLOTS; slot++) {
        u32 user = game_address(GetBandUserFromSlot(band, slot));
        if (user == 0)
            continue;
        payload[slot] = 1;
        payload[BAND_SLOTS + slot] = (u8)game_word(user + BAND_USER_WORD_A);
        payload[2 * BAND_SLOTS + slot] = (u8)game_word(user + BAND_USER_WORD_B);
    }
    KRVN_SendEvent(EVENT_BAND_SLOTS, payload, sizeof payload);
}

void sendGameState(u8 state) {
    KRVN_SendEvent(EVENT_GAME_STATE, &state, 1);
}

} // namespace

extern "C" {

int UpdatePresenceHook(void* argument) {
    u32 presence = game_word((u32)GAME_PRESENCE_CHAIN + PRESENCE_HOLDER);
    if (presence != 0) {
        const char* text = game_pointer<const char>(game_word(presence + PRESENCE_TEXT));
        if (text)
            KRVN_SendEvent(EVENT_PRESENCE, text, (s32)strlen(text));
    }
    return UpdatePresence(argument);
}

void* GameConstructHook(void* object) {
    sendSongEvents();
    sendBandSlots();
    sendGameState(1);
    return GameConstruct(object);
}

void* GameDestructHook(void* object, int second) {
    sendGameState(0);
    return GameDestruct(object, second);
}

} // extern "C"
