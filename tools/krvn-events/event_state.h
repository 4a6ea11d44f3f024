// What the game is doing now, as the stream of events tells it: the state that
// `krvn-events --serve` shows on its page and answers on /state.
#pragma once
#include "tools/krvn-events/event_decode.h"

#include <optional>
#include <stdint.h>
#include <string>

struct EventState {
    std::optional<std::string> version;
    std::optional<uint8_t> platform;
    std::optional<uint8_t> game_state; // 1 while a song is played, 0 once it ended
    // A short name arrived since the last game state event: the song that is being set
    // up already has its fields replaced.
    bool song_named;
    std::optional<std::string> shortname;
    std::optional<std::string> field_a;
    std::optional<std::string> field_b;
    bool has_band;
    uint8_t band[12]; // the band slots payload as sent
    std::optional<std::string> venue;
    std::optional<std::string> presence;
    std::optional<std::string> mod_id;
    std::optional<std::string> mod_data;
};

EventState event_state_initial();
// Applies one decoded event; false when the event leaves the state as it was (a type
// this tool does not know).
bool event_state_apply(EventState* state, const DecodedEvent* event);
bool event_state_playing(const EventState& state);
// "Playing", "Song ended" or "Waiting for a song".
const char* event_state_status(const EventState& state);
// The state as one JSON object; `event_id` (the number of the last event taken in) and
// `clients` (open streams) describe the server and come last.
std::string event_state_json(const EventState& state, uint64_t event_id, unsigned clients);
