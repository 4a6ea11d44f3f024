// The event datagram: header layout and event types, shared by the sender in the module
// and the tools that receive it.
#pragma once

enum : unsigned {
    EVENT_HEADER_SIZE = 8,
    EVENT_MAX_PAYLOAD = 255,
    EVENT_PROTOCOL_VERSION = 0,
    EVENT_PLATFORM_CONSOLE = 2,
    EVENT_PLATFORM_EMULATOR = 3,
    EVENT_DEFAULT_PORT = 21070,
    EVENT_BAND_SLOTS_SIZE = 12,
    EVENT_MOD_DATA_ID_SIZE = 10,
    EVENT_MOD_DATA_SIZE = 250,
};

enum : int {
    EVENT_VERSION = 0,
    EVENT_GAME_STATE = 1,
    EVENT_SONG_FIELD_A = 2,
    EVENT_SONG_FIELD_B = 3,
    EVENT_SONG_SHORTNAME = 4,
    EVENT_BAND_SLOTS = 7,
    EVENT_VENUE = 8,
    EVENT_PRESENCE = 9,
    EVENT_MOD_DATA = 10,
};

// "KRVN" at offset 0 of every datagram.
static constexpr char EVENT_MAGIC[4] = {'K', 'R', 'V', 'N'};
