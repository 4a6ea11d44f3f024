// The state of the game as the events tell it (see event_state.h).
#include "tools/krvn-events/event_state.h"
#include "contracts/event_types.h"

#include <stdio.h>
#include <string.h>

namespace {

// Takes the payload at its full size, so a NUL inside it stays in the text, unlike in fieldText.
std::string payloadText(const DecodedEvent* e) {
    return std::string((const char*)e->payload, e->size);
}

// A fixed field's text: up to its first NUL.
std::string fieldText(const uint8_t* p, size_t n) {
    // The search is bounded by n: a field filled to its last byte has no NUL, and all n bytes are
    // then its text.
    const void* nul = memchr(p, 0, n);
    return std::string((const char*)p, nul ? (size_t)((const uint8_t*)nul - p) : n);
}

// An absent text becomes null and an empty one "", so a reader can tell "not sent" from "sent
// empty".
void putString(std::string* out, const std::optional<std::string>& text) {
    if (!text) {
        *out += "null";
        return;
    }
    // Every byte escapes to at most six characters (\u00XX), plus the quotes.
    std::string buffer(text->size() * 6 + 3, '\0');
    // Only the n bytes written are appended, not the rest of the buffer. A two-byte text gets 15
    // bytes: 12 for escapes, 2 for quotes, 1 spare.
    size_t n = event_format_json_string((const uint8_t*)text->data(), text->size(), buffer.data(),
                                        buffer.size());
    out->append(buffer.data(), n);
}

void putNumber(std::string* out, unsigned long long n) {
    char tmp[32];
    snprintf(tmp, sizeof tmp, "%llu", n);
    *out += tmp;
}

} // namespace

EventState event_state_initial() {
    // The empty braces matter: they zero song_named, has_band and band, which have no initializers
    // of their own.
    EventState s = {};
    return s;
}

// Payload sizes are not checked here. The caller must pass at least 1 byte for a game state, 12
// for band slots and EVENT_MOD_DATA_SIZE for mod data.
bool event_state_apply(EventState* s, const DecodedEvent* e) {
    switch (e->type) {
    case EVENT_VERSION:
        s->version = fieldText(e->payload, e->size);
        break;
    case EVENT_GAME_STATE:
        // A start without a short name is a song the game could not name: the last
        // song's fields do not belong to it.
        if (e->payload[0] == 1 && !s->song_named) {
            s->shortname.reset();
            s->field_a.reset();
            s->field_b.reset();
        }
        // Cleared by an end as well as a start, and only after the test above. With short name, 1,
        // 0, 1, the first start keeps the name and the second, which had none, drops it.
        s->song_named = false;
        s->game_state = e->payload[0];
        break;
    case EVENT_SONG_SHORTNAME:
        // The first event of a song start: the whole song is replaced.
        s->shortname = payloadText(e);
        s->field_a.reset();
        s->field_b.reset();
        s->song_named = true;
        break;
    case EVENT_SONG_FIELD_A:
        // Has to come after the song's short name, which would otherwise erase it.
        s->field_a = payloadText(e);
        break;
    case EVENT_SONG_FIELD_B:
        s->field_b = payloadText(e);
        break;
    case EVENT_BAND_SLOTS:
        s->has_band = true;
        memcpy(s->band, e->payload, sizeof s->band);
        break;
    case EVENT_VENUE:
        s->venue = payloadText(e);
        break;
    case EVENT_PRESENCE:
        s->presence = payloadText(e);
        break;
    case EVENT_MOD_DATA:
        s->mod_id = fieldText(e->payload, EVENT_MOD_DATA_ID_SIZE);
        s->mod_data = fieldText(e->payload + EVENT_MOD_DATA_ID_SIZE,
                                EVENT_MOD_DATA_SIZE - EVENT_MOD_DATA_ID_SIZE);
        break;
    default:
        return false;
    }
    // Reached only by known types; an unknown one has returned above and leaves the platform alone
    // too.
    s->platform = e->platform;
    return true;
}

bool event_state_playing(const EventState& s) {
    return s.game_state && *s.game_state == 1;
}

const char* event_state_status(const EventState& s) {
    if (event_state_playing(s))
        return "Playing";
    // Any stored value but 1 counts as ended; only a state that never came is still waiting.
    return s.game_state ? "Song ended" : "Waiting for a song";
}

std::string event_state_json(const EventState& s, uint64_t event_id, unsigned clients) {
    std::string o = "{\"playing\":";
    o += event_state_playing(s) ? "true" : "false";
    o += ",\"game_state\":";
    if (s.game_state)
        putNumber(&o, *s.game_state);
    else
        o += "null";
    o += ",\"song\":{\"shortname\":";
    putString(&o, s.shortname);
    o += ",\"field_a\":";
    putString(&o, s.field_a);
    o += ",\"field_b\":";
    putString(&o, s.field_b);
    o += "},\"band\":";
    if (s.has_band) {
        o += "[";
        // The payload is three runs of four bytes, one byte per slot in each: slot 2 reads
        // band[2], band[6] and band[10].
        for (unsigned slot = 0; slot < 4; slot++) {
            o += slot ? ",{\"slot\":" : "{\"slot\":";
            putNumber(&o, slot);
            o += s.band[slot] ? ",\"present\":true,\"word08\":" : ",\"present\":false,\"word08\":";
            putNumber(&o, s.band[4 + slot]);
            o += ",\"word10\":";
            putNumber(&o, s.band[8 + slot]);
            o += "}";
        }
        o += "]";
    } else {
        o += "null";
    }
    o += ",\"venue\":";
    putString(&o, s.venue);
    o += ",\"presence\":";
    putString(&o, s.presence);
    o += ",\"mod_data\":";
    // Testing the id is enough, as one event sets both texts.
    if (s.mod_id) {
        o += "{\"id\":";
        putString(&o, s.mod_id);
        o += ",\"data\":";
        putString(&o, s.mod_data);
        o += "}";
    } else {
        o += "null";
    }
    o += ",\"version\":";
    putString(&o, s.version);
    o += ",\"platform\":";
    if (s.platform) {
        o += "\"";
        o += event_platform_name(*s.platform);
        o += "\",\"platform_number\":";
        putNumber(&o, *s.platform);
    } else {
        // Both keys stay in the object as null, so its set of top-level keys never changes.
        o += "null,\"platform_number\":null";
    }
    o += ",\"event_id\":";
    putNumber(&o, event_id);
    o += ",\"clients\":";
    putNumber(&o, clients);
    o += "}";
    return o;
}
