// The event decoder over arbitrary datagrams.
#include "fuzz/event.h"

#include "tools/krvn-events/event_decode.h"

// Decodes the input once and, if it is accepted, runs the text and JSON formatters over the same
// decoded event. A rejected datagram only needs a status that has a reason.
typedef size_t (*FormatFn)(const DecodedEvent*, char*, size_t);

static const char* checkFormat(FormatFn format, const DecodedEvent* e, char* out, size_t capacity) {
    const size_t n = format(e, out, capacity);
    // The reported length leaves out the NUL, so n equal to capacity is already too long. memchr
    // comes before strlen, which would otherwise run past an unterminated buffer.
    if (n >= capacity || memchr(out, 0, capacity) == nullptr || strlen(out) != n)
        return "a printed form is not NUL-terminated at its reported length";
    for (size_t i = 0; i < n; i++)
        if ((u8)out[i] < 0x20 || out[i] == 0x7F)
            return "a printed form holds a control byte";
    return nullptr;
}

static char line[EVENT_LINE_MAX];

EventReport event_run(const u8* data, size_t size) {
    EventReport r = {};
    DecodedEvent e = {};
    const EventDecodeStatus status = event_decode(data, size, &e);
    r.status = status;
    if (!event_decode_reason(status))
        return r.broken = "a status without a reason", r;
    if (status != EVENT_DECODE_OK)
        return r;
    if (size != 8u + e.size || e.payload != data + 8)
        return r.broken = "a valid datagram whose length is not 8 + size", r;
    if (!event_type_name(e.type) || !event_platform_name(e.platform))
        return r.broken = "a type or platform without a name", r;
    // Room for 16 characters and the NUL: a longer form has to be cut and must report the cut
    // length, not the full one.
    char small[17];
    const FormatFn forms[] = {event_format_text, event_format_json};
    for (FormatFn f : forms) {
        if (!r.broken)
            r.broken = checkFormat(f, &e, line, sizeof line);
        if (!r.broken)
            r.broken = checkFormat(f, &e, small, sizeof small);
    }
    return r;
}
