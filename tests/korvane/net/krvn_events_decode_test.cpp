// The event decoder and its two printed forms, on datagrams built as the module sends them.
#include "contracts/event_types.h"
#include "tests/korvane/net/event_builder.h"
#include "tools/krvn-events/event_decode.h"

#include <gtest/gtest.h>

namespace {

// Holds what one datagram yields: the decoder's status and both printed forms. The first two tests
// compare the two lines as exact strings, so a changed key order or a space fails them. The
// refusal test looks mainly at the status, and the last one calls the formatter directly because
// it needs buffers of its own size.
struct Printed {
    EventDecodeStatus status;
    std::string text;
    std::string json;
};

// Both strings stay empty unless the status is EVENT_DECODE_OK, so a caller has to check the
// status first to tell a refusal from a wrong line.
Printed decode(const std::vector<u8>& d) {
    DecodedEvent e = {};
    Printed p = {event_decode(d.data(), d.size(), &e), "", ""};
    if (p.status == EVENT_DECODE_OK) {
        char line[EVENT_LINE_MAX];
        event_format_text(&e, line, sizeof line);
        // Copied out here because the JSON call reuses the same buffer and overwrites this line.
        p.text = line;
        event_format_json(&e, line, sizeof line);
        p.json = line;
    }
    return p;
}

// One datagram and the complete line expected in each form; `what` only names the case in a
// failure message.
struct EventCase {
    const char* what;
    std::vector<u8> datagram;
    const char* text;
    const char* json;
};

// Platform 2 prints as console and 3 as emulator. Any other platform in the table becomes
// "unknown" in JSON with an added platform_number, and an unknown type prints its payload as hex,
// so neither number is lost. The version payload ends in a NUL that must not show in the output.
TEST(EventDecode, EveryEventType) {
    // Three groups of four bytes, indexed by slot: present flags, then word08, then word10. Slot 3
    // reads bytes 3, 7 and 11, which are 1, 3 and 2, and prints as (3,2). Slot 1 has flag 0 and
    // prints as empty.
    std::vector<u8> band = {1, 0, 1, 1, 2, 0, 0, 3, 4, 0, 1, 2};
    const EventCase cases[] = {
        {"version", make_event(EVENT_VERSION, 2, {'0', '.', '7', 0}), "[console] version \"0.7\"",
         "{\"type\":\"version\",\"type_number\":0,\"platform\":\"console\",\"version\":\"0.7\"}"},
        {"game started", make_event(EVENT_GAME_STATE, 2, {1}),
         "[console] game_state 1 (game started)",
         "{\"type\":\"game_state\",\"type_number\":1,\"platform\":\"console\",\"state\":1}"},
        {"game ended in the emulator", make_event(EVENT_GAME_STATE, 3, {0}),
         "[emulator] game_state 0 (game ended)",
         "{\"type\":\"game_state\",\"type_number\":1,\"platform\":\"emulator\",\"state\":0}"},
        {"song field a", make_event(EVENT_SONG_FIELD_A, 2, text_bytes("Song Title")),
         "[console] song_field_a \"Song Title\"",
         "{\"type\":\"song_field_a\",\"type_number\":2,\"platform\":\"console\","
         "\"text\":\"Song Title\"}"},
        {"song field b", make_event(EVENT_SONG_FIELD_B, 2, text_bytes("The Artist")),
         "[console] song_field_b \"The Artist\"",
         "{\"type\":\"song_field_b\",\"type_number\":3,\"platform\":\"console\","
         "\"text\":\"The Artist\"}"},
        {"short name", make_event(EVENT_SONG_SHORTNAME, 2, text_bytes("songname")),
         "[console] song_shortname \"songname\"",
         "{\"type\":\"song_shortname\",\"type_number\":4,\"platform\":\"console\","
         "\"text\":\"songname\"}"},
        {"band slots", make_event(EVENT_BAND_SLOTS, 2, band),
         "[console] band_slots slot0=(2,4) slot1=empty slot2=(0,1) slot3=(3,2)",
         "{\"type\":\"band_slots\",\"type_number\":7,\"platform\":\"console\",\"slots\":["
         "{\"slot\":0,\"present\":true,\"word08\":2,\"word10\":4},"
         "{\"slot\":1,\"present\":false,\"word08\":0,\"word10\":0},"
         "{\"slot\":2,\"present\":true,\"word08\":0,\"word10\":1},"
         "{\"slot\":3,\"present\":true,\"word08\":3,\"word10\":2}]}"},
        {"venue", make_event(EVENT_VENUE, 2, text_bytes("big_club")),
         "[console] venue \"big_club\"",
         "{\"type\":\"venue\",\"type_number\":8,\"platform\":\"console\",\"text\":\"big_club\"}"},
        {"presence", make_event(EVENT_PRESENCE, 2, text_bytes("In the menus")),
         "[console] presence \"In the menus\"",
         "{\"type\":\"presence\",\"type_number\":9,\"platform\":\"console\","
         "\"text\":\"In the menus\"}"},
        {"mod data", make_event(EVENT_MOD_DATA, 2, mod_data_payload("score", "1234")),
         "[console] mod_data id=\"score\" data=\"1234\"",
         "{\"type\":\"mod_data\",\"type_number\":10,\"platform\":\"console\",\"id\":\"score\","
         "\"data\":\"1234\"}"},
        {"mod data with a 10-character identifier (no NUL)",
         make_event(EVENT_MOD_DATA, 2, mod_data_payload("abcdefghij", "x")),
         "[console] mod_data id=\"abcdefghij\" data=\"x\"",
         "{\"type\":\"mod_data\",\"type_number\":10,\"platform\":\"console\","
         "\"id\":\"abcdefghij\",\"data\":\"x\"}"},
        {"empty text", make_event(EVENT_PRESENCE, 2, {}), "[console] presence \"\"",
         "{\"type\":\"presence\",\"type_number\":9,\"platform\":\"console\",\"text\":\"\"}"},
        // What is not known keeps its number.
        {"type the module never sends", make_event(5, 7, {0xAB, 0x01}),
         "[platform 7] type 5 payload=\"ab01\"",
         "{\"type\":\"unknown\",\"type_number\":5,\"platform\":\"unknown\","
         "\"platform_number\":7,\"payload_hex\":\"ab01\"}"},
        {"unknown type from the console", make_event(6, 2, {}), "[console] type 6 payload=\"\"",
         "{\"type\":\"unknown\",\"type_number\":6,\"platform\":\"console\","
         "\"payload_hex\":\"\"}"},
        {"known type from an unknown platform", make_event(EVENT_VENUE, 0, {'x'}),
         "[platform 0] venue \"x\"",
         "{\"type\":\"venue\",\"type_number\":8,\"platform\":\"unknown\","
         "\"platform_number\":0,\"text\":\"x\"}"},
    };
    for (const EventCase& c : cases) {
        SCOPED_TRACE(c.what);
        Printed p = decode(c.datagram);
        // Ends the whole test at the first refusal, since comparing the empty strings would only
        // add noise.
        ASSERT_EQ(p.status, EVENT_DECODE_OK);
        EXPECT_EQ(p.text, c.text);
        EXPECT_EQ(p.json, c.json);
    }
}

TEST(EventDecode, TextsAreEscaped) {
    struct Case {
        std::vector<u8> text;
        // Both expected forms include the surrounding quotes, because the loop adds only what
        // stands before and after the text.
        const char* text_form;
        const char* json_form;
    };
    const Case cases[] = {
        {text_bytes("say \"hi\" \\ now"), "\"say \\\"hi\\\" \\\\ now\"",
         "\"say \\\"hi\\\" \\\\ now\""},
        {text_bytes("a\nb\tc"), "\"a\\nb\\tc\"", "\"a\\nb\\tc\""},
        {{'x', 0x01, 0x7F, 'y'}, "\"x\\x01\\x7fy\"", "\"x\\u0001\\u007fy\""},
        {text_bytes("Mot\xC3\xB6rhead \xE2\x82\xAC"), "\"Mot\xC3\xB6rhead \xE2\x82\xAC\"",
         "\"Mot\xC3\xB6rhead \xE2\x82\xAC\""},
        // Bytes that are no UTF-8: a lone Latin-1 byte, a cut sequence, an overlong form.
        {{'M', 0xF6, 'r'}, "\"M\\xf6r\"", "\"M\\u00f6r\""},
        {{'a', 0xE2, 0x82}, "\"a\\xe2\\x82\"", "\"a\\u00e2\\u0082\""},
        {{0xC0, 0xAF}, "\"\\xc0\\xaf\"", "\"\\u00c0\\u00af\""},
        {{'a', 0, 'b'}, "\"a\\x00b\"", "\"a\\u0000b\""},
    };
    for (const Case& c : cases) {
        // A venue's payload is nothing but its text, so the bytes of the case reach the escaping
        // as they are.
        Printed p = decode(make_event(EVENT_VENUE, 2, c.text));
        ASSERT_EQ(p.status, EVENT_DECODE_OK);
        EXPECT_EQ(p.text, std::string("[console] venue ") + c.text_form);
        EXPECT_EQ(p.json, std::string("{\"type\":\"venue\",\"type_number\":8,"
                                      "\"platform\":\"console\",\"text\":") +
                              c.json_form + "}");
    }
    // Mod data texts stop at their NUL padding and are escaped the same way.
    Printed p = decode(make_event(EVENT_MOD_DATA, 2, mod_data_payload("q\"", "a\\b")));
    EXPECT_EQ(p.json, "{\"type\":\"mod_data\",\"type_number\":10,\"platform\":\"console\","
                      "\"id\":\"q\\\"\",\"data\":\"a\\\\b\"}");
}

TEST(EventDecode, MalformedDatagramsAreRefused) {
    // Eight header bytes and a three-byte payload, so the size byte at offset 6 holds 3 and the
    // datagram is 11 bytes long.
    std::vector<u8> good = make_event(EVENT_PRESENCE, 2, text_bytes("abc"));
    // Changes a single byte of a fresh copy, so just one header rule is broken per case. Offsets 0
    // to 3 are the magic, 4 the version and 6 the size.
    auto with = [&](size_t at, u8 value) {
        std::vector<u8> d = good;
        d[at] = value;
        return d;
    };
    // `longer` has 12 bytes and `cut` has 10, both still with size byte 3: the size must match
    // exactly, not merely fit.
    std::vector<u8> longer = good;
    longer.push_back('d');
    std::vector<u8> cut(good.begin(), good.end() - 1);
    struct Case {
        const char* what;
        std::vector<u8> datagram;
        EventDecodeStatus status;
    };
    // The statuses also fix the order of the checks: the 7-byte case has a correct magic and is
    // still reported as short. The payload cases carry a matching size byte, so they get past the
    // size check and fail on their type's own rule, such as a game state other than 0 or 1.
    const Case cases[] = {
        {"empty", {}, EVENT_DECODE_SHORT},
        {"7 bytes", {'K', 'R', 'V', 'N', 0, 9, 0}, EVENT_DECODE_SHORT},
        {"magic krvn", with(0, 'k'), EVENT_DECODE_BAD_MAGIC},
        {"magic KRVX", with(3, 'X'), EVENT_DECODE_BAD_MAGIC},
        {"version 1", with(4, 1), EVENT_DECODE_BAD_VERSION},
        {"version 255", with(4, 255), EVENT_DECODE_BAD_VERSION},
        {"size larger than the payload", with(6, 4), EVENT_DECODE_BAD_SIZE},
        {"size smaller than the payload", with(6, 2), EVENT_DECODE_BAD_SIZE},
        {"one byte more than the size says", longer, EVENT_DECODE_BAD_SIZE},
        {"one byte less than the size says", cut, EVENT_DECODE_BAD_SIZE},
        {"size 255 with 3 bytes", with(6, 255), EVENT_DECODE_BAD_SIZE},
        {"game state of 2 bytes", make_event(EVENT_GAME_STATE, 2, {1, 0}),
         EVENT_DECODE_BAD_PAYLOAD},
        {"game state without its byte", make_event(EVENT_GAME_STATE, 2, {}),
         EVENT_DECODE_BAD_PAYLOAD},
        {"game state 2", make_event(EVENT_GAME_STATE, 2, {2}), EVENT_DECODE_BAD_PAYLOAD},
        {"band slots of 11 bytes", make_event(EVENT_BAND_SLOTS, 2, std::vector<u8>(11, 0)),
         EVENT_DECODE_BAD_PAYLOAD},
        {"mod data of 249 bytes", make_event(EVENT_MOD_DATA, 2, std::vector<u8>(249, 'a')),
         EVENT_DECODE_BAD_PAYLOAD},
        {"mod data of 255 bytes", make_event(EVENT_MOD_DATA, 2, std::vector<u8>(255, 'a')),
         EVENT_DECODE_BAD_PAYLOAD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Left uninitialized because only the status is looked at after a refusal.
        DecodedEvent e;
        EXPECT_EQ(event_decode(c.datagram.data(), c.datagram.size(), &e), c.status);
        EXPECT_STRNE(event_decode_reason(c.status), "ok");
    }
    // The largest payload is still a datagram.
    Printed p = decode(make_event(EVENT_PRESENCE, 2, std::vector<u8>(255, 'z')));
    // 255 is the most the one-byte size field can express, which makes a datagram of 263 bytes.
    EXPECT_EQ(p.status, EVENT_DECODE_OK);
    EXPECT_EQ(p.text, "[console] presence \"" + std::string(255, 'z') + "\"");
}

TEST(EventDecode, FormattingIsCutToTheBuffer) {
    std::vector<u8> d = make_event(EVENT_PRESENCE, 2, std::vector<u8>(255, 0x01));
    DecodedEvent e;
    ASSERT_EQ(event_decode(d.data(), d.size(), &e), EVENT_DECODE_OK);
    char full[EVENT_LINE_MAX];
    size_t n = event_format_json(&e, full, sizeof full);
    // The returned length leaves out the terminating NUL.
    ASSERT_EQ(n, strlen(full));
    // 255 escapes of six characters are 1530, so passing this shows that EVENT_LINE_MAX did not
    // cut the reference line itself.
    ASSERT_GT(n, 255u * 6); // every byte escaped as \u0001
    // Capacity 1 leaves room for the NUL alone. At 300 the 299 characters kept are 64 before the
    // payload, 39 whole escapes and a single backslash, so a cut may split an escape and the
    // result need not be valid JSON. Each capacity must stay below 400 for the check of the byte
    // after it.
    for (size_t capacity : {1u, 2u, 17u, 300u}) {
        char small[400];
        memset(small, '#', sizeof small);
        size_t m = event_format_json(&e, small, capacity);
        // The count is what was written, not the length the whole line would have needed as
        // snprintf reports it.
        EXPECT_EQ(m, capacity - 1);
        EXPECT_EQ(small[capacity - 1], 0);
        EXPECT_EQ(std::string(small), std::string(full, capacity - 1));
        EXPECT_EQ(small[capacity], '#'); // nothing written past the buffer
    }
}

} // namespace
