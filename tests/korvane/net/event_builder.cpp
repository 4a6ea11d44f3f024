/*
 * Assembles event datagrams as byte vectors: make_event puts the fixed header in front of a
 * payload, and the other two functions turn text into payloads for it.
 */
#include "tests/korvane/net/event_builder.h"
#include "contracts/event_types.h"

std::vector<u8> make_event(u8 type, u8 platform, const std::vector<u8>& payload) {
    std::vector<u8> d(EVENT_HEADER_SIZE + payload.size());
    // The payload size has a single byte, so payloads should stay within 255 bytes.
    const u8 header[EVENT_HEADER_SIZE] = {'K',     'R', 'V', 'N', 0, type, (u8)payload.size(),
                                          platform};
    for (size_t i = 0; i < d.size(); i++)
        d[i] = i < EVENT_HEADER_SIZE ? header[i] : payload[i - EVENT_HEADER_SIZE];
    return d;
}

std::vector<u8> text_bytes(const std::string& text) {
    return std::vector<u8>(text.begin(), text.end());
}

std::vector<u8> mod_data_payload(const std::string& id, const std::string& data) {
    std::vector<u8> p(EVENT_MOD_DATA_SIZE, 0);
    // Longer text is cut at the field's end and then has no NUL after it.
    for (size_t i = 0; i < id.size() && i < EVENT_MOD_DATA_ID_SIZE; i++)
        p[i] = (u8)id[i];
    for (size_t i = 0; i < data.size() && i < EVENT_MOD_DATA_SIZE - EVENT_MOD_DATA_ID_SIZE; i++)
        p[EVENT_MOD_DATA_ID_SIZE + i] = (u8)data[i];
    return p;
}
