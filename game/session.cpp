// The game double's network and play-session functions (see session.h).
#include "game/session.h"
#include "game/script.h"
#include "game/internal.h"
#include "contracts/wire.h"

namespace {

// Answers the game's song, band and address calls from one stored session, and drives a play
// session by calling the game's fixed entry addresses. game_install_net empties the session and
// plants the words that lead to the objects here, so it has to run after main memory is cleared
// and before a session is set. game_session_set copies a session into g_session, and the game_net_
// functions answer from that copy. Each of them reports its entry to game_note_call, and the two
// address functions also keep a count and the last text they received.
enum : u32 {
    SONG_SHORTNAME_OWNER_WORD = 0x808FD6F8,
    SONG_MANAGER = 0x808FBDA4,
    BAND_USER_OWNER_WORD = 0x808F9350,
    PRESENCE_HOLDER_WORD = 0x808FC2D0, // +0x20 of the presence chain at 0x808FC2B0
    AC_URL_WORD = 0x808E2310,
    PR_URL_WORD = 0x808E2390,
    // Entries of the game functions a play session calls.
    ENTRY_SYMBOL_CONSTRUCT = 0x80363F60,
    ENTRY_GAME_CONSTRUCT = 0x80110F20,
    ENTRY_SET_VENUE = 0x802282DC,
    ENTRY_UPDATE_PRESENCE = 0x801879D4,
    ENTRY_GAME_DESTRUCT = 0x80111614,
    ENTRY_SET_ADDRESS = 0x8001BF74,
    ENTRY_START_DNS_LOOKUP = 0x8030C3A0,
    ENTRY_GET_SONG_SHORTNAME = 0x80224EDC,
    ENTRY_GET_SONG_ID = 0x801D0B44,
    ENTRY_GET_METADATA = 0x80515510,
    ENTRY_GET_BAND_USER = 0x8010021C,
    SONG_ID = 7,
};

const char AC_URL[] = "https://naswii.nintendowifi.net/ac";
const char PR_URL[] = "https://naswii.nintendowifi.net/pr";

// Game objects, 32-bit words as the game lays them out.
struct Object {
    u32 words[0x20];
};

GameSession g_session;
Object g_song_owner, g_band_owner, g_metadata, g_presence, g_gameplay, g_venue_owner;
Object g_users[GAME_BAND_SLOTS];
char g_last_dns[256];
char g_last_set_address[256];
u32 g_dns_lookups, g_set_addresses;

// Narrows the pointer to 32 bits, so it survives the round trip only when the data lies below 4
// GiB. This also holds for stack locals passed this way, such as `venue` in game_session_play.
u32 addressOf(const void* p) {
    return (u32)(uintptr_t)p;
}
void setWord(u32 address, u32 value) {
    *(volatile u32*)(uintptr_t)address = value;
}
// `offset` is in bytes and must be a multiple of 4 below 0x80: 0x44 becomes word 17 of the 32.
void setField(Object* o, u32 offset, u32 value) {
    o->words[offset / 4] = value;
}

// Cuts text longer than size - 1 and ends the buffer with a NUL in either case. `size` must be at
// least 1, because size - 1 would wrap at 0.
void copyText(char* to, u32 size, const char* text) {
    if (!text)
        text = "(null)";
    strncpy(to, text, size - 1);
    to[size - 1] = 0;
}

// "a.b.c.d" or "a.b.c.d:port"; false for anything else.
bool parseAddress(const char* text, u32* address, u16* port) {
    u32 parts[4] = {};
    const char* p = text;
    for (int i = 0; i < 4; i++) {
        // Each part needs at least one digit, so "1..2.3" fails here.
        if (*p < '0' || *p > '9')
            return false;
        u32 v = 0;
        for (int digits = 0; *p >= '0' && *p <= '9'; p++, digits++) {
            v = v * 10 + (u32)(*p - '0');
            // `digits` counts from 0, so a fourth digit is refused even in "0001", and 256 fails
            // by value.
            if (digits >= 3 || v > 255)
                return false;
        }
        parts[i] = v;
        // The first test short-circuits on the last part, which leaves `p` on the ':' or the NUL
        // for the port step.
        if (i < 3 && *p++ != '.')
            return false;
    }
    // Stays 0 when the text has no port.
    u32 v = 0;
    if (*p == ':') {
        p++;
        if (*p == 0)
            return false;
        for (; *p >= '0' && *p <= '9'; p++) {
            v = v * 10 + (u32)(*p - '0');
            // Checking after each digit keeps `v` at 655359 or less before the test, so it cannot
            // wrap.
            if (v > 65535)
                return false;
        }
    }
    if (*p != 0)
        return false;
    *address = parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
    *port = (u16)v;
    return true;
}

// The function type is deduced from the arguments, so callers write 0u rather than 0 to pass a
// u32.
template <typename... A> u32 call(u32 entry, A... args) {
    return ((u32(*)(A...))(uintptr_t)entry)(args...);
}

} // namespace

GameSession game_session_default(void) {
    // Zeroing leaves modId and modData empty, so playing the default session skips the script
    // call.
    GameSession s = {};
    copyText(s.shortname, sizeof s.shortname, "krvnsong");
    copyText(s.title, sizeof s.title, "Korvane Test Song");
    copyText(s.artist, sizeof s.artist, "The Doubles");
    s.metadata = true;
    s.band[0] = {true, 0x100, 0x3}; // low bytes 0 and 3
    s.band[1] = {true, 0x201, 0x2}; // 1 and 2
    s.band[2] = {false, 0, 0};      // empty slot
    s.band[3] = {true, 0x3, 0x1FF}; // 3 and 0xFF
    copyText(s.venue, sizeof s.venue, "arena");
    copyText(s.presence, sizeof s.presence, "Playing krvnsong");
    return s;
}

void game_session_set(const GameSession* s) {
    // The copy comes first because the words below point into g_session's own arrays; the caller's
    // session need not outlive this call.
    g_session = *s;
    setField(&g_metadata, 0x44, strlen(g_session.title));
    setField(&g_metadata, 0x48, addressOf(g_session.title));
    setField(&g_metadata, 0x50, strlen(g_session.artist));
    setField(&g_metadata, 0x54, addressOf(g_session.artist));
    // Absent slots get their words too; game_net_get_band_user is what hides them.
    for (int i = 0; i < GAME_BAND_SLOTS; i++) {
        setField(&g_users[i], 0x08, g_session.band[i].word08);
        setField(&g_users[i], 0x10, g_session.band[i].word10);
    }
    // An empty text becomes a null pointer, not a pointer to an empty string.
    setField(&g_presence, 0x0C, g_session.presence[0] ? addressOf(g_session.presence) : 0);
    setWord(PRESENCE_HOLDER_WORD, addressOf(&g_presence));
}

void game_session_play(const GameSession* s) {
    game_session_set(s);
    call(ENTRY_GAME_CONSTRUCT, addressOf(&g_gameplay));
    u32 venue = 0; // a name handle, filled by the game's name table
    call(ENTRY_SYMBOL_CONSTRUCT, addressOf(&venue), addressOf(g_session.venue));
    call(ENTRY_SET_VENUE, addressOf(&g_venue_owner), addressOf(&venue));
    call(ENTRY_UPDATE_PRESENCE, 0u);
    // Runs between construction and destruction, so the script event arrives while the session is
    // under way.
    if (g_session.modId[0]) {
        const GameNode args[2] = {game_node_string(g_session.modId),
                                  game_node_string(g_session.modData)};
        GameNode result;
        game_script_call("krvn_send_event_string", args, 2, &result);
    }
    call(ENTRY_GAME_DESTRUCT, addressOf(&g_gameplay), 0u);
}

// The result is the shared g_last_dns buffer: the next lookup overwrites it, and a call that never
// reaches game_net_start_dns_lookup leaves the earlier name in it.
const char* game_session_lookup(const char* host) {
    call(ENTRY_START_DNS_LOOKUP, 0u, addressOf(host));
    return g_last_dns;
}

const char* game_last_dns_host(void) {
    return g_last_dns;
}
const char* game_last_set_address(void) {
    return g_last_set_address;
}
u32 game_dns_lookups(void) {
    return g_dns_lookups;
}
u32 game_set_addresses(void) {
    return g_set_addresses;
}
const char* game_default_ac_url(void) {
    return AC_URL;
}
const char* game_default_pr_url(void) {
    return PR_URL;
}

u32 game_net_set_address(u32 record, u32 text) {
    const char* t = (const char*)(uintptr_t)text;
    // The call is counted and its text kept before any check, so refused addresses show up as
    // well.
    game_note_call(ENTRY_SET_ADDRESS);
    g_set_addresses++;
    copyText(g_last_set_address, sizeof g_last_set_address, t);
    u32 address;
    u16 port;
    if (!t || !record || !parseAddress(t, &address, &port))
        return 0;
    u8* r = (u8*)(uintptr_t)record;
    // Port and address go in big-endian at +2 and +4; the first two bytes stay untouched.
    putBe16(r + 2, port);
    putBe32(r + 4, address);
    return 1;
}

u32 game_net_start_dns_lookup(u32 object, u32 host) {
    game_note_call(ENTRY_START_DNS_LOOKUP);
    g_dns_lookups++;
    copyText(g_last_dns, sizeof g_last_dns, (const char*)(uintptr_t)host);
    return 0;
}

u32 game_net_get_song_shortname(u32 object) {
    game_note_call(ENTRY_GET_SONG_SHORTNAME);
    return object == addressOf(&g_song_owner) && g_session.shortname[0]
               ? addressOf(g_session.shortname)
               : 0;
}

u32 game_net_get_song_id(u32 manager, u32 handle, u32 one) {
    game_note_call(ENTRY_GET_SONG_ID);
    // `handle` is the address of a name handle, which itself holds the pointer to the text.
    const char* name = handle ? *(const char* const*)(uintptr_t)handle : nullptr;
    return manager == SONG_MANAGER && name && g_session.shortname[0] &&
                   strcmp(name, g_session.shortname) == 0
               ? (u32)SONG_ID
               : (u32)-1;
}

u32 game_net_get_metadata(u32 manager, u32 id) {
    game_note_call(ENTRY_GET_METADATA);
    return manager == SONG_MANAGER && id == SONG_ID && g_session.metadata ? addressOf(&g_metadata)
                                                                          : 0;
}

u32 game_net_get_band_user(u32 object, u32 slot) {
    game_note_call(ENTRY_GET_BAND_USER);
    // The bound is tested before band[slot] is read; as `slot` is unsigned, a negative index fails
    // it too.
    return object == addressOf(&g_band_owner) && slot < GAME_BAND_SLOTS &&
                   g_session.band[slot].present
               ? addressOf(&g_users[slot])
               : 0;
}

u32 game_net_update_presence(u32 argument) {
    game_note_call(ENTRY_UPDATE_PRESENCE);
    return argument;
}

u32 game_net_game_destruct(u32 object, u32 second) {
    game_note_call(ENTRY_GAME_DESTRUCT);
    return object;
}

void game_install_net(void) {
    // With an empty session the song, metadata and band queries find nothing, so stale words in
    // g_metadata and g_users stay out of reach until the next game_session_set.
    g_session = GameSession{};
    g_last_dns[0] = g_last_set_address[0] = 0;
    g_dns_lookups = g_set_addresses = 0;
    setWord(SONG_SHORTNAME_OWNER_WORD, addressOf(&g_song_owner));
    setWord(BAND_USER_OWNER_WORD, addressOf(&g_band_owner));
    setWord(PRESENCE_HOLDER_WORD, 0);
    setWord(AC_URL_WORD, addressOf(AC_URL));
    setWord(PR_URL_WORD, addressOf(PR_URL));
}
