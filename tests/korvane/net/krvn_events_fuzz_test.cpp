// Random damage to event datagrams: the decoder never reads outside the datagram (the
// sanitizers watch), accepts only datagrams whose size byte matches, and prints JSON
// that is valid UTF-8 without raw control characters. The state that --serve keeps
// takes every accepted event: its JSON holds to the same, and its page keeps its markup
// whatever the texts (every tag is the page's own).
#include "contracts/event_types.h"
#include "tests/korvane/net/event_builder.h"
#include "tools/krvn-events/event_decode.h"
#include "tools/krvn-events/event_page.h"
#include "tools/krvn-events/event_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

u32 next(u32* state) {
    *state ^= *state << 13;
    *state ^= *state >> 17;
    *state ^= *state << 5;
    return *state;
}

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates).
bool validUtf8(const char* s) {
    const u8* p = (const u8*)s;
    while (*p) {
        u8 c = *p;
        int n = c < 0x80                 ? 0
                : c >= 0xC2 && c <= 0xDF ? 1
                : c >= 0xE0 && c <= 0xEF ? 2
                : c >= 0xF0 && c <= 0xF4 ? 3
                                         : -1;
        if (n < 0)
            return false;
        if (c == 0xE0 && (p[1] < 0xA0))
            return false;
        if (c == 0xED && (p[1] > 0x9F))
            return false;
        if (c == 0xF0 && (p[1] < 0x90))
            return false;
        if (c == 0xF4 && (p[1] > 0x8F))
            return false;
        for (int i = 1; i <= n; i++)
            if (p[i] < 0x80 || p[i] > 0xBF)
                return false;
        p += n + 1;
    }
    return true;
}

TEST(EventDecodeFuzz, DamagedDatagrams) {
    const std::vector<u8> seeds[] = {
        make_event(EVENT_VERSION, 2, {'0', '.', '7', 0}),
        make_event(EVENT_GAME_STATE, 3, {1}),
        make_event(EVENT_SONG_SHORTNAME, 2, text_bytes("song")),
        make_event(EVENT_BAND_SLOTS, 2, std::vector<u8>(12, 1)),
        make_event(EVENT_MOD_DATA, 2, mod_data_payload("abcdefghij", std::string(240, 'x'))),
        make_event(EVENT_PRESENCE, 2, std::vector<u8>(255, 0xE2)),
    };
    u32 state = 0x9E3779B9;
    int accepted = 0;
    EventState shown = event_state_initial();
    const std::string blank_page = event_page_html(shown);
    auto tags = [](const std::string& html) { return std::count(html.begin(), html.end(), '<'); };
    for (int round = 0; round < 20000; round++) {
        std::vector<u8> d = seeds[next(&state) % 6];
        int edits = 1 + next(&state) % 6;
        for (int e = 0; e < edits; e++) {
            u32 r = next(&state);
            switch (r % 4) {
            case 0: // a random byte anywhere, the header included
                if (!d.empty())
                    d[next(&state) % d.size()] = (u8)next(&state);
                break;
            case 1: // a payload byte, keeping the header
                if (d.size() > 8)
                    d[8 + next(&state) % (d.size() - 8)] = (u8)next(&state);
                break;
            case 2: // cut
                d.resize(next(&state) % (d.size() + 1));
                break;
            case 3: // grow, sometimes fixing the size byte so the payload is checked
                d.push_back((u8)next(&state));
                if (d.size() >= 8 && d.size() - 8 <= 255 && (r & 16))
                    d[6] = (u8)(d.size() - 8);
                break;
            }
        }
        // An exact-size copy, so the sanitizers see any read past the end.
        std::vector<u8> exact(d);
        exact.shrink_to_fit();
        DecodedEvent ev;
        EventDecodeStatus status = event_decode(exact.data(), exact.size(), &ev);
        if (status != EVENT_DECODE_OK)
            continue;
        accepted++;
        ASSERT_EQ(exact.size(), 8u + ev.size);
        char line[EVENT_LINE_MAX];
        size_t n = event_format_json(&ev, line, sizeof line);
        ASSERT_EQ(n, strlen(line));
        ASSERT_TRUE(validUtf8(line)) << line;
        for (size_t i = 0; i < n; i++)
            ASSERT_GE((u8)line[i], 0x20) << line;
        ASSERT_EQ(line[0], '{');
        ASSERT_EQ(line[n - 1], '}');
        n = event_format_text(&ev, line, sizeof line);
        ASSERT_EQ(n, strlen(line));

        event_state_apply(&shown, &ev);
        std::string json = event_state_json(shown, (u64)accepted, 0);
        ASSERT_EQ(json.size(), strlen(json.c_str())) << json;
        ASSERT_TRUE(validUtf8(json.c_str())) << json;
        for (char c : json)
            ASSERT_GE((u8)c, 0x20) << json;
        std::string page = event_page_html(shown);
        ASSERT_EQ(page.size(), strlen(page.c_str()));
        ASSERT_TRUE(validUtf8(page.c_str()));
        ASSERT_EQ(tags(page), tags(blank_page)) << page;
        for (char c : page)
            ASSERT_TRUE((u8)c >= 0x20 || c == '\n') << page;
    }
    EXPECT_GT(accepted, 1000); // the damage leaves enough datagrams whole to test printing
}

} // namespace
