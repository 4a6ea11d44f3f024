// The game double's speed, venue, selection, text, language and origin functions (see
// labels.h).
#include "game/labels.h"
#include "game/internal.h"

namespace {

// Keeps the state behind a group of game functions in static records and fixed pools. The
// game_labels_ functions are the C code reached from the entry addresses below: they note the
// call, then record their arguments or act on a pooled object, and the plain game_ functions let a
// caller create those objects and read the records back. Game objects are passed as 32-bit
// addresses, which are matched against the pools before a label, song or vector is changed by a
// push or a text setter. Owners, labels and songs are only ever added, so game_install_labels must
// run to empty the pools and start a new session.
enum : u32 {
    ENTRY_SET_MUSIC_SPEED = 0x801130D0,
    ENTRY_UPDATE_TRACK_SPEED = 0x80441EE0,
    ENTRY_SET_VENUE = 0x802282DC,
    ENTRY_PREPARE_VECTOR = 0x80247C58,
    ENTRY_PUSH_BACK = 0x802484A8,
    ENTRY_LOCALIZE = 0x803506F4,
    ENTRY_SET_SYSTEM_LANGUAGE = 0x8030F308,
    ENTRY_IS_SUPPORTED_LANGUAGE = 0x8030F280,
    ENTRY_SET_DISPLAY_TEXT = 0x803B1858,
    ENTRY_SET_SONG_AND_ARTIST_NAME = 0x801B68A8,
    ENTRY_INIT_SONG_METADATA = 0x805147A4,
    ENTRY_SYMBOL_BY_ORIGIN = 0x8027DD3C,
    ENTRY_ORIGIN_BY_SYMBOL = 0x8027DC58,
};

GameSpeedCall musicSpeed, trackSpeed;
GameVenueCall venueCall;
GameVectorPrepare vectorPrepare;
u32 vectorPushes;

// Selection-list owners: the game's object (type word at 0x20, vector at 0x24 and 0x28,
// a word at 0x2C) and the storage its vector takes on its first push.
constexpr u32 ENTRY_SIZE = 12;
enum { OWNERS = 16, OWNER_VECTOR = 0x24 };
// The object and the storage its vector points into share one pool slot, so the addresses written
// into the vector hold for as long as the slot is in use.
struct Owner {
    u8 object[0x30];
    u8 storage[GAME_VECTOR_CAPACITY * ENTRY_SIZE];
};
Owner owners[OWNERS];
u32 ownerCount;

// Both sizes count the terminating zero, so a token or text may have at most 127 characters.
enum { LOCALIZATIONS = 64, LOCALIZATION_TEXT = 128 };
struct Localization {
    char token[LOCALIZATION_TEXT];
    char text[LOCALIZATION_TEXT];
};
// Entries 0 to localizationCount - 1 are in use, without gaps and in no lasting order, because a
// removal moves the last entry into the hole.
Localization localizations[LOCALIZATIONS];
u32 localizationCount;
u32 localizeThird;

char language[16];
u32 languageSecond, languageCalls;

enum { LABELS = 64, SONGS = 64 };
struct Label {
    u8 object[0x200]; // the game's label object; its text pointer lies at 0x1F0
    char text[GAME_LABEL_TEXT_SIZE];
    u32 flag;
    u32 sets;
};
Label labels[LABELS];
u32 labelCount;

// The object, link and origin records form a pointer chain inside one slot. The slots must not be
// moved or copied, since the stored addresses would still point at the old place.
struct Song {
    u8 object[0x40]; // +0x34 -> link
    u8 link[0x100];  // +0xFC -> origin record
    u8 origin[0x30]; // +0x2C -> origin text
    char originText[GAME_SONG_TEXT_SIZE];
    char title[GAME_SONG_TITLE_SIZE];
    char artist[GAME_SONG_TEXT_SIZE];
};
Song songs[SONGS];
u32 songCount;

// The index is the origin number, so the order matters. Raising GAME_ORIGIN_COUNT without adding a
// name would leave a null entry, which game_labels_origin_by_symbol would hand to strcmp.
const char* const ORIGIN_NAMES[GAME_ORIGIN_COUNT] = {"unknown",  "rb1",      "rb2",  "rb3",
                                                     "greenday", "pearljam", "lego", "rb1_dlc",
                                                     "rb3_dlc",  "ugc_plus"};
const char* const SHIPPED_LANGUAGES[] = {"eng", "fre", "deu", "ita", "spa", "esl", "jpn"};

// Keeps only the low 32 bits, so a round trip through an address works only for objects lying
// below 4 GB.
u32 addressOf(const void* p) {
    return (u32)(uintptr_t)p;
}
void setWord(u8* at, u32 value) {
    *(u32*)at = value;
}
// The volatile read fetches the word from memory each time, so a pointer stored by other code
// through the raw address is seen.
u32 getWord(u32 at) {
    return *(volatile u32*)(uintptr_t)at;
}
// A handle is the address of a word that holds the text's address. A null handle and a zero word
// both come out as null, so callers need one test only.
const char* handleText(const u32* handle) {
    return handle ? (const char*)(uintptr_t)*handle : nullptr;
}

// Refuses a text that does not fit instead of cutting it, and leaves the target untouched then.
// `size` includes the terminator: 64 bytes take 63 characters.
bool copyText(char* to, u32 size, const char* text) {
    if (!text || strlen(text) >= size)
        return false;
    strcpy(to, text);
    return true;
}

Label* findLabel(u32 address) {
    for (u32 i = 0; i < labelCount; i++)
        if (addressOf(labels[i].object) == address)
            return &labels[i];
    return nullptr;
}

// Copies into the label's own storage, so the caller's text may go away afterwards. Null shows as
// empty, and a text of 2048 characters or more is cut to 2047. The object's pointer is set again
// each time, which undoes a pointer that other code put there.
void showText(Label* l, const char* text) {
    strncpy(l->text, text ? text : "", sizeof l->text - 1);
    l->text[sizeof l->text - 1] = 0;
    setWord(l->object + GAME_LABEL_OFFSET_TEXT, addressOf(l->text));
}

Localization* findLocalization(const char* token) {
    for (u32 i = 0; token && i < localizationCount; i++)
        if (strcmp(localizations[i].token, token) == 0)
            return &localizations[i];
    return nullptr;
}

// `format` with its first two %s replaced by `a` and `b`; other characters as they are.
void formatTwo(char* out, u32 size, const char* format, const char* a, const char* b) {
    const char* args[2] = {a, b};
    u32 n = 0, used = 0;
    // The test n + 1 < size keeps one byte free for the terminator, so an overlong result is cut.
    // With "%s - %s", "A" and "B" the output is "A - B"; a third %s would be copied as it stands
    // because `used` has reached 2.
    for (const char* p = format; *p && n + 1 < size; p++) {
        if (p[0] == '%' && p[1] == 's' && used < 2) {
            for (const char* s = args[used++]; *s && n + 1 < size; s++)
                out[n++] = *s;
            // Steps over the 's'; the loop's own p++ steps over the '%'.
            p++;
        } else {
            out[n++] = *p;
        }
    }
    out[n] = 0;
}

// Jumps to the game address rather than to the C function, so a hook written at the entry runs
// too. The signature is deduced from the arguments, so their types must match what the entry
// expects, hence the unsigned zeros passed to Localize.
template <typename... A> u32 call(u32 entry, A... args) {
    return ((u32(*)(A...))(uintptr_t)entry)(args...);
}

} // namespace

GameSpeedCall game_music_speed(void) {
    return musicSpeed;
}
GameSpeedCall game_track_speed(void) {
    return trackSpeed;
}
GameVenueCall game_venue(void) {
    return venueCall;
}
GameVectorPrepare game_vector_prepare(void) {
    return vectorPrepare;
}
u32 game_vector_pushes(void) {
    return vectorPushes;
}

bool game_set_localization(const char* token, const char* text) {
    Localization* l = findLocalization(token);
    if (!text) {
        // Fills the hole with the last entry. Removing an unknown token changes nothing and still
        // succeeds.
        if (l)
            *l = localizations[--localizationCount];
        return true;
    }
    if (!l) {
        if (localizationCount == LOCALIZATIONS || !token || strlen(token) >= LOCALIZATION_TEXT)
            return false;
        l = &localizations[localizationCount++];
        strcpy(l->token, token);
    }
    if (copyText(l->text, sizeof l->text, text))
        return true;
    *l = localizations[--localizationCount];
    return false;
}
void game_clear_localizations(void) {
    localizationCount = 0;
}
u32 game_localize_third(void) {
    return localizeThird;
}

const char* game_language(void) {
    return language;
}
u32 game_language_second(void) {
    return languageSecond;
}
u32 game_language_calls(void) {
    return languageCalls;
}
// The whole text must match, case included: "eng" passes, "en" and "ENG" do not, and neither does
// null.
bool game_language_supported(const char* text) {
    for (const char* shipped : SHIPPED_LANGUAGES)
        if (text && strcmp(text, shipped) == 0)
            return true;
    return false;
}

u32 game_label_new(const char* text) {
    if (labelCount == LABELS)
        return 0;
    Label* l = &labels[labelCount++];
    // The slot may hold a label from before the last install, which resets only the count, so it
    // is cleared before use.
    memset(l, 0, sizeof *l);
    showText(l, text);
    return addressOf(l->object);
}
// Follows the pointer in the object without a pool lookup, so it shows whatever text other code
// has attached; `label` must be the address of a real label object.
const char* game_label_text(u32 label) {
    return (const char*)(uintptr_t)getWord(label + GAME_LABEL_OFFSET_TEXT);
}
u32 game_label_flag(u32 label) {
    Label* l = findLabel(label);
    return l ? l->flag : 0;
}
u32 game_label_sets(u32 label) {
    Label* l = findLabel(label);
    return l ? l->sets : 0;
}

u32 game_song_new(const char* title, const char* artist, const char* origin) {
    if (songCount == SONGS)
        return 0;
    Song* s = &songs[songCount];
    memset(s, 0, sizeof *s);
    if (!copyText(s->title, sizeof s->title, title) ||
        !copyText(s->artist, sizeof s->artist, artist) ||
        (origin && !copyText(s->originText, sizeof s->originText, origin)))
        return 0;
    // The slot is claimed only once all texts have fitted, so a refused song uses up no place and
    // the next call clears and reuses the slot.
    songCount++;
    setWord(s->object + 0x34, addressOf(s->link));
    setWord(s->link + 0xFC, addressOf(s->origin));
    setWord(s->origin + 0x2C, origin ? addressOf(s->originText) : 0);
    return addressOf(s->object);
}

void game_song_label(u32 label, u32 song) {
    call(ENTRY_SET_SONG_AND_ARTIST_NAME, label, song);
}

const char* game_origin_name(u32 origin) {
    return origin < GAME_ORIGIN_COUNT ? ORIGIN_NAMES[origin] : nullptr;
}

u32 game_labels_set_music_speed(u32 object, float speed) {
    game_note_call(ENTRY_SET_MUSIC_SPEED);
    // The right-hand side is built from the old record before it is assigned, so the count carries
    // on while object and speed are replaced.
    musicSpeed = {musicSpeed.calls + 1, object, speed};
    return object;
}

u32 game_labels_update_track_speed(u32 object, float speed) {
    game_note_call(ENTRY_UPDATE_TRACK_SPEED);
    trackSpeed = {trackSpeed.calls + 1, object, speed};
    return object;
}

u32 game_labels_set_venue(u32 object, const u32* handle) {
    game_note_call(ENTRY_SET_VENUE);
    const char* text = handleText(handle);
    venueCall.calls++;
    venueCall.object = object;
    // Keeps the raw pointer beside the copy, so a caller can tell a null text (0) from an empty
    // one; both give an empty `venue`.
    venueCall.text = addressOf(text);
    strncpy(venueCall.venue, text ? text : "", sizeof venueCall.venue - 1);
    venueCall.venue[sizeof venueCall.venue - 1] = 0;
    return object;
}

// Removes [first, end): the vector's end comes back to its first element.
u32 game_labels_prepare_vector(u32 vector, u32 first, u32 end) {
    game_note_call(ENTRY_PREPARE_VECTOR);
    vectorPrepare = {vectorPrepare.calls + 1, vector, first, end};
    u32* words = (u32*)(uintptr_t)vector;
    // Acts only when the range is exactly the vector's whole content. The start word stays set, so
    // later pushes refill the same storage.
    if (words && words[0] == first && words[1] == end)
        words[1] = first;
    return 0;
}

// Appends to the vector of an owner the double made; other vectors are not the game's.
u32 game_labels_push_back(u32 vector, const u8* entry) {
    game_note_call(ENTRY_PUSH_BACK);
    // Counts attempts: a push to an unknown or full vector is included.
    vectorPushes++;
    Owner* o = nullptr;
    for (u32 i = 0; i < ownerCount; i++)
        if (addressOf(owners[i].object + OWNER_VECTOR) == vector)
            o = &owners[i];
    if (!o)
        return 0;
    u32* words = (u32*)(uintptr_t)vector;
    // A start word of 0 marks a vector that has never been pushed to; both words then point at the
    // owner's storage, which makes it empty.
    if (!words[0])
        words[0] = words[1] = addressOf(o->storage);
    // The words are byte addresses. Sixteen entries of 12 bytes make a difference of 192, the
    // storage size, so the seventeenth push is refused.
    if (words[1] - words[0] >= sizeof o->storage) {
        printf("sim: game: selection vector full\n");
        return 0;
    }
    memcpy((void*)(uintptr_t)words[1], entry, ENTRY_SIZE);
    words[1] += ENTRY_SIZE;
    return 0;
}

u32 game_selection_owner_new(void) {
    if (ownerCount == OWNERS)
        return 0;
    Owner* o = &owners[ownerCount++];
    memset(o, 0, sizeof *o);
    return addressOf(o->object);
}

u32 game_labels_localize(u32 locale, const u32* token, u32 third) {
    game_note_call(ENTRY_LOCALIZE);
    localizeThird = third;
    Localization* l = findLocalization(handleText(token));
    // Hands out the address of the table's own text, which a later removal or change of entries
    // can overwrite.
    return l ? addressOf(l->text) : 0;
}

u32 game_labels_set_system_language(const u32* handle, u32 second) {
    game_note_call(ENTRY_SET_SYSTEM_LANGUAGE);
    languageCalls++;
    languageSecond = second;
    const char* text = handleText(handle);
    strncpy(language, text ? text : "", sizeof language - 1);
    language[sizeof language - 1] = 0;
    return 0;
}

u32 game_labels_is_supported_language(const u32* handle) {
    game_note_call(ENTRY_IS_SUPPORTED_LANGUAGE);
    // The truth value becomes 1 or 0 in the result word.
    return game_language_supported(handleText(handle));
}

u32 game_labels_set_display_text(u32 label, const char* text, u32 flag) {
    game_note_call(ENTRY_SET_DISPLAY_TEXT);
    Label* l = findLabel(label);
    if (!l)
        return 0;
    showText(l, text);
    l->flag = flag;
    // Counts sets that found their label. Texts shown by game_label_new or the song function leave
    // both flag and count alone.
    l->sets++;
    return label;
}

// The game's format for a song label comes from its localiser, through Localize's entry.
u32 game_labels_set_song_and_artist_name(u32 label, u32 song) {
    game_note_call(ENTRY_SET_SONG_AND_ARTIST_NAME);
    Label* l = findLabel(label);
    const Song* s = nullptr;
    for (u32 i = 0; i < songCount; i++)
        if (addressOf(songs[i].object) == song)
            s = &songs[i];
    if (!l || !s)
        return 0;
    u32 token = game_intern("song_artist_fmt");
    // Going through the entry also counts a Localize call and sets the recorded third argument to
    // 0. A zero result, for a token not in the table, selects the default format below.
    const char* format = (const char*)(uintptr_t)call(ENTRY_LOCALIZE, 0u, addressOf(&token), 0u);
    static char text[GAME_LABEL_TEXT_SIZE];
    formatTwo(text, sizeof text, format ? format : "%s - %s", s->title, s->artist);
    showText(l, text);
    return label;
}

u32 game_labels_init_song_metadata(u32 metadata, u32 second) {
    game_note_call(ENTRY_INIT_SONG_METADATA);
    return metadata;
}

// Numbers outside 0 to 9 are none of the game's: the symbol stays empty.
u32 game_labels_symbol_by_origin(u32* out, s32 origin) {
    game_note_call(ENTRY_SYMBOL_BY_ORIGIN);
    *out = origin >= 0 && origin < GAME_ORIGIN_COUNT ? game_intern(ORIGIN_NAMES[origin]) : 0;
    return addressOf(out);
}

u32 game_labels_origin_by_symbol(const u32* origin) {
    game_note_call(ENTRY_ORIGIN_BY_SYMBOL);
    const char* text = handleText(origin);
    // Starts at 1 because "unknown" and an unmatched text both end in the 0 below. The texts are
    // compared, not their addresses, so the symbol need not be interned: "rb3" gives 3.
    for (u32 i = 1; text && i < GAME_ORIGIN_COUNT; i++)
        if (strcmp(text, ORIGIN_NAMES[i]) == 0)
            return i;
    return 0;
}

// Zeroing the counts is enough to empty the pools, as slots are filled afresh when taken.
// Addresses handed out earlier must not be used afterwards: the next label created gets the first
// slot's address again.
void game_install_labels(void) {
    musicSpeed = trackSpeed = {};
    venueCall = {};
    vectorPrepare = {};
    vectorPushes = ownerCount = 0;
    localizationCount = localizeThird = 0;
    language[0] = 0;
    languageSecond = languageCalls = 0;
    labelCount = songCount = 0;
}
