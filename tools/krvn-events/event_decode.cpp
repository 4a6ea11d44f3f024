// Event datagram decoder and formatters (see event_decode.h).
#include "tools/krvn-events/event_decode.h"
#include "contracts/event_types.h"

#include <stdio.h>
#include <string.h>

namespace {

// Bounded text builder over a caller's buffer; it stops adding once full.
struct Out {
    char* p;
    size_t capacity;
    // Characters written so far, not counting the terminating NUL. It stays below capacity, so
    // p[length] is a valid place for that NUL.
    size_t length;
};

// The test keeps one byte back for the NUL: a capacity of 4 takes three characters and drops the
// rest. The NUL is written on every call, even when c is dropped, so the capacity must be at least
// 1; callers return early on 0.
void put(Out* o, char c) {
    if (o->length + 1 < o->capacity)
        o->p[o->length++] = c;
    o->p[o->length] = 0;
}

void puts_(Out* o, const char* s) {
    while (*s)
        put(o, *s++);
}

// Each piece must fit in 63 characters, or snprintf cuts it before it reaches the output. Numbers
// passed here come from single bytes or a slot index, so they take at most three decimal digits.
void putf(Out* o, const char* format, unsigned a, unsigned b = 0, unsigned c = 0) {
    char tmp[64];
    snprintf(tmp, sizeof tmp, format, a, b, c);
    puts_(o, tmp);
}

// Length of the valid UTF-8 sequence at p (at most `left` bytes), or 0.
size_t utf8Length(const uint8_t* p, size_t left) {
    uint8_t c = p[0];
    size_t n;
    // These bounds apply to the second byte only. The lead bytes below narrow them to refuse
    // overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
    uint8_t lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF)
        n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0)
            lo = 0xA0;
        if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0)
            lo = 0x90;
        if (c == 0xF4)
            hi = 0x8F;
    } else
        return 0;
    // The length test comes first, so a sequence cut off at the end of the text never makes p[1]
    // or later bytes be read past it.
    if (n > left || p[1] < lo || p[1] > hi)
        return 0;
    for (size_t i = 2; i < n; i++)
        if (p[i] < 0x80 || p[i] > 0xBF)
            return 0;
    return n;
}

// A quoted text. JSON escapes control characters and bytes that are no UTF-8 as \u00XX
// (reading them as Latin-1); the readable form writes those as \xNN.
void putText(Out* o, const uint8_t* s, size_t n, bool json) {
    put(o, '"');
    // The step depends on the branch: a valid UTF-8 sequence advances by its whole length,
    // everything else by one byte.
    for (size_t i = 0; i < n;) {
        uint8_t c = s[i];
        if (c == '"' || c == '\\') {
            put(o, '\\');
            put(o, (char)c);
            i++;
        } else if (c == '\n' || c == '\t' || c == '\r') {
            put(o, '\\');
            put(o, c == '\n' ? 'n' : c == '\t' ? 't' : 'r');
            i++;
        } else if (c >= 0x20 && c < 0x7F) {
            put(o, (char)c);
            i++;
        } else if (size_t u = c >= 0x80 ? utf8Length(s + i, n - i) : 0) {
            for (size_t k = 0; k < u; k++)
                put(o, (char)s[i + k]);
            i += u;
        } else {
            putf(o, json ? "\\u%04x" : "\\x%02x", c);
            i++;
        }
    }
    put(o, '"');
}

// The text of a fixed field: up to its first NUL.
size_t textLength(const uint8_t* s, size_t n) {
    // A field with no NUL uses all n bytes; the bound is tested before the byte is read.
    size_t k = 0;
    while (k < n && s[k] != 0)
        k++;
    return k;
}

bool isTextType(uint8_t type) {
    return type == EVENT_SONG_FIELD_A || type == EVENT_SONG_FIELD_B ||
           type == EVENT_SONG_SHORTNAME || type == EVENT_VENUE || type == EVENT_PRESENCE;
}

void putHex(Out* o, const uint8_t* s, size_t n) {
    put(o, '"');
    for (size_t i = 0; i < n; i++)
        putf(o, "%02x", s[i]);
    put(o, '"');
}

// Expects an event that event_decode accepted: the fixed-layout cases below index the payload
// without checking e->size again.
void format(const DecodedEvent* e, Out* o, bool json) {
    const uint8_t* p = e->payload;
    size_t n = e->size;
    // What is not known keeps its number: "type 5", "platform 7"; JSON adds the
    // platform's number next to "unknown" (the type's number is always there).
    const bool knownType = strcmp(event_type_name(e->type), "unknown") != 0;
    const bool knownPlatform = strcmp(event_platform_name(e->platform), "unknown") != 0;
    if (json) {
        puts_(o, "{\"type\":\"");
        puts_(o, event_type_name(e->type));
        putf(o, "\",\"type_number\":%u,\"platform\":\"", e->type);
        puts_(o, event_platform_name(e->platform));
        puts_(o, "\"");
        if (!knownPlatform)
            putf(o, ",\"platform_number\":%u", e->platform);
    } else {
        puts_(o, "[");
        if (knownPlatform)
            puts_(o, event_platform_name(e->platform));
        else
            putf(o, "platform %u", e->platform);
        puts_(o, "] ");
        if (knownType)
            puts_(o, event_type_name(e->type));
        else
            putf(o, "type %u", e->type);
    }
    switch (e->type) {
    case EVENT_VERSION:
        puts_(o, json ? ",\"version\":" : " ");
        putText(o, p, textLength(p, n), json);
        break;
    case EVENT_GAME_STATE:
        if (json)
            putf(o, ",\"state\":%u", p[0]);
        else
            putf(o, p[0] ? " %u (game started)" : " %u (game ended)", p[0]);
        break;
    case EVENT_BAND_SLOTS:
        puts_(o, json ? ",\"slots\":[" : "");
        // The payload holds three runs of four bytes: presence, then the word08 bytes, then the
        // word10 bytes. Slot 2 thus reads p[2], p[6] and p[10]. JSON keeps the numbers of an
        // absent slot; the readable form prints only "empty".
        for (unsigned s = 0; s < 4; s++) {
            bool present = p[s] != 0;
            if (json) {
                puts_(o, s ? "," : "");
                putf(o, "{\"slot\":%u,\"present\":", s);
                puts_(o, present ? "true" : "false");
                putf(o, ",\"word08\":%u,\"word10\":%u}", p[4 + s], p[8 + s]);
            } else if (present) {
                putf(o, " slot%u=(%u,%u)", s, p[4 + s], p[8 + s]);
            } else {
                putf(o, " slot%u=empty", s);
            }
        }
        puts_(o, json ? "]" : "");
        break;
    case EVENT_MOD_DATA: {
        const uint8_t* id = p;
        const uint8_t* data = p + EVENT_MOD_DATA_ID_SIZE;
        size_t data_size = EVENT_MOD_DATA_SIZE - EVENT_MOD_DATA_ID_SIZE;
        puts_(o, json ? ",\"id\":" : " id=");
        putText(o, id, textLength(id, EVENT_MOD_DATA_ID_SIZE), json);
        puts_(o, json ? ",\"data\":" : " data=");
        putText(o, data, textLength(data, data_size), json);
        break;
    }
    default:
        // Text types print their whole payload, so an embedded NUL shows as an escape instead of
        // ending the text.
        if (isTextType(e->type)) {
            puts_(o, json ? ",\"text\":" : " ");
            putText(o, p, n, json);
        } else {
            puts_(o, json ? ",\"payload_hex\":" : " payload=");
            putHex(o, p, n);
        }
        break;
    }
    if (json)
        put(o, '}');
}

size_t formatInto(const DecodedEvent* e, char* out, size_t capacity, bool json) {
    if (capacity == 0)
        return 0;
    Out o = {out, capacity, 0};
    out[0] = 0;
    format(e, &o, json);
    // A result of capacity - 1 can mean the line was cut; cut JSON may lack its closing brace.
    return o.length;
}

} // namespace

EventDecodeStatus event_decode(const uint8_t* d, size_t length, DecodedEvent* e) {
    if (length < EVENT_HEADER_SIZE)
        return EVENT_DECODE_SHORT;
    for (int i = 0; i < 4; i++)
        if (d[i] != (uint8_t)EVENT_MAGIC[i])
            return EVENT_DECODE_BAD_MAGIC;
    if (d[4] != EVENT_PROTOCOL_VERSION)
        return EVENT_DECODE_BAD_VERSION;
    // The match is exact, so trailing bytes are refused too: a size byte of 5 needs 5 bytes after
    // the header. One byte also limits a payload to 255 bytes, at most 1530 characters once
    // escaped, which leaves room in EVENT_LINE_MAX.
    if (length != EVENT_HEADER_SIZE + (size_t)d[6])
        return EVENT_DECODE_BAD_SIZE;
    // From here the event is filled in, even if the payload is then refused; the earlier refusals
    // leave it untouched.
    e->type = d[5];
    e->size = d[6];
    e->platform = d[7];
    // Nothing is copied, so the datagram buffer must outlive the event.
    e->payload = d + EVENT_HEADER_SIZE;
    switch (e->type) {
    case EVENT_GAME_STATE:
        // The size is tested first, so an empty payload is refused without reading payload[0].
        if (e->size != 1 || e->payload[0] > 1)
            return EVENT_DECODE_BAD_PAYLOAD;
        break;
    case EVENT_BAND_SLOTS:
        if (e->size != EVENT_BAND_SLOTS_SIZE)
            return EVENT_DECODE_BAD_PAYLOAD;
        break;
    case EVENT_MOD_DATA:
        if (e->size != EVENT_MOD_DATA_SIZE)
            return EVENT_DECODE_BAD_PAYLOAD;
        break;
    // Other types, unknown ones included, pass with any size; format prints unknown ones as hex.
    default:
        break;
    }
    return EVENT_DECODE_OK;
}

const char* event_decode_reason(EventDecodeStatus status) {
    switch (status) {
    case EVENT_DECODE_OK:
        return "ok";
    case EVENT_DECODE_SHORT:
        return "shorter than the 8-byte header";
    case EVENT_DECODE_BAD_MAGIC:
        return "wrong magic (not KRVN)";
    case EVENT_DECODE_BAD_VERSION:
        return "unknown protocol version";
    case EVENT_DECODE_BAD_SIZE:
        return "size byte disagrees with the datagram length";
    case EVENT_DECODE_BAD_PAYLOAD:
        return "payload does not fit its event type";
    }
    return "malformed";
}

const char* event_type_name(uint8_t type) {
    switch (type) {
    case EVENT_VERSION:
        return "version";
    case EVENT_GAME_STATE:
        return "game_state";
    case EVENT_SONG_FIELD_A:
        return "song_field_a";
    case EVENT_SONG_FIELD_B:
        return "song_field_b";
    case EVENT_SONG_SHORTNAME:
        return "song_shortname";
    case EVENT_BAND_SLOTS:
        return "band_slots";
    case EVENT_VENUE:
        return "venue";
    case EVENT_PRESENCE:
        return "presence";
    case EVENT_MOD_DATA:
        return "mod_data";
    default:
        // format compares against this exact word to decide whether to print the number.
        return "unknown";
    }
}

const char* event_platform_name(uint8_t platform) {
    return platform == EVENT_PLATFORM_CONSOLE    ? "console"
           : platform == EVENT_PLATFORM_EMULATOR ? "emulator"
                                                 : "unknown";
}

size_t event_format_text(const DecodedEvent* e, char* out, size_t capacity) {
    return formatInto(e, out, capacity, false);
}

size_t event_format_json(const DecodedEvent* e, char* out, size_t capacity) {
    return formatInto(e, out, capacity, true);
}

size_t event_format_json_string(const uint8_t* text, size_t length, char* out, size_t capacity) {
    if (capacity == 0)
        return 0;
    Out o = {out, capacity, 0};
    out[0] = 0;
    // A byte grows to at most six characters, so 6 * length + 3 bytes hold any text with its
    // quotes and NUL: 15 for two bytes. A smaller buffer can cut inside an escape.
    putText(&o, text, length, true);
    return o.length;
}
