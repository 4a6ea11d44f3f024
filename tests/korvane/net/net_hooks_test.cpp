// The game-object hooks and the URL rewrite, which read and write game memory: console
// build only, with the game's data words mapped at their fixed addresses.
#include "console/so.h"
#include "korvane/net/events.h"
#include "korvane/net/game_memory.h"
#include "korvane/net/redirect.h"
#include "tests/korvane/net/fake_game.h"
#include "tests/korvane/net/event_builder.h"
#include "tests/korvane/net/loopback.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <string>
#include <vector>

namespace {

enum : u32 { GAME_DATA_START = 0x808E0000, GAME_DATA_SIZE = 0x20000 };

bool mapGameData() {
    static bool mapped = false;
    if (!mapped) {
        void* p = mmap((void*)(uintptr_t)GAME_DATA_START, GAME_DATA_SIZE, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        mapped = p == (void*)(uintptr_t)GAME_DATA_START;
    }
    if (mapped)
        memset((void*)(uintptr_t)GAME_DATA_START, 0, GAME_DATA_SIZE);
    return mapped;
}

// A 0x60-byte object of game memory with words at chosen offsets.
struct GameObject {
    u32 words[0x18];
    void set(u32 offset, u32 value) { words[offset / 4] = value; }
};

class Hooks : public ::testing::Test {
  protected:
    Listener events = {-1, 0};
    void SetUp() override {
        ASSERT_TRUE(mapGameData());
        console_so_reset();
        console_so_set_host_id(0x7F000026); // 127.0.0.38: its own event socket address
        fake_reset();
        KRVN_ResetEventsForTest();
        ASSERT_TRUE(listener_open(&events, 0));
        config.EnableEvents = 1;
        snprintf(config.BroadcastTarget, sizeof config.BroadcastTarget, "127.0.0.1:%u",
                 events.port);
    }
    void TearDown() override {
        KRVN_ResetEventsForTest();
        listener_close(&events);
        console_so_reset();
    }
    std::vector<std::vector<u8>> take() {
        std::vector<std::vector<u8>> all;
        Datagram d;
        while (listener_receive(&events, &d, 100))
            all.push_back(std::vector<u8>(d.bytes, d.bytes + d.length));
        return all;
    }
};

TEST_F(Hooks, GameConstructReportsSongBandAndState) {
    static GameObject shortname_owner, band_owner, metadata, users[3];
    static char title[] = "Song Title and more";
    static char artist[] = "The Artist";
    game_set_word(GAME_SONG_SHORTNAME_OWNER_WORD, game_address(&shortname_owner));
    game_set_word(GAME_BAND_USER_OWNER_WORD, game_address(&band_owner));
    fake.shortname = "songname";
    fake.song_id = 4242;
    metadata.set(0x44, 10); // only the first ten bytes of the title
    metadata.set(0x48, game_address(title));
    metadata.set(0x50, 10);
    metadata.set(0x54, game_address(artist));
    fake.metadata = &metadata;
    users[0].set(0x08, 0x1102);
    users[0].set(0x10, 0x2203);
    users[1].set(0x08, 1);
    users[1].set(0x10, 0xFF);
    users[2].set(0x08, 0);
    users[2].set(0x10, 4);
    fake.band_users[0] = &users[0];
    fake.band_users[2] = &users[1];
    fake.band_users[3] = &users[2];
    int object;
    fake.construct_result = &users[0];

    EXPECT_EQ(GameConstructHook(&object), &users[0]);

    std::vector<std::vector<u8>> got = take();
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0][5], EVENT_VERSION);
    EXPECT_EQ(got[1], make_event(EVENT_SONG_SHORTNAME, 2, text_bytes("songname")));
    EXPECT_EQ(got[2], make_event(EVENT_SONG_FIELD_A, 2, text_bytes("Song Title")));
    EXPECT_EQ(got[3], make_event(EVENT_SONG_FIELD_B, 2, text_bytes("The Artist")));
    EXPECT_EQ(got[4],
              make_event(EVENT_BAND_SLOTS, 2, {1, 0, 1, 1, 0x02, 0, 1, 0, 0x03, 0, 0xFF, 4}));
    EXPECT_EQ(got[5], make_event(EVENT_GAME_STATE, 2, {1}));
    // The game's functions got the words and objects they are given in the game.
    EXPECT_EQ(fake.shortname_object, &shortname_owner);
    EXPECT_EQ(fake.id_manager, (void*)(uintptr_t)GAME_SONG_MANAGER);
    EXPECT_STREQ(fake.id_handle_text, "songname");
    EXPECT_EQ(fake.id_third, 1);
    EXPECT_EQ(fake.metadata_manager, (void*)(uintptr_t)GAME_SONG_MANAGER);
    EXPECT_EQ(fake.metadata_id, 4242);
    EXPECT_EQ(fake.band_object, &band_owner);
    EXPECT_EQ(fake.band_slots_asked, (std::vector<int>{0, 1, 2, 3}));
    ASSERT_EQ(fake.construct_objects.size(), 1u);
    EXPECT_EQ(fake.construct_objects[0], &object);
}

TEST_F(Hooks, GameConstructWithoutSongOrMetadata) {
    struct Case {
        const char* shortname;
        bool metadata;
        std::vector<u8> first_types; // after the version event
    };
    static GameObject empty_metadata; // null text pointers: empty payloads
    const Case cases[] = {
        {nullptr, true, {EVENT_BAND_SLOTS, EVENT_GAME_STATE}},
        {"song", false, {EVENT_SONG_SHORTNAME, EVENT_BAND_SLOTS, EVENT_GAME_STATE}},
        {"song",
         true,
         {EVENT_SONG_SHORTNAME, EVENT_SONG_FIELD_A, EVENT_SONG_FIELD_B, EVENT_BAND_SLOTS,
          EVENT_GAME_STATE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shortname ? c.shortname : "no song");
        KRVN_ResetEventsForTest();
        fake.shortname = c.shortname;
        empty_metadata.set(0x44, 5);
        empty_metadata.set(0x50, (u32)-1);
        fake.metadata = c.metadata ? &empty_metadata : nullptr;
        fake.metadata_manager = nullptr;
        GameConstructHook(nullptr);
        std::vector<std::vector<u8>> got = take();
        ASSERT_EQ(got.size(), c.first_types.size() + 1);
        for (size_t i = 0; i < c.first_types.size(); i++) {
            EXPECT_EQ(got[i + 1][5], c.first_types[i]);
            if (c.first_types[i] == EVENT_SONG_FIELD_A || c.first_types[i] == EVENT_SONG_FIELD_B) {
                EXPECT_EQ(got[i + 1].size(), 8u);
            }
        }
        // The band slots are all empty: twelve zero bytes.
        EXPECT_EQ(got[got.size() - 2], make_event(EVENT_BAND_SLOTS, 2, std::vector<u8>(12, 0)));
        if (!c.shortname) {
            EXPECT_EQ(fake.metadata_manager, nullptr); // no song, no lookup
        }
    }
    EXPECT_EQ(fake.construct_objects.size(), 3u);
}

TEST_F(Hooks, GameDestructSendsStateZeroThenDestructs) {
    int object;
    fake.destruct_result = &object;
    EXPECT_EQ(GameDestructHook(&object, -7), &object);
    std::vector<std::vector<u8>> got = take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], make_event(EVENT_GAME_STATE, 2, {0}));
    ASSERT_EQ(fake.destruct_calls.size(), 1u);
    EXPECT_EQ(fake.destruct_calls[0], (std::pair<void*, int>{&object, -7}));
}

TEST_F(Hooks, PresenceNeedsTheObjectAndItsText) {
    static GameObject presence;
    static char words[] = "Rocking out";
    struct Case {
        const char* what;
        bool holder;
        bool with_text;
    };
    const Case cases[] = {
        {"no presence object", false, false},
        {"no text", true, false},
        {"text", true, true},
    };
    int argument;
    fake.presence_result = 99;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        game_set_word(0x808FC2D0, c.holder ? game_address(&presence) : 0);
        presence.set(0x0C, c.with_text ? game_address(words) : 0);
        fake.presence_arguments.clear();
        EXPECT_EQ(UpdatePresenceHook(&argument), 99);
        ASSERT_EQ(fake.presence_arguments.size(), 1u);
        EXPECT_EQ(fake.presence_arguments[0], &argument);
        std::vector<std::vector<u8>> got = take();
        if (c.with_text) {
            ASSERT_EQ(got.size(), 2u); // first event of the run: version first
            EXPECT_EQ(got[1], make_event(EVENT_PRESENCE, 2, text_bytes("Rocking out")));
        } else {
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(KRVN_EventsSocket, -1);
        }
    }
}

TEST(UrlRewrite, AuthenticationUrlsFollowNasServer) {
    ASSERT_TRUE(mapGameData());
    const u32 game_ac = 0x808E7000, game_pr = 0x808E7100;
    struct Case {
        const char* what;
        bool orvenet;
        std::string server;
        const char* ac; // null: the game's words are untouched
        const char* pr;
    };
    std::string longest(127, 'n');
    const Case cases[] = {
        {"off", false, "nas.example.org", nullptr, nullptr},
        {"default host", true, KRVN_DEFAULT_AUTH_HOST, nullptr, nullptr},
        {"empty server", true, "", "http:///ac", "http:///pr"},
        {"server", true, "nas.example.org", "http://nas.example.org/ac",
         "http://nas.example.org/pr"},
        {"default host with a port", true, KRVN_DEFAULT_AUTH_HOST ":80",
         "http://" KRVN_DEFAULT_AUTH_HOST ":80/ac", "http://" KRVN_DEFAULT_AUTH_HOST ":80/pr"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_reset();
        memset(ACURL, 'x', sizeof ACURL); // stale bytes are cleared first
        memset(PRURL, 'x', sizeof PRURL);
        game_set_word(GAME_SERVICE_ADDRESS_WORD_1, game_ac);
        game_set_word(GAME_SERVICE_ADDRESS_WORD_2, game_pr);
        config.EnableOrvenet = c.orvenet;
        strcpy(config.NASServer, c.server.c_str());
        KRVN_RewriteAuthURLs();
        if (!c.ac) {
            EXPECT_EQ(game_word(GAME_SERVICE_ADDRESS_WORD_1), game_ac);
            EXPECT_EQ(game_word(GAME_SERVICE_ADDRESS_WORD_2), game_pr);
            continue;
        }
        EXPECT_EQ(game_word(GAME_SERVICE_ADDRESS_WORD_1), game_address(ACURL));
        EXPECT_EQ(game_word(GAME_SERVICE_ADDRESS_WORD_2), game_address(PRURL));
        EXPECT_STREQ(ACURL, c.ac);
        EXPECT_STREQ(PRURL, c.pr);
        EXPECT_EQ(ACURL[sizeof ACURL - 1], 0);
    }
    // The longest server the configuration holds fits with its NUL.
    fake_reset();
    config.EnableOrvenet = 1;
    memcpy(config.NASServer, longest.data(), 127);
    KRVN_RewriteAuthURLs();
    EXPECT_EQ(strlen(ACURL), 137u);
    EXPECT_EQ(std::string(ACURL), "http://" + longest + "/ac");
    EXPECT_EQ(std::string(PRURL), "http://" + longest + "/pr");
}

} // namespace
