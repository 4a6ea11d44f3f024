// Decoding of one event datagram and its two printed forms (a readable line, a JSON
// object). The decoder takes any bytes: it is what krvn-events runs on every datagram.
#pragma once
#include <stddef.h>
#include <stdint.h>

enum EventDecodeStatus {
    EVENT_DECODE_OK,
    EVENT_DECODE_SHORT,       // fewer than the 8 header bytes
    EVENT_DECODE_BAD_MAGIC,   // not "KRVN"
    EVENT_DECODE_BAD_VERSION, // protocol version other than 0
    EVENT_DECODE_BAD_SIZE,    // size byte disagrees with the datagram's length
    EVENT_DECODE_BAD_PAYLOAD, // payload of the wrong length for its type
};

struct DecodedEvent {
    uint8_t type;
    uint8_t platform;
    uint8_t size;
    const uint8_t* payload; // points into the datagram
};

EventDecodeStatus event_decode(const uint8_t* data, size_t length, DecodedEvent* event);
// Why a datagram was refused, as a short phrase.
const char* event_decode_reason(EventDecodeStatus status);
// Name of an event type ("version", "game_state", ...), or "unknown".
const char* event_type_name(uint8_t type);
// "console", "emulator" or "unknown".
const char* event_platform_name(uint8_t platform);

// Format one decoded event as a line without its line feed; the result is always
// NUL-terminated and cut to fit. Returns the number of characters written.
enum { EVENT_LINE_MAX = 4096 };
size_t event_format_text(const DecodedEvent* event, char* out, size_t capacity);
size_t event_format_json(const DecodedEvent* event, char* out, size_t capacity);

// A text as a quoted JSON string, escaped as the JSON form escapes event texts; the
// result is always NUL-terminated and cut to fit. Returns the number of characters written.
size_t event_format_json_string(const uint8_t* text, size_t length, char* out, size_t capacity);
