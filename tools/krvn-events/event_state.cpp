// The state of the game as the events tell it (see event_state.h).
#include "tools/krvn-events/event_state.h"
#include "korvane/net/event_types.h"

#include <stdio.h>
#include <string.h>

namespace {

std::string payload_text(const DecodedEvent* e) {
    return std::string((const char*)e->payload, e->size);
}

// A fixed field's text: up to its first NUL.
std::string field_text(const uint8_t* p, size_t n) {
    const void* nul = memchr(p, 0, n);
    return std::string((const char*)p, nul ? (size_t)((const uint8_t*)nul - p) : n);
}

void put_string(std::string* out, const std::optional<std::string>& text) {
    if (!text) {
        *out += "null";
        return;
    }
    // Every byte escapes to at most six characters (\u00XX), plus the quotes.
    std::string buffer(text->size() * 6 + 3, '\0');
    size_t n = event_format_json_string((const uint8_t*)text->data(), text->size(), buffer.data(),
                                        buffer.size());
    out->append(buffer.data(), n);
}

void put_number(std::string* out, unsigned long long n) {
    char tmp[32];
    snprintf(tmp, sizeof tmp, "%llu", n);
    *out += tmp;
}

} // namespace

EventState event_state_initial() {
    EventState s = {};
    return s;
}

bool event_state_apply(EventState* s, const DecodedEvent* e) {
    switch (e->type) {
    case EVENT_VERSION:
        s->version = field_text(e->payload, e->size);
        break;
    case EVENT_GAME_STATE:
        // A start without a short name is a song the game could not name: the last
        // song's fields do not belong to it.
        if (e->payload[0] == 1 && !s->song_named) {
            s->shortname.reset();
            s->field_a.reset();
            s->field_b.reset();
        }
        s->song_named = false;
        s->game_state = e->payload[0];
        break;
    case EVENT_SONG_SHORTNAME:
        // The first event of a song start: the whole song is replaced.
        s->shortname = payload_text(e);
        s->field_a.reset();
        s->field_b.reset();
        s->song_named = true;
        break;
    case EVENT_SONG_FIELD_A:
        s->field_a = payload_text(e);
        break;
    case EVENT_SONG_FIELD_B:
        s->field_b = payload_text(e);
        break;
    case EVENT_BAND_SLOTS:
        s->has_band = true;
        memcpy(s->band, e->payload, sizeof s->band);
        break;
    case EVENT_VENUE:
        s->venue = payload_text(e);
        break;
    case EVENT_PRESENCE:
        s->presence = payload_text(e);
        break;
    case EVENT_MOD_DATA:
        s->mod_id = field_text(e->payload, EVENT_MOD_DATA_ID_SIZE);
        s->mod_data = field_text(e->payload + EVENT_MOD_DATA_ID_SIZE,
                                 EVENT_MOD_DATA_SIZE - EVENT_MOD_DATA_ID_SIZE);
        break;
    default:
        return false;
    }
    s->platform = e->platform;
    return true;
}

bool event_state_playing(const EventState& s) {
    return s.game_state && *s.game_state == 1;
}

const char* event_state_status(const EventState& s) {
    if (event_state_playing(s))
        return "Playing";
    return s.game_state ? "Song ended" : "Waiting for a song";
}

std::string event_state_json(const EventState& s, uint64_t event_id, unsigned clients) {
    std::string o = "{\"playing\":";
    o += event_state_playing(s) ? "true" : "false";
    o += ",\"game_state\":";
    if (s.game_state)
        put_number(&o, *s.game_state);
    else
        o += "null";
    o += ",\"song\":{\"shortname\":";
    put_string(&o, s.shortname);
    o += ",\"field_a\":";
    put_string(&o, s.field_a);
    o += ",\"field_b\":";
    put_string(&o, s.field_b);
    o += "},\"band\":";
    if (s.has_band) {
        o += "[";
        for (unsigned slot = 0; slot < 4; slot++) {
            o += slot ? ",{\"slot\":" : "{\"slot\":";
            put_number(&o, slot);
            o += s.band[slot] ? ",\"present\":true,\"word08\":" : ",\"present\":false,\"word08\":";
            put_number(&o, s.band[4 + slot]);
            o += ",\"word10\":";
            put_number(&o, s.band[8 + slot]);
            o += "}";
        }
        o += "]";
    } else {
        o += "null";
    }
    o += ",\"venue\":";
    put_string(&o, s.venue);
    o += ",\"presence\":";
    put_string(&o, s.presence);
    o += ",\"mod_data\":";
    if (s.mod_id) {
        o += "{\"id\":";
        put_string(&o, s.mod_id);
        o += ",\"data\":";
        put_string(&o, s.mod_data);
        o += "}";
    } else {
        o += "null";
    }
    o += ",\"version\":";
    put_string(&o, s.version);
    o += ",\"platform\":";
    if (s.platform) {
        o += "\"";
        o += event_platform_name(*s.platform);
        o += "\",\"platform_number\":";
        put_number(&o, *s.platform);
    } else {
        o += "null,\"platform_number\":null";
    }
    o += ",\"event_id\":";
    put_number(&o, event_id);
    o += ",\"clients\":";
    put_number(&o, clients);
    o += "}";
    return o;
}
